"""What `tarnelis verify` reports as suspect: valid data that no encoder writes.

The format has no checksum, so most damage decodes to another mask without an
error. Two traces of damage are visible without the original: a symbol table
that is not strictly ascending (the encoder writes each value once, in
ascending order) and data past the last row record (the encoder ends the
payload with zero bits up to the next whole 8-byte word, nothing more).
Decoders accept both, as the format allows.
"""

from __future__ import annotations

from collections.abc import Buffer

from . import _native

__all__ = ["suspect_reasons"]

_HEADER_SIZE = 20
_SYMBOL_COUNT_AT = 8


def suspect_reasons(data: Buffer) -> list[str]:
    """Return why the valid tarnelis image `data` looks damaged, or an empty list.

    Raises TarnelisError for data whose payload cannot hold its records (which
    does not decode either).
    """
    view = memoryview(data).cast("B")
    reasons: list[str] = []
    symbol_count = int.from_bytes(view[_SYMBOL_COUNT_AT : _SYMBOL_COUNT_AT + 4], "little")
    bits = _native.payload_bits_used(view)  # also checks that the table fits
    table = view[_HEADER_SIZE : _HEADER_SIZE + symbol_count]
    for entry in range(1, symbol_count):
        if table[entry] <= table[entry - 1]:
            kind = "twice" if table[entry] == table[entry - 1] else f"after {table[entry - 1]}"
            reasons.append(
                f"the symbol table is not strictly ascending (entry {entry} is {table[entry]}, {kind}), "
                "which no encoder writes"
            )
            break
    payload = view[_HEADER_SIZE:]
    written = (bits + 63) // 64 * 8
    if len(payload) > written:
        reasons.append(
            f"{len(payload) - written} bytes of trailing data after the last row record and its zero fill"
        )
    last_byte, bit = divmod(bits, 8)
    partial = payload[last_byte] >> bit if bit and last_byte < len(payload) else 0
    tail = payload[last_byte + (1 if bit else 0) :]
    if partial or tail.nbytes != bytes(tail).count(0):
        reasons.append("non-zero bits after the last row record")
    return reasons
