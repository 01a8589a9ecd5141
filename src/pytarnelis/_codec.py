"""The public functions: masks to tarnelis bytes and files, and back."""

from __future__ import annotations

import enum
import operator
import os
from collections.abc import Buffer, Collection, Iterable, Mapping, Sequence, Set, Sized
from typing import IO, Any, Final, Literal, SupportsIndex, TypeVar, cast, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

import pytarnelis

from . import _native
from ._files import FileName, read_all, replace_file
from ._info import Info

__all__ = ["decode", "encode", "info", "info_buffer", "read", "write"]


class _Default(enum.Enum):
    """Marks a `max_pixels` left out: the limit is `pytarnelis.MAX_PIXELS` at call time."""

    MAX_PIXELS = "MAX_PIXELS"

    def __repr__(self) -> str:
        return "pytarnelis.MAX_PIXELS"


_MAX_PIXELS: Final = _Default.MAX_PIXELS
#: The same marker, for the package's other modules.
DEFAULT_LIMIT: Final = _MAX_PIXELS

#: The arrays `out=` may be: C-contiguous, 2-D, one-byte elements.
_Out = TypeVar("_Out", NDArray[np.uint8], NDArray[np.int8], NDArray[np.bool_])

#: What `max_pixels=` takes.
MaxPixels = int | None | Literal[_Default.MAX_PIXELS]

#: What `crop=` takes: ``(row0, col0, row1, col1)``, half-open.
Crop = tuple[int, int, int, int]

#: What `labels=` takes: one value or a collection of values.
Labels = int | Collection[int]

_NO_LIMIT: Final = 2**64 - 1


def pixel_limit(max_pixels: MaxPixels) -> int:
    """The limit `max_pixels` stands for, as an int (no limit: 2**64 - 1)."""
    if max_pixels is _MAX_PIXELS:
        max_pixels = pytarnelis.MAX_PIXELS
    if type(max_pixels) is int and 0 <= max_pixels <= _NO_LIMIT:  # the usual case, before the slower checks
        return max_pixels
    if max_pixels is None:
        return _NO_LIMIT
    given = cast(object, max_pixels)
    if isinstance(given, bool) or not isinstance(given, int):
        raise TypeError(f"max_pixels must be an int or None, got {type(given).__name__}")
    if max_pixels < 0:
        raise ValueError("max_pixels must not be negative")
    return min(max_pixels, _NO_LIMIT)


def _whole_number(value: object, what: str) -> int:
    """`value` as an int; a bool, or anything that is not an integer, is refused with TypeError."""
    kind = type(value).__name__
    if not isinstance(value, (bool, np.bool_)):
        try:
            return operator.index(cast(SupportsIndex, value))
        except TypeError:
            pass
    raise TypeError(f"{what} must be ints, got {kind}")


_CROP_FORM: Final = "crop must be (row0, col0, row1, col1), a sequence of 4 ints"


def _crop_bounds(crop: Crop | None) -> Crop | None:
    """The four bounds of `crop`: a sequence (tuple, list, 1-D array) of 4 ints, bools refused."""
    if crop is None:
        return None
    given = cast(object, crop)
    kind = type(given).__name__
    # A sequence keeps its order and has an end: sets, mappings and iterators
    # have no order or no length, and text is no window.
    if (
        isinstance(given, (str, bytes, bytearray, Set, Mapping))
        or not isinstance(given, Sized)
        or not hasattr(given, "__getitem__")
    ):
        raise TypeError(f"{_CROP_FORM}, got {kind}")
    try:
        count = len(given)
    except TypeError:  # a 0-D array
        raise TypeError(f"{_CROP_FORM}, got {kind}") from None
    if count != 4:
        raise ValueError(f"{_CROP_FORM}, got {count} values")
    bounds = cast(Sequence[object], given)
    row0, col0, row1, col1 = (_whole_number(bounds[i], "crop bounds") for i in range(4))
    return row0, col0, row1, col1


def label_map(labels: Labels | None, what: str = "labels") -> bytes | None:
    """256 bytes, 1 where the value is among `labels` (one int, or a collection of ints).

    `what` names the argument in the messages of what is refused.
    """
    if labels is None:
        return None
    given = cast(object, labels)
    refusal = f"{what} must be an int or a collection of ints, got {type(given).__name__}"
    wanted: list[object]
    if isinstance(given, (bool, np.bool_)):
        raise TypeError(refusal)
    try:
        wanted = [operator.index(cast(SupportsIndex, given))]
    except TypeError:
        if isinstance(given, str) or not isinstance(given, Iterable):
            raise TypeError(refusal) from None
        wanted = list(cast(Iterable[object], given))
    entries = bytearray(256)
    for label in wanted:
        value = _whole_number(label, what)
        if not 0 <= value <= 255:
            raise ValueError(f"{what} must lie in 0..255, got {value}")
        entries[value] = 1
    return bytes(entries)


def _windowed(result: NDArray[Any], out: NDArray[Any] | None, labels: Labels | None) -> NDArray[Any]:
    """A new array of 0s and 1s is handed back as bool."""
    if labels is not None and out is None:
        return result.view(np.bool_)
    return result


def encode(mask: ArrayLike, *, optimize: bool = False) -> bytes:
    """Encode a 2-D mask into tarnelis bytes.

    Parameters
    ----------
    mask : array_like
        A 2-D array of ``uint8``, ``int8`` or ``bool``, or of any integer
        dtype whose values all lie in 0..255 (label maps from scikit-image are
        ``int32``/``int64``), in any memory layout. ``int8`` is stored as its
        bytes (-1 comes back as 255); ``bool`` as 0 and 1, also when the array
        is a view of other bytes (``uint8_mask.view(bool)`` stores
        ``uint8_mask != 0``).
    optimize : bool, optional
        Search for a smaller image of the same format: long runs and skips
        split to allow a narrower count field, neighbouring changed runs of
        one value merged. Any tarnelis reader decodes it to the same mask;
        it is never larger than the default image (often a quarter smaller
        on label maps) and takes up to about three times as long to encode.
        The default image (``False``) is the same for the same mask in every
        release.

    Returns
    -------
    bytes
        The complete tarnelis image: a 20-byte header and the payload.

    Raises
    ------
    ValueError
        The mask is not 2-D, has values outside 0..255, or is not of an
        integer or boolean dtype; the message says which and what to do.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> mask = np.zeros((480, 640), dtype=np.int64)
    >>> mask[100:300, 200:500] = 3
    >>> data = pytarnelis.encode(mask)
    >>> len(data)
    156
    >>> small = pytarnelis.encode(mask, optimize=True)
    >>> len(small) <= len(data) and bool((pytarnelis.decode(small) == mask).all())
    True
    """
    return _native.encode(mask, optimize)


@overload
def decode(
    data: Buffer,
    *,
    out: None = None,
    max_pixels: MaxPixels = _MAX_PIXELS,
    crop: Crop | None = None,
    labels: None = None,
) -> NDArray[np.uint8]: ...
@overload
def decode(
    data: Buffer,
    *,
    out: None = None,
    max_pixels: MaxPixels = _MAX_PIXELS,
    crop: Crop | None = None,
    labels: Labels,
) -> NDArray[np.bool_]: ...
@overload
def decode(
    data: Buffer,
    *,
    out: _Out,
    max_pixels: MaxPixels = _MAX_PIXELS,
    crop: Crop | None = None,
    labels: Labels | None = None,
) -> _Out: ...
def decode(
    data: Buffer,
    *,
    out: NDArray[Any] | None = None,
    max_pixels: MaxPixels = _MAX_PIXELS,
    crop: Crop | None = None,
    labels: Labels | None = None,
) -> NDArray[Any]:
    """Decode tarnelis bytes into a mask.

    Parameters
    ----------
    data : bytes-like
        A whole tarnelis image (``bytes``, ``bytearray``, ``memoryview``,
        ``mmap`` or a NumPy byte array).
    out : numpy.ndarray, optional
        A writeable C-contiguous 2-D array of ``uint8``, ``int8`` or ``bool``
        of exactly the mask's shape, decoded into in place. A ``bool`` array
        gets ``value != 0`` for every pixel. By default a new ``uint8`` array
        is returned.
    max_pixels : int or None, optional
        Refuse masks of more pixels than this before allocating anything
        (with `crop`, windows of more pixels). Defaults to
        `pytarnelis.MAX_PIXELS` (read at each call); ``None`` disables the
        limit.
    crop : tuple of 4 ints, optional
        ``(row0, col0, row1, col1)``, or any other sequence of 4 ints: decode
        only rows ``row0:row1`` and columns ``col0:col1`` (half-open, within
        the mask's shape). Memory is the window and one row's runs, never the
        whole mask; every row is still checked.
    labels : int or collection of ints, optional
        Return a ``bool`` mask, True where the pixel's value is among
        `labels` (one instance, or a set of classes), instead of the values.

    Returns
    -------
    numpy.ndarray
        `out` when given, else a new ``uint8`` array (``bool`` with `labels`)
        of the mask's shape, or the window's with `crop`.

    Raises
    ------
    TarnelisError
        `data` is not a valid tarnelis image.
    DecompressionBombError
        The mask (or the window) has more than `max_pixels` pixels.
    ValueError
        `out` has the wrong shape, dtype or layout, or is read-only; `crop`
        is not a window of the mask; a label lies outside 0..255. Nothing
        has been decoded.
    TypeError
        `data` does not support the buffer protocol; `crop` is not a
        sequence of 4 ints or `labels` not an int or a collection of ints
        (bools are refused in both).

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> data = pytarnelis.encode(np.eye(3, dtype=np.uint8))
    >>> pytarnelis.decode(data)
    array([[1, 0, 0],
           [0, 1, 0],
           [0, 0, 1]], dtype=uint8)
    >>> out = np.empty((3, 3), dtype=bool)
    >>> pytarnelis.decode(data, out=out) is out
    True
    >>> pytarnelis.decode(data, crop=(1, 1, 3, 3))
    array([[1, 0],
           [0, 1]], dtype=uint8)
    >>> pytarnelis.decode(pytarnelis.encode(np.array([[0, 3, 7]])), labels={3, 7})
    array([[False,  True,  True]])
    """
    if crop is None and labels is None:
        if max_pixels is _MAX_PIXELS:
            max_pixels = pytarnelis.MAX_PIXELS
        return _native.decode(data, out, max_pixels)
    result = _native.decode_window(data, out, pixel_limit(max_pixels), _crop_bounds(crop), label_map(labels))
    return _windowed(result, out, labels)


def write(target: FileName | IO[bytes], mask: ArrayLike, *, optimize: bool = False, durable: bool = True) -> None:
    """Encode a 2-D mask and write it to a file.

    A named file is replaced as a whole: the bytes go to a temporary file in
    the same directory, renamed over `target` only once complete, so a failed
    write leaves an existing file untouched and no temporary file behind. An
    existing file keeps its permission bits.

    Parameters
    ----------
    target : str, bytes, os.PathLike or binary file object
        A file name as `open` takes it, or a file object opened for binary
        writing (``open(..., "wb")``, ``io.BytesIO``), which receives the bytes
        at its current position.
    mask : array_like
        The mask, as `encode` takes it.
    optimize : bool, optional
        Write the optimizing encoder's image, as ``encode(mask,
        optimize=True)``.
    durable : bool, optional
        For a file name: flush the new file to disk (fsync) before renaming
        it over `target` (the default), so that once `write` returns not
        even a crash of the system leaves an empty or partial file there.
        ``False`` skips the flush, a few milliseconds per file: the write is
        still atomic for every reader and against the process being killed,
        but a crash of the system soon after may lose the file, or on some
        file systems leave it empty. Writing many files, write them with
        ``False`` and flush once at the end (``os.sync()``), as
        ``tarnelis convert`` does. Ignored for a file object.

    Raises
    ------
    ValueError
        The mask cannot be encoded (see `encode`); nothing has been written.
    OSError
        The file cannot be written: the matching subclass
        (``FileNotFoundError``, ``PermissionError``, ...) with ``errno`` and
        ``filename`` set.
    TypeError
        `target` is neither a file name nor a writable file object.

    Examples
    --------
    >>> import numpy as np, pytarnelis, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.trn"
    >>> pytarnelis.write(path, np.ones((2, 2), dtype=np.uint8))
    >>> pytarnelis.read(path)
    array([[1, 1],
           [1, 1]], dtype=uint8)
    >>> pytarnelis.write(path, np.ones((2, 2), dtype=np.uint8), optimize=True, durable=False)
    """
    if isinstance(target, (str, bytes, os.PathLike)):
        replace_file(target, encode(mask, optimize=optimize), durable=durable)
    elif hasattr(target, "write"):
        target.write(encode(mask, optimize=optimize))
    else:
        raise TypeError(f"target must be a file name or a binary file object, got {type(target).__name__}")


@overload
def read(
    source: FileName | IO[bytes],
    *,
    out: None = None,
    max_pixels: MaxPixels = _MAX_PIXELS,
    crop: Crop | None = None,
    labels: None = None,
) -> NDArray[np.uint8]: ...
@overload
def read(
    source: FileName | IO[bytes],
    *,
    out: None = None,
    max_pixels: MaxPixels = _MAX_PIXELS,
    crop: Crop | None = None,
    labels: Labels,
) -> NDArray[np.bool_]: ...
@overload
def read(
    source: FileName | IO[bytes],
    *,
    out: _Out,
    max_pixels: MaxPixels = _MAX_PIXELS,
    crop: Crop | None = None,
    labels: Labels | None = None,
) -> _Out: ...
def read(
    source: FileName | IO[bytes],
    *,
    out: NDArray[Any] | None = None,
    max_pixels: MaxPixels = _MAX_PIXELS,
    crop: Crop | None = None,
    labels: Labels | None = None,
) -> NDArray[Any]:
    """Read a mask from a tarnelis file.

    A named file is read and decoded without holding the interpreter lock, so
    threads reading different files run in parallel.

    Parameters
    ----------
    source : str, bytes, os.PathLike or binary file object
        A file name as `open` takes it, or a file object opened for binary
        reading (``open(..., "rb")``, ``io.BytesIO``), read to its end.
    out : numpy.ndarray, optional
        As for `decode`: a writeable C-contiguous 2-D ``uint8``, ``int8`` or
        ``bool`` array of exactly the mask's shape.
    max_pixels : int or None, optional
        As for `decode`; defaults to `pytarnelis.MAX_PIXELS`.
    crop : tuple of 4 ints, optional
        As for `decode`: only the window ``(row0, col0, row1, col1)``.
    labels : int or collection of ints, optional
        As for `decode`: a ``bool`` mask of the pixels among `labels`.

    Returns
    -------
    numpy.ndarray
        `out` when given, else a new ``uint8`` array (``bool`` with `labels`)
        of the mask's shape, or the window's with `crop`.

    Raises
    ------
    TarnelisError
        The file is not a valid tarnelis image.
    DecompressionBombError
        The mask has more than `max_pixels` pixels.
    OSError
        The file cannot be read: the matching subclass (``FileNotFoundError``,
        ``IsADirectoryError``, ``PermissionError``, ...) with ``errno`` and
        ``filename`` set.
    ValueError
        `out` has the wrong shape, dtype or layout, or is read-only.
    TypeError
        `source` is neither a file name nor a binary file object; `crop` or
        `labels` is not of the kind `decode` takes.

    Examples
    --------
    >>> import io, numpy as np, pytarnelis
    >>> buffer = io.BytesIO()
    >>> pytarnelis.write(buffer, np.array([[0, 255]], dtype=np.uint8))
    >>> _ = buffer.seek(0)
    >>> pytarnelis.read(buffer)
    array([[  0, 255]], dtype=uint8)
    >>> _ = buffer.seek(0)
    >>> pytarnelis.read(buffer, crop=(0, 1, 1, 2), labels=255)
    array([[ True]])
    """
    if crop is not None or labels is not None:
        window = (pixel_limit(max_pixels), _crop_bounds(crop), label_map(labels))
        if isinstance(source, (str, bytes, os.PathLike)):
            return _windowed(_native.read_window(source, out, *window), out, labels)
        if hasattr(source, "read"):
            return _windowed(_native.decode_window(read_all(source), out, *window), out, labels)
        raise TypeError(f"source must be a file name or a binary file object, got {type(source).__name__}")
    if max_pixels is _MAX_PIXELS:
        max_pixels = pytarnelis.MAX_PIXELS
    if isinstance(source, (str, bytes, os.PathLike)):
        return _native.read(source, out, max_pixels)
    if hasattr(source, "read"):
        return _native.decode(read_all(source), out, max_pixels)
    raise TypeError(f"source must be a file name or a binary file object, got {type(source).__name__}")


def info(source: FileName | IO[bytes]) -> Info:
    """Describe the mask in a tarnelis file without decoding it.

    Only the header and the symbol table are read from a named file.

    Parameters
    ----------
    source : str, bytes, os.PathLike or binary file object
        A file name as `open` takes it, or a file object opened for binary
        reading, read to its end.

    Returns
    -------
    Info
        Shape, labels and field widths of the mask, and the image's size in bytes.

    Raises
    ------
    TarnelisError
        The header is invalid or the file too short for its symbol table.
    OSError
        The file cannot be read (the matching subclass, with ``errno`` and
        ``filename`` set).
    TypeError
        `source` is neither a file name nor a binary file object.

    Examples
    --------
    >>> import io, numpy as np, pytarnelis
    >>> buffer = io.BytesIO()
    >>> pytarnelis.write(buffer, np.array([[0, 3], [3, 9]], dtype=np.uint8))
    >>> _ = buffer.seek(0)
    >>> pytarnelis.info(buffer).labels
    (0, 3, 9)
    """
    if isinstance(source, (str, bytes, os.PathLike)):
        return _native.info(source)
    if hasattr(source, "read"):
        return _native.info_buffer(read_all(source))
    raise TypeError(f"source must be a file name or a binary file object, got {type(source).__name__}")


def info_buffer(data: Buffer) -> Info:
    """Describe the mask in tarnelis bytes without decoding it.

    Parameters
    ----------
    data : bytes-like
        A tarnelis image in memory (``bytes``, ``bytearray``, ``memoryview``, ...).

    Returns
    -------
    Info
        Shape, labels and field widths of the mask, and the image's size in bytes.

    Raises
    ------
    TarnelisError
        The header is invalid or the data too short for its symbol table.
    TypeError
        `data` does not support the buffer protocol.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> info = pytarnelis.info_buffer(pytarnelis.encode(np.zeros((4, 5), dtype=bool)))
    >>> info.shape, info.labels, info.nbytes
    ((4, 5), (0,), 28)
    """
    return _native.info_buffer(data)


for _function in (encode, decode, write, read, info, info_buffer):
    _function.__module__ = "pytarnelis"
