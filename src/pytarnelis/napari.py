"""The napari plugin: tarnelis masks open as labels layers, and labels layers save as tarnelis.

napari finds these functions through the manifest ``napari.yaml`` beside this
module (registered under the ``napari.manifest`` entry point); they are plain
functions and work without napari too.

Reading (`get_reader`):

- a ``.trn`` file opens as a 2-D labels layer with the exact mask;
- a folder of ``.trn`` files, or a list of them (napari's stacking of
  selected files), opens as one 3-D labels layer, the files in name (or
  list) order as its slices; the stack is lazy: opening reads the headers,
  and each slice's file is read when the slice is viewed (a dask array where
  dask is installed, as it is with napari; otherwise an array-like that
  reads the slices an index selects, refusing more than
  `pytarnelis.MAX_PIXELS` pixels of them at once); files of several shapes
  open as one such stack per shape, named by the shape;
- a zarr array whose codecs include the tarnelis codec (format 3) or whose
  compressor is it (format 2) opens as a labels layer backed by the array,
  which zarr reads chunk by chunk as napari asks for them;
- anything else is declined (`get_reader` returns None) for other readers.

napari offers this reader ``.trn`` files and lists of them only, never a
folder: napari offers every reader that takes folders for every folder,
beside its own, and would ask the user to choose for any folder. Folders and
zarr arrays are read by `read_paths` called directly; in napari, a folder's
files open as one stack when selected together (``viewer.open(files,
stack=True)``), and a zarr array stored with the codec opens with napari's
own zarr reader (``viewer.open(path, layer_type="labels")``).

Writing (`write_trn`, `write_zarr`): a 2-D layer of values 0..255 saves as a
``.trn`` file; any labels layer of non-negative integers, of any number of
dimensions, saves as a zarr format 3 array (a ``.zarr`` folder) with the
tarnelis codec as serializer and one 2-D slice per chunk. Floats and negative
values raise ValueError before any file is created; saved from napari, the
same refusal raises `LayerNotSavedError` with the same message, which napari
passes on where it would drop a ValueError.

For example:

>>> import os, tempfile
>>> import numpy as np
>>> from pytarnelis.napari import get_reader, write_trn
>>> mask = np.zeros((4, 6), dtype=np.uint8)
>>> mask[1:3, 2:5] = 7
>>> path = os.path.join(tempfile.mkdtemp(), "cells.trn")
>>> write_trn(path, mask, {"name": "cells"}) == [path]
True
>>> reader = get_reader(path)
>>> [(data.shape, meta["name"], kind) for data, meta, kind in reader(path)]
[((4, 6), 'cells', 'labels')]
>>> get_reader("photo.jpg") is None
True
"""

from __future__ import annotations

import importlib
import json
import operator
import os
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any, Final, SupportsIndex, cast

import numpy as np
from numpy.typing import NDArray

from ._codec import DEFAULT_LIMIT, info, pixel_limit, read, write
from ._errors import DecompressionBombError

__all__ = ["LayerNotSavedError", "get_reader", "read_paths", "write_trn", "write_zarr"]

# What a reader gives napari: ``(data, layer keyword arguments, layer type)``.
_LayerData = tuple[Any, dict[str, Any], str]

_SUFFIX: Final = ".trn"
_CODEC_NAME: Final = "tarnelis"


def get_reader(path: str | Sequence[str]) -> Callable[[str | Sequence[str]], list[_LayerData]] | None:
    """Return a function that reads `path` as labels, or None when it is not tarnelis data.

    napari calls this for the ``.trn`` files a user opens, one or a list of
    them (never for a folder: see the module's notes); only the headers (or
    the zarr metadata) are looked at here.

    Parameters
    ----------
    path : str or sequence of str
        A ``.trn`` file, a folder of ``.trn`` files, a zarr array folder, or
        a list of ``.trn`` files to stack.

    Returns
    -------
    callable or None
        `read_paths`, or None when `path` is none of the above.

    Examples
    --------
    >>> from pytarnelis.napari import get_reader
    >>> get_reader(["a.png", "b.png"]) is None
    True
    """
    paths = [path] if isinstance(path, str | os.PathLike) else list(path)
    if not paths:
        return None
    if len(paths) > 1:
        return read_paths if all(_is_trn_file(p) for p in paths) else None
    only = Path(paths[0])
    if _is_trn_file(only):
        return read_paths
    if only.is_dir() and (_zarr_array_with_tarnelis(only) or _trn_files_in(only)):
        return read_paths
    return None


def read_paths(path: str | Sequence[str]) -> list[_LayerData]:
    """Read a ``.trn`` file, a folder or list of ``.trn`` files, or a tarnelis zarr array.

    Parameters
    ----------
    path : str or sequence of str
        What `get_reader` accepted.

    Returns
    -------
    list of (data, dict, str)
        Labels layers: a 2-D ``uint8`` array for a file; a lazy 3-D
        ``uint8`` stack for a folder or a list of files (a dask array when
        dask is installed, else an array-like indexed as NumPy indexes, which
        reads a file when its slice is indexed); the zarr array itself for a
        zarr store. Files of several shapes give one stack per shape, in the
        order of each shape's first file, named after the folder (or, for a
        shape only one file has, the file) and the shape, ``"slices 480x640"``,
        with the stack's files listed in the layer's ``metadata["files"]``.

    Raises
    ------
    TarnelisError
        A file is not a valid tarnelis image (a stack's header, when opened;
        its payload, when its slice is indexed).
    DecompressionBombError
        A file's mask has more than `pytarnelis.MAX_PIXELS` pixels (read when
        its slice is indexed, for a stack), or, without dask, one index of a
        stack selects slices of more pixels than that in all.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np, pytarnelis
    >>> from pytarnelis.napari import read_paths
    >>> folder = tempfile.mkdtemp()
    >>> for i in range(3):
    ...     pytarnelis.write(os.path.join(folder, f"slice{i}.trn"), np.full((2, 5), i, np.uint8))
    >>> [(layer[0].shape, layer[2]) for layer in read_paths(folder)]
    [((3, 2, 5), 'labels')]
    """
    paths = [Path(path)] if isinstance(path, str | os.PathLike) else [Path(p) for p in path]
    if len(paths) == 1 and paths[0].is_file():
        return [(read(paths[0]), {"name": paths[0].stem}, "labels")]
    if len(paths) == 1 and _zarr_array_with_tarnelis(paths[0]):
        zarr: Any = importlib.import_module("zarr")
        return [(zarr.open_array(str(paths[0]), mode="r"), {"name": paths[0].stem}, "labels")]
    name = paths[0].stem if len(paths) == 1 else paths[0].parent.name
    files = _trn_files_in(paths[0]) if len(paths) == 1 else paths
    groups = _shape_groups(files)
    if len(groups) == 1:
        ((shape, group),) = groups.items()
        return [(_stack(group, shape), {"name": name}, "labels")]
    # Masks of several shapes: one stack per shape, named by it (a shape's only
    # file by its own name), each listing its files in the layer's metadata.
    return [
        (
            _stack(group, shape),
            {
                "name": f"{group[0].stem if len(group) == 1 else name} {shape[0]}x{shape[1]}",
                "metadata": {"files": [str(f) for f in group]},
            },
            "labels",
        )
        for shape, group in groups.items()
    ]


def write_trn(path: str, data: Any, meta: Mapping[str, Any]) -> list[str]:
    """Save a 2-D labels layer of values 0..255 as a ``.trn`` file.

    Parameters
    ----------
    path : str
        The file to write; replaced whole if it exists.
    data : array_like
        The layer's data.
    meta : mapping
        The layer's attributes (not stored).

    Returns
    -------
    list of str
        ``[path]``.

    Raises
    ------
    ValueError
        The layer is not 2-D, holds values above 255 (both belong in a
        ``.zarr`` array), negative values or is not of an integer or boolean
        dtype. No file is written.

    Examples
    --------
    >>> import numpy as np
    >>> from pytarnelis.napari import write_trn
    >>> write_trn("volume.trn", np.zeros((2, 3, 4), np.uint8), {})
    Traceback (most recent call last):
    ...
    ValueError: a .trn file holds one 2-D mask, not a 3-D layer: save it as a .zarr array
    """
    labels = _storable_labels(data)
    if labels.ndim != 2:
        raise ValueError(f"a .trn file holds one 2-D mask, not a {labels.ndim}-D layer: save it as a .zarr array")
    if labels.size and int(labels.max()) > 255:
        raise ValueError(
            f"a .trn file holds values 0..255, this layer has labels up to {int(labels.max())}: save it as a .zarr array"
        )
    write(path, labels)
    return [path]


def write_zarr(path: str, data: Any, meta: Mapping[str, Any]) -> list[str]:
    """Save a labels layer of any dimensions as a zarr format 3 array with the tarnelis codec.

    Each 2-D slice (the last two axes) is one chunk, stored as tarnelis and
    then zstd, zarr's default compressor. Needs zarr 3 (``pytarnelis[zarr]``).

    Parameters
    ----------
    path : str
        The ``.zarr`` folder to create. An existing zarr array there (a
        folder holding only the array's metadata and chunks) is replaced, as
        is an empty folder; anything else — a zarr group and its arrays, a
        folder with other files, a file — is refused and left as it was.
    data : array_like
        The layer's data: non-negative integers or booleans.
    meta : mapping
        The layer's attributes (not stored).

    Returns
    -------
    list of str
        ``[path]``.

    Raises
    ------
    ValueError
        The layer holds negative values or is not of an integer or boolean
        dtype. No file is written.
    FileExistsError
        `path` exists and is not a zarr array (or holds more than one); the
        message says what is there. Nothing is written or deleted.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np, zarr
    >>> from pytarnelis.napari import write_zarr
    >>> labels = np.zeros((2, 8, 8), dtype=np.uint16)
    >>> labels[1, 2:6, 2:6] = 1000
    >>> path = os.path.join(tempfile.mkdtemp(), "labels.zarr")
    >>> write_zarr(path, labels, {}) == [path]
    True
    >>> bool((zarr.open_array(path)[:] == labels).all())
    True
    """
    labels = _storable_labels(data)
    refusal = _not_replaceable(Path(path))
    if refusal is not None:
        raise FileExistsError(f"{path} exists and {refusal}; not replacing it")
    zarr: Any = importlib.import_module("zarr")
    codec: Any = importlib.import_module("pytarnelis.zarr").TarnelisCodec()
    if labels.dtype == np.bool_:
        labels = labels.view(np.uint8)
    shape = labels.shape if labels.ndim else (1,)
    chunks = tuple(1 for _ in shape[:-2]) + tuple(max(1, n) for n in shape[-2:])
    array = zarr.create_array(
        store=path, shape=shape, chunks=chunks, dtype=labels.dtype, serializer=codec, overwrite=True
    )
    array[...] = labels.reshape(shape)
    return [path]


class LayerNotSavedError(Exception):
    """A layer napari asked this plugin to save cannot be stored; the message says why.

    What saving from napari raises where `write_trn` and `write_zarr` raise
    ValueError: napari takes a ValueError from a writer for "no writer can
    save this", returns ``[]`` and warns that the plugin is not a valid
    writer, and the reason is lost. Any other exception reaches the caller of
    ``viewer.layers.save`` and napari's own notification of the failed save.
    The ValueError is its ``__cause__``.

    Examples
    --------
    >>> import numpy as np, npe2
    >>> from pytarnelis.napari import LayerNotSavedError
    >>> _ = npe2.PluginManager.instance().discover()
    >>> try:
    ...     npe2.write("volume.trn", [(np.zeros((2, 3, 4), np.uint8), {}, "labels")], plugin_name="pytarnelis")
    ... except LayerNotSavedError as error:
    ...     print(error)
    a .trn file holds one 2-D mask, not a 3-D layer: save it as a .zarr array
    """


# The writer commands of the manifest (napari.yaml): napari calls them, this module does not.
def _napari_write_trn(path: str, data: Any, meta: Mapping[str, Any]) -> list[str]:  # pyright: ignore[reportUnusedFunction]
    """`write_trn` as napari calls it: a refusal raises `LayerNotSavedError`, which napari passes on."""
    try:
        return write_trn(path, data, meta)
    except ValueError as error:
        raise LayerNotSavedError(str(error)) from error


def _napari_write_zarr(path: str, data: Any, meta: Mapping[str, Any]) -> list[str]:  # pyright: ignore[reportUnusedFunction]
    """`write_zarr` as napari calls it: a refusal raises `LayerNotSavedError`, which napari passes on."""
    try:
        return write_zarr(path, data, meta)
    except ValueError as error:
        raise LayerNotSavedError(str(error)) from error


# What a zarr array's folder holds at its top: its metadata, and its chunks'
# keys ("c/0/0" or "c.0.0" in format 3, "0.0" or "0/0" in format 2 and in
# format 3 arrays with format 2 chunk keys).
_ARRAY_METADATA: Final = {3: ("zarr.json",), 2: (".zarray", ".zattrs")}
_CHUNK_KEY: Final = re.compile(r"c|c\.\d+(\.\d+)*|\d+(\.\d+)*")


def _not_replaceable(target: Path) -> str | None:
    """Why `write_zarr` must not replace what is at `target`, or None when it may.

    Nothing there, an empty folder, or a zarr array whose folder holds only
    the array's own metadata and chunks, may be replaced; anything else is refused, so that
    replacing never deletes what is not the array (a group's arrays, other
    files). Looks at the top of the folder only.
    """
    if not os.path.lexists(target):
        return None
    if not target.is_dir():
        return "is not a zarr array"
    try:
        entries = sorted(entry.name for entry in target.iterdir())
    except OSError as error:
        return f"cannot be listed ({error.strerror})"
    zarr_format = _array_format(target)
    if not entries:
        return None
    if zarr_format is None:
        if "zarr.json" in entries or ".zgroup" in entries:
            return "is a zarr group, not an array, and replacing it would delete what it holds"
        return "is not a zarr array"
    others = [name for name in entries if name not in _ARRAY_METADATA[zarr_format] and not _CHUNK_KEY.fullmatch(name)]
    if others:
        return f"holds {', '.join(others[:3])}{', ...' if len(others) > 3 else ''}, which is not part of the zarr array"
    return None


def _array_format(folder: Path) -> int | None:
    """2 or 3 when `folder` holds the metadata of a zarr array of that format (and of no group), else None."""
    metadata = _metadata(folder / "zarr.json")
    if metadata is not None:
        return 3 if metadata.get("node_type") == "array" else None
    if _metadata(folder / ".zarray") is not None and not (folder / ".zgroup").exists():
        return 2
    return None


def _metadata(path: Path) -> dict[str, object] | None:
    """The JSON object in the file at `path`, or None when there is none."""
    try:
        metadata: object = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return cast(dict[str, object], metadata) if isinstance(metadata, dict) else None


def _storable_labels(data: Any) -> NDArray[Any]:
    """The layer's data as an integer array, refused with ValueError if tarnelis cannot hold it."""
    labels = np.asarray(data)
    if labels.dtype != np.bool_ and labels.dtype.kind not in "iu":
        raise ValueError(f"labels of dtype {labels.dtype} cannot be stored: tarnelis stores integer labels")
    if labels.dtype.kind == "i" and labels.size and int(labels.min()) < 0:
        raise ValueError(f"labels must not be negative, this layer has {int(labels.min())}")
    return labels


def _is_trn_file(path: str | os.PathLike[str]) -> bool:
    return os.fspath(path).endswith(_SUFFIX) and os.path.isfile(path)


def _trn_files_in(folder: Path) -> list[Path]:
    """The ``.trn`` files of a folder in name order, or [] if it holds any other files."""
    try:
        entries = sorted(p for p in folder.iterdir() if not p.name.startswith("."))
    except OSError:
        return []
    if not entries or not all(p.suffix == _SUFFIX and p.is_file() for p in entries):
        return []
    return entries


def _zarr_array_with_tarnelis(folder: Path) -> bool:
    """Whether `folder` is a zarr array that stores its chunks with the tarnelis codec."""
    for name, key in (("zarr.json", "codecs"), (".zarray", "compressor")):
        metadata = _metadata(folder / name)
        if metadata is not None and _names_codec(metadata.get(key)):
            return True
    return False


def _names_codec(codecs: object) -> bool:
    """Whether zarr codec metadata (nested in sharding codecs too) names the tarnelis codec."""
    if isinstance(codecs, list):
        return any(_names_codec(item) for item in cast(list[object], codecs))
    if isinstance(codecs, dict):
        fields = cast(dict[str, object], codecs)
        if fields.get("name") == _CODEC_NAME or fields.get("id") == _CODEC_NAME:
            return True
        return any(_names_codec(value) for value in fields.values())
    return False


def _shape_groups(files: Sequence[Path]) -> dict[tuple[int, int], list[Path]]:
    """The files grouped by the shape of their masks (read from the headers), in order of each shape's first file."""
    groups: dict[tuple[int, int], list[Path]] = {}
    for file in files:
        groups.setdefault(info(file).shape, []).append(file)
    return groups


def _stack(files: Sequence[Path], shape: tuple[int, int]) -> Any:
    """A lazy 3-D stack of the masks of `files`, all of `shape`: a dask array, or a `_SliceStack` without dask."""
    try:
        dask_array: Any = importlib.import_module("dask.array")
        delayed: Any = importlib.import_module("dask").delayed
    except ImportError:
        return _SliceStack(files, shape)
    slices = [dask_array.from_delayed(delayed(read)(f), shape=shape, dtype=np.uint8) for f in files]
    return dask_array.stack(slices)


class _SliceStack:
    """A 3-D stack of ``.trn`` files of one shape, each file read when its slice is indexed.

    What `read_paths` gives for a folder or a list of files where dask is not
    installed: opening it reads the headers only, as the dask stack does. It
    is indexed like a NumPy array (``stack[3]``, ``stack[2:5, 10:20]``,
    ``np.asarray(stack)``); each index reads the files of the slices it
    selects, and one that selects slices of more than `pytarnelis.MAX_PIXELS`
    pixels in all raises `DecompressionBombError` before any file is read.
    """

    def __init__(self, files: Sequence[Path], shape: tuple[int, int]) -> None:
        self._files = tuple(files)
        self.shape: tuple[int, int, int] = (len(self._files), shape[0], shape[1])
        self.dtype: np.dtype[np.uint8] = np.dtype(np.uint8)
        self.ndim = 3

    @property
    def size(self) -> int:
        return self.shape[0] * self.shape[1] * self.shape[2]

    @property
    def nbytes(self) -> int:
        return self.size

    def __len__(self) -> int:
        return self.shape[0]

    def __repr__(self) -> str:
        return f"<stack of {self.shape[0]} tarnelis files of {self.shape[1]} x {self.shape[2]}, read when indexed>"

    def __getitem__(self, key: Any) -> Any:
        keys: tuple[Any, ...] = tuple(cast(Iterable[Any], key)) if isinstance(key, tuple) else (key,)
        first: object = keys[0] if keys else slice(None)
        if isinstance(first, slice):
            return self._read(range(self.shape[0])[first])[(slice(None), *keys[1:])]
        if not isinstance(first, (bool, np.bool_)) and hasattr(type(first), "__index__"):
            try:
                index = operator.index(cast(SupportsIndex, first))
            except TypeError:
                pass  # an array of several indices: taken below
            else:
                if not -self.shape[0] <= index < self.shape[0]:
                    raise IndexError(f"index {index} is out of bounds for axis 0 with size {self.shape[0]}")
                position = index % self.shape[0]
                return self._read(range(position, position + 1))[0][keys[1:]]
        # Lists, arrays, masks, Ellipsis, new axes: every slice, then NumPy's own indexing.
        return self._read(range(self.shape[0]))[keys]

    def __array__(self, dtype: Any = None, copy: bool | None = None) -> NDArray[Any]:
        whole = self._read(range(self.shape[0]))
        return whole if dtype is None else whole.astype(dtype, copy=False)

    def _read(self, positions: range) -> NDArray[np.uint8]:
        """The slices at `positions`, read into one new array after the pixel limit is checked."""
        count, height, width = len(positions), self.shape[1], self.shape[2]
        limit = pixel_limit(DEFAULT_LIMIT)
        if count * height * width > limit:
            raise DecompressionBombError(
                f"{count} slices of {height} x {width} are {count * height * width} pixels, more than "
                f"pytarnelis.MAX_PIXELS = {limit}; index fewer slices at a time, or raise the limit"
            )
        stacked = np.empty((count, height, width), dtype=np.uint8)
        for slot, position in enumerate(positions):
            read(self._files[position], out=stacked[slot])
        return stacked
