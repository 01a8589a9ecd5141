"""Decoding releases the interpreter lock: other threads run meanwhile, and
several threads can decode at once without disturbing each other."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _pytarnelis
import support


class Counter(threading.Thread):
    """Counts loop iterations of pure Python code until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.count += 1

    def stop(self):
        # Stopped before results are checked: a busy thread next to NumPy's
        # many short lock hand-offs slows the checks down a lot.
        self.done.set()
        self.join()

    def rate_while(self, action):
        """Iterations per second of this thread while `action` runs."""
        start_count, start = self.count, time.perf_counter()
        action()
        return (self.count - start_count) / (time.perf_counter() - start)


@pytest.fixture(scope="module")
def large_image():
    # 8000 x 8000 pixels of short runs of six values: about 16 million runs,
    # so one decode is long compared with the interpreter's switch interval.
    rng = np.random.default_rng(2024)
    mask = np.repeat(rng.integers(0, 6, size=(8000, 2000), dtype=np.uint8), 4, axis=1)
    return mask, _pytarnelis.encode(mask)


@pytest.fixture
def counter():
    thread = Counter()
    thread.start()
    yield thread
    thread.stop()


def test_other_threads_run_while_a_large_mask_is_decoded(large_image, counter, tmp_path):
    mask, image = large_image
    name = str(tmp_path / "large.trnl")
    (tmp_path / "large.trnl").write_bytes(image)
    results = []

    def decode_several_times():
        results.append(_pytarnelis.decode(image))
        results.append(_pytarnelis.read(name))
        results.append(_pytarnelis.decode(memoryview(image)))

    # The counter's pace with the main thread asleep is the reference; the
    # pace while decoding is compared with it, not with any fixed speed. If the
    # lock were held through decoding, the counter could only run in the short
    # gaps between calls and would reach about one percent of its reference pace.
    alone_before = counter.rate_while(lambda: time.sleep(0.3))
    during = counter.rate_while(decode_several_times)
    alone_after = counter.rate_while(lambda: time.sleep(0.3))
    reference = (alone_before + alone_after) / 2
    counter.stop()

    assert during > 0.1 * reference, (during, alone_before, alone_after)
    for result in results:
        assert np.array_equal(result, mask)


def test_eight_threads_decode_different_masks_at_once(tmp_path):
    masks = [support.noise(700 + 37 * i, 900 - 41 * i, 2 + 31 * i, seed=100 + i) for i in range(8)]
    masks[3] = support.label_map(1200, 800, 40, seed=7)
    images = [_pytarnelis.encode(m) for m in masks]
    names = []
    for i, image in enumerate(images):
        (tmp_path / f"{i}.trnl").write_bytes(image)
        names.append(str(tmp_path / f"{i}.trnl"))
    start = threading.Barrier(len(masks))

    def work(i):
        start.wait()
        outputs = []
        for round_ in range(6):
            outputs.append(_pytarnelis.read(names[i]) if (i + round_) % 3 == 0 else _pytarnelis.decode(images[i]))
        return outputs

    with ThreadPoolExecutor(max_workers=len(masks)) as pool:
        all_outputs = list(pool.map(work, range(len(masks))))

    for mask, outputs in zip(masks, all_outputs):
        for output in outputs:
            assert output.shape == mask.shape
            np.testing.assert_array_equal(output, mask)


def test_threads_decoding_the_same_buffer_agree():
    mask = support.noise(500, 600, 12, seed=55)
    buffer = np.frombuffer(bytearray(_pytarnelis.encode(mask)), dtype=np.uint8)
    with ThreadPoolExecutor(max_workers=4) as pool:
        outputs = list(pool.map(lambda _: _pytarnelis.decode(buffer), range(16)))
    for output in outputs:
        np.testing.assert_array_equal(output, mask)


class Stamper(threading.Thread):
    """Notes the time over and over until stopped, so the longest gap between
    two notes is the longest time this thread could not run."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stamps = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.stamps.append(time.perf_counter())

    def longest_stall_during(self, action):
        start = time.perf_counter()
        action()
        end = time.perf_counter()
        inside = [start] + [s for s in self.stamps if start <= s <= end] + [end]
        return max(b - a for a, b in zip(inside, inside[1:])), end - start


def test_a_wide_single_row_is_checked_and_decoded_without_the_lock():
    # Regression: the check of row 0 before decoding walked this row's 14
    # million runs with the lock held, a large part of the whole call. Now
    # the other thread is shut out only for the short steps around the
    # decoding.
    rng = np.random.default_rng(7)
    mask = rng.integers(0, 6, size=(1, 2**24), dtype=np.uint8)
    image = _pytarnelis.encode(mask)
    stamper = Stamper()
    stamper.start()
    try:
        time.sleep(0.05)
        # The best of three calls, so that a stall caused by the rest of the
        # machine does not count.
        ratios = []
        for _ in range(3):
            stall, duration = stamper.longest_stall_during(lambda: _pytarnelis.decode(image))
            ratios.append(stall / duration)
    finally:
        stamper.done.set()
        stamper.join()
    # With the walk under the lock the best call stalls the other thread for
    # about a fifth of its time or more on a 2-core machine; without it, a few
    # percent.
    assert min(ratios) < 0.12, ratios
    assert np.array_equal(_pytarnelis.decode(image), mask)
