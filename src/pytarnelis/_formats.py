"""Mask files of other formats for the command-line tool: PNG, TIFF and .npy.

PNG is read with Pillow (8-bit grey, palette indices as PASCAL VOC stores
them, 1-bit and 16-bit grey); TIFF with tifffile, one mask per page; .npy
with NumPy. Pillow and tifffile come with the ``cli`` extra and are imported
only when needed.

Every reader takes a pixel limit and checks each mask's height times width
against it from the file's header, before any pixel is read or allocated.
"""

from __future__ import annotations

import importlib
import io
import math
import os
import threading
from types import TracebackType
from typing import IO, Any, Final

import numpy as np
from numpy.typing import NDArray

from . import _header
from ._codec import encode, info, read
from ._errors import DecompressionBombError
from ._files import open_regular
from ._palette import PALETTE, label_colours

__all__ = [
    "FORMATS",
    "MaskFile",
    "MissingDependency",
    "byte_mask",
    "check_trn_pixels",
    "format_of",
    "import_optional",
    "mask_bytes",
    "preview_bytes",
]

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


#: Held while Pillow's own pixel limit is switched off for one open().
_PILLOW_LIMIT_LOCK: Final = threading.Lock()


def _open_without_pillow_limit(image_module: Any, source: IO[bytes]) -> Any:
    """``Image.open(source)`` without Pillow's own pixel limit; MaskFile applies the caller's.

    Pillow refuses images above twice ``Image.MAX_IMAGE_PIXELS`` when it opens
    them, whatever limit the caller chose; its setting is restored as soon as
    the header has been read.
    """
    with _PILLOW_LIMIT_LOCK:
        saved = image_module.MAX_IMAGE_PIXELS
        image_module.MAX_IMAGE_PIXELS = None
        try:
            return image_module.open(source)
        finally:
            image_module.MAX_IMAGE_PIXELS = saved


def _mask_shape(shape: tuple[int, ...], what: str) -> tuple[int, int]:
    """The height and width of a mask stored with `shape`; a leading axis of 1 is dropped."""
    if len(shape) == 3 and shape[0] == 1:
        shape = shape[1:]
    if len(shape) != 2:
        raise ValueError(f"{what} holds an array of shape {shape}, not a 2-D mask")
    return shape[0], shape[1]


def _check_pixels(shape: tuple[int, int], max_pixels: int | None, what: str) -> None:
    if max_pixels is not None and shape[0] * shape[1] > max_pixels:
        raise DecompressionBombError(
            f"{what} of {shape[0]} x {shape[1]} = {shape[0] * shape[1]} pixels is above the limit of "
            f"{max_pixels} pixels (--max-pixels N or none lifts it)"
        )


def check_trn_pixels(data: bytes, max_pixels: int | None) -> None:
    """Refuse the tarnelis image starting with `data` if its header announces more than `max_pixels` pixels.

    Data too short for a header, or of another signature, passes: the
    decoder refuses it with its own message.
    """
    header = _header.parse(data)
    if header is not None:
        _check_pixels((header.height, header.width), max_pixels, "Mask")


_PNG_MODES: Final = ("L", "P", "1", "I", "I;16", "I;16B", "I;16L")
#: The dtype of the array Pillow gives for each mode that is not 8-bit.
_PNG_DTYPES: Final = {"I": np.int32, "I;16": np.uint16, "I;16B": np.uint16, "I;16L": np.uint16}


def _read_dtype(stored: np.dtype[Any]) -> np.dtype[Any]:
    """The dtype `MaskFile.read` returns for pixels stored as `stored`: booleans become uint8."""
    return np.dtype(np.uint8) if stored.kind == "b" else stored.newbyteorder("=")


class MaskFile:
    """A mask file opened for reading, with the shape of every page checked.

    Opening reads only the headers: the shape of each mask (a TIFF holds one
    per page, other formats one) is checked to be 2-D and within `max_pixels`
    pixels (None: no limit), so a file that announces a huge mask is refused
    before its pixels are read. `read(page)` then returns the page's mask.
    Only regular files are opened, as `pytarnelis.read` opens them: a named
    pipe or device raises OSError at once instead of being waited on.
    Raises the readers' own errors (OSError, ValueError, TarnelisError, ...),
    DecompressionBombError above the limit, and MissingDependency when the
    reader is not installed.
    """

    def __init__(self, path: str, kind: str, max_pixels: int | None) -> None:
        self.path = path
        self.kind = kind
        self.max_pixels = max_pixels
        self.page_count = 1
        #: Each page's (height, width) and the dtype `read` returns it in, from the headers.
        self.shapes: list[tuple[int, int]] = []
        self.dtypes: list[np.dtype[Any]] = []
        self._handle: Any = None
        self._file: IO[bytes] | None = None
        self._pages: list[Any] = []
        try:
            if kind == "png":
                self._open_png()
            elif kind == "tiff":
                self._open_tiff()
            elif kind == "npy":
                self._open_npy()
            elif kind == "trn":
                # The header, read as `read` reads the file.
                shape = info(path).shape
                _check_pixels(shape, max_pixels, "Mask")
                self.shapes, self.dtypes = [shape], [np.dtype(np.uint8)]
            else:
                raise ValueError(f"unknown format {kind}")
        except BaseException:
            self.close()
            raise

    def _open_input(self) -> IO[bytes]:
        """The input as a file object, opened as the package opens files (never waiting on a pipe)."""
        self._file = open_regular(self.path)
        return self._file

    def _open_png(self) -> None:
        image_module = import_optional("PIL.Image", "Reading PNG")
        image = _open_without_pillow_limit(image_module, self._open_input())
        self._handle = image
        if image.mode not in _PNG_MODES:
            raise ValueError(
                f"PNG of mode {image.mode} is not a mask: masks are 8-bit grey or palette "
                "images (one channel of labels)"
            )
        width, height = image.size
        _check_pixels((height, width), self.max_pixels, "PNG")
        self.shapes, self.dtypes = [(height, width)], [np.dtype(_PNG_DTYPES.get(image.mode, np.uint8))]

    def _open_tiff(self) -> None:
        tifffile = import_optional("tifffile", "Reading TIFF")
        self._handle = tifffile.TiffFile(self._open_input())
        self._pages = list(self._handle.pages)
        if not self._pages:
            raise ValueError("TIFF holds no pages")
        for number, page in enumerate(self._pages):
            what = "TIFF" if len(self._pages) == 1 else f"TIFF page {number}"
            shape = _mask_shape(tuple(page.shape), what)
            _check_pixels(shape, self.max_pixels, what)
            self.shapes.append(shape)
            self.dtypes.append(_read_dtype(np.dtype(page.dtype)))
        self.page_count = len(self._pages)

    def _open_npy(self) -> None:
        handle = self._open_input()
        version = np.lib.format.read_magic(handle)
        if version == (1, 0):
            shape, _, dtype = np.lib.format.read_array_header_1_0(handle)
        elif version == (2, 0):
            shape, _, dtype = np.lib.format.read_array_header_2_0(handle)
        else:
            raise ValueError(f".npy format version {version[0]}.{version[1]} is not read here")
        mask_shape = _mask_shape(tuple(shape), ".npy file")
        _check_pixels(mask_shape, self.max_pixels, ".npy file")
        self.shapes, self.dtypes = [mask_shape], [_read_dtype(np.dtype(dtype))]
        needed = handle.tell() + math.prod(shape) * dtype.itemsize
        if os.fstat(handle.fileno()).st_size < needed:
            raise ValueError(f".npy file is shorter than the {needed} bytes its header announces")

    def read(self, page: int = 0) -> NDArray[Any]:
        """Return the 2-D mask of page `page` (0 for formats of one mask)."""
        if self.kind == "trn":
            return read(self.path, max_pixels=self.max_pixels)
        if self.kind == "png":
            self._handle.load()
            array: NDArray[Any] = np.asarray(self._handle)
            return array.astype(np.uint8) if array.dtype == np.bool_ else array
        if self.kind == "tiff":
            array = np.asarray(self._pages[page].asarray())
        else:
            if self._file is None:
                raise ValueError(f"{self.path}: read after close")
            self._file.seek(0)
            array = np.lib.format.read_array(self._file, allow_pickle=False)
        if array.ndim == 3:
            array = array[0]
        return array.astype(np.uint8) if array.dtype == np.bool_ else array

    def close(self) -> None:
        """Close the file; the pages can no longer be read."""
        if self._handle is not None:
            self._handle.close()
            self._handle = None
        if self._file is not None:
            self._file.close()
            self._file = None

    def __enter__(self) -> MaskFile:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()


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


def preview_bytes(mask: NDArray[Any]) -> bytes:
    """Return a PNG in which every label of `mask` has its own colour.

    Masks of labels 0..255 become palette images in the label palette; wider
    label maps (16-bit PNGs, int32 label images) become RGB images coloured
    by the same rule extended past 255 (see `label_colours`).
    """
    if _fits_a_byte(mask):
        return mask_bytes(mask, "png", palette=True)
    image_module = import_optional("PIL.Image", "Writing PNG")
    labels, positions = np.unique(mask, return_inverse=True)
    rgb = label_colours(labels)[positions.reshape(mask.shape)]
    buffer = io.BytesIO()
    image_module.fromarray(np.ascontiguousarray(rgb), mode="RGB").save(buffer, format="PNG")
    return buffer.getvalue()


def _fits_a_byte(mask: NDArray[Any]) -> bool:
    if mask.dtype == np.uint8 or mask.dtype.kind == "b" or mask.size == 0:
        return True
    return mask.dtype.kind in "ui" and mask.min() >= 0 and mask.max() <= 255


def byte_mask(mask: NDArray[Any]) -> NDArray[np.uint8]:
    """The mask as uint8 for 8-bit image formats; values outside 0..255 are refused."""
    if mask.dtype == np.uint8:
        return np.ascontiguousarray(mask)
    if _fits_a_byte(mask):
        return np.ascontiguousarray(mask, dtype=np.uint8)
    raise ValueError(f"mask of dtype {mask.dtype} does not fit 8-bit images")
