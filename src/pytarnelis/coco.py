"""COCO run-length encoding (RLE) of tarnelis masks, with NumPy only.

COCO annotation files store each instance's binary mask as run lengths in
column order, ``{"size": [height, width], "counts": ...}``. These functions
give exactly what ``pycocotools.mask.encode`` gives for ``mask == label``,
for one label or every label of a tarnelis image at once, and build a
tarnelis label image back from COCO RLEs; pycocotools is not needed.

>>> import numpy as np, pytarnelis
>>> from pytarnelis import coco
>>> mask = np.array([[0, 2, 2], [0, 2, 0]], dtype=np.uint8)
>>> coco.to_rle(pytarnelis.encode(mask), 2)
{'size': [2, 3], 'counts': b'231'}
"""

from __future__ import annotations

import operator
from collections.abc import Mapping, Sequence
from typing import Any, Final, TypedDict, cast

import numpy as np

from . import _native
from ._codec import DEFAULT_LIMIT, MaxPixels, pixel_limit
from ._queries import EncodedMask, encoded_image

__all__ = ["CocoRle", "from_rles", "to_rle", "to_rles"]


class CocoRle(TypedDict):
    """A COCO RLE as ``pycocotools.mask.encode`` returns it.

    Attributes
    ----------
    size : list of int
        ``[height, width]`` of the mask.
    counts : bytes
        The mask's run lengths in column order, in COCO's compressed text form.
    """

    size: list[int]
    counts: bytes


#: The largest height or width a mask can have.
_MAX_SIDE: Final = 2**32 - 1


def _label(label: int) -> int:
    if isinstance(label, bool):
        raise TypeError("a label must be an int, not a bool")
    value = operator.index(label)
    if not 0 <= value <= 255:
        raise ValueError(f"a label must lie in 0..255, got {value}")
    return value


def to_rle(data: EncodedMask, label: int, *, max_pixels: MaxPixels = DEFAULT_LIMIT) -> CocoRle:
    """Return the COCO RLE of the pixels of an encoded mask that equal `label`.

    Byte for byte what
    ``pycocotools.mask.encode(np.asfortranarray((mask == label).astype(np.uint8)))``
    returns for the decoded mask.

    Parameters
    ----------
    data : bytes-like, str, os.PathLike or binary file object
        A whole tarnelis image, as `pytarnelis.regions` takes it: bytes, a
        file name or a binary file object.
    label : int
        The value, 0..255; an absent value gives an RLE of no pixels.
    max_pixels : int or None, optional
        Refuse masks of more pixels than this, as `pytarnelis.decode` does.

    Returns
    -------
    CocoRle
        ``{"size": [height, width], "counts": bytes}``.

    Raises
    ------
    TarnelisError
        `data` is not a valid tarnelis image.
    DecompressionBombError
        The mask has more than `max_pixels` pixels.
    ValueError
        `label` lies outside 0..255.
    OSError
        A named file cannot be read.
    TypeError
        `data` is not an encoded mask (a decoded mask is refused).

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> from pytarnelis import coco
    >>> coco.to_rle(pytarnelis.encode(np.eye(3, dtype=np.uint8)), 1)
    {'size': [3, 3], 'counts': b'013000'}
    """
    value = _label(label)
    (height, width), counts = _native.coco_counts(encoded_image(data), value, pixel_limit(max_pixels))
    return {"size": [height, width], "counts": counts[value]}


def to_rles(data: EncodedMask, *, max_pixels: MaxPixels = DEFAULT_LIMIT) -> dict[int, CocoRle]:
    """Return the COCO RLE of every non-zero label of an encoded mask, in one pass.

    Parameters
    ----------
    data : bytes-like, str, os.PathLike or binary file object
        A whole tarnelis image, as `pytarnelis.regions` takes it.
    max_pixels : int or None, optional
        Refuse masks of more pixels than this, as `pytarnelis.decode` does.

    Returns
    -------
    dict
        ``{label: {"size": [height, width], "counts": bytes}}`` for each
        value other than 0 present in the mask, ascending; each RLE as `to_rle`
        gives it.

    Raises
    ------
    TarnelisError
        `data` is not a valid tarnelis image.
    DecompressionBombError
        The mask has more than `max_pixels` pixels.
    OSError
        A named file cannot be read.
    TypeError
        `data` is not an encoded mask (a decoded mask is refused).

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> from pytarnelis import coco
    >>> coco.to_rles(pytarnelis.encode(np.array([[0, 1], [2, 2]], dtype=np.uint8)))
    {1: {'size': [2, 2], 'counts': b'211'}, 2: {'size': [2, 2], 'counts': b'1110'}}
    """
    (height, width), counts = _native.coco_counts(encoded_image(data), -1, pixel_limit(max_pixels))
    return {label: {"size": [height, width], "counts": counts[label]} for label in sorted(counts)}


def _size(rle: object) -> tuple[int, int]:
    """The ``(height, width)`` of a COCO RLE, checked."""
    if not isinstance(rle, Mapping):
        raise TypeError(f"a COCO RLE is a dict with 'size' and 'counts', got {type(rle).__name__}")
    rle = cast(Mapping[str, Any], rle)
    if "size" not in rle or "counts" not in rle:
        raise ValueError("a COCO RLE needs both 'size' and 'counts'")
    size: object = rle["size"]
    if isinstance(size, (str, bytes)) or not isinstance(size, Sequence):
        raise ValueError(f"a COCO RLE's size must be [height, width], got {size!r}")
    entries = cast(Sequence[object], size)
    if len(entries) != 2:
        raise ValueError(f"a COCO RLE's size must be [height, width], got {size!r}")
    dims: list[int] = []
    for dim in entries:
        if isinstance(dim, bool) or not isinstance(dim, (int, np.integer)):
            raise TypeError(f"a COCO RLE's size must be two ints, got {size!r}")
        value = operator.index(cast(int, dim))
        if not 0 <= value <= _MAX_SIDE:
            raise ValueError(f"a COCO RLE's size must lie in 0..{_MAX_SIDE}, got {size!r}")
        dims.append(value)
    return dims[0], dims[1]


def _counts(rle: Mapping[str, Any]) -> bytes | np.ndarray[Any, np.dtype[np.uint64]]:
    """The counts of a COCO RLE: compressed as bytes, plain as a uint64 array."""
    counts: object = rle["counts"]
    if isinstance(counts, str):
        try:
            return counts.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError("compressed COCO counts hold a character outside '0'..'o'") from None
    if isinstance(counts, (bytes, bytearray)):
        return bytes(counts)
    if isinstance(counts, memoryview) and counts.itemsize == 1 and counts.format in ("B", "b", "c"):
        return counts.tobytes()
    values: np.ndarray[Any, Any] = np.asarray(cast(Any, counts))
    if values.ndim != 1 or (values.size and (values.dtype == np.bool_ or not np.issubdtype(values.dtype, np.integer))):
        raise ValueError("plain COCO counts must be a list of non-negative ints")
    if values.size and values.min() < 0:
        raise ValueError("plain COCO counts must be a list of non-negative ints")
    return np.ascontiguousarray(values, dtype=np.uint64)


def from_rles(
    rles: Sequence[Mapping[str, Any]], labels: Sequence[int], *, max_pixels: MaxPixels = DEFAULT_LIMIT
) -> bytes:
    """Build an encoded label image from COCO RLEs, one label per RLE.

    Parameters
    ----------
    rles : sequence of dict
        COCO RLEs, each ``{"size": [height, width], "counts": ...}`` with
        compressed counts (``bytes``, ``bytearray``, a ``memoryview`` of bytes
        or ``str``, as ``pycocotools.mask.encode`` and COCO JSON files give
        them) or uncompressed ones (a list or 1-D array of ints).
    labels : sequence of int
        The value, 1..255 usually, painted for each RLE.
    max_pixels : int or None, optional
        Refuse sizes of more pixels than this (default `pytarnelis.MAX_PIXELS`).

    Returns
    -------
    bytes
        The tarnelis image: the RLEs painted in the order given, later ones
        on top, 0 where none is.

    Raises
    ------
    ValueError
        The sizes disagree or are not ``[height, width]`` of two ints in
        0..2**32 - 1, an RLE lacks its size or counts, `rles` is empty, `rles`
        and `labels` differ in length, a label lies outside 0..255, or counts
        are malformed or do not add up to the size. Every RLE's counts are
        checked before the mask is allocated.
    TypeError
        An RLE is not a dict, or a size or a label is not an int.
    DecompressionBombError
        The size has more than `max_pixels` pixels.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> from pytarnelis import coco
    >>> person = {"size": [2, 3], "counts": [0, 2, 4]}
    >>> dog = {"size": [2, 3], "counts": b"312"}
    >>> pytarnelis.decode(coco.from_rles([person, dog], [1, 18]))
    array([[ 1,  0,  0],
           [ 1, 18,  0]], dtype=uint8)
    """
    if len(rles) != len(labels):
        raise ValueError(f"{len(rles)} RLEs but {len(labels)} labels")
    if not rles:
        raise ValueError("no RLE given: the size of the mask is unknown")
    sizes = {_size(rle) for rle in rles}
    if len(sizes) != 1:
        raise ValueError(f"the RLEs' sizes disagree: {sorted(sizes)}")
    ((height, width),) = sizes
    values = [_label(label) for label in labels]
    return _native.paint_coco(height, width, [_counts(rle) for rle in rles], values, pixel_limit(max_pixels))


for _name in (to_rle, to_rles, from_rles, CocoRle):
    _name.__module__ = "pytarnelis.coco"
