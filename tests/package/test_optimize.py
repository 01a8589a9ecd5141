"""The optimizing encoder through the package: streams that any reader of the
format decodes exactly (checked by the package's decoder and by an independent
reference reader), never larger than the default image, which stays unchanged."""

import io

import numpy as np
import pytest
from conftest import LABELS, SMALL, SMALL_IMAGE
from reference_decoder import decode as reference_decode

import _pytarnelis
import pytarnelis
from pytarnelis.cli import main


def _objects(shape, count, seed):
    """Rectangles of class labels with a border of 255, as VOC-style masks have."""
    rng = np.random.default_rng(seed)
    mask = np.zeros(shape, dtype=np.uint8)
    h, w = shape
    for k in range(count):
        r0, c0 = int(rng.integers(0, h)), int(rng.integers(0, w))
        r1, c1 = min(h, r0 + 1 + int(rng.integers(0, h // 2 + 1))), min(w, c0 + 1 + int(rng.integers(0, w // 2 + 1)))
        mask[r0:r1, c0:c1] = 255
        mask[r0 + 1 : r1 - 1, c0 + 1 : c1 - 1] = 1 + k % 20
    return mask


def _long_skips():
    """Rows whose merged runs pay for cutting long runs and skips of about 2400 pixels.

    Every other row turns 150 triplets (0, 5, 0) into (5, 5, 5): two changed runs
    each that merge into one across the unchanged 5. Column 3000 toggles every row.
    """
    mask = np.zeros((120, 4000), dtype=np.uint8)
    for r in range(120):
        mask[r, 11:611:4] = 5
        if r % 2 == 0:
            mask[r, 10:610:4] = mask[r, 12:612:4] = 5
        mask[r, 3000] = 1 + r % 2
    return mask


def _long_runs():
    """Wide background rows with small objects: row 0's background runs must be split."""
    mask = _objects((100, 6000), 30, seed=7)
    mask[0] = 0
    mask[0, 2500] = 3  # row 0: runs of 2500, 1 and 3499 pixels
    return mask


_RNG = np.random.default_rng(17)
SHAPE_CLASSES = {
    "empty 0 x 0": np.zeros((0, 0), np.uint8),
    "empty 0 x 7": np.zeros((0, 7), np.uint8),
    "empty 4 x 0": np.zeros((4, 0), np.uint8),
    "1 x N": _objects((1, 3000), 3, seed=1),
    "N x 1": _objects((3000, 1), 4, seed=2),
    "one value": np.full((200, 300), 6, np.uint8),
    "256 values": (np.arange(256, dtype=np.uint8)[None, :] + np.arange(20, dtype=np.uint8)[:, None]),
    "noise": _RNG.integers(0, 256, (70, 90), dtype=np.uint8),
    "binary noise": _RNG.integers(0, 2, (64, 64), dtype=np.uint8),
    "long runs needing splits": _long_runs(),
    "long skips": _long_skips(),
    "VOC-style objects": _objects((375, 500), 6, seed=3),
    "labels": LABELS,
}


@pytest.mark.parametrize("name", list(SHAPE_CLASSES))
def test_optimized_streams_decode_exactly_and_are_never_larger(name):
    mask = SHAPE_CLASSES[name]
    default = pytarnelis.encode(mask)
    optimized = pytarnelis.encode(mask, optimize=True)
    assert len(optimized) <= len(default)
    np.testing.assert_array_equal(pytarnelis.decode(optimized), mask)  # the decoder's own checks
    np.testing.assert_array_equal(_pytarnelis.decode(optimized), mask)  # the low-level module
    reference, _ = reference_decode(optimized)  # an independent reader
    np.testing.assert_array_equal(reference, mask)
    assert pytarnelis.info_buffer(optimized).labels == pytarnelis.info_buffer(default).labels


def test_runs_and_skips_longer_than_the_chosen_count_width_are_cut():
    # Row 0 has a run of 2388 zeros before column 3000; later rows skip about as far.
    mask, longest = SHAPE_CLASSES["long skips"], 2388
    default, optimized = pytarnelis.encode(mask), pytarnelis.encode(mask, optimize=True)
    assert len(optimized) < len(default)
    width = pytarnelis.info_buffer(optimized).count_bit_width
    assert width < pytarnelis.info_buffer(default).count_bit_width
    assert longest >= 2**width  # so that run (row 0) and those skips (later rows) had to be cut
    _, runs = reference_decode(optimized)
    _, default_runs = reference_decode(default)
    assert sum(runs) <= sum(default_runs)  # never more runs to decode than the default image


def test_default_image_is_unchanged_and_matches_the_low_level_module():
    assert pytarnelis.encode(SMALL) == SMALL_IMAGE
    for mask in SHAPE_CLASSES.values():
        assert pytarnelis.encode(mask) == pytarnelis.encode(mask, optimize=False) == _pytarnelis.encode(mask)


def test_wide_dtypes_and_any_layout_are_optimized_like_their_uint8_copy():
    mask = SHAPE_CLASSES["VOC-style objects"]
    expected = pytarnelis.encode(mask, optimize=True)
    assert pytarnelis.encode(mask.astype(np.int64), optimize=True) == expected
    assert pytarnelis.encode(np.asfortranarray(mask), optimize=True) == expected
    assert pytarnelis.encode(mask.T.copy().T, optimize=True) == expected


def test_random_edits_of_label_maps_decode_exactly():
    rng = np.random.default_rng(5)
    for _ in range(60):
        h, w = int(rng.integers(1, 40)), int(rng.integers(1, 200))
        mask = _objects((h, w), int(rng.integers(1, 6)), seed=int(rng.integers(1 << 30)))
        for r in range(1, h):  # rows that repeat the row above with a pixel or two changed
            if rng.integers(0, 3) == 0:
                mask[r] = mask[r - 1]
                mask[r, int(rng.integers(0, w))] = int(rng.integers(0, 4))
        optimized = pytarnelis.encode(mask, optimize=True)
        assert len(optimized) <= len(pytarnelis.encode(mask))
        np.testing.assert_array_equal(reference_decode(optimized)[0], mask)
        np.testing.assert_array_equal(pytarnelis.decode(optimized), mask)


def test_write_with_optimize_writes_the_optimized_image(tmp_path):
    mask = SHAPE_CLASSES["VOC-style objects"]
    pytarnelis.write(tmp_path / "a.trn", mask, optimize=True)
    assert (tmp_path / "a.trn").read_bytes() == pytarnelis.encode(mask, optimize=True)
    buffer = io.BytesIO()
    pytarnelis.write(buffer, mask, optimize=True)
    assert buffer.getvalue() == pytarnelis.encode(mask, optimize=True)


def test_convert_writes_smaller_files_than_fast_that_read_back(tmp_path):
    mask = SHAPE_CLASSES["VOC-style objects"]
    np.save(tmp_path / "a.npy", mask)
    assert main(["convert", str(tmp_path / "a.npy"), "-o", str(tmp_path / "plain.trn"), "--fast"]) == 0
    assert main(["convert", str(tmp_path / "a.npy"), "-o", str(tmp_path / "small.trn")]) == 0
    small = (tmp_path / "small.trn").read_bytes()
    assert small == pytarnelis.encode(mask, optimize=True)
    assert len(small) < (tmp_path / "plain.trn").stat().st_size
    np.testing.assert_array_equal(pytarnelis.read(tmp_path / "small.trn"), mask)


def test_optimize_refuses_what_encode_refuses():
    with pytest.raises(ValueError, match="2"):
        pytarnelis.encode(np.zeros((2, 2, 2), np.uint8), optimize=True)
    with pytest.raises(ValueError, match="300"):
        pytarnelis.encode(np.array([[1, 300]]), optimize=True)
