"""How the chunked-store codecs lay out one chunk of an array.

Both store codecs (`pytarnelis.zarr.TarnelisCodec` for Zarr format 3 and
`pytarnelis.numcodecs.Tarnelis` for Zarr format 2) share the rules kept here.

Chunk rule
    A chunk of shape ``(d0, ..., dn-1)`` is stored as the 2-D mask of its pixels in
    C order, of shape ``(d0 * ... * dn-2, dn-1)``: every axis but the last is folded
    into the rows. A 0-D chunk is a 1 x 1 mask and a 1-D chunk of length ``n`` a
    1 x n mask. The rule depends on nothing but the chunk's shape, so a reader knows
    the stored shape before it looks at the data, and refuses a chunk whose stored
    shape differs before it allocates anything for it.

One-byte chunks
    ``uint8``, ``int8`` and ``bool`` chunks are one tarnelis image (the bytes of
    `pytarnelis.encode`).

Byte-plane container
    Wider integer chunks (16, 32 or 64 bits, signed or unsigned) are cut into byte
    planes, least significant byte first: plane ``j`` holds byte ``j`` of each
    pixel's value in two's complement. The container is::

        offset 0       1 byte         plane count n (2, 4 or 8: the item size)
        offset 1       8 bytes each   n plane lengths, unsigned little-endian
        offset 1 + 8n  ...            the images of the planes with a non-zero
                                      length, plane 0 first, back to back

    Plane 0 is always stored, so the container always tells the chunk's shape.
    A later plane that is zero for every pixel has length 0 and no image: label
    maps with fewer than 256 labels per chunk cost one image and a few header
    bytes. The container's length is exactly ``1 + 8n + sum(lengths)``.
    Chunks of this layout are still read; new chunks use the label table.

Label-table container
    Wider integer chunks are written as the table of the distinct values of the
    chunk and, for each pixel, its index in that table::

        offset 0       1 byte         kind: 0x50 ("P")
        offset 1       1 byte         item size k (2, 4 or 8)
        offset 2       1 byte         index plane count p (1 to 4)
        offset 3       4 bytes        label count m, unsigned little-endian
        offset 7       1 byte         low-bit width r (below 8k)
        offset 8       4 bytes        quotient length q, unsigned little-endian
        offset 12      8 bytes each   p image lengths, unsigned little-endian
        then           g * k bytes    the first label of each group, as an
                                      unsigned k-byte little-endian value
        then           ceil(s*r/8)    the low r bits of every step
        then           q bytes        the quotient of every step, in unary
        then           ...            the p images, back to back

    The indices are cut into byte planes like values are, least significant
    first, and p is the fewest planes that hold index m - 1 (1 when the chunk
    has at most 256 distinct values: one image). Every plane is stored.

    The table's labels fall into groups of 256 consecutive indices (g of
    them, the last one shorter), each ascending: a group is its first label,
    then s = m - g steps in all, a step being the difference to the previous
    label of the group, less one. A step is Rice-coded: its low r bits go to
    one bit stream, r bits each; its quotient (step >> r) to another, as that
    many 0 bits and then a 1. Both streams are read least significant bit
    first and padded with 0 bits to whole bytes; the quotient stream ends in
    the byte of its last 1. Writers pick the r that makes the table
    smallest: random 32-bit ids take about 26 bits each instead of 32,
    consecutive ids about 1 bit.

    Writers order the labels by where they lie in the chunk's pixels (C
    order): neighbouring regions get nearby indices, so the upper index
    planes change far less often than the lowest, whatever the ids are. When
    every label takes about as many runs as the others (see `_table_rank`),
    they take the mean first pixel of each label's runs, then sort each
    group of 256 and write a packed table: the lowest plane is as small for
    any order within a group. Otherwise they write a plain table (below) in
    the order of each label's first pixel, whose index images compressors
    after tarnelis take more off.
    A chunk without pixels has a plain table with m = 0 and one image of its
    (empty) mask. The packed container's length is exactly
    ``12 + 8p + g * k + ceil(s * r / 8) + q + sum(lengths)``; a reader
    checks the framing (the lengths against the chunk's length, and s
    against the quotient bits) and the table (its count against the chunk's
    pixels, the streams hold exactly the steps, the labels fit k bytes, no
    label twice) and every image's shape before it allocates or decodes
    anything, and every index against m before it looks a value up.

    Plain tables, the only kind written before packed ones: kind 0x4C ("L"),
    then k, p and m as above (offsets 1 to 6), the m labels as k-byte
    values, the p image lengths and the images; the container's length is
    exactly ``7 + m * k + 8p + sum(lengths)``. Readers take its labels in any
    order of distinct values: the first chunks held them ascending, later
    ones in the order of the first pixel.
    The first byte tells the layouts apart: ``t`` for a tarnelis image, 2, 4
    or 8 for byte planes, ``L`` or ``P`` for a label table.

Optimized images
    The index images of a label table are always written by the optimizing
    encoder (`pytarnelis.encode` with ``optimize=True``); one-byte chunks are
    when ``optimize`` is set. They are ordinary tarnelis images; readers need
    no option.
"""

from __future__ import annotations

import struct
import sys
from typing import Any, Final, NamedTuple, cast

import numpy as np
import numpy.typing as npt

from . import Info, TarnelisError, _header, _native, decode, encode, info_buffer
from ._errors import DecompressionBombError

__all__ = [
    "SUPPORTED_DTYPES",
    "check_dtype",
    "check_pixel_limit",
    "decode_chunk",
    "decode_mask_into",
    "encode_chunk",
    "mask_shape",
    "stored_layout",
]

#: Data types a chunk may have (any byte order).
SUPPORTED_DTYPES: Final = tuple(
    np.dtype(name)
    for name in (
        "bool",
        "uint8",
        "int8",
        "uint16",
        "int16",
        "uint32",
        "int32",
        "uint64",
        "int64",
    )
)

# Header fields hold the mask's height and width as unsigned 32-bit values.
_MAX_SIDE: Final = 2**32 - 1
_PLANE_COUNTS: Final = (2, 4, 8)
_PLAIN_TABLE: Final = 0x4C  # "L": labels as plain values, written before packed tables
_PACKED_TABLE: Final = 0x50  # "P"
_TABLE_KINDS: Final = (_PLAIN_TABLE, _PACKED_TABLE)
_PLAIN_HEAD: Final = 7
_PACKED_HEAD: Final = 12
# Labels of a table are sorted within groups of this many consecutive indices:
# one value of the upper index planes.
_GROUP: Final = 256
# Value ranges up to this wide are ranked with a lookup array instead of a sort.
_DENSE_RANGE: Final = 1 << 20


def check_dtype(dtype: npt.DTypeLike) -> np.dtype[Any]:
    """Return `dtype` as a NumPy dtype; raise `TypeError` if chunks of it cannot be stored."""
    dt: np.dtype[Any] = np.dtype(cast(Any, dtype))
    if dt.kind not in "biu" or dt.itemsize not in (1, 2, 4, 8) or dt.fields is not None:
        raise TypeError(f"the tarnelis codec stores bool and integer arrays of 8, 16, 32 or 64 bits, not {dt}")
    return dt


def mask_shape(chunk_shape: tuple[int, ...]) -> tuple[int, int]:
    """Return the (rows, columns) of the 2-D mask that stores a chunk of `chunk_shape`."""
    if not chunk_shape:
        return (1, 1)
    rows = 1
    for side in chunk_shape[:-1]:
        rows *= int(side)
    return (rows, int(chunk_shape[-1]))


def _little_endian_unsigned(chunk: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Return the chunk's values as a C-contiguous little-endian unsigned array (a view when possible)."""
    k = chunk.dtype.itemsize
    target = np.dtype(f"<u{k}")
    contiguous = np.ascontiguousarray(chunk)
    if contiguous.dtype.byteorder in ("<", "|") or (contiguous.dtype.byteorder == "=" and sys.byteorder == "little"):
        return contiguous.view(target)
    # Big-endian data: convert the values, wrapping signed ones to two's complement.
    return contiguous.astype(target)


def encode_chunk(chunk: npt.NDArray[Any], *, optimize: bool = False) -> bytes:
    """Encode one chunk under the chunk rule.

    Returns the stored bytes: one tarnelis image for one-byte dtypes (the optimizing
    encoder's with `optimize`), the label-table container for wider integers (whose
    index images are always the optimizing encoder's). The chunk may have any memory layout; its pixels are taken in C order.
    Raises `TypeError` for an unsupported dtype and `ValueError` for a chunk whose mask
    would have more than 2**32 - 1 rows or columns. Reads the chunk and allocates at
    most a few C-ordered copies of it plus the encoded images.
    """
    dtype = check_dtype(chunk.dtype)
    rows, cols = mask_shape(chunk.shape)
    if rows > _MAX_SIDE or cols > _MAX_SIDE:
        raise ValueError(
            f"a chunk of shape {chunk.shape} is a {rows} x {cols} mask; "
            f"tarnelis masks have at most {_MAX_SIDE} rows and columns"
        )
    # The encoder reads rows from contiguous memory and would gather a strided mask
    # element by element, so every mask it gets is C-contiguous (NumPy copies the
    # chunk only when it is not).
    if dtype.itemsize == 1:
        return encode(np.ascontiguousarray(chunk).reshape(rows, cols), optimize=optimize)

    k = dtype.itemsize
    values = _little_endian_unsigned(chunk).reshape(-1)
    labels, indices, packed = _label_table(values)
    planes = _index_planes(len(labels))
    index_bytes = indices.astype(f"<u{_index_item_size(planes)}", copy=False).view(np.uint8)
    index_bytes = index_bytes.reshape(-1, _index_item_size(planes))
    # The index images are always the optimizing encoder's: this layout has no
    # earlier bytes to match, and label volumes gain the most from it.
    images = [encode(np.ascontiguousarray(index_bytes[:, j]).reshape(rows, cols), optimize=True) for j in range(planes)]
    lengths = struct.pack(f"<{planes}Q", *map(len, images))
    if not packed:
        head = struct.pack("<BBBI", _PLAIN_TABLE, k, planes, len(labels))
        return b"".join([head, labels.astype(f"<u{k}", copy=False).tobytes(), lengths, *images])
    width, firsts, low, quotients = _pack_table(labels, k)
    head = struct.pack("<BBBIBI", _PACKED_TABLE, k, planes, len(labels), width, len(quotients))
    return b"".join([head, lengths, firsts, low, quotients, *images])


def _label_table(values: npt.NDArray[Any]) -> tuple[npt.NDArray[Any], npt.NDArray[Any], bool]:
    """Return the distinct values in table order, each pixel's index among them, and
    whether the table is packed (see `_table_rank`)."""
    if values.size == 0:
        return values[:0], np.zeros(0, dtype=np.uint8), False
    low = values.min()
    span = int(values.max()) - int(low)
    if span < _DENSE_RANGE:
        # Ascending ranks through a lookup array (linear time, no sort over
        # the pixels), then the first run of each rank.
        offsets: npt.NDArray[Any] = values - low
        present = np.zeros(span + 1, dtype=bool)
        present[offsets] = True
        ascending = np.flatnonzero(present).astype(values.dtype) + low
        ranks: npt.NDArray[np.uint32] = np.cumsum(present, dtype=np.uint32) - 1
        pixel_rank: npt.NDArray[Any] = ranks[offsets]
        if len(ascending) <= 256:
            pixel_rank = pixel_rank.astype(np.uint8)
        if len(ascending) <= 1:
            return ascending, pixel_rank, True
        run_starts = np.concatenate(([0], np.flatnonzero(pixel_rank[1:] != pixel_rank[:-1]) + 1))
        run_values = pixel_rank[run_starts]
        _, first_run, runs = np.unique(run_values, return_index=True, return_counts=True)
        rank, packed = _table_rank(first_run, runs, run_values, run_starts, pixel_rank.dtype)
        return ascending[np.argsort(rank)], rank[pixel_rank], packed
    # Wide, sparse ids: the distinct values of the runs of equal neighbours and
    # the first run of each, then each run's index repeated over its pixels.
    run_starts = np.concatenate(([0], np.flatnonzero(values[1:] != values[:-1]) + 1))
    ascending, first_run, run_index, runs = np.unique(
        values[run_starts], return_index=True, return_inverse=True, return_counts=True
    )
    run_index = run_index.reshape(-1)
    rank, packed = _table_rank(first_run, runs, run_index, run_starts, np.dtype(np.intp))
    lengths = np.diff(run_starts, append=values.size)
    return ascending[np.argsort(rank)], np.repeat(rank[run_index], lengths), packed


def _table_rank(
    first_run: npt.NDArray[Any],
    runs: npt.NDArray[Any],
    run_value: npt.NDArray[Any],
    run_starts: npt.NDArray[Any],
    dtype: np.dtype[Any],
) -> tuple[npt.NDArray[Any], bool]:
    """Return the table index of each of the ascending distinct values, and whether the table is packed.

    `first_run` is the number of each value's first run, `runs` its number of
    runs; `run_value` and `run_starts` give each run's value (its ascending rank)
    and first pixel. When every label takes about as many runs as the others
    (the entropy of their shares of the runs within 1 bit of log2 of the label
    count: superpixels, over-segmentations), the table is packed: the labels go
    in the order of the mean first pixel of their runs, which makes the upper
    index planes' bands of 256 labels more compact than the first pixel does
    (about 12 % smaller on superpixels), and each group of `_GROUP` indices is
    then sorted. Otherwise (a background, objects of very different sizes, as
    in most label volumes) the table is plain, in the order of the labels'
    first pixel: compressors after tarnelis take 3 to 8 % more off the index
    images in that order than in any other tried, far more than packing would
    save on the table.
    """
    count = len(first_run)
    share: npt.NDArray[np.float64] = runs / runs.sum()
    entropy = float(-np.sum(share * np.log2(share)))
    packed = bool(entropy >= np.log2(count) - 1)
    if packed:
        middle: npt.NDArray[np.float64] = np.bincount(run_value, weights=run_starts, minlength=count) / runs
        table = np.lexsort((first_run, middle))
        # Within each group, the values ascending (so are their ascending ranks).
        table = table[np.lexsort((table, np.arange(count) // _GROUP))]
    else:
        table = np.argsort(first_run, kind="stable")
    rank = np.empty(count, dtype=dtype)
    rank[table] = np.arange(count, dtype=dtype)
    return rank, packed


def _pack_table(labels: npt.NDArray[Any], k: int) -> tuple[int, bytes, bytes, bytes]:
    """Return (low-bit width, first labels, low-bit stream, quotient stream) of a packed table.

    `labels` is in table order (ascending within each group of `_GROUP`).
    """
    values = labels.astype(np.uint64)
    steps = np.delete(np.diff(values) - np.uint64(1), np.arange(_GROUP - 1, len(values) - 1, _GROUP))
    firsts = labels[::_GROUP].astype(f"<u{k}").tobytes()
    if steps.size == 0:
        return 0, firsts, b"", b""
    # The width that gives the fewest bits: r each, plus the quotient and its end bit.
    # (Float sums: the widths whose sums would need them are far from the best.)
    cost = [steps.size * r + float(np.sum((steps >> np.uint64(r)).astype(np.float64))) for r in range(8 * k)]
    width = int(np.argmin(cost))
    shifts = np.arange(width, dtype=np.uint64)
    low_bits = ((steps[:, None] >> shifts) & np.uint64(1)).astype(np.uint8)
    ends = np.cumsum((steps >> np.uint64(width)) + np.uint64(1)) - np.uint64(1)
    unary = np.zeros(int(ends[-1]) + 1, dtype=np.uint8)
    unary[ends] = 1
    return (
        width,
        firsts,
        np.packbits(low_bits.reshape(-1), bitorder="little").tobytes(),
        np.packbits(unary, bitorder="little").tobytes(),
    )


def _index_planes(count: int) -> int:
    """Return the fewest byte planes that hold every index below `count` (at least 1)."""
    return max(1, ((max(count, 1) - 1).bit_length() + 7) // 8)


def _index_item_size(planes: int) -> int:
    """Return the item size of an unsigned integer that holds `planes` index bytes."""
    return 1 if planes == 1 else 2 if planes == 2 else 4


def _as_bytes(data: Any) -> npt.NDArray[np.uint8]:
    """View a bytes-like object or array as its flat bytes (copying only a non-contiguous array)."""
    if isinstance(data, np.ndarray):
        array: npt.NDArray[Any] = np.ascontiguousarray(cast("npt.NDArray[Any]", data))
        return array.reshape(-1).view(np.uint8)
    return np.frombuffer(data, dtype=np.uint8)


def _split_container(raw: npt.NDArray[np.uint8]) -> list[npt.NDArray[np.uint8] | None]:
    """Return the images of a byte-plane container (None for an all-zero plane); check its framing."""
    if raw.size == 0:
        raise TarnelisError("chunk is empty")
    n = int(raw[0])
    if n not in _PLANE_COUNTS:
        raise TarnelisError(f"chunk is neither a tarnelis image nor a byte-plane container (plane count {n})")
    head = 1 + 8 * n
    if raw.size < head:
        raise TarnelisError(f"chunk of {raw.size} bytes is too short for {n} plane lengths")
    lengths = [int(x) for x in raw[1:head].view("<u8")]
    if lengths[0] == 0:
        raise TarnelisError("byte-plane container has no image for plane 0")
    if head + sum(lengths) != raw.size:
        raise TarnelisError(f"byte-plane container is {raw.size} bytes, its header calls for {head + sum(lengths)}")
    images: list[npt.NDArray[np.uint8] | None] = []
    offset = head
    for length in lengths:
        images.append(raw[offset : offset + length] if length else None)
        offset += length
    return images


class _Table(NamedTuple):
    """A label-table container, framed: its fields located, nothing decoded."""

    item_size: int
    label_count: int
    images: list[npt.NDArray[np.uint8]]
    plain: npt.NDArray[np.uint8] | None  # the labels of a plain table ("L")
    width: int  # a packed table's low-bit width, its streams below
    firsts: npt.NDArray[np.uint8]
    low: npt.NDArray[np.uint8]
    quotients: npt.NDArray[np.uint8]


def _split_table(raw: npt.NDArray[np.uint8]) -> _Table:
    """Frame a label-table container of either kind.

    Checks the framing only: the header's extent, the item size, the plane count
    against the label count, a packed table's width and its steps against its
    quotient bits, the total length. Reads only headers.
    """
    packed = raw[0] == _PACKED_TABLE
    head = _PACKED_HEAD if packed else _PLAIN_HEAD
    if raw.size < head:
        raise TarnelisError(f"chunk of {raw.size} bytes is too short for a label table header")
    k, planes = int(raw[1]), int(raw[2])
    count = int(raw[3:7].view("<u4")[0])
    width, quotient_length = (int(raw[7]), int(raw[8:12].view("<u4")[0])) if packed else (0, 0)
    if k not in _PLANE_COUNTS:
        raise TarnelisError(f"label table of {k}-byte values; values have 2, 4 or 8 bytes")
    if planes != _index_planes(count):
        raise TarnelisError(f"label table of {count} labels with {planes} index planes")
    groups = -(-count // _GROUP)
    steps = count - groups
    if packed and (width >= 8 * k or steps > 8 * quotient_length):
        raise TarnelisError(
            f"packed label table of {count} {k}-byte labels with {width}-bit steps "
            f"and {quotient_length} bytes of quotients"
        )
    # Plain: the labels, then the lengths. Packed: the lengths, then the table.
    table_size = groups * k + (steps * width + 7) // 8 + quotient_length if packed else count * k
    lengths_at = head if packed else head + table_size
    images_at = head + table_size + 8 * planes
    if raw.size < images_at:
        raise TarnelisError(f"chunk of {raw.size} bytes is too short for a table of {count} labels")
    lengths = [int(x) for x in raw[lengths_at : lengths_at + 8 * planes].view("<u8")]
    if images_at + sum(lengths) != raw.size:
        raise TarnelisError(
            f"label-table container is {raw.size} bytes, its header calls for {images_at + sum(lengths)}"
        )
    images: list[npt.NDArray[np.uint8]] = []
    offset = images_at
    for length in lengths:
        if length == 0:
            raise TarnelisError("label-table container has an index plane without an image")
        images.append(raw[offset : offset + length])
        offset += length
    if not packed:
        return _Table(k, count, images, raw[head : head + table_size], 0, raw[:0], raw[:0], raw[:0])
    at = head + 8 * planes
    low_at = at + groups * k
    quotients_at = low_at + (steps * width + 7) // 8
    return _Table(
        k,
        count,
        images,
        None,
        width,
        raw[at:low_at],
        raw[low_at:quotients_at],
        raw[quotients_at : quotients_at + quotient_length],
    )


def _table_labels(table: _Table) -> npt.NDArray[Any]:
    """Return the labels of a framed table, in table order, as unsigned little-endian values.

    Raises `TarnelisError` if a packed table's streams do not hold its steps, or
    its labels do not fit the item size. Allocates the labels alone.
    """
    k, count = table.item_size, table.label_count
    if table.plain is not None:
        return table.plain.view(f"<u{k}")
    labels, found = _native.unpack_labels(table.firsts, table.low, table.quotients, count, k, table.width, _GROUP)
    if found == 1:
        raise TarnelisError(f"packed label table's quotients do not hold its {count - len(table.firsts) // k} steps")
    if found == 2:
        raise TarnelisError(f"packed label table's labels do not fit {k} bytes")
    return np.frombuffer(labels, dtype=f"<u{k}")


def stored_layout(data: Any) -> tuple[int, tuple[int, int]]:
    """Return (item size, mask shape) of stored chunk bytes, reading only headers.

    Raises `TarnelisError` if the bytes are neither a tarnelis image nor a well-framed
    byte-plane or label-table container. Touches only the headers of `data`.
    """
    raw = _as_bytes(data)
    if _header.has_signature(raw):
        rows, cols = info_buffer(raw).shape
        return 1, (rows, cols)
    if raw.size and raw[0] in _TABLE_KINDS:
        table = _split_table(raw)
        rows, cols = info_buffer(table.images[0]).shape
        return table.item_size, (rows, cols)
    images = _split_container(raw)
    first = images[0]
    assert first is not None  # _split_container refuses a container without plane 0
    rows, cols = info_buffer(first).shape
    return len(images), (rows, cols)


def _check_shape(image: npt.NDArray[np.uint8], expected: tuple[int, int]) -> Info:
    """Return the image's header; raise `TarnelisError` unless its shape is `expected`."""
    info = info_buffer(image)
    stored = tuple(info.shape)
    if stored != expected:
        raise TarnelisError(f"chunk holds a {stored[0]} x {stored[1]} mask, expected {expected[0]} x {expected[1]}")
    return info


def decode_mask_into(data: Any, out: npt.NDArray[Any]) -> None:
    """Decode stored chunk bytes into `out`, a C-contiguous 2-D array of a supported dtype.

    `out`'s shape is the mask shape the caller expects: every stored image's shape is
    compared with it, and the plane count with `out`'s item size, before any pixel is
    decoded. Raises `TarnelisError` for bytes that are malformed or do not match, and
    `TypeError` for an unsupported dtype. Writes only `out` and one scratch plane of
    out.shape bytes (wider dtypes only).
    """
    dtype = check_dtype(out.dtype)
    if out.ndim != 2 or not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("the output of a chunk must be a writeable C-contiguous 2-D array")
    expected = (int(out.shape[0]), int(out.shape[1]))
    raw = _as_bytes(data)
    k = dtype.itemsize

    if k == 1:
        if not _header.has_signature(raw):
            raise TarnelisError(f"a {dtype} chunk must be one tarnelis image")
        # `out` bounds what is written, and the decoder refuses an image of
        # another shape before writing; the check then says why.
        # A bool chunk gets value != 0, as `decode` gives a bool `out`.
        if not decode_image_into(raw, out):
            _check_shape(raw, expected)
            decode(raw, out=out if dtype.kind == "b" else out.view(np.uint8), max_pixels=None)
        return

    if raw.size and raw[0] in _TABLE_KINDS:
        _decode_table_into(raw, out, expected)
        return

    images = _split_container(raw)
    if len(images) != k:
        raise TarnelisError(f"chunk has {len(images)} byte planes, a {dtype} chunk has {k}")
    for image in images:
        if image is not None:
            _check_shape(image, expected)

    native_le = dtype.byteorder in ("<", "|") or (dtype.byteorder == "=" and sys.byteorder == "little")
    values = out if native_le else np.empty(out.shape, dtype.newbyteorder("<"))
    planes = values.view(np.uint8).reshape(-1, k)
    scratch = np.empty(expected, dtype=np.uint8)
    for j, image in enumerate(images):
        if image is None:
            planes[:, j] = 0
        else:
            decode(image, out=scratch, max_pixels=None)
            planes[:, j] = scratch.reshape(-1)
    if values is not out:
        out[...] = values


def _decode_table_into(raw: npt.NDArray[np.uint8], out: npt.NDArray[Any], expected: tuple[int, int]) -> None:
    """Decode a label-table container into `out` (a wide integer 2-D array of `expected` shape)."""
    table = _split_table(raw)
    k, count, images = table.item_size, table.label_count, table.images
    if k != out.dtype.itemsize:
        raise TarnelisError(f"chunk holds {k}-byte labels, a {out.dtype} chunk has {out.dtype.itemsize}")
    pixels = expected[0] * expected[1]
    if count > pixels or (count == 0 and pixels > 0):
        raise TarnelisError(f"label table of {count} labels for a chunk of {pixels} pixels")
    infos = [_check_shape(image, expected) for image in images]
    labels = _table_labels(table)
    ascending = np.sort(labels)
    if count > 1 and not bool(np.all(ascending[1:] > ascending[:-1])):
        raise TarnelisError("label table holds a value twice")
    if pixels == 0:
        return
    if len(images) == 1 and infos[0].labels and max(infos[0].labels) >= count:
        # Every index is one of the image's symbols: refused before decoding.
        # An image without symbols has pixels no index can fill: the decoder
        # refuses it below.
        raise TarnelisError(f"label index {max(infos[0].labels)} outside a table of {count} labels")
    index_planes = [decode(image, out=np.empty(expected, dtype=np.uint8), max_pixels=None) for image in images]
    native_le = out.dtype.byteorder in ("<", "|") or (out.dtype.byteorder == "=" and sys.byteorder == "little")
    target = out if native_le else np.empty(expected, dtype=f"<u{k}")
    if not _native.expand_labels(labels.view(np.uint8), count, k, index_planes, target):
        raise TarnelisError(f"a label index lies outside the table of {count} labels")
    if target is not out:
        # Big-endian output: the values, signed ones read back from two's complement.
        out[...] = target.view(f"<{out.dtype.kind}{k}")


def decode_image_into(raw: npt.NDArray[np.uint8], out: npt.NDArray[Any]) -> bool:
    """Decode one tarnelis image into `out` (2-D, C-contiguous, one-byte dtype) when
    it is one of `out`'s shape; return False, having written nothing, otherwise."""
    if not raw.flags.c_contiguous or not _header.has_signature(raw):
        return False
    try:
        _native.decode(raw, out if out.dtype.kind == "b" else out.view(np.uint8), None)
    except TarnelisError:
        raise
    except ValueError:
        return False  # another shape or a read-only `out`: nothing was decoded
    return True


def check_pixel_limit(shape: tuple[int, int], item_size: int, chunk_limit: int | None) -> None:
    """Raise `DecompressionBombError` if a chunk of unknown shape would take too many bytes.

    For readers that allocate from the stored shape alone (no expected chunk
    shape): the chunk's bytes must stay within `chunk_limit` (None: no such
    limit) and within `pytarnelis.MAX_PIXELS`, counted in bytes, so a chunk of
    8-byte pixels gets no more memory than one of bytes. Reads nothing.
    """
    import pytarnelis

    size = shape[0] * shape[1] * item_size
    limits = [
        (limit, name)
        for limit, name in (
            (chunk_limit, "pytarnelis.numcodecs.MAX_CHUNK_BYTES"),
            (pytarnelis.MAX_PIXELS, "pytarnelis.MAX_PIXELS"),
        )
        if limit is not None
    ]
    for limit, name in limits:
        if size > limit:
            raise DecompressionBombError(
                f"chunk holds a {shape[0]} x {shape[1]} mask of {item_size}-byte pixels, {size} bytes, "
                f"more than {name} = {limit} bytes for a chunk of unknown shape; give the codec "
                f"the array's chunk_shape, or raise the limit"
            )


def decode_chunk(data: Any, shape: tuple[int, ...], dtype: npt.DTypeLike) -> npt.NDArray[Any]:
    """Decode stored chunk bytes into a new C-ordered array of `shape` and `dtype`.

    The stored shape is checked against the chunk rule for `shape` before any pixel is
    decoded, so tampered bytes cannot make this allocate more than the chunk (and one
    scratch plane). Raises `TarnelisError` for malformed or mismatching bytes and
    `TypeError` for an unsupported dtype.
    """
    dt = check_dtype(dtype)
    if dt.itemsize == 1 and isinstance(data, np.ndarray):
        raw = cast("npt.NDArray[Any]", data)
        if raw.dtype == np.uint8 and raw.ndim == 1:
            # One image, as zarr hands it over: the decoder compares its header
            # with the chunk before writing a pixel, so the checks below run
            # only to say what is wrong when it refuses the bytes.
            result = np.empty(tuple(shape), dtype=dt)
            if decode_image_into(raw, result.reshape(mask_shape(tuple(shape)))):
                return result
    # Refuse a mismatching stored shape before allocating the chunk.
    kind, stored = stored_layout(data)
    expected = mask_shape(tuple(shape))
    if stored != expected:
        raise TarnelisError(
            f"chunk holds a {stored[0]} x {stored[1]} mask, expected "
            f"{expected[0]} x {expected[1]} for a chunk of shape {tuple(shape)}"
        )
    if kind != dt.itemsize:
        raise TarnelisError(f"chunk has {kind} byte plane(s), a {dt} chunk has {dt.itemsize}")
    result = np.empty(tuple(shape), dtype=dt)
    decode_mask_into(data, result.reshape(expected))
    return result
