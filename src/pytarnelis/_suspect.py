"""What `tarnelis verify` reports as suspect: valid data that no encoder writes.

The format has no checksum, so most damage decodes to another mask without an
error. Two traces of damage are visible without the original: a symbol table
that is not strictly ascending (the encoder writes each value once, in
ascending order) and data past the last row record (the encoder ends the
payload with zero bits up to the next whole 8-byte word, nothing more).
Decoders accept both, as the format allows.
"""

from __future__ import annotations

from . import _native
from ._header import SIZE as _HEADER_SIZE

__all__ = ["suspect_reasons"]


def suspect_reasons(data: bytes) -> list[str]:
    """Return why the valid tarnelis image `data` looks damaged, or an empty list.

    Raises TarnelisError for data whose payload cannot hold its records (which
    does not decode either).
    """
    reasons: list[str] = []
    bits = _native.payload_bits_used(data)  # also checks that the table fits
    table = bytes(_native.info_buffer(data).labels)  # as stored, in the order stored
    symbol_count = len(table)
    if table != bytes(sorted(set(table))):
        entry = next(entry for entry in range(1, symbol_count) if table[entry] <= table[entry - 1])
        kind = "twice" if table[entry] == table[entry - 1] else f"after {table[entry - 1]}"
        reasons.append(
            f"the symbol table is not strictly ascending (entry {entry} is {table[entry]}, {kind}), "
            "which no encoder writes"
        )
    payload_size = len(data) - _HEADER_SIZE
    written = (bits + 63) // 64 * 8
    if payload_size > written:
        reasons.append(f"{payload_size - written} bytes of trailing data after the last row record and its zero fill")
    # The bytes from the one holding the first bit after the records.
    rest = data[_HEADER_SIZE + bits // 8 :]
    if rest and (rest[0] >> (bits % 8) or rest.count(0, 1) != len(rest) - 1):
        reasons.append("non-zero bits after the last row record")
    return reasons
