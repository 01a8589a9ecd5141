"""Queries on encoded masks against NumPy on the decoded mask: regions,
overlap, decode/read with crop= and labels=, and the refusal of invalid data."""

import dataclasses
import gc
import io
import itertools
import pickle
import re
import resource
import struct
import subprocess
import sys

import numpy as np
import pytest
from conftest import LABELS, SMALL_IMAGE, bomb_image
from hostile_images import ImageBuilder
from hypothesis import given, settings
from hypothesis import strategies as st

import pytarnelis


def _noise(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, shape).astype(np.uint8)


def _blocks(shape, seed=1):
    """Rectangles of a few labels painted over each other, as objects in a frame."""
    rng = np.random.default_rng(seed)
    mask = np.zeros(shape, dtype=np.uint8)
    for _ in range(8):
        r0, c0 = rng.integers(0, max(shape[0], 1)), rng.integers(0, max(shape[1], 1))
        mask[r0 : r0 + rng.integers(1, 30), c0 : c0 + rng.integers(1, 30)] = rng.integers(0, 6)
    return mask


def _stripes(shape):
    """Each row one value, changing every row: one changed run per row."""
    return np.repeat((np.arange(shape[0]) % 3).astype(np.uint8)[:, None], shape[1], axis=1)


# Masks of many shapes and kinds; the values of an (n, m) entry are uint8.
MASKS = [
    ("empty 0x0", np.zeros((0, 0), np.uint8)),
    ("empty 0x5", np.zeros((0, 5), np.uint8)),
    ("empty 3x0", np.zeros((3, 0), np.uint8)),
    ("one pixel", np.array([[9]], np.uint8)),
    ("1xN noise", _noise((1, 300))),
    ("Nx1 noise", _noise((300, 1))),
    ("one label", np.full((17, 23), 42, np.uint8)),
    ("256 labels", np.arange(256 * 3, dtype=np.uint16).reshape(48, 16).astype(np.uint8)),
    ("noise", _noise((61, 47))),
    ("objects", _blocks((70, 90))),
    ("row stripes", _stripes((30, 20))),
    ("label map", LABELS),
    ("diagonal", np.eye(40, dtype=np.uint8) * 5),
    # Rows of more than 65536 columns are kept as pieces rather than bytes.
    ("wide rows", np.repeat(_blocks((6, 70)), 1001, axis=1)),
    ("wide noise", _noise((3, 70_000))),
]
MASK_IDS = [name for name, _ in MASKS]


def numpy_regions(mask):
    """What regions() must give, computed pixel by pixel."""
    labels = np.unique(mask).astype(np.uint8)
    area, bbox, centroid = [], [], []
    for label in labels:
        rows, cols = np.nonzero(mask == label)
        area.append(rows.size)
        bbox.append([rows.min(), cols.min(), rows.max() + 1, cols.max() + 1])
        centroid.append([rows.mean(), cols.mean()])
    return labels, np.array(area, np.uint64), np.array(bbox, np.int64).reshape(-1, 4), np.array(centroid).reshape(-1, 2)


def assert_regions_match(found, mask):
    labels, area, bbox, centroid = numpy_regions(mask)
    assert found.shape == mask.shape
    assert found.labels.dtype == np.uint8 and np.array_equal(found.labels, labels)
    assert found.area.dtype == np.uint64 and np.array_equal(found.area, area)
    assert found.bbox.dtype == np.int64 and np.array_equal(found.bbox, bbox)
    assert found.centroid.dtype == np.float64 and np.allclose(found.centroid, centroid, rtol=1e-12, atol=0)


def numpy_table(a, b):
    labels_a, labels_b = np.unique(a), np.unique(b)
    counts = np.array([[np.count_nonzero((a == i) & (b == j)) for j in labels_b] for i in labels_a], np.uint64)
    return labels_a, labels_b, counts.reshape(len(labels_a), len(labels_b))


@pytest.mark.parametrize("mask", [m for _, m in MASKS], ids=MASK_IDS)
def test_regions_equal_numpy_on_the_decoded_mask(mask):
    assert_regions_match(pytarnelis.regions(pytarnelis.encode(mask)), mask)


@pytest.mark.parametrize("mask", [m for _, m in MASKS], ids=MASK_IDS)
def test_overlap_equals_the_numpy_contingency_table(mask):
    other = np.roll(mask, 3, axis=1) if mask.size else mask
    if mask.size:
        other = other.copy()
        other[::4] = 7
    table = pytarnelis.overlap(pytarnelis.encode(mask), pytarnelis.encode(other))
    labels_a, labels_b, counts = numpy_table(mask, other)
    assert np.array_equal(table.labels_a, labels_a) and np.array_equal(table.labels_b, labels_b)
    assert table.counts.dtype == np.uint64 and np.array_equal(table.counts, counts)
    assert np.array_equal(table.area_a, counts.sum(axis=1)) and np.array_equal(table.area_b, counts.sum(axis=0))
    union = table.area_a[:, None].astype(float) + table.area_b[None, :] - counts
    assert np.array_equal(table.iou(), counts / union)


def test_coco_bbox_is_x_y_width_height():
    found = pytarnelis.regions(pytarnelis.encode(LABELS))
    b = found.bbox
    assert np.array_equal(found.coco_bbox(), np.stack([b[:, 1], b[:, 0], b[:, 3] - b[:, 1], b[:, 2] - b[:, 0]], 1))
    assert found.coco_bbox().dtype == np.float64


def test_results_are_frozen_and_slotted():
    found = pytarnelis.regions(pytarnelis.encode(LABELS))
    with pytest.raises(AttributeError):
        found.labels = None  # type: ignore[misc]
    assert not hasattr(found, "__dict__")
    table = pytarnelis.overlap(pytarnelis.encode(LABELS), pytarnelis.encode(LABELS))
    assert not hasattr(table, "__dict__")


def _overlap_fields(table):
    return [table.labels_a, table.labels_b, table.counts, table.area_a, table.area_b]


@pytest.mark.parametrize("made", ["counted", "arrays read first", "pickled", "ignore", "constructed"])
def test_an_overlap_is_a_frozen_picklable_record_of_five_arrays(made):
    a, b = LABELS, np.roll(LABELS, 3, axis=1)
    labels_a, labels_b, counts = numpy_table(a, b)
    ignore = int(labels_a[0]) if made == "ignore" else None
    if made == "ignore":
        labels_a, counts = labels_a[1:], counts[1:]  # the rows of a's smallest label left out
        kept = counts.sum(axis=0) != 0
        labels_b, counts = labels_b[kept], counts[:, kept]
    expected = [labels_a, labels_b, counts, counts.sum(axis=1), counts.sum(axis=0)]
    if made == "constructed":
        table = pytarnelis.Overlap(
            *(np.array(e, dtype) for e, dtype in zip(expected, [np.uint8] * 2 + [np.uint64] * 3))
        )
    else:
        table = pytarnelis.overlap(pytarnelis.encode(a), pytarnelis.encode(b), ignore=ignore)
    if made == "arrays read first":
        assert table.counts is table.counts
    if made == "pickled":
        table = pickle.loads(pickle.dumps(table))
    iou = table.iou()
    fields = _overlap_fields(table)
    for field, want, dtype in zip(fields, expected, [np.uint8] * 2 + [np.uint64] * 3):
        assert field.dtype == dtype and field.shape == want.shape and np.array_equal(field, want)
    union = expected[3][:, None].astype(float) + expected[4][None, :] - counts
    assert iou.dtype == np.float64 and np.array_equal(iou, counts / union)
    copy = pickle.loads(pickle.dumps(table))
    assert type(copy) is pytarnelis.Overlap
    assert all(np.array_equal(x, y) and x.dtype == y.dtype for x, y in zip(_overlap_fields(copy), fields))
    # Equality, hash and repr as a frozen dataclass of arrays has them.
    assert table == table and table != copy._table and (table == 5) is False
    with pytest.raises(TypeError, match="unhashable"):
        hash(table)
    assert repr(table).startswith("Overlap(labels_a=array([") and "area_b=array([" in repr(table)
    for name in ("labels_a", "labels_b", "counts", "area_a", "area_b", "_table", "other"):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(table, name, None)
        with pytest.raises(dataclasses.FrozenInstanceError):
            delattr(table, name)
    assert not hasattr(table, "__dict__")
    match table:
        case pytarnelis.Overlap(labels, _, _, _, _):
            assert labels is table.labels_a
    # Still a dataclass to the dataclasses module, as Overlap was one.
    names = [f.name for f in dataclasses.fields(table)]
    assert dataclasses.is_dataclass(table) and names == ["labels_a", "labels_b", "counts", "area_a", "area_b"]
    assert all(np.array_equal(x, y) for x, y in zip(dataclasses.asdict(table).values(), fields))
    halved = dataclasses.replace(table, counts=table.counts // 2)
    assert type(halved) is pytarnelis.Overlap and np.array_equal(halved.counts, fields[2] // 2)
    assert halved.labels_a is table.labels_a


def test_values_of_the_symbol_table_without_pixels_are_left_out_of_the_answers():
    # a's symbols 7, 5 (twice) and 9, b's 9, 7 and 3: no run takes a's 5 or b's 9.
    a = ImageBuilder(2, 3, 2, [7, 5, 9, 5], 3, 4)
    a.run_count(2).plain_run(0, 2).plain_run(2, 2)
    a.run_count(1).changed_run(1, 0, 2).run_count(0)
    b = ImageBuilder(2, 3, 2, [9, 7, 3], 3, 4)
    b.run_count(1).plain_run(1, 4)
    b.run_count(1).changed_run(3, 2, 1).run_count(0)
    data_a, data_b = a.bytes(), b.bytes()
    mask_a, mask_b = pytarnelis.decode(data_a), pytarnelis.decode(data_b)
    for data, mask in ((data_a, mask_a), (data_b, mask_b)):
        assert_regions_match(pytarnelis.regions(data), mask)
    labels_a, labels_b, counts = numpy_table(mask_a, mask_b)
    assert 5 not in labels_a and 9 not in labels_b
    for table in (pytarnelis.overlap(data_a, data_b), pytarnelis.overlap(data_a, data_b, ignore=5)):
        assert np.array_equal(table.labels_a, labels_a) and np.array_equal(table.labels_b, labels_b)
        assert np.array_equal(table.counts, counts) and table.counts.shape == (len(labels_a), len(labels_b))
        assert np.array_equal(table.area_a, counts.sum(axis=1)) and np.array_equal(table.area_b, counts.sum(axis=0))


def test_an_overlap_s_arrays_are_its_table_and_outlive_it():
    a, b = pytarnelis.encode(LABELS), pytarnelis.encode(np.roll(LABELS, 3, axis=1))
    table = pytarnelis.overlap(a, b)
    counts, area_a, area_b = table.counts, table.area_a, table.area_b
    # A write into the arrays is a write into the table: iou() sees it.
    counts[0, 0] += 1
    area_a[0] += 1
    area_b[0] += 1
    assert table.iou()[0, 0] == float(counts[0, 0]) / float(area_a[0] + area_b[0] - counts[0, 0])
    expected = counts.copy()
    del table
    gc.collect()
    pytarnelis.overlap(b, a).iou()  # memory freed meanwhile would be taken again
    assert np.array_equal(counts, expected)


def test_overlap_of_different_shapes_is_a_value_error():
    with pytest.raises(ValueError, match="shape") as raised:
        pytarnelis.overlap(pytarnelis.encode(LABELS), pytarnelis.encode(LABELS.T))
    assert not isinstance(raised.value, pytarnelis.TarnelisError)


def _windows(height, width):
    """Windows touching every edge and corner, empty ones and the whole mask."""
    rows = {(0, height), (0, 1), (height - 1, height), (height // 2, height), (0, 0), (height, height)}
    cols = {(0, width), (0, 1), (width - 1, width), (width // 3, width // 3 + 2), (width, width)}
    return [
        (r0, c0, r1, c1) for r0, r1 in rows for c0, c1 in cols if 0 <= r0 <= r1 <= height and 0 <= c0 <= c1 <= width
    ]


@pytest.mark.parametrize("mask", [m for _, m in MASKS if m.size], ids=[n for n, m in MASKS if m.size])
def test_crop_and_labels_equal_numpy_slicing_for_windows_at_every_edge(mask):
    data = pytarnelis.encode(mask)
    wanted = sorted({int(mask.flat[0]), int(mask.flat[-1]), 7})
    for r0, c0, r1, c1 in _windows(*mask.shape):
        window = mask[r0:r1, c0:c1]
        assert np.array_equal(pytarnelis.decode(data, crop=(r0, c0, r1, c1)), window)
        selected = pytarnelis.decode(data, crop=(r0, c0, r1, c1), labels=wanted)
        assert selected.dtype == np.bool_ and np.array_equal(selected, np.isin(window, wanted))
    single = pytarnelis.decode(data, labels=int(mask.flat[0]))
    assert np.array_equal(single, mask == mask.flat[0])


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.bool_])
def test_crop_and_labels_fill_out_in_place(dtype):
    data = pytarnelis.encode(LABELS)
    out = np.full((10, 12), 99 if dtype is not np.bool_ else True, dtype=dtype)
    assert pytarnelis.decode(data, out=out, crop=(10, 25, 20, 37), labels=(3, 200)) is out
    assert np.array_equal(out.astype(bool), np.isin(LABELS[10:20, 25:37], [3, 200]))
    if dtype is np.uint8:
        assert pytarnelis.decode(data, out=out, crop=(10, 25, 20, 37)) is out
        assert np.array_equal(out, LABELS[10:20, 25:37])


def test_read_takes_crop_and_labels_from_names_and_file_objects(tmp_path):
    path = tmp_path / "labels.trn"
    pytarnelis.write(path, LABELS)
    for source in (path, str(path), io.BytesIO(path.read_bytes())):
        assert np.array_equal(pytarnelis.read(source, crop=(5, 0, 30, 53), labels=3), LABELS[5:30] == 3)


WRONG_CROPS = [
    ("row1 past the height", (0, 0, 38, 53), ValueError, None),
    ("col1 past the width", (0, 0, 37, 54), ValueError, None),
    ("rows reversed", (5, 0, 4, 53), ValueError, None),
    ("cols reversed", (0, 9, 37, 8), ValueError, None),
    ("negative", (-1, 0, 37, 53), ValueError, None),
    ("three values", (0, 0, 37), ValueError, "got 3 values"),
    ("five values", (0, 0, 37, 53, 0), ValueError, "got 5 values"),
    ("a float", (0, 0, 37.0, 53), TypeError, "must be ints, got float"),
    # Regression: True was taken as row 1, although max_pixels=True is refused.
    ("a bool", (True, 0, 37, 53), TypeError, "must be ints, got bool"),
    ("a NumPy bool", (0, np.True_, 37, 53), TypeError, "must be ints, got bool"),
    ("None", (None, 0, 37, 53), TypeError, "must be ints, got NoneType"),
    ("one int", 5, TypeError, "a sequence of 4 ints, got int"),
    ("text", "0037", TypeError, "a sequence of 4 ints, got str"),
    ("a set, in no order", {0, 1, 2, 3}, TypeError, "a sequence of 4 ints, got set"),
    ("an endless iterator", itertools.count(), TypeError, "a sequence of 4 ints, got count"),
]


@pytest.mark.parametrize("crop, error, message", [c[1:] for c in WRONG_CROPS], ids=[c[0] for c in WRONG_CROPS])
def test_crops_that_are_not_windows_of_the_shape_are_refused(crop, error, message):
    with pytest.raises(error, match=message):
        pytarnelis.decode(pytarnelis.encode(LABELS), crop=crop)


def test_any_sequence_of_four_ints_is_a_crop():
    data = pytarnelis.encode(LABELS)
    for crop in ([5, 0, 30, 53], np.array([5, 0, 30, 53]), (np.int32(5), 0, np.uint64(30), 53)):
        assert np.array_equal(pytarnelis.decode(data, crop=crop), LABELS[5:30])


@pytest.mark.parametrize("labels", [256, -1, [1, 300]])
def test_labels_outside_0_to_255_are_refused(labels):
    with pytest.raises(ValueError, match=r"0\.\.255"):
        pytarnelis.decode(pytarnelis.encode(LABELS), labels=labels)


WRONG_LABELS = [
    # Regression: "'float' object is not iterable".
    ("a float", 1.0, "an int or a collection of ints, got float"),
    ("a bool", True, "an int or a collection of ints, got bool"),
    ("text", "3", "an int or a collection of ints, got str"),
    ("a float among them", [3, 1.5], "must be ints, got float"),
    ("a bool mask", np.array([True, False]), "must be ints, got bool"),
]


@pytest.mark.parametrize("labels, message", [c[1:] for c in WRONG_LABELS], ids=[c[0] for c in WRONG_LABELS])
def test_labels_that_are_not_ints_are_refused_saying_what_labels_takes(labels, message):
    with pytest.raises(TypeError, match=message):
        pytarnelis.decode(pytarnelis.encode(LABELS), labels=labels)


def test_max_pixels_applies_to_the_window():
    data = pytarnelis.encode(LABELS)
    assert pytarnelis.decode(data, crop=(0, 0, 10, 10), max_pixels=100).shape == (10, 10)
    with pytest.raises(pytarnelis.DecompressionBombError):
        pytarnelis.decode(data, crop=(0, 0, 10, 11), max_pixels=100)
    with pytest.raises(pytarnelis.DecompressionBombError):
        pytarnelis.decode(data, labels=3, max_pixels=100)


def _peak_rss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def test_the_bomb_image_is_measured_and_cropped_without_a_pixel_buffer():
    width = 2**31 - 1
    bomb = bomb_image(1, width)
    assert len(bomb) == 28
    before = _peak_rss_kib()
    found = pytarnelis.regions(bomb)
    assert found.labels.tolist() == [0] and found.area.tolist() == [width]
    assert found.bbox.tolist() == [[0, 0, 1, width]]
    assert found.centroid.tolist() == [[0.0, (width - 1) / 2]]
    window = pytarnelis.decode(bomb, crop=(0, width - 10, 1, width))
    assert np.array_equal(window, np.zeros((1, 10), np.uint8))
    table = pytarnelis.overlap(bomb, bomb)
    assert table.counts.tolist() == [[width]]
    # A pixel buffer would be 2 GiB; the peak grows by far less.
    assert _peak_rss_kib() - before < 64 * 1024


# Invalid images: the message decode gives, and each query must give the same.
INVALID = [
    ("empty", b""),
    ("19 bytes", SMALL_IMAGE[:19]),
    ("21 bytes", SMALL_IMAGE[:21]),
    ("foreign", b"\x89PNG" + SMALL_IMAGE[4:]),
    ("version 2", SMALL_IMAGE[:4] + b"\x02" + SMALL_IMAGE[5:]),
    ("rows cut off", SMALL_IMAGE[:20]),
    # Row 1's changed run moved past the width: its 2-bit skip field
    # (payload bits 36-37, bits 4-5 of payload byte 4) set from 1 to 3.
    ("changed run past the width", SMALL_IMAGE[:20] + bytes([0x00, 0x05, 0x07, 0xA2, 0x75, 0x01, 0, 0])),
    # The symbol table claims 4 entries: every later field moves by 8 bits.
    ("symbol count 4", SMALL_IMAGE[:8] + struct.pack("<I", 4) + SMALL_IMAGE[12:]),
]


def _queries(data):
    """Every query of the package on one image, by name. The other image of
    an overlap is a valid one of the shape the header claims."""
    from pytarnelis import coco

    try:
        shape = pytarnelis.info_buffer(data).shape
    except pytarnelis.TarnelisError:
        shape = (2, 3)
    partner = pytarnelis.encode(np.zeros(shape, np.uint8)) if shape[0] * shape[1] <= 1 << 20 else data
    return {
        "regions": lambda: pytarnelis.regions(data),
        "overlap a": lambda: pytarnelis.overlap(data, partner),
        "overlap b": lambda: pytarnelis.overlap(partner, data),
        "overlap itself": lambda: pytarnelis.overlap(data, data),
        "crop": lambda: pytarnelis.decode(data, crop=(0, 0, 0, 0), max_pixels=None),
        "labels": lambda: pytarnelis.decode(data, labels=7, max_pixels=None),
        "to_rle": lambda: coco.to_rle(data, 7, max_pixels=None),
        "to_rles": lambda: coco.to_rles(data, max_pixels=None),
    }


def assert_queries_agree_with_decode(data):
    """Each query raises decode's TarnelisError with its message, or succeeds when decode does."""
    try:
        pytarnelis.decode(data, max_pixels=None)
        refusal = None
    except pytarnelis.TarnelisError as error:
        refusal = str(error)
    for name, query in _queries(data).items():
        if refusal is None:
            query()
            continue
        with pytest.raises(pytarnelis.TarnelisError) as raised:
            query()
        assert str(raised.value) == refusal, name


@pytest.mark.parametrize("data", [c[1] for c in INVALID], ids=[c[0] for c in INVALID])
def test_every_query_refuses_invalid_data_as_decode_does(data):
    with pytest.raises(pytarnelis.TarnelisError):
        pytarnelis.decode(data)
    assert_queries_agree_with_decode(data)


def test_overlap_reports_the_first_image_when_both_are_invalid():
    good = pytarnelis.encode(np.zeros((2, 3), np.uint8))
    bad_rows = INVALID[6][1]
    with pytest.raises(pytarnelis.TarnelisError) as expected:
        pytarnelis.decode(bad_rows)
    cut = good[:20]  # the header alone: no room for the rows
    with pytest.raises(pytarnelis.TarnelisError) as both:
        pytarnelis.overlap(bad_rows, cut)
    assert str(both.value) == str(expected.value)


@st.composite
def masks(draw, max_side=40):
    height = draw(st.integers(1, max_side))
    width = draw(st.integers(1, max_side))
    kind = draw(st.sampled_from(["noise", "few", "blocks", "rows"]))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    if kind == "noise":
        return rng.integers(0, 256, (height, width)).astype(np.uint8)
    if kind == "few":
        return rng.integers(0, 3, (height, width)).astype(np.uint8)
    if kind == "rows":
        return np.repeat(rng.integers(0, 4, (height, 1)), width, axis=1).astype(np.uint8)
    return _blocks((height, width), seed)


@settings(max_examples=150, deadline=None)
@given(mask=masks(), other=st.integers(0, 2**32 - 1))
def test_queries_equal_numpy_on_random_masks(mask, other):
    data = pytarnelis.encode(mask)
    assert_regions_match(pytarnelis.regions(data), mask)
    second = np.random.default_rng(other).permutation(mask.ravel()).reshape(mask.shape)
    table = pytarnelis.overlap(data, pytarnelis.encode(second))
    assert np.array_equal(table.counts, numpy_table(mask, second)[2])
    h, w = mask.shape
    r0, r1 = sorted(np.random.default_rng(other).integers(0, h + 1, 2))
    c0, c1 = sorted(np.random.default_rng(other + 1).integers(0, w + 1, 2))
    assert np.array_equal(pytarnelis.decode(data, crop=(r0, c0, r1, c1)), mask[r0:r1, c0:c1])


@settings(max_examples=300, deadline=None)
@given(mask=masks(max_side=12), position=st.integers(0, 10_000), bit=st.integers(0, 7), cut=st.booleans())
def test_queries_on_corrupted_images_agree_with_decode(mask, position, bit, cut):
    image = bytearray(pytarnelis.encode(mask))
    if cut:
        image = image[: 20 + 8 * (position % max(1, (len(image) - 20) // 8))]
    else:
        image[position % len(image)] ^= 1 << bit
    assert_queries_agree_with_decode(bytes(image))


def test_an_empty_mask_that_claims_symbols_past_its_payload_is_refused_by_every_query():
    # Found by the queries fuzzer: overlap read the symbol table of a mask
    # without pixels past the data. Such a header is refused by decode and
    # info, and so by every query, with the same message.
    data = bytes.fromhex(
        "74726E6C"  # signature
        "01"  # version
        "00 02 00"  # symbol, count and run-count widths
        "D5000000"  # 213 symbols, which the empty payload does not hold
        "00000000"  # height 0
        "05000000"  # width 5
    )
    for query in (
        pytarnelis.decode,
        pytarnelis.regions,
        lambda d: pytarnelis.overlap(d, d),
        lambda d: pytarnelis.decode(d, crop=(0, 1, 0, 4), labels=3),
    ):
        with pytest.raises(pytarnelis.TarnelisError, match="too short for the symbol table"):
            query(data)


# --- What the queries take: everything read takes, bytes being the image itself ---

IMAGE = pytarnelis.encode(LABELS)
OTHER = pytarnelis.encode(np.roll(LABELS, 5, axis=0))


def _confusion_of(source):
    matrix = pytarnelis.ConfusionMatrix(ignore=200)
    matrix.add(source, OTHER)
    return matrix.matrix


# Each query on one image, its result as plain data.
QUERY_CALLS = [
    ("regions", lambda source: pytarnelis.regions(source).area.tolist()),
    ("overlap a", lambda source: pytarnelis.overlap(source, OTHER).counts.tolist()),
    ("overlap b", lambda source: pytarnelis.overlap(OTHER, source, ignore=3).counts.tolist()),
    ("to_rle", lambda source: pytarnelis.coco.to_rle(source, 3)),
    ("to_rles", lambda source: pytarnelis.coco.to_rles(source)),
    ("confusion matrix", lambda source: _confusion_of(source).tolist()),
]
QUERY_IDS = [name for name, _ in QUERY_CALLS]

# The forms one image comes in, made in a folder.
IMAGE_FORMS = [
    ("bytearray", lambda folder: bytearray(IMAGE)),
    ("memoryview", lambda folder: memoryview(IMAGE)),
    ("1-D byte array", lambda folder: np.frombuffer(IMAGE, np.uint8)),
    ("str", lambda folder: str(folder / "m.trn")),
    ("Path", lambda folder: folder / "m.trn"),
    ("open file", lambda folder: open(folder / "m.trn", "rb")),
    ("BytesIO", lambda folder: io.BytesIO(IMAGE)),
]


@pytest.mark.parametrize("query", [q for _, q in QUERY_CALLS], ids=QUERY_IDS)
@pytest.mark.parametrize("form", [f for _, f in IMAGE_FORMS], ids=[name for name, _ in IMAGE_FORMS])
def test_queries_take_names_and_file_objects_as_read_does(tmp_path, query, form):
    (tmp_path / "m.trn").write_bytes(IMAGE)
    source = form(tmp_path)
    try:
        assert query(source) == query(IMAGE)
    finally:
        if hasattr(source, "close"):
            source.close()


# Arguments that are no encoded mask, and what the refusal says.
NOT_IMAGES = [
    ("a decoded mask", LABELS, "got a 37x53 uint8 array, a decoded mask: pass pytarnelis.encode(mask)"),
    ("a bool mask", LABELS > 0, "got a 37x53 bool array, a decoded mask"),
    ("a 1-D int64 array", np.zeros(40, np.int64), "got a 40 int64 array, a decoded mask"),
    ("an int", 7, "must be an encoded mask: tarnelis bytes, a file name (str or os.PathLike) or a binary file object"),
    ("a text file", io.StringIO("trnl"), "opened in binary mode"),
]


@pytest.mark.parametrize("query", [q for _, q in QUERY_CALLS], ids=QUERY_IDS)
@pytest.mark.parametrize(("source", "message"), [c[1:] for c in NOT_IMAGES], ids=[c[0] for c in NOT_IMAGES])
def test_queries_refuse_what_is_no_encoded_mask_saying_what_to_pass(query, source, message):
    if isinstance(source, io.StringIO):
        source.seek(0)
    with pytest.raises(TypeError, match=re.escape(message)):
        query(source)


def test_query_failures_on_named_files_name_the_file(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        pytarnelis.regions(tmp_path / "missing.trn")
    assert missing.value.filename == str(tmp_path / "missing.trn")
    (tmp_path / "x.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(40))
    with pytest.raises(pytarnelis.TarnelisError, match=r"^Error while reading file .*x\.png: File is not a valid"):
        pytarnelis.overlap(IMAGE, tmp_path / "x.png")
    with pytest.raises(IsADirectoryError):
        pytarnelis.coco.to_rles(tmp_path)


def test_submodules_are_attributes_loaded_on_first_use():
    # A fresh interpreter: what `import pytarnelis` alone loads.
    code = (
        "import sys, pytarnelis\n"
        "optional = ('zarr', 'numcodecs', 'PIL', 'npe2', 'tqdm', 'pytarnelis.coco', 'pytarnelis.cli')\n"
        "assert not [name for name in optional if name in sys.modules], sys.modules.keys()\n"
        "assert pytarnelis.coco.to_rle is sys.modules['pytarnelis.coco'].to_rle\n"
        "assert pytarnelis.cli.main\n"
        "import importlib.util\n"
        "if importlib.util.find_spec('zarr') and importlib.util.find_spec('numcodecs'):\n"
        "    assert pytarnelis.zarr.TarnelisCodec and pytarnelis.numcodecs.Tarnelis\n"
        "try:\n"
        "    pytarnelis.nothing\n"
        "except AttributeError as error:\n"
        "    assert str(error) == \"module 'pytarnelis' has no attribute 'nothing'\"\n"
        "else:\n"
        "    raise AssertionError\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_iou_takes_the_union_in_uint64_where_the_areas_sum_past_2_to_the_64():
    # Areas as a table summed over a data set could hold them: a + b wraps
    # around in uint64, a + b - counts does not.
    half = 2**63
    table = pytarnelis.Overlap(
        labels_a=np.array([1], np.uint8),
        labels_b=np.array([1, 2], np.uint8),
        counts=np.array([[half, 3]], np.uint64),
        area_a=np.array([half + 4], np.uint64),
        area_b=np.array([half + 1, 3], np.uint64),
    )
    assert np.array_equal(table.iou(), [[float(half) / float(half + 5), 3 / float(half + 4)]])


def test_iou_of_a_table_whose_areas_do_not_fit_it_is_a_value_error():
    table = pytarnelis.Overlap(
        labels_a=np.array([1], np.uint8),
        labels_b=np.array([1], np.uint8),
        counts=np.array([[2]], np.uint64),
        area_a=np.array([2, 2], np.uint64),
        area_b=np.array([2], np.uint64),
    )
    with pytest.raises(ValueError, match="len\\(area_a\\) rows"):
        table.iou()
