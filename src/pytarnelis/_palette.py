"""The fixed label palette of previews and palette PNGs."""

from __future__ import annotations

from typing import Any, Final

import numpy as np
from numpy.typing import NDArray

__all__ = ["PALETTE", "label_colours"]


def label_colours(labels: NDArray[Any]) -> NDArray[np.uint8]:
    """Return the colour of each label in `labels` as rows of (red, green, blue).

    The bit-interleaved palette that PASCAL VOC masks use: label 0 black,
    neighbouring labels far apart in colour, the same colours every time.
    Bits 0, 1 and 2 of a label set the top bit of red, green and blue, bits 3,
    4 and 5 the next, and so on, so the 2**24 labels 0 .. 16777215 all get
    different colours; a label's higher bits (and the sign of a negative one,
    as two's complement) are left out.
    """
    values = np.asarray(labels).astype(np.int64, copy=False).reshape(-1) & 0xFFFFFF
    colours = np.zeros((values.size, 3), dtype=np.uint8)
    for bit in range(7, -1, -1):
        for channel in range(3):
            colours[:, channel] |= ((values & 1) << bit).astype(np.uint8)
            values = values >> 1
    return colours


#: The colour of each label 0..255 as (red, green, blue); label 0 is black.
PALETTE: Final = label_colours(np.arange(256))
