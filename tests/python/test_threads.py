"""Decoding releases the interpreter lock: other threads run meanwhile, and
several threads can decode at once without disturbing each other."""

import struct
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _pytarnelis
import support
from lock_release import another_thread_runs_during


@pytest.fixture(scope="module")
def large_image():
    # 8000 x 8000 pixels of short runs of six values: about 16 million runs,
    # so one decode is long compared with the interpreter's switch interval.
    rng = np.random.default_rng(2024)
    mask = np.repeat(rng.integers(0, 6, size=(8000, 2000), dtype=np.uint8), 4, axis=1)
    return mask, _pytarnelis.encode(mask)


def test_other_threads_run_while_a_large_mask_is_decoded(large_image, tmp_path):
    mask, image = large_image
    name = str(tmp_path / "large.trnl")
    (tmp_path / "large.trnl").write_bytes(image)
    results = []
    # Each entry point on its own: decode of bytes and of a memoryview, read.
    for call in (
        lambda: results.append(_pytarnelis.decode(image)),
        lambda: results.append(_pytarnelis.read(name)),
        lambda: results.append(_pytarnelis.decode(memoryview(image))),
    ):
        assert another_thread_runs_during(call)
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


def test_the_check_of_a_wide_single_row_runs_without_the_lock():
    # Regression: the check of row 0 before decoding walked this row's 14
    # million runs with the lock held, a large part of the whole call. The
    # header here claims one column less than the runs cover, so the check
    # walks every run, refuses the image at the last one and nothing is
    # decoded: another thread running during the call shows that the check
    # itself leaves the lock.
    rng = np.random.default_rng(7)
    mask = rng.integers(0, 6, size=(1, 2**24), dtype=np.uint8)
    image = bytearray(_pytarnelis.encode(mask))
    image[16:20] = struct.pack("<I", mask.shape[1] - 1)  # mask_width
    with pytest.raises(ValueError, match="longer than the mask is wide"):
        _pytarnelis.decode(bytes(image))
    assert another_thread_runs_during(lambda: _pytarnelis.decode(bytes(image)))


def test_the_lock_test_tells_a_call_that_keeps_the_lock(large_image):
    # encode holds the lock throughout by design: the same test must see no
    # other thread run during it, or it would prove nothing for decode.
    mask, image = large_image
    assert not another_thread_runs_during(lambda: _pytarnelis.encode(mask), attempts=3)
