"""COCO run-length encoding: byte for byte what pycocotools gives, and back."""

import numpy as np
import pytest
from test_queries import MASKS

import pytarnelis
from pytarnelis import coco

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
    plain = {"size": b["size"], "counts": ([0, *runs]) if flat[0] else runs}
    expected = np.where(second == 1, 9, np.where(first == 1, 4, 0))
    assert np.array_equal(pytarnelis.decode(coco.from_rles([text, plain], [4, 9])), expected)
    assert np.array_equal(pytarnelis.decode(coco.from_rles([b, a], [9, 4])), np.where(first == 1, 4, expected))


ROW = {"size": [2, 3], "counts": [6]}

BAD_RLES = [
    ("sizes disagree", [ROW, {"size": [3, 2], "counts": [6]}], [1, 2], ValueError, "disagree"),
    ("counts short", [{"size": [2, 3], "counts": [2, 3]}], [1], ValueError, "fewer"),
    ("counts long", [{"size": [2, 3], "counts": [2, 5]}], [1], ValueError, "more"),
    ("negative count", [{"size": [2, 3], "counts": [7, -1]}], [1], ValueError, "non-negative"),
    ("bool counts", [{"size": [2, 3], "counts": [True, False]}], [1], ValueError, "non-negative ints"),
    ("bad character", [{"size": [2, 3], "counts": b"6~"}], [1], ValueError, "character"),
    ("non-ASCII text", [{"size": [2, 3], "counts": "6é"}], [1], ValueError, "character"),
    ("label 256", [ROW], [256], ValueError, "0..255"),
    ("label True", [ROW], [True], TypeError, "bool"),
    ("label 1.0", [ROW], [1.0], TypeError, "integer"),
    ("fewer labels", [ROW], [], ValueError, "labels"),
    ("nothing", [], [], ValueError, "no RLE"),
    ("size of floats", [{"size": [2.7, 3.2], "counts": [6]}], [1], TypeError, "two ints"),
    ("size of strings", [{"size": ["2", "3"], "counts": [6]}], [1], TypeError, "two ints"),
    ("size of three", [{"size": [2, 3, 99], "counts": [6]}], [1], ValueError, r"\[height, width\]"),
    ("size of one", [{"size": [2], "counts": [6]}], [1], ValueError, r"\[height, width\]"),
    ("size a string", [{"size": "23", "counts": [6]}], [1], ValueError, r"\[height, width\]"),
    ("size missing", [{"counts": [6]}], [1], ValueError, "both 'size' and 'counts'"),
    ("counts missing", [{"size": [2, 3]}], [1], ValueError, "both 'size' and 'counts'"),
    ("size past 2**32", [{"size": [2**70, 1], "counts": [6]}], [1], ValueError, "0..4294967295"),
    ("negative size", [{"size": [-2, 3], "counts": [6]}], [1], ValueError, "0..4294967295"),
    ("not a dict", [[2, 3]], [1], TypeError, "dict"),
]


@pytest.mark.parametrize("rles, labels, error, words", [c[1:] for c in BAD_RLES], ids=[c[0] for c in BAD_RLES])
def test_from_rles_refuses_what_cannot_be_painted(rles, labels, error, words):
    with pytest.raises(error, match=words):
        coco.from_rles(rles, labels)


def test_compressed_counts_are_read_as_text_from_any_bytes_like():
    rle = pycocotools_rle(np.eye(3, dtype=np.uint8), 1)
    expected = pytarnelis.decode(coco.from_rles([rle], [5]))
    assert np.array_equal(expected, 5 * np.eye(3, dtype=np.uint8))
    for counts in (bytearray(rle["counts"]), memoryview(rle["counts"]), rle["counts"].decode("ascii")):
        data = coco.from_rles([{"size": rle["size"], "counts": counts}], [5])
        assert np.array_equal(pytarnelis.decode(data), expected), type(counts)


def test_many_rles_over_one_pixel_paint_the_last():
    every = {"size": [3, 4], "counts": [0, 12]}
    corner = {"size": [3, 4], "counts": [0, 1, 11]}
    data = coco.from_rles([every] * 1000 + [corner] + [every] * 2 + [corner], [1] * 1000 + [3, 7, 7, 8])
    expected = np.full((3, 4), 7, np.uint8)
    expected[0, 0] = 8
    assert np.array_equal(pytarnelis.decode(data), expected)


def test_the_native_helper_checks_its_own_arguments():
    from pytarnelis import _native

    data = pytarnelis.encode(np.eye(3, dtype=np.uint8))
    with pytest.raises(ValueError, match="label"):
        _native.coco_counts(data, 100_000, 2**30)
    with pytest.raises(ValueError, match="label"):
        _native.coco_counts(data, -2, 2**30)
    with pytest.raises(ValueError, match="3 RLEs but 1 labels"):
        _native.paint_coco(2, 3, [b"6", b"6", b"6"], [1], 2**30)
    with pytest.raises(ValueError, match=r"0\.\.255"):
        _native.paint_coco(2, 3, [b"6"], [300], 2**30)
    with pytest.raises(TypeError, match="bytes or a uint64 array"):
        _native.paint_coco(2, 3, [[6]], [1], 2**30)
    with pytest.raises(ValueError, match="larger than a mask"):
        _native.paint_coco(2**33, 1, [b"6"], [1], 2**40)


def test_coco_functions_honour_max_pixels():
    data = pytarnelis.encode(np.ones((10, 10), np.uint8))
    for call in (
        lambda: coco.to_rle(data, 1, max_pixels=99),
        lambda: coco.to_rles(data, max_pixels=99),
        lambda: coco.from_rles([{"size": [10, 10], "counts": [100]}], [1], max_pixels=99),
    ):
        with pytest.raises(pytarnelis.DecompressionBombError):
            call()
    assert coco.to_rle(data, 1, max_pixels=100) == pycocotools_rle(np.ones((10, 10)), 1)
