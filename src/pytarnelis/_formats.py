"""Mask files of other formats for the command-line tool: PNG, TIFF and .npy.

PNG is read with Pillow (8-bit grey, palette indices as PASCAL VOC stores
them, 1-bit and 16-bit grey); TIFF with tifffile; .npy with NumPy. Pillow and
tifffile come with the ``cli`` extra and are imported only when needed.
"""

from __future__ import annotations

import importlib
import io
import os
from typing import Any, Final

import numpy as np
from numpy.typing import NDArray

from ._codec import encode, read
from ._palette import PALETTE

__all__ = ["FORMATS", "MissingDependency", "format_of", "import_optional", "byte_mask", "load_mask", "mask_bytes"]

#: Known formats and the file name extensions that select them.
FORMATS: Final = {
    "trn": (".trn",),
    "png": (".png",),
    "tiff": (".tif", ".tiff"),
    "npy": (".npy",),
}


class MissingDependency(RuntimeError):
    """An optional package that a format needs is not installed."""


def format_of(path: str) -> str | None:
    """Return the format named by the extension of `path`, or None."""
    suffix = os.path.splitext(path)[1].lower()
    for name, suffixes in FORMATS.items():
        if suffix in suffixes:
            return name
    return None


def import_optional(module: str, purpose: str) -> Any:
    """Return the module `module`, or raise MissingDependency saying what needs it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        package = "Pillow" if module.startswith("PIL") else module
        raise MissingDependency(f"{purpose} needs {package}: pip install 'pytarnelis[cli]'") from None


def _two_dimensional(array: NDArray[Any], what: str) -> NDArray[Any]:
    if array.ndim == 3 and array.shape[0] == 1:
        array = array[0]
    if array.ndim != 2:
        raise ValueError(f"{what} holds an array of shape {array.shape}, not a 2-D mask")
    return array


def _load_png(path: str) -> NDArray[Any]:
    image_module = import_optional("PIL.Image", "Reading PNG")
    with image_module.open(path) as image:
        if image.mode not in ("L", "P", "1", "I", "I;16", "I;16B", "I;16L"):
            raise ValueError(
                f"PNG of mode {image.mode} is not a mask: masks are 8-bit grey or palette "
                "images (one channel of labels)"
            )
        image.load()
        array: NDArray[Any] = np.asarray(image)
    return array.astype(np.uint8) if array.dtype == np.bool_ else array


def load_mask(path: str, kind: str) -> NDArray[Any]:
    """Return the 2-D mask stored in the file `path` of format `kind`.

    Raises the readers' own errors (OSError, ValueError, TarnelisError, ...)
    and MissingDependency when the reader is not installed.
    """
    if kind == "trn":
        return read(path)
    if kind == "png":
        return _two_dimensional(_load_png(path), "PNG")
    if kind == "tiff":
        tifffile = import_optional("tifffile", "Reading TIFF")
        return _two_dimensional(np.asarray(tifffile.imread(path)), "TIFF")
    if kind == "npy":
        return _two_dimensional(np.load(path, allow_pickle=False), ".npy file")
    raise ValueError(f"unknown format {kind}")


def mask_bytes(mask: NDArray[Any], kind: str, *, palette: bool = False, optimize: bool = False) -> bytes:
    """Return the file content of `mask` in format `kind`.

    PNGs are 8-bit grey, or with `palette` palette images whose indices are
    the labels, coloured with the fixed label palette (label 0 black), as
    PASCAL VOC stores its masks. Either reads back as the same labels.
    Tarnelis files are written by the optimizing encoder with `optimize`.
    """
    if kind == "trn":
        return encode(mask, optimize=optimize)
    buffer = io.BytesIO()
    if kind == "png":
        image_module = import_optional("PIL.Image", "Writing PNG")
        image = image_module.fromarray(byte_mask(mask), mode="P" if palette else "L")
        if palette:
            image.putpalette(PALETTE.tobytes())
        image.save(buffer, format="PNG")
    elif kind == "tiff":
        tifffile = import_optional("tifffile", "Writing TIFF")
        tifffile.imwrite(buffer, byte_mask(mask), compression="zlib")
    elif kind == "npy":
        np.save(buffer, mask, allow_pickle=False)
    else:
        raise ValueError(f"unknown format {kind}")
    return buffer.getvalue()


def byte_mask(mask: NDArray[Any]) -> NDArray[np.uint8]:
    """The mask as uint8 for 8-bit image formats; values outside 0..255 are refused."""
    if mask.dtype == np.uint8:
        return np.ascontiguousarray(mask)
    if mask.dtype.kind == "b" or mask.size == 0 or (mask.dtype.kind in "ui" and 0 <= mask.min() and mask.max() <= 255):
        return np.ascontiguousarray(mask, dtype=np.uint8)
    raise ValueError(f"mask of dtype {mask.dtype} does not fit 8-bit images")

