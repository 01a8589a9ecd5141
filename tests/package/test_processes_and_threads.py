"""Functions pickle and work in process pools; encoding and reading release
the interpreter lock (whether two threads gain the expected speed is measured
by the benchmark, not here)."""

import multiprocessing
import pickle
import threading
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import pytarnelis
from conftest import LABELS, SMALL_IMAGE


def test_public_functions_exceptions_and_info_pickle():
    for name in ["encode", "decode", "read", "write", "info", "info_buffer", "Info", "TarnelisError"]:
        value = getattr(pytarnelis, name)
        assert pickle.loads(pickle.dumps(value)) is value
    info = pytarnelis.info_buffer(SMALL_IMAGE)
    assert pickle.loads(pickle.dumps(info)) == info
    error = pytarnelis.DecompressionBombError("too big")
    assert str(pickle.loads(pickle.dumps(error))) == "too big"


def test_process_pools_map_the_functions_over_files(tmp_path):
    masks = [np.roll(LABELS, shift, axis=1) for shift in range(6)]
    paths = [tmp_path / f"{i}.trn" for i in range(len(masks))]
    # Fresh interpreters: the functions travel by name, as on macOS and Windows.
    with ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as pool:
        list(pool.map(pytarnelis.write, paths, masks))
        read_back = list(pool.map(pytarnelis.read, paths))
        infos = list(pool.map(pytarnelis.info, paths))
        encoded = list(pool.map(pytarnelis.encode, masks))
    for mask, result, info, data, path in zip(masks, read_back, infos, encoded, paths):
        assert np.array_equal(result, mask)
        assert info.shape == mask.shape
        assert data == path.read_bytes()


class Counter(threading.Thread):
    """Counts loop iterations of pure Python code until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.count += 1

    def rate_while(self, action):
        start_count, start = self.count, time.perf_counter()
        action()
        return (self.count - start_count) / (time.perf_counter() - start)


@pytest.fixture(scope="module")
def large_mask():
    # 6000 x 6000 pixels in short runs of six values: one encode or decode takes
    # long compared with the interpreter's switch interval.
    rng = np.random.default_rng(11)
    return np.repeat(rng.integers(0, 6, size=(6000, 1500), dtype=np.uint8), 4, axis=1)


def test_other_threads_run_while_a_large_mask_is_encoded_and_read(large_mask, tmp_path):
    path = tmp_path / "large.trn"
    results = {}

    def work():
        results["data"] = pytarnelis.encode(large_mask)
        pytarnelis.write(path, large_mask)
        results["read"] = pytarnelis.read(path)

    counter = Counter()
    counter.start()
    try:
        # The counter's pace alone is the reference: with the lock held through
        # encoding and decoding it would only run in the gaps between calls,
        # at about one percent of that pace.
        alone = counter.rate_while(lambda: time.sleep(0.3))
        during = counter.rate_while(work)
    finally:
        counter.done.set()
        counter.join()
    assert during > 0.1 * alone, (during, alone)
    assert np.array_equal(results["read"], large_mask)
    assert results["data"] == path.read_bytes()
