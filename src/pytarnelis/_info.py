"""What a tarnelis header and symbol table say about a mask."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Info"]


@dataclass(frozen=True, slots=True)
class Info:
    """The header and symbol table of a tarnelis image, read without decoding rows.

    Returned by `info` (for a file) and `info_buffer` (for data in memory).

    Attributes
    ----------
    shape : tuple of int
        ``(height, width)`` of the mask.
    labels : tuple of int
        The distinct pixel values stored in the symbol table, ascending.
    symbol_bit_width : int
        Bits per symbol index in the payload.
    count_bit_width : int
        Bits per run length and skip length.
    line_count_bit_width : int
        Bits per run count at the head of a row.
    nbytes : int
        Size of the tarnelis image in bytes, header and payload: what the file
        or the data in memory takes. The decoded mask takes ``height * width``.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> mask = np.array([[0, 0, 7], [0, 5, 7]], dtype=np.uint8)
    >>> pytarnelis.info_buffer(pytarnelis.encode(mask))
    Info(shape=(2, 3), labels=(0, 5, 7), symbol_bit_width=2, count_bit_width=2, line_count_bit_width=2, nbytes=28)
    """

    __module__ = "pytarnelis"

    shape: tuple[int, int]
    labels: tuple[int, ...]
    symbol_bit_width: int
    count_bit_width: int
    line_count_bit_width: int
    nbytes: int
