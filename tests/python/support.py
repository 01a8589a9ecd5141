"""Shared data for the _pytarnelis tests: check messages, header builders and
hand-checked tarnelis images."""

import os
import struct
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import _pytarnelis

HEADER_MISSING = "Data is not a valid tarnelis file. Header is missing."
NOT_ALIGNED = "Data is not aligned."
BAD_SIGNATURE = "File is not a valid tarnelis file."
BAD_VERSION = "This file was created with a different version of tarnelis."
MASK_NOT_2D = "Mask must be 2D"

SIGNATURE = b"trnl"  # 74 72 6E 6C, the little-endian u32 0x6C6E7274
HEADER_SIZE = 20
WORD = 8

# Layout of the 20 header bytes: magic, version, the three widths, then the
# symbol count and the two dimensions, little-endian without gaps.
HEADER_FORMAT = "<4sBBBBIII"

# name -> (byte offset, struct code) of every header field a reader uses.
HEADER_FIELDS = {
    "version": (4, "B"),
    "symbol_bit_width": (5, "B"),
    "count_bit_width": (6, "B"),
    "line_count_bit_width": (7, "B"),
    "unique_symbols_count": (8, "<I"),
    "mask_height": (12, "<I"),
    "mask_width": (16, "<I"),
}

INFO_KEYS = ["symbol_bit_width", "count_bit_width", "unique_symbols_count", "line_count_bit_width", "shape"]


def header(sw, cw, lcw, symbols, height, width, *, magic=SIGNATURE, version=1):
    """The 20 header bytes with the given fields."""
    return struct.pack(HEADER_FORMAT, magic, version, sw, cw, lcw, symbols, height, width)


def with_field(image, field, value):
    """A copy of `image` whose header field `field` holds `value`."""
    offset, code = HEADER_FIELDS[field]
    out = bytearray(image)
    struct.pack_into(code, out, offset, value)
    return bytes(out)


def info_dict(sw, cw, symbols, lcw, height, width):
    """The dict info()/info_buffer() report, in their key order."""
    return {
        "symbol_bit_width": sw,
        "count_bit_width": cw,
        "unique_symbols_count": symbols,
        "line_count_bit_width": lcw,
        "shape": (height, width),
    }


def field_max(field):
    return 0xFF if HEADER_FIELDS[field][1] == "B" else 0xFFFFFFFF


@dataclass(frozen=True)
class Example:
    """A mask and its complete tarnelis image, checked by hand bit for bit."""

    name: str
    rows: tuple
    image: bytes
    # True when the encoder produces exactly `image` for the mask; False for
    # images written by hand that only the decoder has to accept.
    encoder_made: bool = True

    @property
    def mask(self):
        return np.array(self.rows, dtype=np.uint8)

    def __repr__(self):
        return self.name


def _image(header_hex, payload_hex):
    return bytes.fromhex(header_hex) + bytes.fromhex(payload_hex)


EXAMPLES = [
    # 2 x 3 [[0,0,7],[0,5,7]]: symbols 0 5 7; row 0 runs (0,2)(7,1); row 1 one
    # changed run: skip 1, index 1, length 1. Widths 2, 2, 2.
    Example(
        "2x3 0 0 7 / 0 5 7",
        ((0, 0, 7), (0, 5, 7)),
        _image("74726E6C 01 02 02 02 03000000 02000000 03000000", "00 05 07 A2 55 01 00 00"),
    ),
    # 1 x 1 of 9: one symbol, so the symbol index takes no bits; run count 1
    # and run length 1 take one bit each (03).
    Example("1x1 9", ((9,),), _image("74726E6C 01 00 01 01 01000000 01000000 01000000", "09 03 00 00 00 00 00 00")),
    # 1 x 1 of 7: the smallest image the encoder writes.
    Example("1x1 7", ((7,),), _image("74726E6C 01 00 01 01 01000000 01000000 01000000", "07 03 00 00 00 00 00 00")),
    # 2 x 2 [[1,2],[3,4]]: row 1 has two changed runs of length 1, skip 0 each.
    Example(
        "2x2 1 2 / 3 4",
        ((1, 2), (3, 4)),
        _image("74726E6C 01 02 01 02 04000000 02000000 02000000", "01 02 03 04 B2 B2 03 00"),
    ),
    # 3 x 2 [[7,2],[6,6],[7,4]]: the fields fill the 64-bit payload exactly,
    # so there is no zero fill.
    Example(
        "3x2 exact word",
        ((7, 2), (6, 6), (7, 4)),
        _image("74726E6C 01 02 02 02 04000000 03000000 02000000", "02 04 06 07 1E 85 CA 51"),
    ),
    # 2 x 3 [[1,1,2],[1,3,2]]: widths 2, 2, 2; three symbols.
    Example(
        "2x3 1 1 2 / 1 3 2",
        ((1, 1, 2), (1, 3, 2)),
        _image("74726E6C 01 02 02 02 03000000 02000000 03000000", "01 02 03 62 95 01 00 00"),
    ),
    # 3 x 4 with an unchanged row 1 (run count 0 only) and 5 9 9 5 in row 2.
    Example(
        "3x4 unchanged row",
        ((5, 5, 5, 5), (5, 5, 5, 5), (5, 9, 9, 5)),
        _image("74726E6C 01 01 03 02 02000000 03000000 04000000", "05 09 21 A5 00 00 00 00"),
    ),
    # 2 x 2 [[0,1],[1,0]]: widths 1, 1, 2.
    Example(
        "2x2 0 1 / 1 0",
        ((0, 1), (1, 0)),
        _image("74726E6C 01 01 01 02 02000000 02000000 02000000", "00 01 BA 26 00 00 00 00"),
    ),
    # 3 x 1 column 9, 9, 3: widths 1, 1, 1.
    Example(
        "3x1 9 9 3",
        ((9,), (9,), (3,)),
        _image("74726E6C 01 01 01 01 02000000 03000000 01000000", "03 09 97 00 00 00 00 00"),
    ),
    # 2 x 5: row 1's trailing unchanged run of 4 writes nothing but still sets
    # count_bit_width to 3.
    Example(
        "2x5 trailing unchanged run",
        ((1, 2, 1, 2, 1), (3, 2, 1, 2, 1)),
        _image("74726E6C 01 02 03 03 03000000 02000000 05000000", "01 02 03 25 85 14 12 18"),
    ),
    # 2 x 4: row 1 has four runs, two written; line_count_bit_width 3.
    Example(
        "2x4 unchanged runs counted",
        ((1, 1, 1, 1), (2, 1, 2, 1)),
        _image("74726E6C 01 01 03 03 02000000 02000000 04000000", "01 02 41 61 32 00 00 00"),
    ),
    # 1 x 3 single row 2 2 7: only a plain row record.
    Example(
        "1x3 single row",
        ((2, 2, 7),),
        _image("74726E6C 01 01 02 02 02000000 01000000 03000000", "02 07 72 00 00 00 00 00"),
    ),
    # 3 x 5 of 4s: no index bits anywhere; run length 5 in 3 bits, then a run
    # count of 0 for rows 1 and 2.
    Example(
        "3x5 constant",
        ((4,) * 5,) * 3,
        _image("74726E6C 01 00 03 01 01000000 03000000 05000000", "04 0B 00 00 00 00 00 00"),
    ),
    # 1 x 7 0..6: the second run's symbol index sits at stream bits 63-65 and
    # crosses from the first payload word into the second.
    Example(
        "1x7 field across words",
        ((0, 1, 2, 3, 4, 5, 6),),
        _image("74726E6C 01 03 01 03 07000000 01000000 07000000", "00 01 02 03 04 05 06 C7 D4 E5 76 00 00 00 00 00"),
    ),
    # 2 x 1 rows 3 and 5 written by hand with count_bit_width 64: every run and
    # skip length is a whole 64-bit field.
    Example(
        "2x1 64-bit counts",
        ((3,), (5,)),
        _image(
            "74726E6C 01 01 40 01 02000000 02000000 01000000",
            "03 05 05 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 18 00" + " 00" * 12,
        ),
        encoder_made=False,
    ),
]

ENCODER_EXAMPLES = [e for e in EXAMPLES if e.encoder_made]


def label_map(height, width, regions, seed):
    """A blocky label map: `regions` random rectangles painted over a
    background, the kind of mask the format is made for."""
    rng = np.random.default_rng(seed)
    mask = np.zeros((height, width), dtype=np.uint8)
    for label in rng.integers(0, 256, size=regions):
        top, left = rng.integers(0, height), rng.integers(0, width)
        bottom = min(height, top + rng.integers(1, max(2, height // 3)))
        right = min(width, left + rng.integers(1, max(2, width // 3)))
        mask[top:bottom, left:right] = label
    return mask


def noise(height, width, values, seed):
    """A mask of pixels drawn independently from `values` distinct values."""
    rng = np.random.default_rng(seed)
    palette = rng.choice(256, size=values, replace=False).astype(np.uint8)
    return palette[rng.integers(0, values, size=(height, width))]


def runs_under_a_sanitizer():
    """Whether an AddressSanitizer runtime is loaded into this process."""
    maps = Path("/proc/self/maps")
    text = maps.read_text() if maps.exists() else ""
    return "libasan" in text or "libclang_rt.asan" in text


# AddressSanitizer ends the whole process when an allocation cannot be served,
# unless allocator_may_return_null=1; outside it such an allocation is a
# MemoryError. Inputs that make a reader allocate more than this are left out
# of sanitizer runs that would abort on them.
SANITIZER_ABORTS_ON_FAILED_ALLOCATION = runs_under_a_sanitizer() and (
    "allocator_may_return_null=1" not in os.environ.get("ASAN_OPTIONS", "")
)
HUGE_ALLOCATION = 8 << 30


def aborts_this_process(data):
    """Whether decoding `data` may abort a sanitizer run (see above): its
    header claims more pixels than can safely be requested there."""
    if not SANITIZER_ABORTS_ON_FAILED_ALLOCATION or len(data) < HEADER_SIZE:
        return False
    height, width = header_shape(data)
    return height * width > HUGE_ALLOCATION


def header_shape(data):
    """(mask_height, mask_width) as the first 20 bytes of `data` state them."""
    return struct.unpack_from("<II", data, 12)


def check_readers(data, path):
    """Runs decode, read, info_buffer and info on `data` (read and info
    through the file `path`) and asserts what holds for any input: each call
    either raises ValueError or returns its kind of result; decode returns a
    uint8 array of the header's shape; the file readers agree with the buffer
    readers, read adding the file-name prefix to the messages of the size and
    header checks only; and info_buffer passes exactly the inputs whose size
    and header decode accepts.

    Returns decode's outcome: ("ok", array) or ("error", message), or
    ("skipped", None) for an input left out of this sanitizer run."""
    data = bytes(data)
    if aborts_this_process(data):
        return ("skipped", None)
    path.write_bytes(data)
    name = str(path)
    outcomes = {}
    for function, argument in (("decode", data), ("info_buffer", data), ("read", name), ("info", name)):
        try:
            outcomes[function] = ("ok", getattr(_pytarnelis, function)(argument))
        except ValueError as error:
            outcomes[function] = ("error", str(error))
        except BaseException as error:
            raise AssertionError(
                f"{function} of {data[:64].hex()}... ({len(data)} bytes) raised {type(error).__name__}: {error}"
            ) from error
    where = f"for {data[:64].hex()}... ({len(data)} bytes)"

    decoded, inspected = outcomes["decode"], outcomes["info_buffer"]
    prefix = f"Error while reading file {name}: "
    if decoded[0] == "ok":
        assert isinstance(decoded[1], np.ndarray) and decoded[1].dtype == np.uint8, where
        assert decoded[1].shape == header_shape(data), where
        assert decoded[1].flags.c_contiguous, where
        assert outcomes["read"][0] == "ok", where
        assert np.array_equal(outcomes["read"][1], decoded[1]), where
        assert inspected[0] == "ok", where
    elif inspected[0] == "error":
        # Only the size and header checks carry the file name.
        assert outcomes["read"] == ("error", prefix + decoded[1]), where
    else:
        assert outcomes["read"] == decoded, where
    if inspected[0] == "ok":
        assert list(inspected[1]) == INFO_KEYS, where
        assert inspected[1]["shape"] == header_shape(data), where
        assert outcomes["info"] == inspected, where
    else:
        assert outcomes["info"] == ("error", prefix + inspected[1]), where
        assert decoded == inspected, where
    return decoded


def assert_same_failure(buffer_reader, file_reader, data, path, message):
    """The buffer reader refuses `data` with exactly `message`, and the file
    reader refuses the file `path` holding it with the file-name prefix."""
    with pytest.raises(ValueError) as from_buffer:
        buffer_reader(data)
    assert str(from_buffer.value) == message
    with pytest.raises(ValueError) as from_file:
        file_reader(path)
    assert str(from_file.value) == f"Error while reading file {path}: {message}"
