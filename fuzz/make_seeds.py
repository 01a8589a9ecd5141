#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora from the format's worked examples.

fuzz/corpus/decode/      whole tarnelis images (header + payload), byte for byte
fuzz/corpus/round_trip/  the same masks (and a few more shapes) in the
                         round-trip fuzzer's input layout

Run from anywhere: python3 fuzz/make_seeds.py. When the _pytarnelis module can
be imported, every image is also checked against it (decode gives the mask and
encode gives the image back).
"""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def header(symbol_bits, count_bits, line_count_bits, symbols, height, width, magic=b"trnl", version=1):
    return magic + struct.pack("<BBBBIII", version, symbol_bits, count_bits, line_count_bits, symbols, height, width)


def h(text):
    return bytes.fromhex(text)


def pad(payload):
    return payload + bytes(-len(payload) % 8)


def row_of_all_values():
    """1 x 256 mask 0..255: widths 8, 1, 9; table, run count 256, then
    (index i, length 1) for every i, packed least-significant bit first."""
    bits = []

    def add(value, width):
        bits.extend((value >> i) & 1 for i in range(width))

    for v in range(256):
        add(v, 8)
    add(256, 9)
    for v in range(256):
        add(v, 8)
        add(1, 1)
    data = bytes(sum(bit << i for i, bit in enumerate(bits[k : k + 8])) for k in range(0, len(bits), 8))
    payload = pad(data)
    assert len(payload) == 552
    return header(8, 1, 9, 256, 1, 256) + payload


# (name, mask rows, image) for the valid examples.
EXAMPLES = [
    ("worked_example_2x3", [[0, 0, 7], [0, 5, 7]], header(2, 2, 2, 3, 2, 3) + h("00 05 07 A2 55 01 00 00")),
    ("single_pixel_9", [[9]], h("74 72 6E 6C 01 00 01 01 01 00 00 00 01 00 00 00 01 00 00 00 09 03 00 00 00 00 00 00")),
    ("single_pixel_7", [[7]], header(0, 1, 1, 1, 1, 1) + h("07 03 00 00 00 00 00 00")),
    (
        "two_changed_runs_2x2",
        [[1, 2], [3, 4]],
        h("74 72 6E 6C 01 02 01 02 04 00 00 00 02 00 00 00 02 00 00 00") + h("01 02 03 04 B2 B2 03 00"),
    ),
    (
        "exact_fill_3x2",
        [[7, 2], [6, 6], [7, 4]],
        h("74 72 6E 6C 01 02 02 02 04 00 00 00 03 00 00 00 02 00 00 00") + h("02 04 06 07 1E 85 CA 51"),
    ),
    (
        "word_crossing_1x7",
        [[0, 1, 2, 3, 4, 5, 6]],
        h("74 72 6E 6C 01 03 01 03 07 00 00 00 01 00 00 00 07 00 00 00")
        + h("00 01 02 03 04 05 06 C7 D4 E5 76 00 00 00 00 00"),
    ),
    (
        "count_width_64_2x1",
        [[3], [5]],
        h("74 72 6E 6C 01 01 40 01 02 00 00 00 02 00 00 00 01 00 00 00")
        + h("03 05 05 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 18 00")
        + bytes(12),
    ),
    ("middle_change_2x3", [[1, 1, 2], [1, 3, 2]], header(2, 2, 2, 3, 2, 3) + h("01 02 03 62 95 01 00 00")),
    (
        "unchanged_row_3x4",
        [[5, 5, 5, 5], [5, 5, 5, 5], [5, 9, 9, 5]],
        header(1, 3, 2, 2, 3, 4) + h("05 09 21 A5 00 00 00 00"),
    ),
    ("swapped_2x2", [[0, 1], [1, 0]], header(1, 1, 2, 2, 2, 2) + h("00 01 BA 26 00 00 00 00")),
    ("column_3x1", [[9], [9], [3]], header(1, 1, 1, 2, 3, 1) + h("03 09 97 00 00 00 00 00")),
    (
        "trailing_unchanged_2x5",
        [[1, 2, 1, 2, 1], [3, 2, 1, 2, 1]],
        header(2, 3, 3, 3, 2, 5) + h("01 02 03 25 85 14 12 18"),
    ),
    ("four_runs_2x4", [[1, 1, 1, 1], [2, 1, 2, 1]], header(1, 3, 3, 2, 2, 4) + h("01 02 41 61 32 00 00 00")),
    ("single_row_1x3", [[2, 2, 7]], header(1, 2, 2, 2, 1, 3) + h("02 07 72 00 00 00 00 00")),
    ("constant_3x5", [[4] * 5] * 3, header(0, 3, 1, 1, 3, 5) + h("04 0B 00 00 00 00 00 00")),
    ("all_values_1x256", [list(range(256))], row_of_all_values()),
    ("empty_0x5", [], header(0, 0, 0, 0, 0, 5)),
    ("empty_3x0", [[], [], []], header(0, 0, 0, 0, 3, 0)),
    ("empty_0x0", [], header(0, 0, 0, 0, 0, 0)),
]

# Written by hand with wider fields than the encoder chooses: decodes to the
# mask, but encoding the mask gives a smaller image.
HAND_WRITTEN = {"count_width_64_2x1"}

EXAMPLE_SHAPES = {"empty_0x5": (0, 5), "empty_3x0": (3, 0), "empty_0x0": (0, 0)}

# Images that every reader must reject, one per check and one per kind of
# broken payload.
WORKED = EXAMPLES[0][2]
MALFORMED = [
    ("header_missing_10", WORKED[:10]),
    ("not_aligned_27", WORKED[:27]),
    ("magic_reversed", b"lnrt" + WORKED[4:]),
    ("version_2", WORKED[:4] + b"\x02" + WORKED[5:]),
    ("header_only_claims_pixels", header(2, 2, 2, 3, 2, 3)),
    ("huge_height_28_bytes", header(0, 1, 1, 1, 0xFFFFFFFF, 1) + h("07 03 00 00 00 00 00 00")),
    (
        "symbol_index_outside_table",
        header(2, 2, 2, 2, 2, 3) + h("00 05 07 A2 55 01 00 00")[:2] + h("A2 55 01 00 00 00"),
    ),
    ("row0_runs_too_long", header(2, 2, 2, 3, 2, 2) + h("00 05 07 A2 55 01 00 00")),
    ("changed_run_past_width", header(2, 2, 2, 3, 2, 3) + h("00 05 07 A2 75 01 00 00")),
    ("width_above_64", header(2, 65, 2, 3, 2, 3) + h("00 05 07 A2 55 01 00 00")),
]


def round_trip_input(rows, shape=None):
    """The round-trip fuzzer's encoding of a mask: every row as literal pixels
    over the full 256-value alphabet."""
    height, width = shape if shape else (len(rows), len(rows[0]) if rows else 0)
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
    for name, rows, image in EXAMPLES:
        shape = EXAMPLE_SHAPES.get(name)
        mask = np.array(rows, dtype=np.uint8).reshape(shape) if shape else np.array(rows, dtype=np.uint8)
        assert name in HAND_WRITTEN or _pytarnelis.encode(mask) == image, name
        assert np.array_equal(_pytarnelis.decode(image), mask), name
    for name, image in MALFORMED:
        try:
            _pytarnelis.decode(image)
        except ValueError:
            continue
        raise AssertionError(f"{name} was accepted")
    print("all images agree with _pytarnelis")


def main():
    decode_dir = HERE / "corpus" / "decode"
    round_trip_dir = HERE / "corpus" / "round_trip"
    for name, rows, image in EXAMPLES:
        assert len(image) >= 20 and (len(image) - 20) % 8 == 0, name
        write(decode_dir, name, image)
        write(round_trip_dir, name, round_trip_input(rows, EXAMPLE_SHAPES.get(name)))
    for name, image in MALFORMED:
        write(decode_dir, name, image)
    for name, data in STRUCTURED:
        write(round_trip_dir, name, data)
    check_with_module()


if __name__ == "__main__":
    main()
