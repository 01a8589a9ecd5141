#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora from the worked examples of
tests/data/worked_examples.txt, the hand-checked images the tests use too.

fuzz/corpus/decode/      whole tarnelis images (header + payload), byte for byte,
                         and malformed ones made from the 2 x 3 example
fuzz/corpus/queries/     the same images
fuzz/corpus/c_api/       the same images again
fuzz/corpus/round_trip/  the same masks (and a few more shapes) in the
                         round-trip fuzzer's input layout

Run from anywhere: python3 fuzz/make_seeds.py. When the _pytarnelis module can
be imported, every image is also checked against it (decode gives the mask and
encode gives the image back).
"""

import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import worked_examples  # noqa: E402


def header(symbol_bits, count_bits, line_count_bits, symbols, height, width, magic=b"trnl", version=1):
    return magic + struct.pack("<BBBBIII", version, symbol_bits, count_bits, line_count_bits, symbols, height, width)


def h(text):
    return bytes.fromhex(text)


# The valid examples: name, shape, rows, image and whether the encoder writes
# that image (tests/data/worked_examples.txt, shared with the tests).
EXAMPLES = worked_examples.EXAMPLES

# Images that every reader must reject, one per check and one per kind of
# broken payload, most of them made from the 2 x 3 example: its payload is
# the table 00 05 07, then the row records A2 55 01 and zero fill.
WORKED = worked_examples.WORKED.image
TABLE, RECORDS = WORKED[20:23], WORKED[23:]
MALFORMED = [
    ("header_missing_10", WORKED[:10]),
    ("not_aligned_27", WORKED[:27]),
    ("magic_reversed", b"lnrt" + WORKED[4:]),
    ("version_2", WORKED[:4] + b"\x02" + WORKED[5:]),
    ("header_only_claims_pixels", header(2, 2, 2, 3, 2, 3)),
    ("huge_height_28_bytes", header(0, 1, 1, 1, 0xFFFFFFFF, 1) + h("07 03 00 00 00 00 00 00")),
    # The table cut to 0 5: row 0's second run has index 2.
    ("symbol_index_outside_table", header(2, 2, 2, 2, 2, 3) + TABLE[:2] + RECORDS + bytes(1)),
    # Width 2: row 0's runs add up to 3.
    ("row0_runs_too_long", header(2, 2, 2, 3, 2, 2) + WORKED[20:]),
    # Row 1's changed run of length 1 at skip 3 (A2 75 instead of A2 55).
    ("changed_run_past_width", header(2, 2, 2, 3, 2, 3) + TABLE + RECORDS[:1] + b"\x75" + RECORDS[2:]),
    ("width_above_64", header(2, 65, 2, 3, 2, 3) + WORKED[20:]),
]


def round_trip_input(rows, shape):
    """The round-trip fuzzer's encoding of a mask: every row as literal pixels
    over the full 256-value alphabet."""
    height, width = shape
    mode = (height >> 8) | ((width >> 8) << 2) | (3 << 4)
    out = bytes([height & 0xFF, width & 0xFF, mode, 0])
    for row in rows:
        out += bytes([3]) + bytes(row)
    return out


# Extra round-trip inputs in the structured row kinds (see round_trip_fuzzer.cpp).
STRUCTURED = [
    # 6 x 700 over the values 254 and 255: runs, repeats, patches, literal.
    (
        "long_runs_6x700",
        bytes([6, 700 & 0xFF, (700 >> 8) << 2 | (0 << 4), 254])
        + bytes([2, 0, 0xC1, 0x20, 1, 0xC0, 0xFF, 0, 0xC1, 0x00])  # row 0: runs 289, 256, rest
        + bytes([0])  # row 1: repeat
        + bytes([1 | (2 << 2), 0x00, 0x10, 0x3F, 1, 0x01, 0x00, 0xC1, 0x00, 0, 0x02, 0x00, 5, 1])
        + bytes([0, 0])  # rows 3-4: repeat
        + bytes([3])
        + bytes(range(256)) * 3,
    ),  # row 5: literal
    # 40 x 33 over 16 values: literal, then alternating patch and repeat rows.
    (
        "patched_rows_40x33",
        bytes([40, 33, 2 << 4, 100])
        + bytes([3])
        + bytes(range(33))
        + bytes([1 | (3 << 2), 0, 3, 4, 7, 0, 20, 0xC0, 0x05, 9, 0, 0, 0, 1, 0, 32, 0, 2]) * 2
        + bytes([0, 1, 0, 5, 2, 11]) * 19,
    ),
    # 1023 x 64 over two values (cut to 256 rows by the pixel limit): rows of runs, repeats and small patches.
    ("tall_1023x64", bytes([0xFF, 64, 3, 10]) + bytes([2, 1, 10, 2, 20, 3, 40]) + bytes([0, 1, 0, 0, 3, 2]) * 40),
]


def write(directory, name, data):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def check_with_module():
    try:
        import numpy as np

        import _pytarnelis
    except ImportError:
        print("(_pytarnelis not importable: images not checked against the module)")
        return
    for example in EXAMPLES:
        assert not example.encoder_made or _pytarnelis.encode(example.mask) == example.image, example.name
        assert np.array_equal(_pytarnelis.decode(example.image), example.mask), example.name
    for name, image in MALFORMED:
        try:
            _pytarnelis.decode(image)
        except ValueError:
            continue
        raise AssertionError(f"{name} was accepted")
    print("all images agree with _pytarnelis")


def main():
    decode_dirs = [HERE / "corpus" / "decode", HERE / "corpus" / "queries", HERE / "corpus" / "c_api"]
    round_trip_dir = HERE / "corpus" / "round_trip"
    for example in EXAMPLES:
        assert len(example.image) >= 20 and (len(example.image) - 20) % 8 == 0, example.name
        for directory in decode_dirs:
            write(directory, example.name, example.image)
        write(round_trip_dir, example.name, round_trip_input(example.rows, example.shape))
    for name, image in MALFORMED:
        for directory in decode_dirs:
            write(directory, name, image)
    for name, data in STRUCTURED:
        write(round_trip_dir, name, data)
    check_with_module()


if __name__ == "__main__":
    main()
