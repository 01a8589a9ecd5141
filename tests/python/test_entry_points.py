"""encode(), write(), decode() and read(): round trips, exact images, the
result arrays, accepted inputs, error messages and file output."""

import errno
import gc
import os
from pathlib import Path

import numpy as np
import pytest
import support
from support import BAD_SIGNATURE, BAD_VERSION, HEADER_MISSING, MASK_NOT_2D, NOT_ALIGNED, header, label_map, noise

import _pytarnelis


def stripes(height, width):
    # Every row is the row above shifted by one column: many changed runs.
    r, c = np.indices((height, width))
    return (((r + c) // 3) % 5 * 40).astype(np.uint8)


def checkerboard(height, width):
    r, c = np.indices((height, width))
    return ((r + c) % 2 * 255).astype(np.uint8)


def sparse_changes(height, width, seed):
    # Long unchanged stretches with a few single-pixel changes per row.
    rng = np.random.default_rng(seed)
    mask = np.zeros((height, width), dtype=np.uint8)
    for row in range(height):
        mask[row, rng.integers(0, width, size=3)] = rng.integers(1, 256, size=3)
    return mask


ROUND_TRIP_MASKS = {
    "1x1 zero": lambda: np.zeros((1, 1), np.uint8),
    "1x1 255": lambda: np.full((1, 1), 255, np.uint8),
    "single row": lambda: noise(1, 500, 5, seed=1),
    "single column": lambda: noise(400, 1, 4, seed=2),
    "constant": lambda: np.full((37, 53), 200, np.uint8),
    "all 256 values 16x16": lambda: np.arange(256, dtype=np.uint8).reshape(16, 16),
    "all 256 values in a row": lambda: np.arange(256, dtype=np.uint8).reshape(1, 256),
    "all 256 values in a column": lambda: np.arange(256, dtype=np.uint8)[::-1].reshape(256, 1).copy(),
    "random few values": lambda: noise(120, 90, 3, seed=3),
    "random many values": lambda: noise(64, 300, 256, seed=4),
    "random two values": lambda: noise(50, 70, 2, seed=5),
    "stripes": lambda: stripes(90, 131),
    "checkerboard": lambda: checkerboard(33, 65),
    "sparse changes": lambda: sparse_changes(200, 3000, seed=6),
    "row longer than 2^16": lambda: sparse_changes(3, 70_001, seed=7),
    "repeated identical rows": lambda: np.tile(noise(1, 211, 9, seed=8), (150, 1)),
    "label map 2000x1500": lambda: label_map(2000, 1500, 60, seed=9),
}


@pytest.fixture(scope="module", params=list(ROUND_TRIP_MASKS), ids=list(ROUND_TRIP_MASKS))
def round_trip_mask(request):
    return ROUND_TRIP_MASKS[request.param]()


def test_encode_decode_round_trip(round_trip_mask):
    image = _pytarnelis.encode(round_trip_mask)
    assert type(image) is bytes
    assert (len(image) - 20) % 8 == 0 and len(image) > 20
    result = _pytarnelis.decode(image)
    assert result.dtype == np.uint8
    assert result.shape == round_trip_mask.shape
    np.testing.assert_array_equal(result, round_trip_mask)
    info = _pytarnelis.info_buffer(image)
    assert info["shape"] == round_trip_mask.shape
    assert info["unique_symbols_count"] == len(np.unique(round_trip_mask))


def test_write_read_round_trip(round_trip_mask, tmp_path):
    name = str(tmp_path / "mask.trnl")
    assert _pytarnelis.write(name, round_trip_mask) is None
    assert Path(name).read_bytes() == _pytarnelis.encode(round_trip_mask)
    np.testing.assert_array_equal(_pytarnelis.read(name), round_trip_mask)


# --- exact images ------------------------------------------------------------


def test_one_by_one_mask_of_seven_is_the_smallest_image():
    image = _pytarnelis.encode(np.array([[7]], dtype=np.uint8))
    assert image == bytes.fromhex(
        "74 72 6E 6C"  # signature "trnl"
        " 01"  # version
        " 00"  # symbol_bit_width: one symbol, no index bits
        " 01"  # count_bit_width: run length 1
        " 01"  # line_count_bit_width: one run
        " 01 00 00 00"  # unique_symbols_count
        " 01 00 00 00"  # mask_height
        " 01 00 00 00"  # mask_width
        " 07"  # symbol table: 7
        " 03"  # run count 1, run length 1
        " 00 00 00 00 00 00"  # zero fill to one word
    )
    decoded = _pytarnelis.decode(image)
    assert decoded.shape == (1, 1) and decoded[0, 0] == 7


def test_encoder_writes_the_checked_images(encoder_example):
    assert _pytarnelis.encode(encoder_example.mask) == encoder_example.image


def test_decoder_reads_the_checked_images(example, write_file):
    for result in (_pytarnelis.decode(example.image), _pytarnelis.read(write_file(example.image))):
        assert result.shape == example.mask.shape
        np.testing.assert_array_equal(result, example.mask)


def test_row_of_all_256_values():
    image = _pytarnelis.encode(np.arange(256, dtype=np.uint8).reshape(1, 256))
    assert image[:20] == header(8, 1, 9, 256, 1, 256)
    payload = image[20:]
    assert payload[:256] == bytes(range(256))
    assert len(payload) == 552


def test_decoded_rows_come_first_in_c_order():
    image = next(e for e in support.EXAMPLES if e.name == "2x3 1 1 2 / 1 3 2").image
    result = _pytarnelis.decode(image)
    assert result.shape == (2, 3)
    assert result.strides == (3, 1)


# --- the result arrays ----------------------------------------------------------


@pytest.mark.parametrize("function", ["decode", "read"])
def test_result_is_a_new_writeable_c_ordered_uint8_array(function, write_file):
    mask = noise(40, 70, 6, seed=10)
    source = np.frombuffer(bytearray(_pytarnelis.encode(mask)), dtype=np.uint8)
    argument = source if function == "decode" else write_file(source)
    result = getattr(_pytarnelis, function)(argument)
    assert type(result) is np.ndarray
    assert result.dtype == np.uint8
    assert result.shape == (40, 70)
    assert result.strides == (70, 1)
    assert result.flags.c_contiguous and result.flags.writeable
    assert not np.shares_memory(result, source)
    before = source.copy()
    result[...] = 0xFF
    np.testing.assert_array_equal(source, before)


def test_result_outlives_its_input():
    mask = noise(30, 30, 4, seed=11)
    buffer = np.frombuffer(bytearray(_pytarnelis.encode(mask)), dtype=np.uint8)
    result = _pytarnelis.decode(buffer)
    del buffer
    gc.collect()
    np.testing.assert_array_equal(result, mask)


def test_each_decode_returns_a_separate_array():
    image = _pytarnelis.encode(noise(5, 5, 3, seed=12))
    first, second = _pytarnelis.decode(image), _pytarnelis.decode(image)
    assert not np.shares_memory(first, second)


def test_encode_leaves_the_mask_unchanged():
    mask = noise(20, 30, 5, seed=13)
    before = mask.copy()
    _pytarnelis.encode(mask)
    np.testing.assert_array_equal(mask, before)


# --- accepted inputs --------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda m: m, lambda m: m[::-1, 1:]], ids=["contiguous", "sliced"])
def test_read_only_masks_are_accepted(make, tmp_path):
    mask = make(noise(10, 12, 4, seed=14))
    mask.setflags(write=False)
    image = _pytarnelis.encode(mask)
    np.testing.assert_array_equal(_pytarnelis.decode(image), mask)
    _pytarnelis.write(str(tmp_path / "ro.trnl"), mask)
    assert (tmp_path / "ro.trnl").read_bytes() == image


ONE_BYTE_MASKS = [
    ("int8", np.array([[-1, 0, 5], [-128, 127, -1]], dtype=np.int8), [[255, 0, 5], [128, 127, 255]]),
    ("bool", np.array([[True, False, True], [True, True, False]]), [[1, 0, 1], [1, 1, 0]]),
    ("uint8", np.array([[9, 9, 1], [2, 9, 9]], dtype=np.uint8), [[9, 9, 1], [2, 9, 9]]),
]


@pytest.mark.parametrize(("mask", "expected"), [c[1:] for c in ONE_BYTE_MASKS], ids=[c[0] for c in ONE_BYTE_MASKS])
def test_one_byte_masks_are_encoded_from_their_bytes(mask, expected):
    image = _pytarnelis.encode(mask)
    assert image == _pytarnelis.encode(mask.view(np.uint8))
    result = _pytarnelis.decode(image)
    assert result.dtype == np.uint8
    np.testing.assert_array_equal(result, np.array(expected, dtype=np.uint8))


@pytest.mark.parametrize(
    "wrap",
    [
        bytes,
        bytearray,
        memoryview,
        lambda b: memoryview(bytearray(b)),
        lambda b: np.frombuffer(b, dtype=np.uint8),
        lambda b: np.frombuffer(b, dtype=np.int8),
        lambda b: np.frombuffer(b, dtype=np.uint8).reshape(-1, 4),
        lambda b: np.frombuffer(b, dtype=np.uint8).reshape(1, -1),
        lambda b: memoryview(b).cast("B", (len(b) // 4, 4)),
    ],
    ids=[
        "bytes",
        "bytearray",
        "memoryview",
        "memoryview of bytearray",
        "uint8",
        "int8",
        "2-D uint8",
        "one row",
        "2-D memoryview",
    ],
)
def test_decode_accepts_byte_buffers(wrap, example):
    np.testing.assert_array_equal(_pytarnelis.decode(wrap(example.image)), example.mask)


@pytest.mark.parametrize(
    "extra",
    [bytes(8), bytes(24), b"\xff" * 8, bytes(range(16))],
    ids=["one zero word", "three zero words", "one ones word", "two counting words"],
)
def test_words_after_the_image_are_ignored(extra, example, write_file):
    data = example.image + extra
    np.testing.assert_array_equal(_pytarnelis.decode(data), example.mask)
    np.testing.assert_array_equal(_pytarnelis.read(write_file(data)), example.mask)


# --- check failures ----------------------------------------------------------------

VALID = support.EXAMPLES[0].image

CHECK_FAILURES = [(f"{n} bytes", VALID[:n], HEADER_MISSING) for n in range(20)] + [
    ("21 bytes of an image", VALID[:21], NOT_ALIGNED),
    ("21 zero bytes", bytes(21), NOT_ALIGNED),
    ("21 bytes 0xFF", b"\xff" * 21, NOT_ALIGNED),
    ("27 bytes of an image", VALID[:27], NOT_ALIGNED),
    ("image and one byte", VALID + b"\0", NOT_ALIGNED),
    ("28 bytes without signature", b"TRNL" + VALID[4:], BAD_SIGNATURE),
    ("28 zero bytes", bytes(28), BAD_SIGNATURE),
    ("version 0", VALID[:4] + b"\x00" + VALID[5:], BAD_VERSION),
    ("version 2", VALID[:4] + b"\x02" + VALID[5:], BAD_VERSION),
]


@pytest.mark.parametrize(("data", "message"), [c[1:] for c in CHECK_FAILURES], ids=[c[0] for c in CHECK_FAILURES])
def test_check_failures_of_decode_and_read(data, message, write_file):
    support.assert_same_failure(_pytarnelis.decode, _pytarnelis.read, data, write_file(data), message)


def test_read_keeps_a_relative_name_in_the_message(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("short.bin").write_bytes(bytes(10))
    with pytest.raises(ValueError) as caught:
        _pytarnelis.read("short.bin")
    assert str(caught.value) == f"Error while reading file short.bin: {HEADER_MISSING}"


# --- masks that are refused -----------------------------------------------------------

NOT_2D = {
    "bytes": b"\x01\x02\x03",
    "bytearray": bytearray(b"\x01\x02"),
    "1-D array": np.zeros(6, np.uint8),
    "0-D array": np.array(5, np.uint8),
    "3-D array": np.zeros((2, 3, 4), np.uint8),
    "3-D with one plane": np.zeros((1, 3, 4), np.uint8),
    "4-D array": np.zeros((1, 1, 1, 1), np.uint8),
    "empty 1-D": b"",
}


@pytest.mark.parametrize("mask", list(NOT_2D.values()), ids=list(NOT_2D))
def test_masks_that_are_not_2d_are_refused(mask, tmp_path):
    with pytest.raises(ValueError) as caught:
        _pytarnelis.encode(mask)
    assert str(caught.value) == MASK_NOT_2D

    existing = tmp_path / "existing.trnl"
    existing.write_bytes(VALID)
    missing = tmp_path / "missing.trnl"
    for target in (existing, missing):
        with pytest.raises(ValueError) as caught:
            _pytarnelis.write(str(target), mask)
        assert str(caught.value) == MASK_NOT_2D
    assert existing.read_bytes() == VALID
    assert not missing.exists()


@pytest.mark.parametrize("dtype", [np.uint16, np.int16, np.uint32, np.int64, np.float32, np.float64, np.complex128])
def test_masks_of_wider_elements_are_refused(dtype, tmp_path):
    mask = np.ones((3, 4), dtype=dtype)
    message = f"Mask elements must be 1 byte wide (uint8, int8 or bool), got {mask.itemsize}-byte elements."
    with pytest.raises(ValueError) as caught:
        _pytarnelis.encode(mask)
    assert str(caught.value) == message
    with pytest.raises(ValueError) as caught:
        _pytarnelis.write(str(tmp_path / "wide.trnl"), mask)
    assert str(caught.value) == message
    assert not (tmp_path / "wide.trnl").exists()


def test_write_replaces_a_longer_file_entirely(tmp_path):
    target = tmp_path / "mask.trnl"
    target.write_bytes(b"\xaa" * 5000)
    mask = np.array([[1, 2], [3, 4]], dtype=np.uint8)
    _pytarnelis.write(str(target), mask)
    assert target.read_bytes() == _pytarnelis.encode(mask)
    np.testing.assert_array_equal(_pytarnelis.read(str(target)), mask)


# --- masks that are not C-contiguous ------------------------------------------------

BASE = noise(24, 31, 7, seed=15)

STRIDED_VIEWS = {
    "transposed": lambda m: m.T,
    "every other column": lambda m: m[:, ::2],
    "rows reversed": lambda m: m[::-1],
    "both reversed, step 3": lambda m: m[::-1, ::-3],
    "inner block": lambda m: m[2:-3, 4:-5],
    "fortran order": lambda m: np.asfortranarray(m),
    "int8 transposed": lambda m: m.view(np.int8).T,
    "bool every other row": lambda m: (m > 100)[::2],
    "memoryview of columns": lambda m: memoryview(m[:, 1::3]),
    "broadcast row": lambda m: np.broadcast_to(m[0], (5, m.shape[1])),
    "broadcast column": lambda m: np.broadcast_to(m[:, :1], (m.shape[0], 9)),
    "one column of many": lambda m: m[:, 5:6],
}


@pytest.mark.parametrize("view", list(STRIDED_VIEWS.values()), ids=list(STRIDED_VIEWS))
def test_strided_masks_encode_what_the_array_shows(view, tmp_path):
    mask = view(BASE)
    shown = np.ascontiguousarray(mask)
    image = _pytarnelis.encode(mask)
    assert image == _pytarnelis.encode(shown)
    np.testing.assert_array_equal(_pytarnelis.decode(image), shown.view(np.uint8))
    _pytarnelis.write(str(tmp_path / "v.trnl"), mask)
    assert (tmp_path / "v.trnl").read_bytes() == image


# --- file output failures -------------------------------------------------------------


def write_failure_target(kind, tmp_path):
    if kind == "missing directory":
        return str(tmp_path / "absent" / "mask.trnl"), FileNotFoundError, errno.ENOENT
    if kind == "directory":
        return str(tmp_path), IsADirectoryError, errno.EISDIR
    if kind == "full device":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full")
        return "/dev/full", OSError, errno.ENOSPC
    if kind == "read-only file":
        path = tmp_path / "locked.trnl"
        path.write_bytes(VALID)
        path.chmod(0o444)
        if os.access(path, os.W_OK):
            pytest.skip("running with permission to write any file (root)")
        return str(path), PermissionError, errno.EACCES
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["missing directory", "directory", "full device", "read-only file"])
def test_write_failures_raise_os_errors_with_the_file_name(kind, tmp_path):
    name, error_type, code = write_failure_target(kind, tmp_path)
    with pytest.raises(OSError) as caught:
        _pytarnelis.write(name, noise(300, 300, 50, seed=16))
    assert type(caught.value) is error_type
    assert caught.value.errno == code
    assert caught.value.filename == name


# --- empty masks -------------------------------------------------------------------------


def _write(tmp_path, mask):
    name = str(tmp_path / "empty.trnl")
    _pytarnelis.write(name, mask)
    return name


@pytest.mark.parametrize("shape", [(0, 7), (5, 0)])
def test_empty_mask_header_with_a_payload_decodes_to_its_shape(shape):
    # Any payload words after a header with no pixels are never read.
    result = _pytarnelis.decode(header(2, 3, 4, 5, *shape) + b"\xff" * 16)
    assert result.shape == shape and result.dtype == np.uint8


def test_empty_views_of_a_mask_encode_as_empty():
    assert _pytarnelis.encode(BASE[:, 5:5]) == header(0, 0, 0, 0, 24, 0)
    assert _pytarnelis.encode(BASE[3:3].T) == header(0, 0, 0, 0, 31, 0)
