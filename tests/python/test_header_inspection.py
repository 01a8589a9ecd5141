"""info() and info_buffer(): the size and header checks, the reported dict,
file names in messages, files that cannot be opened, and buffers that are
not one C-ordered block of bytes."""

import errno
import os

import numpy as np
import pytest
import support
from support import BAD_SIGNATURE, BAD_VERSION, HEADER_MISSING, NOT_ALIGNED, header, info_dict

import _pytarnelis

# The 36-byte image of the 1 x 7 mask 0..6, followed by one spare zero word,
# so that any prefix up to 44 bytes can be cut from it.
SEVEN = next(e for e in support.EXAMPLES if e.name.startswith("1x7")).image
SEVEN_INFO = info_dict(3, 1, 7, 3, 1, 7)
LONG_SEVEN = SEVEN + bytes(8)

PASS = "pass"


def outcome(function, *args):
    """What a call gives: ('ok', result) or (exception type, message)."""
    try:
        return ("ok", function(*args))
    except Exception as error:
        return (type(error), str(error))


SIZES = [
    (0, HEADER_MISSING),
    (1, HEADER_MISSING),
    (10, HEADER_MISSING),
    (19, HEADER_MISSING),
    (20, PASS),  # a header and an empty payload
    (21, NOT_ALIGNED),
    (27, NOT_ALIGNED),
    (28, PASS),
    (29, NOT_ALIGNED),
    (35, NOT_ALIGNED),
    (36, PASS),
    (44, PASS),
]


@pytest.mark.parametrize(("size", "expected"), SIZES, ids=[f"{s}B" for s, _ in SIZES])
def test_size_check_on_prefixes_of_a_valid_image(size, expected, write_file):
    data = LONG_SEVEN[:size]
    name = write_file(data)
    if expected == PASS:
        assert _pytarnelis.info_buffer(data) == SEVEN_INFO
        assert _pytarnelis.info(name) == SEVEN_INFO
    else:
        with pytest.raises(ValueError) as from_buffer:
            _pytarnelis.info_buffer(data)
        assert str(from_buffer.value) == expected
        with pytest.raises(ValueError) as from_file:
            _pytarnelis.info(name)
        assert str(from_file.value) == f"Error while reading file {name}: {expected}"


@pytest.mark.parametrize(("size", "expected"), SIZES, ids=[f"{s}B" for s, _ in SIZES])
def test_size_is_checked_before_the_signature(size, expected):
    # Bytes that are no tarnelis header at all: a wrong size is reported by
    # its size, a right size by the signature.
    with pytest.raises(ValueError) as caught:
        _pytarnelis.info_buffer(b"\xab" * size)
    assert str(caught.value) == (BAD_SIGNATURE if expected == PASS else expected)


GOOD_HEADER = header(3, 1, 3, 7, 1, 7)

HEADER_CASES = [
    ("reversed signature", header(3, 1, 3, 7, 1, 7, magic=b"lnrt"), BAD_SIGNATURE),
    ("upper-case signature", header(3, 1, 3, 7, 1, 7, magic=b"TRNL"), BAD_SIGNATURE),
    ("zero signature", bytes(20), BAD_SIGNATURE),
    # The signature is tested before the version.
    ("wrong signature and version 2", header(3, 1, 3, 7, 1, 7, magic=b"trnm", version=2), BAD_SIGNATURE),
    ("version 0", header(3, 1, 3, 7, 1, 7, version=0), BAD_VERSION),
    ("version 2", header(3, 1, 3, 7, 1, 7, version=2), BAD_VERSION),
    ("version 255", header(3, 1, 3, 7, 1, 7, version=255), BAD_VERSION),
]


@pytest.mark.parametrize("payload_words", [0, 1, 3])
@pytest.mark.parametrize(("data", "expected"), [c[1:] for c in HEADER_CASES], ids=[c[0] for c in HEADER_CASES])
def test_header_check_messages(data, expected, payload_words, write_file):
    data = data + bytes(8 * payload_words)
    support.assert_same_failure(_pytarnelis.info_buffer, _pytarnelis.info, data, write_file(data), expected)


STORED_FIELDS = [
    ("all widths 255", header(255, 255, 255, 1, 1, 1), info_dict(255, 255, 1, 255, 1, 1)),
    ("width 200", header(200, 0, 0, 0, 0, 0), info_dict(200, 0, 0, 0, 0, 0)),
    ("mask_width all ones", header(1, 1, 1, 2, 5, 0xFFFFFFFF), info_dict(1, 1, 2, 1, 5, 0xFFFFFFFF)),
    (
        "every field at its maximum",
        header(255, 255, 255, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
        info_dict(255, 255, 0xFFFFFFFF, 255, 0xFFFFFFFF, 0xFFFFFFFF),
    ),
    (
        "top bit of every 32-bit field",
        header(128, 128, 128, 0x80000000, 0x80000000, 0x80000000),
        info_dict(128, 128, 0x80000000, 128, 0x80000000, 0x80000000),
    ),
    (
        "distinct byte per field",
        header(0x11, 0x22, 0x33, 0x04030201, 0x08070605, 0x0C0B0A09),
        info_dict(0x11, 0x22, 0x04030201, 0x33, 0x08070605, 0x0C0B0A09),
    ),
    ("all zero", header(0, 0, 0, 0, 0, 0), info_dict(0, 0, 0, 0, 0, 0)),
]


@pytest.mark.parametrize(("data", "expected"), [c[1:] for c in STORED_FIELDS], ids=[c[0] for c in STORED_FIELDS])
def test_fields_are_reported_as_stored(data, expected, write_file):
    # Only the signature and the version are checked; every other field is
    # reported unsigned, without range checks, and the payload is not read.
    assert _pytarnelis.info_buffer(data) == expected
    assert _pytarnelis.info(write_file(data)) == expected
    assert _pytarnelis.info_buffer(data + b"\xff" * 16) == expected


def test_dict_keys_order_and_value_types(example):
    result = _pytarnelis.info_buffer(example.image)
    assert type(result) is dict
    assert list(result) == support.INFO_KEYS
    for key in support.INFO_KEYS[:-1]:
        assert type(result[key]) is int
    assert type(result["shape"]) is tuple
    assert [type(v) for v in result["shape"]] == [int, int]
    assert result["shape"] == example.mask.shape


def test_header_of_the_worked_example():
    worked = support.EXAMPLES[0]
    assert _pytarnelis.info_buffer(worked.image) == info_dict(2, 2, 3, 2, 2, 3)


def same_bytes_views(data):
    yield "bytes", data
    yield "bytearray", bytearray(data)
    yield "memoryview", memoryview(data)
    yield "memoryview of bytearray", memoryview(bytearray(data))
    yield "1-D uint8", np.frombuffer(data, dtype=np.uint8)
    yield "1-D int8", np.frombuffer(data, dtype=np.int8)
    if len(data) % 4 == 0 and data:
        yield "2-D uint8", np.frombuffer(data, dtype=np.uint8).reshape(-1, 4)
        yield "2-D uint8 one row", np.frombuffer(data, dtype=np.uint8).reshape(1, -1)


SAME_BYTES_INPUTS = [
    ("valid 28 bytes", support.EXAMPLES[0].image),
    ("valid 36 bytes", SEVEN),
    ("header only", GOOD_HEADER),
    ("10 bytes", SEVEN[:10]),
    ("21 bytes", SEVEN[:21]),
    ("bad version", header(3, 1, 3, 7, 1, 7, version=2) + bytes(8)),
]


@pytest.mark.parametrize("data", [c[1] for c in SAME_BYTES_INPUTS], ids=[c[0] for c in SAME_BYTES_INPUTS])
def test_buffer_kinds_holding_the_same_bytes_agree(data):
    expected = outcome(_pytarnelis.info_buffer, data)
    for kind, view in same_bytes_views(data):
        assert outcome(_pytarnelis.info_buffer, view) == expected, kind


def test_info_of_a_file_equals_info_buffer_of_its_bytes(example, write_file):
    assert _pytarnelis.info(write_file(example.image)) == _pytarnelis.info_buffer(example.image)


@pytest.mark.parametrize(
    "name",
    ["short.bin", "sub/short.bin", "./short.bin", "mäsk file.bin", "sub/../short.bin"],
)
def test_relative_file_name_is_kept_as_passed(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    (tmp_path / name).write_bytes(bytes(10))
    with pytest.raises(ValueError) as caught:
        _pytarnelis.info(name)
    assert str(caught.value) == f"Error while reading file {name}: {HEADER_MISSING}"


def test_empty_file_reports_missing_header(write_file):
    name = write_file(b"")
    with pytest.raises(ValueError) as caught:
        _pytarnelis.info(name)
    assert str(caught.value) == f"Error while reading file {name}: {HEADER_MISSING}"


def test_empty_buffer_reports_missing_header_without_prefix():
    with pytest.raises(ValueError) as caught:
        _pytarnelis.info_buffer(b"")
    assert str(caught.value) == HEADER_MISSING


def test_bytes_file_name_is_accepted(write_file):
    name = write_file(SEVEN)
    assert _pytarnelis.info(os.fsencode(name)) == SEVEN_INFO


def unopenable(kind, tmp_path):
    """A file name that cannot be opened for reading, and the errno expected."""
    if kind == "missing":
        return str(tmp_path / "absent.trnl"), errno.ENOENT
    if kind == "missing directory":
        return str(tmp_path / "absent" / "x.trnl"), errno.ENOENT
    if kind == "directory":
        return str(tmp_path), errno.EISDIR
    if kind == "below a plain file":
        (tmp_path / "plain").write_bytes(SEVEN)
        return str(tmp_path / "plain" / "x.trnl"), errno.ENOTDIR
    if kind == "no permission":
        path = tmp_path / "locked.trnl"
        path.write_bytes(SEVEN)
        path.chmod(0)
        if os.access(path, os.R_OK):
            pytest.skip("running with permission to read any file (root)")
        return str(path), errno.EACCES
    raise AssertionError(kind)


@pytest.mark.parametrize("function", ["info", "read"])
@pytest.mark.parametrize("kind", ["missing", "missing directory", "directory", "below a plain file", "no permission"])
def test_unopenable_file_gives_prefix_and_system_reason(kind, function, tmp_path):
    name, code = unopenable(kind, tmp_path)
    with pytest.raises(ValueError) as caught:
        getattr(_pytarnelis, function)(name)
    assert str(caught.value) == f"Error while reading file {name}: {os.strerror(code)}"
    assert NOT_ALIGNED not in str(caught.value)


# --- buffers that are not one C-ordered block of one-byte items -----------


def reversed_1d(data):
    return np.frombuffer(data[::-1], dtype=np.uint8)[::-1]


def strided_1d(data):
    base = np.full(2 * len(data), 0xEE, dtype=np.uint8)
    base[::2] = np.frombuffer(data, dtype=np.uint8)
    return base[::2]


def fortran_2d(data):
    return np.asfortranarray(np.frombuffer(data, dtype=np.uint8).reshape(-1, 2))


def reversed_2d(data):
    return np.frombuffer(data[::-1], dtype=np.uint8).reshape(-1, 2)[::-1, ::-1]


def uint16_view(data):
    return np.frombuffer(data, dtype=np.uint16)


def uint32_view(data):
    return np.frombuffer(data, dtype=np.uint32)


def strided_uint16(data):
    base = np.full(len(data), 0xEEEE, dtype=np.uint16)
    base[::2] = np.frombuffer(data, dtype=np.uint16)
    return base[::2]


def reversed_memoryview(data):
    return memoryview(data[::-1])[::-1]


def uint16_memoryview(data):
    return memoryview(data).cast("H")


ODD_VIEWS = [
    reversed_1d,
    strided_1d,
    fortran_2d,
    reversed_2d,
    uint16_view,
    uint32_view,
    strided_uint16,
    reversed_memoryview,
    uint16_memoryview,
]

ODD_INPUTS = [
    ("valid 28 bytes", support.EXAMPLES[0].image),
    ("valid 36 bytes", SEVEN),
    ("valid 52 bytes", support.EXAMPLES[-1].image),
    # 20 bytes are 5 uint32 items and 10 uint16 items: counted in items they
    # would be a missing header.
    ("header only", GOOD_HEADER),
    # 22 bytes are 11 uint16 items: misaligned in bytes, too short in items.
    ("22 bytes", SEVEN[:22]),
    ("24 bytes", SEVEN[:24]),
    ("bad signature", header(3, 1, 3, 7, 1, 7, magic=b"lnrt") + bytes(8)),
    ("bad version", header(3, 1, 3, 7, 1, 7, version=0) + bytes(8)),
    ("12 bytes", SEVEN[:12]),
]


def fits(view_maker, data):
    """Whether the view maker can show all of `data` (item size divides it)."""
    needs = {
        uint16_view: 2,
        strided_uint16: 2,
        uint16_memoryview: 2,
        uint32_view: 4,
        fortran_2d: 2,
        reversed_2d: 2,
    }.get(view_maker, 1)
    return len(data) % needs == 0


def comparable(result):
    kind, value = result
    if isinstance(value, np.ndarray):
        return kind, value.shape, value.tobytes()
    return result


ODD_CASES = [
    pytest.param(data, maker, id=f"{name}-{maker.__name__}")
    for name, data in ODD_INPUTS
    for maker in ODD_VIEWS
    if fits(maker, data)
]


@pytest.mark.parametrize("function", ["info_buffer", "decode"])
@pytest.mark.parametrize(("data", "view_maker"), ODD_CASES)
def test_odd_buffers_behave_like_their_c_ordered_bytes(data, view_maker, function):
    view = view_maker(data)
    assert view.tobytes() == data
    call = getattr(_pytarnelis, function)
    assert comparable(outcome(call, view)) == comparable(outcome(call, data))


def test_broadcast_buffer_is_read_as_its_c_ordered_bytes():
    # Every item of a zero-stride view lies at the same address.
    view = np.broadcast_to(np.uint8(0x74), (28,))
    assert outcome(_pytarnelis.info_buffer, view) == (ValueError, BAD_SIGNATURE)
    assert outcome(_pytarnelis.decode, view) == (ValueError, BAD_SIGNATURE)
    # Three rows of 20 bytes, each row the same header: 60 bytes, aligned.
    header_rows = np.broadcast_to(np.frombuffer(GOOD_HEADER, dtype=np.uint8), (3, 20))
    assert outcome(_pytarnelis.info_buffer, header_rows) == ("ok", SEVEN_INFO)
