"""Masks as users have them, turned into the one-byte masks the codec stores."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _native

__all__ = ["as_byte_mask", "holds_invalid_booleans"]


def as_byte_mask(mask: ArrayLike) -> NDArray[Any]:
    """Return `mask` as a 2-D array of one-byte elements, or raise ValueError.

    Called for masks the native encoder does not take as they are: integer
    arrays wider than one byte are converted when every value lies in 0..255;
    anything else is refused with the reason and what to do.
    """
    array = np.asarray(mask)
    if array.ndim != 2:
        raise ValueError(f"Mask must be 2D, got an array of shape {array.shape}.")
    dtype = array.dtype
    if dtype.kind == "b" or (dtype.kind in "ui" and dtype.itemsize == 1):
        return array
    if dtype.kind not in "ui":
        raise ValueError(
            f"Cannot encode a mask of dtype {dtype}: masks hold integers 0..255 "
            "(uint8, int8, bool, or any integer dtype whose values lie in 0..255). "
            "Convert label values explicitly, e.g. mask.round().astype(np.uint8) after "
            "checking they lie in 0..255."
        )
    if array.size == 0:
        return array.astype(np.uint8)
    low = int(array.min())
    if low < 0:
        raise ValueError(
            f"Cannot encode a mask of dtype {dtype} with minimum {low}: masks hold values "
            "0..255. Shift or relabel the values into 0..255 first (for int8 data, "
            "pass the int8 array itself, whose bytes are stored as they are)."
        )
    high = int(array.max())
    if high > 255:
        raise ValueError(
            f"Cannot encode a mask of dtype {dtype} with maximum {high}: masks hold values "
            "0..255, and mask.astype(np.uint8) would silently merge labels above 255. "
            "Relabel to at most 256 distinct values (skimage.segmentation.relabel_sequential) "
            "if there are that few, or store the label map with the chunked-store codec "
            "pytarnelis.zarr.TarnelisCodec (zarr), which takes labels of any integer width."
        )
    # In C order whatever the input's layout, as the encoder reads rows. The
    # cast keeps the layout, so it reads the wide array in memory order; only
    # the one-byte result, the smallest copy, is then reordered.
    return np.ascontiguousarray(array.astype(np.uint8))


def holds_invalid_booleans(mask: object, image: bytes) -> bool:
    """Return whether `image`, encoded from `mask`, stores a bool mask's bytes above 1.

    A NumPy bool is one byte that should be 0 or 1, but a view of other bytes
    (``uint8_mask.view(bool)``) holds any value; such a mask is stored as
    ``mask != 0``. Reads the header and the symbol table only.
    """
    if getattr(mask, "dtype", None) != np.bool_:
        return False
    labels = _native.info_buffer(image).labels
    return bool(labels) and max(labels) > 1
