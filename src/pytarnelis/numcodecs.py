"""The tarnelis codec for numcodecs: Zarr format 2 arrays and zarr-python 2.x.

`Tarnelis` (``codec_id = "tarnelis"``) is registered under the ``numcodecs.codecs``
entry point, so ``numcodecs.get_codec({"id": "tarnelis"})`` and zarr find it without
an import. Use it as the array's ``compressor``.

A chunk is stored in its memory order, as Zarr format 2 defines a chunk's bytes: a
C-ordered chunk as the 2-D mask of its C-order pixels (``(product of all axes but the
last, last axis)``), a Fortran-ordered chunk as the same rule applied to its transpose.
One-byte chunks are one tarnelis image; wider integers are a table of the chunk's
distinct values (as the pixel's memory bytes read little-endian) and the pixels'
indices in it, in the container described in the README.
"""

from __future__ import annotations

from abc import ABC
from typing import TYPE_CHECKING, Any, ClassVar, cast

import numpy as np
import numpy.typing as npt

# numcodecs ships no type information (no py.typed marker).
from numcodecs.compat import ensure_ndarray  # type: ignore[import-untyped]

from . import TarnelisError
from ._chunks import check_dtype, check_pixel_limit, decode_mask_into, encode_chunk, stored_layout

__all__ = ["Tarnelis"]

if TYPE_CHECKING:
    from typing import Self

    class _Codec(ABC):
        """What type checkers see of numcodecs' untyped `numcodecs.abc.Codec`."""

        codec_id: ClassVar[str | None]

        def get_config(self) -> dict[str, Any]: ...
        @classmethod
        def from_config(cls, config: dict[str, Any]) -> Self: ...
else:
    from numcodecs.abc import Codec as _Codec


def _ndarray(buf: object) -> npt.NDArray[Any]:
    """Return `buf` (an array or any bytes-like object) as a NumPy array without copying."""
    array: npt.NDArray[Any] = ensure_ndarray(buf)
    return array


def _memory_order_view(array: npt.NDArray[Any]) -> npt.NDArray[Any] | None:
    """Return a C-contiguous view of `array`'s memory (its transpose if Fortran-ordered), or None."""
    if array.flags.c_contiguous:
        return array
    if array.flags.f_contiguous:
        return array.T
    return None


def _raw(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """View an array as unsigned little-endian values of its own memory bytes."""
    if array.dtype.itemsize == 1:
        return array
    return array.view(f"<u{array.dtype.itemsize}")


class Tarnelis(_Codec):
    """numcodecs codec that stores each chunk as tarnelis masks.

    Supported data types: ``bool``, ``int8``, ``uint8`` and signed or unsigned 16-,
    32- and 64-bit integers.

    Parameters
    ----------
    optimize : bool, optional
        Write chunks with the optimizing encoder: smaller chunks of the same format
        at up to about three times the encoding time. In the configuration only when
        set.

    Examples
    --------
    >>> import numpy as np
    >>> from pytarnelis.numcodecs import Tarnelis
    >>> codec = Tarnelis()
    >>> labels = np.zeros((3, 40, 50), dtype=np.int32, order="F")
    >>> labels[1, 5:20, 10:40] = 70000
    >>> out = np.empty_like(labels)          # zarr 2 hands over a chunk-shaped out
    >>> restored = codec.decode(codec.encode(labels), out=out)
    >>> restored is out and bool((out == labels).all())
    True
    >>> codec.get_config()
    {'id': 'tarnelis'}
    >>> Tarnelis(optimize=True).get_config()
    {'id': 'tarnelis', 'optimize': True}
    """

    codec_id: ClassVar[str | None] = "tarnelis"

    def __init__(self, optimize: bool = False) -> None:
        if not isinstance(cast(object, optimize), bool):  # untyped callers
            raise TypeError(f"optimize must be a bool, got {type(optimize).__name__}")
        self.optimize = optimize

    def get_config(self) -> dict[str, Any]:
        """Return ``{"id": "tarnelis"}``, with ``"optimize": True`` only when set."""
        if self.optimize:
            return {"id": "tarnelis", "optimize": True}
        return {"id": "tarnelis"}

    def encode(self, buf: Any) -> bytes:
        """Encode a chunk (an array of a supported dtype) in its memory order; return bytes.

        Raises `TypeError` for an unsupported dtype.
        """
        array = _ndarray(buf)
        check_dtype(array.dtype)
        view = _memory_order_view(array)
        if view is None:  # neither C- nor Fortran-contiguous: take its C-order pixels
            view = np.ascontiguousarray(array)
        return encode_chunk(_raw(view), optimize=self.optimize)

    def decode(self, buf: Any, out: Any = None) -> Any:
        """Decode a chunk; fill and return `out` when it is given.

        Parameters
        ----------
        buf : bytes-like
            The stored chunk.
        out : numpy.ndarray, optional
            A writeable C- or Fortran-contiguous array of a supported dtype with as many
            elements as the chunk (zarr 2 passes the chunk-shaped array, possibly
            Fortran-ordered). Its size and item size are checked against the stored
            chunk before any pixel is decoded.

        Returns
        -------
        numpy.ndarray
            `out`, filled; without `out`, a new C-ordered 2-D array of the stored mask
            shape holding the chunk's bytes (``uint8``, or unsigned little-endian of the
            chunk's item size): view it as the chunk's dtype and shape.

        Raises
        ------
        pytarnelis.TarnelisError
            The bytes are malformed or do not fit `out`.
        pytarnelis.DecompressionBombError
            Without `out`: the chunk has more than `pytarnelis.MAX_PIXELS` pixels.
        """
        item_size, shape = stored_layout(buf)
        if out is None:
            check_pixel_limit(shape, item_size)
            dtype = np.dtype(np.uint8) if item_size == 1 else np.dtype(f"<u{item_size}")
            result = np.empty(shape, dtype=dtype)
            decode_mask_into(buf, result)
            return result

        target = _ndarray(out)
        check_dtype(target.dtype)
        view = _memory_order_view(target)
        if view is None:
            raise ValueError("out must be a C- or Fortran-contiguous array")
        if target.dtype.itemsize != item_size or view.size != shape[0] * shape[1]:
            raise TarnelisError(
                f"chunk holds {shape[0]} x {shape[1]} pixels of {item_size} byte(s), "
                f"out has {view.size} of {target.dtype.itemsize}"
            )
        decode_mask_into(buf, _raw(view).reshape(shape))
        return out
