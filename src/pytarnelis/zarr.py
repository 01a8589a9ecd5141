"""The tarnelis codec for Zarr format 3 arrays (zarr-python 3.1.6 and later).

`TarnelisCodec` is an array-to-bytes codec: it takes the place of zarr's default
``BytesCodec`` as the array's ``serializer``. Its metadata is ``{"name": "tarnelis"}``,
or ``{"name": "tarnelis", "configuration": {"optimize": true}}`` for a codec that
writes with the optimizing encoder (readers need no option). It is registered under the ``zarr.codecs`` entry point, so any
interpreter with `pytarnelis` installed opens arrays that use it without importing it.

A chunk is stored under the chunk rule: its pixels in C order as a 2-D mask of shape
``(product of all axes but the last, last axis)``. ``bool``, ``int8`` and ``uint8``
chunks are one tarnelis image; wider integers are a table of the chunk's distinct
values and their indices as tarnelis images (see the user guide's page on zarr and
dask).
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, cast

from zarr.abc.codec import ArrayBytesCodec
from zarr.core.common import parse_named_configuration

from ._chunks import check_dtype, decode_chunk, encode_chunk

if TYPE_CHECKING:
    from typing import Self

    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer

__all__ = ["TarnelisCodec"]

CODEC_NAME = "tarnelis"


@dataclass(frozen=True)
class TarnelisCodec(ArrayBytesCodec):
    """Array-to-bytes codec that stores each chunk as tarnelis masks.

    Pass it as ``serializer=`` when creating a Zarr format 3 array. Supported data
    types: ``bool``, ``int8``, ``uint8``, and signed or unsigned 16-, 32- and 64-bit
    integers; other data types are refused when the array is created.

    Parameters
    ----------
    optimize : bool, optional
        Write chunks with the optimizing encoder: smaller chunks of the same format
        at up to about three times the encoding time. Stored in the metadata only
        when set.

    Examples
    --------
    >>> import numpy as np, zarr
    >>> from pytarnelis.zarr import TarnelisCodec
    >>> labels = np.zeros((4, 64, 64), dtype=np.uint16)
    >>> labels[:, 10:30, 20:50] = 300
    >>> z = zarr.create_array(store={}, shape=labels.shape, chunks=(1, 64, 64),
    ...                       dtype="uint16", serializer=TarnelisCodec())
    >>> z[:] = labels
    >>> bool((z[:] == labels).all())
    True
    >>> TarnelisCodec().to_dict()
    {'name': 'tarnelis'}
    >>> TarnelisCodec(optimize=True).to_dict()
    {'name': 'tarnelis', 'configuration': {'optimize': True}}
    """

    optimize: bool = field(default=False)

    # The encoded size depends on the chunk's contents.
    is_fixed_size = False

    def __post_init__(self) -> None:
        if not isinstance(cast(object, self.optimize), bool):  # untyped callers
            raise TypeError(f"optimize must be a bool, got {type(self.optimize).__name__}")

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        """Build the codec from its metadata; refuse any configuration key but ``optimize``.

        Parameters
        ----------
        data : dict
            The codec's entry of the array metadata: ``{"name": "tarnelis"}``,
            with ``{"configuration": {"optimize": true}}`` for the optimizing
            encoder.

        Returns
        -------
        TarnelisCodec
            The codec the metadata describes.

        Raises
        ------
        ValueError
            The configuration holds another key, or an ``optimize`` that is
            not true or false.
        """
        _, configuration = parse_named_configuration(data, CODEC_NAME, require_configuration=False)
        settings = dict(configuration or {})
        optimize = settings.pop("optimize", False)
        if settings:
            keys = ", ".join(sorted(str(key) for key in settings))
            raise ValueError(f"the tarnelis codec takes only the configuration key optimize; got {keys}")
        if not isinstance(optimize, bool):
            raise ValueError(f"the tarnelis codec's optimize must be true or false, got {optimize!r}")
        return cls(optimize=optimize)

    def to_dict(self) -> dict[str, Any]:
        """Return the codec's entry of the array metadata.

        Returns
        -------
        dict
            ``{"name": "tarnelis"}``, with ``optimize`` in a configuration
            only when it is set.
        """
        if self.optimize:
            return {"name": CODEC_NAME, "configuration": {"optimize": True}}
        return {"name": CODEC_NAME}

    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: object) -> None:
        """Refuse an array whose data type the codec cannot store.

        Parameters
        ----------
        shape : tuple of int
            The array's shape (any shape is stored).
        dtype : zarr data type
            The array's data type.
        chunk_grid : object
            The array's chunk grid (any grid is stored).

        Raises
        ------
        TypeError
            The data type is not one the codec stores.
        """
        check_dtype(dtype.to_native_dtype())

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        """Refuse to tell an encoded size, which depends on the chunk's contents.

        Parameters
        ----------
        input_byte_length : int
            The size of the chunk before encoding.
        chunk_spec : zarr.core.array_spec.ArraySpec
            The chunk's shape, data type and buffer prototype.

        Returns
        -------
        int
            Never returns.

        Raises
        ------
        NotImplementedError
            Always.
        """
        raise NotImplementedError

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        data = encode_chunk(chunk_array.as_numpy_array(), optimize=self.optimize)
        return chunk_spec.prototype.buffer.from_bytes(data)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        array = decode_chunk(
            chunk_bytes.as_numpy_array(),
            tuple(chunk_spec.shape),
            chunk_spec.dtype.to_native_dtype(),
        )
        return chunk_spec.prototype.nd_buffer.from_numpy_array(array)

    async def _encode_single(self, chunk_data: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        # Encoding and decoding are CPU work: run them off the event loop.
        return await asyncio.to_thread(self._encode_sync, chunk_data, chunk_spec)

    async def _decode_single(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        # A small chunk decodes in less time than a hop to a worker thread and
        # back costs: decode it here, as zarr's own bytes codec does. Larger
        # ones go to a thread, so that chunks decode in parallel (the decoder
        # releases the interpreter lock).
        if _decodes_inline(len(chunk_data), chunk_spec):
            return self._decode_sync(chunk_data, chunk_spec)
        return await asyncio.to_thread(self._decode_sync, chunk_data, chunk_spec)


# Chunks decoded on the event loop: at most this many output bytes from at
# most this many stored bytes. The decoder's work grows with both (pixels
# filled and runs read), so these bound how long one inline decode can hold
# the loop.
_INLINE_OUTPUT_BYTES = 1 << 20
_INLINE_STORED_BYTES = 1 << 16


def _decodes_inline(stored: int, chunk_spec: ArraySpec) -> bool:
    if stored > _INLINE_STORED_BYTES:
        return False
    output = chunk_spec.dtype.to_native_dtype().itemsize
    for side in chunk_spec.shape:
        output *= side
    return output <= _INLINE_OUTPUT_BYTES
