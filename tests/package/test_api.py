"""The public functions: masks users have, every source and target kind,
out= arrays, and the errors Python users expect."""

import errno
import importlib.metadata
import io
import os
import struct
import tracemalloc

import numpy as np
import pytest
from conftest import LABELS, SMALL, SMALL_IMAGE, bomb_image

import _pytarnelis
import pytarnelis

# How a test names a file or opens it: (id, function of a pathlib.Path).
FILE_NAMES = [
    ("str", str),
    ("bytes", os.fsencode),
    ("pathlib.Path", lambda path: path),
    ("os.PathLike", lambda path: type("Custom", (), {"__fspath__": lambda self: str(path)})()),
]


@pytest.mark.parametrize("name", [kind for _, kind in FILE_NAMES], ids=[i for i, _ in FILE_NAMES])
def test_named_files_round_trip_and_hold_the_encoded_bytes(tmp_path, name):
    path = tmp_path / "mask.trn"
    assert pytarnelis.write(name(path), LABELS) is None
    assert path.read_bytes() == pytarnelis.encode(LABELS) == _pytarnelis.encode(LABELS)
    assert np.array_equal(pytarnelis.read(name(path)), LABELS)
    assert pytarnelis.info(name(path)) == pytarnelis.info_buffer(path.read_bytes())


def test_file_objects_round_trip(tmp_path):
    path = tmp_path / "mask.trn"
    with open(path, "wb") as file:
        pytarnelis.write(file, LABELS)
    with open(path, "rb") as file:
        assert np.array_equal(pytarnelis.read(file), LABELS)
    with open(path, "rb") as file:
        assert pytarnelis.info(file) == pytarnelis.info_buffer(path.read_bytes())

    buffer = io.BytesIO(b"prefix")
    buffer.seek(0, io.SEEK_END)
    pytarnelis.write(buffer, LABELS)  # at the current position
    assert buffer.getvalue() == b"prefix" + pytarnelis.encode(LABELS)
    buffer.seek(len(b"prefix"))
    assert np.array_equal(pytarnelis.read(buffer), LABELS)


@pytest.mark.parametrize(
    "data",
    [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, dtype=np.uint8)],
    ids=["bytes", "bytearray", "memoryview", "ndarray"],
)
def test_decode_and_info_buffer_take_any_bytes_like(data):
    assert np.array_equal(pytarnelis.decode(data(SMALL_IMAGE)), SMALL)
    assert pytarnelis.info_buffer(data(SMALL_IMAGE)).shape == (2, 3)


def test_info_reports_shape_labels_widths_and_size():
    assert pytarnelis.info_buffer(SMALL_IMAGE) == pytarnelis.Info(
        shape=(2, 3),
        labels=(0, 5, 7),
        symbol_bit_width=2,
        count_bit_width=2,
        line_count_bit_width=2,
        nbytes=len(SMALL_IMAGE),
    )
    data = pytarnelis.encode(LABELS)
    info = pytarnelis.info_buffer(data)
    assert info.labels == tuple(np.unique(LABELS)) and info.nbytes == len(data)
    with pytest.raises(AttributeError):
        info.shape = (1, 1)  # type: ignore[misc]


def test_info_reads_the_symbol_table_without_decoding_rows(tmp_path):
    # Row records zeroed: the rows are invalid (row 0 covers no pixels), the
    # header and symbol table intact.
    broken = SMALL_IMAGE[:23] + bytes(5)
    path = tmp_path / "broken.trn"
    path.write_bytes(broken)
    assert pytarnelis.info(path).labels == (0, 5, 7)
    with pytest.raises(pytarnelis.TarnelisError):
        pytarnelis.read(path)


# Masks users have, and the uint8 mask each one stands for.
ACCEPTED_MASKS = [
    ("uint8", LABELS, LABELS),
    ("int8", LABELS.astype(np.int8), LABELS),  # stored as its bytes: 200 is -56
    ("bool", LABELS > 2, (LABELS > 2).astype(np.uint8)),
    ("int64 label map", LABELS.astype(np.int64), LABELS),
    ("int32", LABELS.astype(np.int32), LABELS),
    ("uint16", LABELS.astype(np.uint16), LABELS),
    ("uint64", LABELS.astype(np.uint64), LABELS),
    ("int64 Fortran order", np.asfortranarray(LABELS.astype(np.int64)), LABELS),
    ("uint8 transposed", LABELS.T, LABELS.T),
    ("int32 strided", LABELS.astype(np.int32)[::2, ::3], LABELS[::2, ::3]),
    ("read-only", np.frombuffer(LABELS.tobytes(), np.uint8).reshape(LABELS.shape), LABELS),
    ("nested lists", [[0, 1], [255, 3]], np.array([[0, 1], [255, 3]], dtype=np.uint8)),
    ("empty int64", np.zeros((0, 5), dtype=np.int64), np.zeros((0, 5), dtype=np.uint8)),
]


@pytest.mark.parametrize("mask, expected", [c[1:] for c in ACCEPTED_MASKS], ids=[c[0] for c in ACCEPTED_MASKS])
def test_encode_accepts_one_byte_masks_and_integer_masks_within_0_to_255(mask, expected):
    data = pytarnelis.encode(mask)
    assert data == _pytarnelis.encode(np.ascontiguousarray(expected))
    assert np.array_equal(pytarnelis.decode(data), expected)


# Masks refused, and the words the message must contain.
REFUSED_MASKS = [
    ("label above 255", np.array([[0, 256]], dtype=np.int64), ["int64", "maximum 256", "merge", "zarr"]),
    ("negative label", np.array([[-1, 3]], dtype=np.int32), ["int32", "minimum -1"]),
    ("uint16 maximum", np.array([[65535]], dtype=np.uint16), ["uint16", "maximum 65535"]),
    ("float", np.zeros((2, 2)), ["float64"]),
    ("float32 of integers", np.ones((2, 2), dtype=np.float32), ["float32"]),
    ("complex", np.zeros((2, 2), dtype=complex), ["complex128"]),
    ("strings", np.array([["a"]]), ["<U1"]),
    ("3-D", np.zeros((2, 2, 2), dtype=np.uint8), ["Mask must be 2D", "(2, 2, 2)"]),
    ("1-D bytes", b"abc", ["Mask must be 2D"]),
]


@pytest.mark.parametrize("mask, words", [c[1:] for c in REFUSED_MASKS], ids=[c[0] for c in REFUSED_MASKS])
def test_encode_and_write_refuse_other_masks_saying_why(tmp_path, mask, words):
    with pytest.raises(ValueError) as refused:
        pytarnelis.encode(mask)
    for word in words:
        assert word in str(refused.value)
    path = tmp_path / "kept.trn"
    path.write_bytes(b"old")
    with pytest.raises(ValueError):
        pytarnelis.write(path, mask)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["kept.trn"]


OUT_DTYPES = [np.uint8, np.int8, np.bool_]


@pytest.mark.parametrize("dtype", OUT_DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("how", ["decode", "read"])
def test_out_is_filled_in_place_and_returned(tmp_path, dtype, how):
    mask = (LABELS > 2).astype(np.uint8) if dtype is np.bool_ else LABELS
    data = pytarnelis.encode(mask)
    path = tmp_path / "mask.trn"
    path.write_bytes(data)
    out = np.full(mask.shape, 9, dtype=dtype)
    result = pytarnelis.decode(data, out=out) if how == "decode" else pytarnelis.read(path, out=out)
    assert result is out
    assert np.array_equal(out.view(np.uint8), mask)


# out= arrays refused before decoding, and a word of the message.
REFUSED_OUT = [
    ("shape transposed", lambda: np.zeros((3, 2), np.uint8), "shape (3, 2)"),
    ("shape larger", lambda: np.zeros((2, 4), np.uint8), "shape (2, 4)"),
    ("uint16", lambda: np.zeros((2, 3), np.uint16), "one-byte"),
    ("float64", lambda: np.zeros((2, 3)), "one-byte"),
    ("Fortran order", lambda: np.zeros((2, 3), np.uint8, order="F"), "C-contiguous"),
    ("strided", lambda: np.zeros((2, 6), np.uint8)[:, ::2], "C-contiguous"),
    ("1-D", lambda: np.zeros(6, np.uint8), "2-D"),
    ("3-D", lambda: np.zeros((1, 2, 3), np.uint8), "2-D"),
    ("read-only", lambda: np.frombuffer(bytes(6), np.uint8).reshape(2, 3), "writeable"),
    ("list", lambda: [[0, 0, 0], [0, 0, 0]], "NumPy array"),
]


@pytest.mark.parametrize("make_out, word", [c[1:] for c in REFUSED_OUT], ids=[c[0] for c in REFUSED_OUT])
@pytest.mark.parametrize("how", ["decode", "read"])
def test_wrong_out_is_refused_before_decoding(tmp_path, make_out, word, how):
    path = tmp_path / "small.trn"
    path.write_bytes(SMALL_IMAGE)
    out = make_out()
    before = np.array(out, copy=True)
    with pytest.raises(ValueError, match="out ") as refused:
        if how == "decode":
            pytarnelis.decode(SMALL_IMAGE, out=out)
        else:
            pytarnelis.read(path, out=out)
    assert word in str(refused.value)
    assert not isinstance(refused.value, pytarnelis.TarnelisError)
    assert np.array_equal(np.asarray(out), before)


# Invalid data: the bytes and the package's message. Unlike the low-level
# module, the package looks at the signature before the length, so foreign
# data of any length is called foreign.
INVALID_DATA = [
    ("empty", b"", "Data is not a valid tarnelis file. Header is missing."),
    ("3 bytes", b"trn", "Data is not a valid tarnelis file. Header is missing."),
    ("19 bytes", SMALL_IMAGE[:19], "Data is not a valid tarnelis file. Header is missing."),
    ("21 bytes", SMALL_IMAGE[:21], "Data is not aligned. A tarnelis image is 20 + 8k bytes long, this one 21"),
    ("foreign", b"\x89PNG" + SMALL_IMAGE[4:], "File is not a valid tarnelis file."),
    ("foreign and short", b"\x89PNG\r\n", "File is not a valid tarnelis file."),
    ("foreign, shorter than the signature", b"GI", "File is not a valid tarnelis file."),
    ("foreign and misaligned", b"\x89PNG\r\n\x1a\n" + bytes(13), "File is not a valid tarnelis file."),
    (
        "version 2",
        SMALL_IMAGE[:4] + b"\x02" + SMALL_IMAGE[5:],
        "This file was created with a different version of tarnelis.",
    ),
    ("rows cut off", SMALL_IMAGE[:20], None),
]


@pytest.mark.parametrize("data, message", [c[1:] for c in INVALID_DATA], ids=[c[0] for c in INVALID_DATA])
def test_invalid_data_raises_tarnelis_error_saying_what_is_wrong(tmp_path, data, message):
    path = tmp_path / "bad.trn"
    path.write_bytes(data)
    for call in (pytarnelis.decode, pytarnelis.read):
        source = data if call is pytarnelis.decode else path
        with pytest.raises(pytarnelis.TarnelisError) as raised:
            call(source)
        assert isinstance(raised.value, ValueError)
        if message is not None:
            assert message in str(raised.value)
    if message is not None:
        with pytest.raises(pytarnelis.TarnelisError) as named:
            pytarnelis.read(str(path))
        assert str(named.value).startswith(f"Error while reading file {path}: {message}")


def test_missing_unreadable_and_unwritable_files_raise_the_matching_os_error(tmp_path):
    missing = tmp_path / "missing.trn"
    a_file = tmp_path / "file"
    a_file.write_bytes(b"")
    cases = [
        (lambda: pytarnelis.read(missing), FileNotFoundError, errno.ENOENT, missing),
        (lambda: pytarnelis.info(missing), FileNotFoundError, errno.ENOENT, missing),
        (lambda: pytarnelis.read(tmp_path), IsADirectoryError, errno.EISDIR, tmp_path),
        (lambda: pytarnelis.info(a_file / "x"), NotADirectoryError, errno.ENOTDIR, a_file / "x"),
        (
            lambda: pytarnelis.write(tmp_path / "no" / "x.trn", SMALL),
            FileNotFoundError,
            errno.ENOENT,
            tmp_path / "no" / "x.trn",
        ),
        (lambda: pytarnelis.write(tmp_path, SMALL), IsADirectoryError, errno.EISDIR, tmp_path),
    ]
    for call, kind, number, name in cases:
        with pytest.raises(kind) as raised:
            call()
        assert raised.value.errno == number
        assert raised.value.filename == str(name)


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="Windows has no permission bits to take away")
@pytest.mark.skipif(
    hasattr(os, "geteuid") and os.geteuid() == 0, reason="root reads and writes files whatever their permissions"
)
def test_permission_denied_raises_permission_error(tmp_path):
    path = tmp_path / "secret.trn"
    path.write_bytes(SMALL_IMAGE)
    path.chmod(0)
    with pytest.raises(PermissionError):
        pytarnelis.read(path)


@pytest.mark.parametrize(
    "source, message",
    [(12, "file name or a binary file object"), (io.StringIO("x"), "binary mode")],
    ids=["int", "text file"],
)
def test_sources_that_are_neither_names_nor_binary_files_raise_type_error(source, message):
    for call in (pytarnelis.read, pytarnelis.info):
        with pytest.raises(TypeError, match=message):
            call(source)


def test_write_refuses_a_target_that_is_neither_name_nor_file():
    with pytest.raises(TypeError, match="file name or a binary file object"):
        pytarnelis.write(12, SMALL)  # type: ignore[arg-type]


def test_masks_above_the_pixel_limit_are_refused_before_any_allocation(tmp_path):
    # 28 bytes that claim a 1 x (2^30 + 1) mask: one pixel above the default.
    bomb = bomb_image(1, 2**30 + 1)
    path = tmp_path / "bomb.trn"
    path.write_bytes(bomb)
    tracemalloc.start()
    try:
        for call in (lambda: pytarnelis.decode(bomb), lambda: pytarnelis.read(path)):
            with pytest.raises(pytarnelis.DecompressionBombError, match="max_pixels=None"):
                call()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20
    assert issubclass(pytarnelis.DecompressionBombError, pytarnelis.TarnelisError)
    described = pytarnelis.info(path)  # info never allocates the mask
    assert described.shape[0] * described.shape[1] == 2**30 + 1 and described.nbytes == path.stat().st_size


def test_max_pixels_sets_the_limit_and_none_disables_it(tmp_path, monkeypatch):
    data = bomb_image(1, 1000)
    assert pytarnelis.decode(data, max_pixels=1000).shape == (1, 1000)
    with pytest.raises(pytarnelis.DecompressionBombError):
        pytarnelis.decode(data, max_pixels=999)
    # The module attribute is the default at the time of each call.
    monkeypatch.setattr(pytarnelis, "MAX_PIXELS", 999)
    with pytest.raises(pytarnelis.DecompressionBombError):
        pytarnelis.decode(data)
    monkeypatch.setattr(pytarnelis, "MAX_PIXELS", None)
    assert pytarnelis.decode(data).shape == (1, 1000)
    assert pytarnelis.decode(data, max_pixels=None).shape == (1, 1000)


@pytest.mark.parametrize(
    "max_pixels, error", [(-1, ValueError), (1.5, TypeError), ("10", TypeError), (True, TypeError)]
)
def test_max_pixels_must_be_a_non_negative_int_or_none(max_pixels, error):
    with pytest.raises(error, match="max_pixels"):
        pytarnelis.decode(SMALL_IMAGE, max_pixels=max_pixels)


def test_the_default_limit_is_two_to_the_thirty_pixels():
    assert pytarnelis.MAX_PIXELS == 2**30


def test_the_installed_metadata_has_the_version_the_build_read_from_the_package():
    assert pytarnelis.__version__ == importlib.metadata.version("pytarnelis")


# The modules of the API reference (docs/api.md), the package first; a module whose
# optional dependency is missing is skipped.
API_MODULES = ["pytarnelis", "pytarnelis.zarr", "pytarnelis.numcodecs", "pytarnelis.pillow", "pytarnelis.napari"]


@pytest.mark.parametrize("name", API_MODULES)
def test_every_public_function_and_class_has_an_example(name):
    module = pytest.importorskip(name)
    for exported in module.__all__:
        value = getattr(module, exported)
        if callable(value):
            assert "Examples" in (value.__doc__ or ""), f"{name}.{exported}"


def test_docstring_examples_run():
    import doctest

    import pytarnelis._codec
    import pytarnelis._errors
    import pytarnelis._info
    import pytarnelis._queries
    import pytarnelis.cli
    import pytarnelis.coco

    modules = (pytarnelis, pytarnelis._codec, pytarnelis._errors, pytarnelis._info, pytarnelis.cli)
    for module in (*modules, pytarnelis._queries, pytarnelis.coco):
        failures, _tried = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
        assert failures == 0, module.__name__


@pytest.mark.parametrize("symbols", [1, 300, 20_000_000, 2**32 - 1])
@pytest.mark.parametrize("shape", [(0, 4), (3, 0), (0, 0)])
def test_a_header_alone_claiming_symbols_is_refused_by_every_reader(tmp_path, symbols, shape):
    # Regression: for a mask without pixels the symbol table was never checked
    # against the data, so info read it past the buffer (300 bytes of heap as
    # labels, a crash for 20 million) and info on a file allocated it whole.
    data = struct.pack(
        "<4sBBBBIII",
        b"trnl",  # signature
        1,  # version
        0,
        0,
        0,  # symbol, count and run-count widths
        symbols,  # symbol count: the table would follow, but nothing does
        *shape,  # height, width
    )
    path = tmp_path / "header.trn"
    path.write_bytes(data)
    readers = [
        lambda: pytarnelis.info_buffer(data),
        lambda: pytarnelis.info(io.BytesIO(data)),
        lambda: pytarnelis.info(path),
        lambda: pytarnelis.decode(data),
        lambda: pytarnelis.read(path),
    ]
    for reader in readers:
        with pytest.raises(pytarnelis.TarnelisError, match="too short for the symbol table"):
            reader()


def test_an_empty_mask_with_its_table_in_the_data_is_read():
    # The same header with a word holding the two symbols it claims.
    data = struct.pack("<4sBBBBIII", b"trnl", 1, 0, 0, 0, 2, 0, 4) + bytes([3, 9, 0, 0, 0, 0, 0, 0])
    assert pytarnelis.info_buffer(data).labels == (3, 9)
    assert pytarnelis.decode(data).shape == (0, 4)


def test_booleans_are_stored_and_decoded_as_zero_and_one(tmp_path):
    raw = np.array([[0, 2], [255, 1]], np.uint8)
    # A bool view of other bytes is stored as value != 0, the NumPy meaning.
    data = pytarnelis.encode(raw.view(bool))
    assert pytarnelis.info_buffer(data).labels == (0, 1)
    assert pytarnelis.decode(data).tolist() == [[0, 1], [1, 1]]
    # Data holding other values gives value != 0 in a bool out, from bytes and from files.
    stored = pytarnelis.encode(raw)
    path = tmp_path / "labels.trn"
    path.write_bytes(stored)
    for read_into in (lambda out: pytarnelis.decode(stored, out=out), lambda out: pytarnelis.read(path, out=out)):
        out = np.empty((2, 2), bool)
        read_into(out)
        assert out.view(np.uint8).tolist() == [[0, 1], [1, 1]]
    # uint8 and int8 outs keep the stored values.
    assert pytarnelis.decode(stored, out=np.empty((2, 2), np.int8)).view(np.uint8).tolist() == raw.tolist()
