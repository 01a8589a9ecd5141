"""The chunk rule and the byte-plane container, below any store library."""

from __future__ import annotations

import pathlib
import struct
import tracemalloc

import numpy as np
import pytest
from zarr_support import DTYPES, label_volume

import pytarnelis
from pytarnelis import _chunks


@pytest.mark.parametrize(
    ("chunk_shape", "stored"),
    [
        ((), (1, 1)),  # 0-D chunk: one pixel
        ((7,), (1, 7)),  # 1-D: one row
        ((3, 5), (3, 5)),  # 2-D: itself
        ((2, 3, 5), (6, 5)),  # leading axes fold into rows
        ((2, 1, 1, 9), (2, 9)),  # unit axes fold the same way every time
        ((0, 4), (0, 4)),  # empty chunks keep a side
        ((4, 0, 3), (0, 3)),
        ((4, 3, 0), (12, 0)),
    ],
)
def test_chunk_rule_folds_all_axes_but_the_last_into_rows(chunk_shape, stored):  # type: ignore[no-untyped-def]
    assert _chunks.mask_shape(chunk_shape) == stored
    chunk = label_volume(chunk_shape, "uint8")
    assert pytarnelis.info_buffer(_chunks.encode_chunk(chunk)).shape == stored


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(), (9,), (6, 11), (3, 4, 10), (2, 0, 5)])
def test_chunks_round_trip_every_dtype_and_shape(dtype, shape):  # type: ignore[no-untyped-def]
    chunk = label_volume(shape, dtype)
    restored = _chunks.decode_chunk(_chunks.encode_chunk(chunk), shape, dtype)
    assert restored.dtype == np.dtype(dtype) and restored.shape == shape
    np.testing.assert_array_equal(restored, chunk)


@pytest.mark.parametrize("layout", ["fortran", "transposed", "strided"])
def test_chunk_of_any_memory_layout_is_stored_as_its_c_order_pixels(layout):  # type: ignore[no-untyped-def]
    base = label_volume((4, 6, 8), "<i4")
    chunk = {
        "fortran": np.asfortranarray(base),
        "transposed": base.transpose(2, 0, 1),
        "strided": base[:, ::2, 1::3],
    }[layout]
    data = _chunks.encode_chunk(chunk)
    assert data == _chunks.encode_chunk(np.ascontiguousarray(chunk))
    np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, chunk.dtype), chunk)


def test_byte_plane_container_of_hand_built_planes_still_reads():  # type: ignore[no-untyped-def]
    chunk = np.array([[0x0102, 0x0003], [0x0400, 0x0506]], dtype="<u2")
    low = pytarnelis.encode(np.array([[2, 3], [0, 6]], np.uint8))  # least significant bytes
    high = pytarnelis.encode(np.array([[1, 0], [4, 5]], np.uint8))  # most significant bytes
    data = struct.pack("<BQQ", 2, len(low), len(high)) + low + high  # count, lengths, images
    assert _chunks.stored_layout(data) == (2, (2, 2))
    np.testing.assert_array_equal(_chunks.decode_chunk(data, (2, 2), "<u2"), chunk)


def test_byte_plane_container_without_upper_planes_still_reads():  # type: ignore[no-untyped-def]
    chunk = label_volume((32, 64), "uint8").astype("<u8")  # labels below 256 in a 64-bit chunk
    image = pytarnelis.encode(chunk.astype(np.uint8))
    data = struct.pack("<B8Q", 8, len(image), *[0] * 7) + image  # all-zero planes have no image
    np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, chunk.dtype), chunk)


_OLD_CHUNKS = pathlib.Path(__file__).parent / "byte_plane_chunks"


@pytest.mark.parametrize("name", sorted(p.stem for p in _OLD_CHUNKS.glob("*.chunk")))
def test_chunks_written_by_the_byte_plane_container_still_read(name):  # type: ignore[no-untyped-def]
    expected = np.load(_OLD_CHUNKS / f"{name}.npy")
    data = (_OLD_CHUNKS / f"{name}.chunk").read_bytes()
    assert data[0] == expected.dtype.itemsize  # the old layout: plane count first
    restored = _chunks.decode_chunk(data, expected.shape, expected.dtype)
    assert restored.dtype == expected.dtype
    np.testing.assert_array_equal(restored, expected)
    out = np.empty(_chunks.mask_shape(expected.shape), dtype=expected.dtype)
    _chunks.decode_mask_into(data, out)
    np.testing.assert_array_equal(out.reshape(expected.shape), expected)


_OLD_TABLES = pathlib.Path(__file__).parent / "label_table_chunks"


@pytest.mark.parametrize("name", sorted(p.stem for p in _OLD_TABLES.glob("*.chunk")))
def test_chunks_written_with_plain_label_tables_still_read(name):  # type: ignore[no-untyped-def]
    expected = np.load(_OLD_TABLES / f"{name}.npy")
    data = (_OLD_TABLES / f"{name}.chunk").read_bytes()
    assert data[0] == 0x4C  # kind "L": labels stored as plain values
    np.testing.assert_array_equal(_chunks.decode_chunk(data, expected.shape, expected.dtype), expected)


def test_packed_label_table_layout():  # type: ignore[no-untyped-def]
    # Four labels of one run each (used evenly): a packed table, its group sorted.
    chunk = np.array([[20, 12], [13, 10]], dtype="<u2")
    image = pytarnelis.encode(np.array([[3, 1], [2, 0]], np.uint8), optimize=True)  # indices into 10 12 13 20
    expected = (
        struct.pack("<BBBI", 0x50, 2, 1, 4)  # "P", 2-byte values, one index plane, 4 labels
        + struct.pack("<BI", 1, 1)  # 1 low bit per step, 1 byte of quotients
        + struct.pack("<Q", len(image))  # the index image's length
        + struct.pack("<H", 10)  # the group's first label
        # Steps (difference to the previous label, less one): 1, 0, 6.
        + bytes([0b001])  # their low bits: 1, 0, 0
        + bytes([0b100011])  # their quotients 0, 0, 3 in unary: 1, 1, 0001
        + image
    )
    data = _chunks.encode_chunk(chunk)
    assert data == expected
    assert _chunks.stored_layout(data) == (2, (2, 2))
    np.testing.assert_array_equal(_chunks.decode_chunk(data, (2, 2), "<u2"), chunk)


def test_unevenly_used_labels_keep_a_plain_table_in_order_of_first_pixel():  # type: ignore[no-untyped-def]
    # A background around 40 one-pixel objects (half of the runs are the
    # background's): the labels as plain values in the order of their first
    # pixel, which compressors after tarnelis exploit.
    ids = np.random.default_rng(5).choice(2**31, size=40, replace=False).astype(np.uint32) + 65536
    chunk = np.zeros((40, 16), dtype="<u4")
    chunk[np.arange(40), 1 + np.arange(40) % 15] = ids
    data = _chunks.encode_chunk(chunk)
    assert struct.unpack_from("<BBBI", data) == (0x4C, 4, 1, 41)  # "L", 4-byte values, one plane, 41 labels
    assert struct.unpack_from("<41I", data, 7) == (0, *ids.tolist())
    (length,) = struct.unpack_from("<Q", data, 7 + 41 * 4)
    assert length == len(data) - (7 + 41 * 4 + 8)
    np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, chunk.dtype), chunk)


@pytest.mark.parametrize(
    ("labels", "planes"),
    [(1, 1), (256, 1), (257, 2), (65536, 2), (65537, 3)],
)
def test_index_planes_are_the_fewest_bytes_that_hold_every_index(labels, planes):  # type: ignore[no-untyped-def]
    # Large, sparse 64-bit ids: only their ranks are encoded.
    ids = (np.arange(labels, dtype=np.uint64) * np.uint64(2**40 + 12345)) + np.uint64(2**50)
    chunk = np.random.default_rng(labels).permutation(np.resize(ids, 70000)).reshape(280, 250)
    data = _chunks.encode_chunk(chunk)
    assert struct.unpack_from("<BBBI", data) == (0x50, 8, planes, labels)  # labels used evenly: packed
    np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, chunk.dtype), chunk)


@pytest.mark.parametrize("dtype", ["<u2", ">i2", "<u4", ">i4", "<u8", ">i8"])
def test_packed_tables_of_random_ids_over_the_whole_range_round_trip(dtype):  # type: ignore[no-untyped-def]
    # 700 ids, each one run of 20 pixels: three groups, steps of every size.
    info = np.iinfo(np.dtype(dtype))
    rng = np.random.default_rng(np.dtype(dtype).itemsize)
    ids = np.unique(rng.integers(info.min, info.max, size=800, dtype=np.dtype(dtype).newbyteorder("="), endpoint=True))
    ids = rng.permutation(np.concatenate((np.array([info.min, info.max], ids.dtype), ids[1:699])))
    chunk = np.repeat(ids, 20).reshape(28, 500).astype(dtype)
    data = _chunks.encode_chunk(chunk)
    assert data[0] == 0x50 and len(np.unique(chunk)) == 700
    np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, dtype), chunk)


@pytest.mark.parametrize("dtype", ["<u2", ">i2", "<i4", ">u4", "<u8", "<i8", ">i8"])
def test_label_tables_keep_extreme_and_negative_values(dtype):  # type: ignore[no-untyped-def]
    info = np.iinfo(np.dtype(dtype))
    chunk = np.array([[info.min, 0, info.max], [info.max, -1 if info.min else 1, info.min]], dtype=dtype)
    for optimize in (False, True):
        data = _chunks.encode_chunk(chunk, optimize=optimize)
        np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, dtype), chunk)


def test_optimized_chunks_are_ordinary_images_and_never_larger():  # type: ignore[no-untyped-def]
    chunk = label_volume((8, 120, 160), "<u4", seed=3)
    plain, small = _chunks.encode_chunk(chunk), _chunks.encode_chunk(chunk, optimize=True)
    assert len(small) <= len(plain)
    np.testing.assert_array_equal(_chunks.decode_chunk(small, chunk.shape, chunk.dtype), chunk)


def test_constant_chunk_still_tells_its_shape():  # type: ignore[no-untyped-def]
    chunk = np.full((3, 4), 0x0500, dtype="<u2")  # one label, low bytes all zero
    data = _chunks.encode_chunk(chunk)
    assert _chunks.stored_layout(data) == (2, (3, 4))
    np.testing.assert_array_equal(_chunks.decode_chunk(data, (3, 4), "<u2"), chunk)


def test_negative_values_are_stored_in_twos_complement():  # type: ignore[no-untyped-def]
    chunk = np.array([[-1, -256, 255, 0]], dtype=">i2")
    data = _chunks.encode_chunk(chunk)
    assert data == _chunks.encode_chunk(chunk.astype("<i2"))  # byte order of the dtype does not matter
    np.testing.assert_array_equal(_chunks.decode_chunk(data, (1, 4), ">i2"), chunk)


def _container(planes: list[bytes], count: int | None = None) -> bytes:
    n = len(planes) if count is None else count
    return struct.pack(f"<B{len(planes)}Q", n, *map(len, planes)) + b"".join(planes)


_IMG_2x3 = pytarnelis.encode(np.arange(6, dtype=np.uint8).reshape(2, 3))
_IMG_3x2 = pytarnelis.encode(np.arange(6, dtype=np.uint8).reshape(3, 2))
_IDX_2x3 = _IMG_2x3  # indices 0..5
# A 2 x 3 image whose rows are well formed (one run of symbol index 0, then an
# unchanged row) but whose symbol table is empty: no index in it can be valid.
_NO_SYMBOLS_2x3 = bytes.fromhex("74726e6c010002010000000002000000030000000700000000000000")


def _table(labels: list[int], image: bytes, k: int = 2, planes: int = 1) -> bytes:
    """A label-table container: kind "L", item size, index planes, label count, labels, one length, image."""
    values = b"".join(v.to_bytes(max(k, 1), "little") for v in labels)
    lengths = struct.pack("<Q", len(image)) + bytes(8 * (planes - 1))
    return struct.pack("<BBBI", 0x4C, k, planes, len(labels)) + values + lengths + image


def _packed(
    firsts: list[int], low: bytes, quotients: bytes, image: bytes, k: int = 2, width: int = 1, count: int = 6
) -> bytes:
    """A packed label table: kind "P", item size, one index plane, label count, low-bit width,
    quotient length, the image's length, the groups' first labels, the two streams, the image."""
    head = struct.pack("<BBBIBI", 0x50, k, 1, count, width, len(quotients)) + struct.pack("<Q", len(image))
    return head + b"".join(v.to_bytes(k, "little") for v in firsts) + low + quotients + image


# Labels 1 to 6 of a 2 x 3 chunk: first label 1, then five steps of 0 (1 low bit
# each, 0; quotient 0 each, one 1 bit each).
_PACKED_1_TO_6 = _packed([1], b"\x00", b"\x1f", _IDX_2x3)


def test_packed_table_of_hand_written_fields_reads():  # type: ignore[no-untyped-def]
    chunk = _chunks.decode_chunk(_PACKED_1_TO_6, (2, 3), "<u2")
    np.testing.assert_array_equal(chunk, np.arange(1, 7, dtype=np.uint16).reshape(2, 3))


@pytest.mark.parametrize(
    ("data", "shape", "dtype", "message"),
    [
        (_IMG_3x2, (2, 3), "uint8", "3 x 2 mask, expected 2 x 3"),  # shape tampered
        (_IMG_2x3, (2, 3), "uint16", "byte plane"),  # image where a container belongs
        (_container([_IMG_2x3, _IMG_2x3]), (2, 3), "uint8", "2 byte plane"),  # container for one byte
        (_container([_IMG_2x3, _IMG_2x3]), (2, 3), "int32", "2 byte plane"),  # plane count != item size
        (_container([_IMG_2x3, _IMG_3x2]), (2, 3), "uint16", "3 x 2 mask"),  # one plane of another shape
        (_container([_IMG_2x3, b""]) + b"x", (2, 3), "uint16", "calls for"),  # trailing byte
        (_container([_IMG_2x3, _IMG_2x3])[:-8], (2, 3), "uint16", "calls for"),  # truncated image
        (_container([b"", _IMG_2x3]), (2, 3), "uint16", "no image for plane 0"),
        (b"\x02\x00", (2, 3), "uint16", "too short"),  # header cut short
        (b"\x03" + bytes(24), (2, 3), "uint16", "plane count 3"),
        (b"", (2, 3), "uint16", "empty"),
        # A header alone claiming 300 symbols (of a 0 x 4 mask): the table is not there.
        (b"trnl\x01\x00\x00\x00" + struct.pack("<III", 300, 0, 4), (0, 4), "uint8", "symbol table"),
        (
            _container([b"trnl\x01\x00\x00\x00" + struct.pack("<III", 20_000_000, 0, 4), b""]),
            (0, 4),
            "uint16",
            "symbol table",
        ),
        (_table([5, 9], _IDX_2x3), (2, 3), "uint16", "outside a table of 2"),  # index 5 > 1
        # Regression: raised ValueError "max() iterable argument is empty".
        (_table([5], _NO_SYMBOLS_2x3), (2, 3), "uint16", "outside the symbol table"),
        (_table([9, 5, 7, 1, 5, 3], _IDX_2x3), (2, 3), "uint16", "holds a value twice"),
        (_table([1, 2, 3, 4, 5, 6, 7], _IDX_2x3), (2, 3), "uint16", "7 labels for a chunk of 6"),
        (_table([1, 2, 3, 4, 5, 6], _IDX_2x3, k=4), (2, 3), "uint16", "a uint16 chunk has 2"),
        (_table([1, 2, 3, 4, 5, 6], _IMG_3x2), (2, 3), "uint16", "3 x 2 mask"),
        (_table([1, 2, 3, 4, 5, 6], _IDX_2x3)[:-8], (2, 3), "uint16", "calls for"),
        (_table([1, 2, 3, 4, 5, 6], _IDX_2x3) + b"x", (2, 3), "uint16", "calls for"),
        (_table([1, 2, 3, 4, 5, 6], _IDX_2x3, planes=2), (2, 3), "uint16", "6 labels with 2 index planes"),
        (_table([1, 2, 3, 4, 5, 6], _IDX_2x3, k=3), (2, 3), "uint16", "3-byte values"),
        (b"L\x02\x01", (2, 3), "uint16", "too short for a label table"),
        (struct.pack("<BBBI", 0x4C, 8, 4, 2**32 - 1), (2, 3), "uint64", "too short for a table of 4294967295"),
        # Packed tables: the framing, then the streams, then the labels.
        (
            struct.pack("<BBBIBI", 0x50, 8, 4, 2**32 - 1, 0, 2**29),
            (2, 3),
            "uint64",
            "too short for a table of 4294967295",
        ),
        (_PACKED_1_TO_6[:11], (2, 3), "uint16", "too short for a label table header"),
        (_PACKED_1_TO_6 + b"x", (2, 3), "uint16", "calls for"),
        (_PACKED_1_TO_6[:-8], (2, 3), "uint16", "calls for"),
        (_packed([1], b"\x00" * 2, b"\x1f", _IDX_2x3, width=16), (2, 3), "uint16", "16-bit steps"),  # width < 8k
        # 200 labels (199 steps) with one byte of quotients: at most 8 steps.
        (_packed([1], b"", b"\xff", _IDX_2x3, width=0, count=200), (2, 3), "uint16", "1 bytes of quotients"),
        (_packed([1], b"\x00", b"\x0f", _IDX_2x3), (2, 3), "uint16", "do not hold its 5 steps"),  # four 1 bits
        (_packed([1], b"\x00", b"\x1f\x00", _IDX_2x3), (2, 3), "uint16", "do not hold its 5 steps"),  # a byte more
        # The count is checked against the chunk before the (here short) streams are read.
        (_packed([1], b"\x00", b"\x1f", _IDX_2x3, count=7), (2, 3), "uint16", "7 labels for a chunk of 6"),
        (_packed([65533], b"\x00", b"\x1f", _IDX_2x3), (2, 3), "uint16", "do not fit 2 bytes"),  # up to 65538
        (_packed([2**32 - 1], b"\x00", b"\x1f", _IDX_2x3, k=4), (2, 3), "uint32", "do not fit 4 bytes"),
        # One step of 63 low bits all 1 and quotient 1: 2**64 - 1, plus one, wraps
        # to the first label again.
        (
            _packed([5], b"\xff" * 7 + b"\x7f", b"\x02", _IDX_2x3, k=8, width=63, count=2),
            (2, 3),
            "uint64",
            "do not fit 8 bytes",
        ),
        # Quotient 2 with 63 low bits: past 64 bits, refused before shifting.
        (_packed([5], bytes(8), b"\x04", _IDX_2x3, k=8, width=63, count=2), (2, 3), "uint64", "do not fit 8 bytes"),
    ],
)
def test_malformed_or_mismatching_chunks_are_refused(data, shape, dtype, message):  # type: ignore[no-untyped-def]
    with pytest.raises(pytarnelis.TarnelisError, match=message):
        _chunks.decode_chunk(data, shape, dtype)


def test_tampered_shape_is_refused_before_allocating():  # type: ignore[no-untyped-def]
    # A 20000 x 20000 all-zero image is a few kilobytes; decoding it would need 400 MB
    # (3.2 GB as a 64-bit chunk). A reader expecting a 4 x 4 chunk must refuse it cheaply.
    huge = pytarnelis.encode(np.broadcast_to(np.uint8(0), (20000, 20000)))
    tampered = _container([huge] + [b""] * 7)
    tracemalloc.start()
    try:
        for data, dtype in ((huge, "uint8"), (tampered, "<u8")):
            with pytest.raises(pytarnelis.TarnelisError, match="20000 x 20000"):
                _chunks.decode_chunk(data, (4, 4), dtype)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64", "U3", "datetime64[s]", "i4,i4"])
def test_unsupported_dtypes_are_refused(dtype):  # type: ignore[no-untyped-def]
    with pytest.raises(TypeError, match="bool and integer"):
        _chunks.encode_chunk(np.zeros((2, 2), dtype=dtype))


def test_a_bool_chunk_holding_other_bytes_reads_as_value_not_zero():  # type: ignore[no-untyped-def]
    # No encoder of ours writes it (bool masks are stored as 0 and 1), but a
    # stored chunk of bytes 0, 2 and 255 must still read as valid booleans.
    data = pytarnelis.encode(np.array([[0, 2, 255, 1]], np.uint8))
    chunk = _chunks.decode_chunk(data, (1, 4), "bool")
    assert chunk.view(np.uint8).tolist() == [[0, 1, 1, 1]]


def test_index_of_two_planes_outside_the_table_is_refused():  # type: ignore[no-untyped-def]
    low = pytarnelis.encode(np.ones((20, 20), np.uint8))  # index byte 0: 1
    high = pytarnelis.encode(np.ones((20, 20), np.uint8))  # index byte 1: 1, so every index is 257
    labels = b"".join(v.to_bytes(2, "little") for v in range(257))
    data = (
        struct.pack("<BBBI", 0x4C, 2, 2, 257)
        + labels  # kind, item size, 2 planes, 257 labels
        + struct.pack("<2Q", len(low), len(high))
        + low
        + high
    )
    with pytest.raises(pytarnelis.TarnelisError, match="outside the table of 257"):
        _chunks.decode_chunk(data, (20, 20), "<u2")


@pytest.mark.parametrize(
    "labels",
    [
        [1, 2, 3, 4, 5, 6],  # ascending, as chunks were written before
        [9, 5, 7, 1, 2, 3],  # any order of distinct values
    ],
)
def test_label_tables_in_any_order_of_distinct_values_read(labels):  # type: ignore[no-untyped-def]
    chunk = _chunks.decode_chunk(_table(labels, _IDX_2x3), (2, 3), "uint16")
    np.testing.assert_array_equal(chunk, np.array(labels, np.uint16).reshape(2, 3))


def test_upper_index_plane_changes_only_where_new_labels_start():  # type: ignore[no-untyped-def]
    # 600 bands of random large ids, one row each: with the labels in groups of
    # 256 in the order of their first pixel, index byte 1 is 0 for the first 256
    # bands, 1 for the next 256, then 2; with ascending ids it would change at
    # nearly every band. Each group is sorted, for a packed table.
    ids = np.random.default_rng(7).choice(2**31, size=600, replace=False).astype(np.uint32) + 65536
    chunk = np.repeat(ids[:, None], 40, axis=1)
    data = _chunks.encode_chunk(chunk)
    table = _chunks._split_table(np.frombuffer(data, np.uint8))
    assert (data[0], table.label_count, len(table.images)) == (0x50, 600, 2)
    groups = [np.sort(ids[start : start + 256]) for start in (0, 256, 512)]
    np.testing.assert_array_equal(_chunks._table_labels(table), np.concatenate(groups))
    high = pytarnelis.decode(table.images[1].tobytes())
    np.testing.assert_array_equal(high[:, 0], np.arange(600) >> 8)
    np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, chunk.dtype), chunk)


def test_packed_tables_group_labels_by_the_mean_position_of_their_runs():  # type: ignore[no-untyped-def]
    # 300 labels of a row each; the first one also starts rows 290 to 299, so
    # its runs lie at row 268 on average: it joins the second group of 256
    # (index byte 1 is 1 on row 0), as the first pixel alone would not have it.
    ids = np.random.default_rng(3).choice(2**31, size=300, replace=False).astype(np.uint32) + 65536
    chunk = np.repeat(ids[:, None], 40, axis=1)
    chunk[290:, :5] = ids[0]
    data = _chunks.encode_chunk(chunk)
    table = _chunks._split_table(np.frombuffer(data, np.uint8))
    assert (data[0], table.label_count, len(table.images)) == (0x50, 300, 2)
    assert pytarnelis.decode(table.images[1].tobytes())[0, 0] == 1
    np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, chunk.dtype), chunk)
