"""COCO run-length encoding: byte for byte what pycocotools gives, and back."""

import numpy as np
import pytest

import pytarnelis
from pytarnelis import coco
from test_queries import MASKS

mask_api = pytest.importorskip("pycocotools.mask")


def pycocotools_rle(mask, label):
    return mask_api.encode(np.asfortranarray((mask == label).astype(np.uint8)))


@pytest.mark.parametrize("mask", [m for _, m in MASKS], ids=[n for n, _ in MASKS])
def test_rles_are_byte_identical_to_pycocotools(mask):
    data = pytarnelis.encode(mask)
    every = coco.to_rles(data)
    assert sorted(every) == [int(v) for v in np.unique(mask) if v != 0]
    for label, rle in every.items():
        assert rle == pycocotools_rle(mask, label), label
    for label in (0, int(mask.flat[-1]) if mask.size else 1, 255):
        assert coco.to_rle(data, label) == pycocotools_rle(mask, label), label


@pytest.mark.parametrize("mask", [m for _, m in MASKS if m.size], ids=[n for n, m in MASKS if m.size])
def test_from_rles_rebuilds_the_label_image(mask):
    rles = coco.to_rles(pytarnelis.encode(mask))
    if not rles:
        return
    rebuilt = pytarnelis.decode(coco.from_rles(list(rles.values()), list(rles)))
    assert np.array_equal(rebuilt, mask)


def test_from_rles_takes_text_bytes_and_uncompressed_counts_later_on_top():
    first = np.zeros((5, 4), np.uint8)
    first[1:4, 0:3] = 1
    second = np.zeros((5, 4), np.uint8)
    second[2:5, 2:4] = 1
    a, b = pycocotools_rle(first, 1), pycocotools_rle(second, 1)
    text = {"size": a["size"], "counts": a["counts"].decode("ascii")}
    # The uncompressed form of b: alternating runs of 0s and 1s in column order.
    flat = second.ravel(order="F")
    runs = np.diff(np.concatenate([[0], np.flatnonzero(np.diff(flat)) + 1, [flat.size]])).tolist()
    plain = {"size": b["size"], "counts": ([0] + runs) if flat[0] else runs}
    expected = np.where(second == 1, 9, np.where(first == 1, 4, 0))
    assert np.array_equal(pytarnelis.decode(coco.from_rles([text, plain], [4, 9])), expected)
    assert np.array_equal(pytarnelis.decode(coco.from_rles([b, a], [9, 4])), np.where(first == 1, 4, expected))


BAD_RLES = [
    ("sizes disagree", [{"size": [2, 3], "counts": [6]}, {"size": [3, 2], "counts": [6]}], [1, 2], "disagree"),
    ("counts short", [{"size": [2, 3], "counts": [2, 3]}], [1], "fewer"),
    ("counts long", [{"size": [2, 3], "counts": [2, 5]}], [1], "more"),
    ("negative count", [{"size": [2, 3], "counts": [7, -1]}], [1], "non-negative"),
    ("bad character", [{"size": [2, 3], "counts": b"6~"}], [1], "character"),
    ("label 256", [{"size": [2, 3], "counts": [6]}], [256], "0..255"),
    ("fewer labels", [{"size": [2, 3], "counts": [6]}], [], "labels"),
    ("nothing", [], [], "no RLE"),
]


@pytest.mark.parametrize("rles, labels, words", [c[1:] for c in BAD_RLES], ids=[c[0] for c in BAD_RLES])
def test_from_rles_refuses_what_cannot_be_painted(rles, labels, words):
    with pytest.raises(ValueError, match=words):
        coco.from_rles(rles, labels)


def test_coco_functions_honour_max_pixels():
    data = pytarnelis.encode(np.ones((10, 10), np.uint8))
    for call in (lambda: coco.to_rle(data, 1, max_pixels=99), lambda: coco.to_rles(data, max_pixels=99),
                 lambda: coco.from_rles([{"size": [10, 10], "counts": [100]}], [1], max_pixels=99)):
        with pytest.raises(pytarnelis.DecompressionBombError):
            call()
    assert coco.to_rle(data, 1, max_pixels=100) == pycocotools_rle(np.ones((10, 10)), 1)
