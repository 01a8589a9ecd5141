"""Functions pickle and work in process pools; a racing writer never makes an
encode write an undecodable image. (That encoding and reading release the
interpreter lock is tested for both modules in test_both_modules.py.)"""

import multiprocessing
import pickle
import threading
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest
from conftest import LABELS, SMALL_IMAGE

import pytarnelis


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


@pytest.mark.parametrize(
    "shape, run, optimize",
    [
        # Within the plan's budget: the writing pass replays the run lengths
        # it recorded.
        ((300, 400), 4, False),
        # 1.5 million runs in one row are past the budget: the writing pass
        # scans the pixels again, where a longer run once spilled into the
        # next field.
        ((1, 3_000_000), 2, False),
        # The optimizing encoder writes from the runs it recorded, and reads
        # again only pixels whose skips it cuts.
        ((300, 400), 4, True),
    ],
    ids=["replayed runs", "rescanned pixels", "optimized"],
)
def test_an_encode_raced_by_a_writer_gives_an_error_or_a_valid_image(shape, run, optimize):
    # Runs of `run` pixels of 0 and 1. Another thread keeps rewriting the
    # first four runs into states with as many runs, so the image keeps its
    # planned size: one with a run twice as long (longer than the plan's
    # count width allows on the rescanning pass), one with a value the plan
    # never saw (9), and the original.
    pattern = (np.arange(shape[0] * shape[1]) // run % 2).astype(np.uint8).reshape(shape)
    mask = pattern.copy()
    n = 4 * run
    original = pattern[0, :n].copy()
    longer = np.array([0] * (2 * run) + [1] + [0] * (run - 1) + [1] * run, np.uint8)
    foreign = np.where(original == 0, 9, 1).astype(np.uint8)
    states = [longer, foreign, original]
    stop = threading.Event()

    def writer():
        i = 0
        while not stop.is_set():
            mask[0, :n] = states[i % 3]
            i += 1

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    images = []
    try:
        for _ in range(150):
            try:
                images.append(pytarnelis.encode(mask, optimize=optimize))
            except ValueError as error:
                assert "changed while it was being encoded" in str(error)
    finally:
        stop.set()
        thread.join()
    for data in images:
        decoded = pytarnelis.decode(data)  # the decoder's own checks refuse any broken field
        assert decoded.shape == shape
        np.testing.assert_array_equal(decoded[:, n:], pattern[:, n:])
        # Rows read while a write was half done mix two states, pixel by pixel.
        assert set(np.unique(decoded[0, :n]).tolist()) <= {0, 1, 9}
