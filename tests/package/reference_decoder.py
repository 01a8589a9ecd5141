"""A plain reader of tarnelis images, written from the format's description
and sharing nothing with the package: the oracle for the optimizing encoder.

Format: a 20-byte little-endian header (magic "trnl", version 1, then the
widths in bits of a symbol index, of a run or skip length and of a row's run
count, then the symbol count, height and width as 32-bit numbers), then one
bit stream, least significant bit of each field first, whose bit k is bit
k % 8 of payload byte k // 8:

    symbol table   symbol count x 8 bits: the pixel value of each symbol index
    row 0          run count, then per run: symbol index, run length
    row r >= 1     run count, then per run: skip, symbol index, run length

Row 0's runs cover it from column 0. A later row starts as a copy of the row
above; each run starts `skip` columns after the end of the run before it (or
after column 0) and overwrites its pixels. The payload is zero-filled to
whole 8-byte words. A mask with no rows or no columns is the header alone.
"""

from __future__ import annotations

import struct

import numpy as np
import numpy.typing as npt


class InvalidImage(ValueError):
    """The bytes are not a tarnelis image that describes a whole mask."""


def decode(data: bytes) -> tuple[npt.NDArray[np.uint8], list[int]]:
    """Return the mask and the run count of each row; raise InvalidImage for bad data."""
    if len(data) < 20 or (len(data) - 20) % 8:
        raise InvalidImage("length is not 20 + 8k bytes")
    magic, version, sw, cw, lw, symbols, height, width = struct.unpack_from("<4sBBBBIII", data)
    if magic != b"trnl" or version != 1:
        raise InvalidImage("signature or version")
    mask = np.zeros((height, width), dtype=np.uint8)
    if height == 0 or width == 0:
        return mask, []
    stream = int.from_bytes(data[20:], "little")
    total = (len(data) - 20) * 8
    position = 0

    def take(bits: int) -> int:
        nonlocal position
        if position + bits > total:
            raise InvalidImage("payload ends inside a field")
        value = (stream >> position) & ((1 << bits) - 1)
        position += bits
        return value

    table = [take(8) for _ in range(symbols)]
    counts = []
    for r in range(height):
        if r > 0:
            mask[r] = mask[r - 1]
        runs = take(lw)
        counts.append(runs)
        column = 0
        for _ in range(runs):
            skip = take(cw) if r > 0 else 0
            index, length = take(sw), take(cw)
            if index >= len(table):
                raise InvalidImage(f"symbol index {index} outside a table of {len(table)}")
            if length == 0 or column + skip + length > width:
                raise InvalidImage(f"run of {length} after a skip of {skip} at column {column} in row {r}")
            column += skip
            mask[r, column : column + length] = table[index]
            column += length
        if r == 0 and column != width:
            raise InvalidImage(f"row 0's runs cover {column} of {width} columns")
    return mask, counts
