"""The 20-byte header at the start of every tarnelis image, for the package's Python readers.

The layout, little-endian and without gaps::

    offset 0    4 bytes   signature b"trnl"
    offset 4    1 byte    version, 1
    offset 5    1 byte    symbol bit width
    offset 6    1 byte    count bit width
    offset 7    1 byte    line count bit width
    offset 8    4 bytes   symbol count: the symbol table, one byte per symbol,
                          follows the header
    offset 12   4 bytes   mask height
    offset 16   4 bytes   mask width

The native helper checks the header of every image it reads, and
`pytarnelis.info_buffer` gives the fields of a valid one with its symbol
table; readers call those whenever they can. This module is for what comes
before those checks: telling a tarnelis image from other data by its first
bytes, and the fields of a header read on its own (Pillow identifies a file
and sizes its image from the header alone).
"""

from __future__ import annotations

import struct
from collections.abc import Buffer
from dataclasses import dataclass
from typing import Final

__all__ = ["SIGNATURE", "SIZE", "VERSION", "Header", "has_signature", "parse"]

#: The first four bytes of every tarnelis image.
SIGNATURE: Final = b"trnl"
#: The format version this package reads and writes.
VERSION: Final = 1
#: The header's size in bytes; the symbol table starts right after it.
SIZE: Final = 20

# Signature, version, the three field widths, symbol count, height, width.
_LAYOUT: Final = struct.Struct("<4s4B3I")


@dataclass(frozen=True, slots=True)
class Header:
    """The fields of a header after its signature, as stored (nothing is checked)."""

    version: int
    symbol_bit_width: int
    count_bit_width: int
    line_count_bit_width: int
    symbol_count: int
    height: int
    width: int


def has_signature(data: Buffer) -> bool:
    """Return whether `data` (any 1-D bytes-like object) starts with the tarnelis signature.

    Says nothing about the rest: the image may still be invalid.
    """
    with memoryview(data) as view:
        return view[: len(SIGNATURE)].tobytes() == SIGNATURE


def parse(data: Buffer) -> Header | None:
    """Return the fields of the header at the start of `data`.

    None when `data` is shorter than a header or does not start with the
    signature. The version and the fields are returned as stored, unchecked.
    """
    with memoryview(data) as view:
        if view.nbytes < SIZE:
            return None
        signature, *fields = _LAYOUT.unpack(view[:SIZE].tobytes())
    if signature != SIGNATURE:
        return None
    return Header(*fields)
