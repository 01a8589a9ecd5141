"""Colour previews of label masks for people who would rather look than read."""

from __future__ import annotations

from typing import Final

import numpy as np
from numpy.typing import NDArray

__all__ = ["PALETTE", "colourise"]


def _label_colours() -> NDArray[np.uint8]:
    # The bit-interleaved palette that PASCAL VOC masks use: label 0 black,
    # neighbouring labels far apart in colour, the same colours every time.
    colours = np.zeros((256, 3), dtype=np.uint8)
    for label in range(256):
        value, red, green, blue = label, 0, 0, 0
        for bit in range(7, -1, -1):
            red |= (value & 1) << bit
            green |= ((value >> 1) & 1) << bit
            blue |= ((value >> 2) & 1) << bit
            value >>= 3
        colours[label] = (red, green, blue)
    return colours


#: The colour of each label 0..255 as (red, green, blue); label 0 is black.
PALETTE: Final = _label_colours()


def colourise(mask: NDArray[np.uint8]) -> NDArray[np.uint8]:
    """Return an (height, width, 3) RGB image of `mask` in the fixed palette."""
    return PALETTE[mask]

