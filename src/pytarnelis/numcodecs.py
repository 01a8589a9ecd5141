"""The tarnelis codec for numcodecs: Zarr format 2 arrays and zarr-python 2.x.

`Tarnelis` (``codec_id = "tarnelis"``) is registered under the ``numcodecs.codecs``
entry point, so ``numcodecs.get_codec({"id": "tarnelis"})`` and zarr find it without
an import. Use it as the array's ``compressor``.

A chunk is stored in its memory order, as Zarr format 2 defines a chunk's bytes: a
C-ordered chunk as the 2-D mask of its C-order pixels (``(product of all axes but the
last, last axis)``), a Fortran-ordered chunk as the same rule applied to its transpose.
One-byte chunks are one tarnelis image; wider integers are a table of the chunk's
distinct values (as the pixel's memory bytes read little-endian) and the pixels'
indices in it, in the container described in the user guide's page on zarr and dask.

zarr-python 2 hands the codec a chunk-shaped ``out`` to decode a whole chunk into, so such
a chunk can never claim more than its array's chunk. zarr-python 3 reading a format 2
array, and zarr-python 2 reading part of a chunk, do not: they call ``decode`` with the
stored bytes alone and then view the result as the array's dtype and shape. Give the codec
the array's chunk shape and data type (``Tarnelis(chunk_shape=..., dtype=...)``, kept in
the array's metadata) so that it refuses any other chunk before allocating for it. Without
a chunk shape, a decode without ``out`` allocates at most `MAX_CHUNK_BYTES` bytes (and at
most `pytarnelis.MAX_PIXELS`); without a dtype, a one-byte chunk that zarr views as
``bool`` reads as ``value != 0``, as every reader of the package gives booleans.
"""

from __future__ import annotations

import math
import operator
from abc import ABC
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, ClassVar, cast

import numpy as np
import numpy.typing as npt

# numcodecs ships no type information (no py.typed marker).
from numcodecs.compat import ensure_ndarray  # type: ignore[import-untyped]

from . import TarnelisError
from ._chunks import (
    check_dtype,
    check_pixel_limit,
    decode_image_into,
    decode_mask_into,
    encode_chunk,
    mask_shape,
    stored_layout,
)

__all__ = ["MAX_CHUNK_BYTES", "Tarnelis"]

#: Default limit on the bytes a chunk may take when the codec decodes it
#: without knowing its size: no ``out`` and no ``chunk_shape`` (zarr 3 reading
#: format 2 arrays, zarr 2 reading part of a chunk). 2**27, 128 MiB, dask's
#: default chunk size; `pytarnelis.MAX_PIXELS` (in bytes) applies too. Assign
#: another int to change it for every later decode, or None to leave only
#: `pytarnelis.MAX_PIXELS`.
MAX_CHUNK_BYTES: int | None = 2**27

if TYPE_CHECKING:
    from typing import Self

    class _Codec(ABC):
        """What type checkers see of numcodecs' untyped `numcodecs.abc.Codec`."""

        codec_id: ClassVar[str | None]

        def get_config(self) -> dict[str, Any]: ...  # noqa: B027 - a type checker's view, never run
        @classmethod  # noqa: B027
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


class _ChunkBytes(np.ndarray[Any, np.dtype[np.uint8]]):
    """The bytes of a one-byte chunk decoded without its dtype: viewed as ``bool``, ``value != 0``.

    zarr-python 3 (format 2 arrays) and zarr-python 2 (part of a chunk) view what
    `Tarnelis.decode` returns as the array's dtype. A stored chunk may hold bytes
    other than 0 and 1 (another writer's, or a uint8 chunk copied over); a NumPy
    bool must not, so a view as bool is a new array of ``value != 0``, as a bool
    ``out`` gets. Any other view is a plain array of the same memory.
    """

    def view(self, *args: Any, **kwargs: Any) -> Any:
        plain = np.ndarray.view(self, np.ndarray)
        wanted: object = args[0] if args else kwargs.get("dtype")
        array_type = isinstance(wanted, type) and issubclass(wanted, np.ndarray)
        if wanted is not None and not array_type and np.dtype(cast("npt.DTypeLike", wanted)) == np.bool_:
            return plain != 0
        return plain.view(*args, **kwargs)


class Tarnelis(_Codec):
    """A numcodecs codec that stores each chunk as tarnelis masks.

    Supported data types: ``bool``, ``int8``, ``uint8`` and signed or unsigned 16-,
    32- and 64-bit integers.

    Parameters
    ----------
    chunk_shape : tuple of int, optional
        The array's chunk shape. When given, chunks of any other size are refused on
        encode, and stored chunks of any other mask shape on decode, before anything
        is allocated for them. Give it for arrays read by zarr-python 3, which decodes
        format 2 chunks without telling the codec their shape.
    dtype : data type, optional
        The array's data type; when given, stored chunks of another item size are
        refused the same way.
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
    >>> Tarnelis(chunk_shape=(3, 40, 50), dtype="int32").get_config()
    {'id': 'tarnelis', 'chunk_shape': [3, 40, 50], 'dtype': '<i4'}
    >>> Tarnelis(optimize=True).get_config()
    {'id': 'tarnelis', 'optimize': True}
    """

    codec_id: ClassVar[str | None] = "tarnelis"

    def __init__(
        self,
        chunk_shape: Sequence[int] | None = None,
        dtype: npt.DTypeLike | None = None,
        optimize: bool = False,
    ) -> None:
        self.chunk_shape: tuple[int, ...] | None = None
        if chunk_shape is not None:
            sides = tuple(operator.index(side) for side in chunk_shape)
            if any(side < 0 for side in sides):
                raise ValueError(f"chunk_shape must not have negative sides, got {sides}")
            self.chunk_shape = sides
        self.dtype: np.dtype[Any] | None = None if dtype is None else check_dtype(dtype)
        if not isinstance(cast(object, optimize), bool):  # untyped callers
            raise TypeError(f"optimize must be a bool, got {type(optimize).__name__}")
        self.optimize = optimize

    def get_config(self) -> dict[str, Any]:
        """Return the codec's configuration: its id, and each option that is set.

        Returns
        -------
        dict
            ``{"id": "tarnelis"}`` and ``chunk_shape``, ``dtype`` and
            ``optimize`` where they are set; ``Tarnelis(**config)`` without the
            id makes the same codec.
        """
        config: dict[str, Any] = {"id": self.codec_id}
        if self.chunk_shape is not None:
            config["chunk_shape"] = list(self.chunk_shape)
        if self.dtype is not None:
            config["dtype"] = self.dtype.str
        if self.optimize:
            config["optimize"] = True
        return config

    def __repr__(self) -> str:
        parameters: list[str] = []
        if self.chunk_shape is not None:
            parameters.append(f"chunk_shape={self.chunk_shape!r}")
        if self.dtype is not None:
            parameters.append(f"dtype={self.dtype.str!r}")
        if self.optimize:
            parameters.append("optimize=True")
        return f"Tarnelis({', '.join(parameters)})"

    def _check_stored(self, item_size: int, shape: tuple[int, int]) -> None:
        """Refuse stored chunk bytes that do not fit the configured chunk shape or dtype."""
        if self.chunk_shape is not None and shape != mask_shape(self.chunk_shape):
            expected = mask_shape(self.chunk_shape)
            raise TarnelisError(
                f"chunk holds a {shape[0]} x {shape[1]} mask, expected {expected[0]} x "
                f"{expected[1]} for a chunk of shape {self.chunk_shape}"
            )
        if self.dtype is not None and item_size != self.dtype.itemsize:
            raise TarnelisError(f"chunk has {item_size}-byte pixels, a {self.dtype} chunk has {self.dtype.itemsize}")

    def encode(self, buf: Any) -> bytes:
        """Encode a chunk (an array of a supported dtype) in its memory order.

        Parameters
        ----------
        buf : numpy.ndarray
            The chunk: an array of a supported dtype, of the configured chunk
            shape's size and the configured dtype's item size where those are
            set, in any memory layout.

        Returns
        -------
        bytes
            The stored chunk.

        Raises
        ------
        TypeError
            The chunk's dtype cannot be stored.
        ValueError
            The chunk does not match the configured chunk shape or dtype.
        """
        array = _ndarray(buf)
        check_dtype(array.dtype)
        if self.chunk_shape is not None and array.size != math.prod(self.chunk_shape):
            raise ValueError(
                f"chunk of {array.size} elements does not match the codec's chunk_shape {self.chunk_shape}"
            )
        if self.dtype is not None and array.dtype.itemsize != self.dtype.itemsize:
            raise ValueError(f"chunk of dtype {array.dtype} does not match the codec's dtype {self.dtype}")
        view = _memory_order_view(array)
        if view is None:  # neither C- nor Fortran-contiguous: take its C-order pixels
            view = np.ascontiguousarray(array)
        return encode_chunk(_raw(view), optimize=self.optimize)

    def _decoded_one_image(self, buf: Any, out: Any) -> bool:
        """Decode a one-byte chunk into `out` of the configured (or its own) chunk shape.

        Returns False, having written nothing, for anything else (the general path
        then decodes it or says what does not fit): this skips reading the header
        twice for the chunks zarr reads most.
        """
        if self.dtype is not None and self.dtype.itemsize != 1:
            return False
        target = _ndarray(out)
        view = _memory_order_view(target)
        if view is None or target.dtype.itemsize != 1 or not target.flags.writeable:
            return False
        check_dtype(target.dtype)
        shape = mask_shape(self.chunk_shape if self.chunk_shape is not None else tuple(view.shape))
        if view.size != shape[0] * shape[1]:
            return False
        return decode_image_into(_ndarray(buf).reshape(-1).view(np.uint8), view.reshape(shape))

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
            chunk's item size): view it as the chunk's dtype and shape. One-byte chunks
            of a codec made without a dtype come back as ``uint8`` whose ``view(bool)``
            is ``value != 0`` (a new array), so that a ``bool`` array never holds other
            bytes.

        Raises
        ------
        pytarnelis.TarnelisError
            The bytes are malformed or do not fit `out`, the configured chunk shape or
            the configured dtype.
        pytarnelis.DecompressionBombError
            Without `out` or a configured chunk shape: the chunk would take more than
            `MAX_CHUNK_BYTES` or `pytarnelis.MAX_PIXELS` bytes.
        """
        if out is not None and self._decoded_one_image(buf, out):
            return out
        item_size, shape = stored_layout(buf)
        self._check_stored(item_size, shape)
        if out is None:
            if self.chunk_shape is None:
                check_pixel_limit(shape, item_size, MAX_CHUNK_BYTES)
            if item_size == 1 and self.dtype is not None and self.dtype.kind == "b":
                dtype = self.dtype  # a bool chunk gets value != 0, as with `out`
            else:
                dtype = np.dtype(np.uint8) if item_size == 1 else np.dtype(f"<u{item_size}")
            result = np.empty(shape, dtype=dtype)
            decode_mask_into(buf, result)
            if item_size == 1 and self.dtype is None:
                # zarr views the bytes as the array's dtype, which the codec was not told.
                return result.view(_ChunkBytes)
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
