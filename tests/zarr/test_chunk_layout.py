"""The chunk rule and the byte-plane container, below any store library."""

from __future__ import annotations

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
        ((), (1, 1)),                # 0-D chunk: one pixel
        ((7,), (1, 7)),              # 1-D: one row
        ((3, 5), (3, 5)),            # 2-D: itself
        ((2, 3, 5), (6, 5)),         # leading axes fold into rows
        ((2, 1, 1, 9), (2, 9)),      # unit axes fold the same way every time
        ((0, 4), (0, 4)),            # empty chunks keep a side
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


def test_container_layout_count_lengths_then_images():  # type: ignore[no-untyped-def]
    chunk = np.array([[0x0102, 0x0003], [0x0400, 0x0506]], dtype="<u2")
    data = _chunks.encode_chunk(chunk)
    count, len0, len1 = struct.unpack_from("<BQQ", data)
    assert count == 2                                       # one plane per byte of uint16
    low = pytarnelis.encode(np.array([[2, 3], [0, 6]], np.uint8))   # least significant bytes
    high = pytarnelis.encode(np.array([[1, 0], [4, 5]], np.uint8))  # most significant bytes
    assert (len0, len1) == (len(low), len(high))
    assert data[17:] == low + high


def test_all_zero_upper_planes_cost_only_their_length_field():  # type: ignore[no-untyped-def]
    chunk = label_volume((32, 64), "uint8").astype("<u8")   # labels below 256 in a 64-bit chunk
    data = _chunks.encode_chunk(chunk)
    lengths = struct.unpack_from("<8Q", data, 1)
    assert lengths[1:] == (0,) * 7
    assert len(data) == 1 + 8 * 8 + len(pytarnelis.encode(chunk.astype(np.uint8)))
    np.testing.assert_array_equal(_chunks.decode_chunk(data, chunk.shape, chunk.dtype), chunk)


def test_plane_zero_is_stored_even_when_it_is_zero():  # type: ignore[no-untyped-def]
    chunk = np.full((3, 4), 0x0500, dtype="<u2")            # low bytes all zero
    data = _chunks.encode_chunk(chunk)
    assert struct.unpack_from("<BQQ", data)[1] > 0
    assert _chunks.stored_layout(data) == (2, (3, 4))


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


@pytest.mark.parametrize(
    ("data", "shape", "dtype", "message"),
    [
        (_IMG_3x2, (2, 3), "uint8", "3 x 2 mask, expected 2 x 3"),            # shape tampered
        (_IMG_2x3, (2, 3), "uint16", "byte plane"),                           # image where a container belongs
        (_container([_IMG_2x3, _IMG_2x3]), (2, 3), "uint8", "2 byte plane"),  # container for one byte
        (_container([_IMG_2x3, _IMG_2x3]), (2, 3), "int32", "2 byte plane"),  # plane count != item size
        (_container([_IMG_2x3, _IMG_3x2]), (2, 3), "uint16", "3 x 2 mask"),   # one plane of another shape
        (_container([_IMG_2x3, b""]) + b"x", (2, 3), "uint16", "calls for"),  # trailing byte
        (_container([_IMG_2x3, _IMG_2x3])[:-8], (2, 3), "uint16", "calls for"),  # truncated image
        (_container([b"", _IMG_2x3]), (2, 3), "uint16", "no image for plane 0"),
        (b"\x02\x00", (2, 3), "uint16", "too short"),                         # header cut short
        (b"\x03" + bytes(24), (2, 3), "uint16", "plane count 3"),
        (b"", (2, 3), "uint16", "empty"),
        # A header alone claiming 300 symbols (of a 0 x 4 mask): the table is not there.
        (b"trnl\x01\x00\x00\x00" + struct.pack("<III", 300, 0, 4), (0, 4), "uint8", "symbol table"),
        (_container([b"trnl\x01\x00\x00\x00" + struct.pack("<III", 20_000_000, 0, 4), b""]), (0, 4),
         "uint16", "symbol table"),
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
