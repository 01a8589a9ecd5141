"""``tarnelis convert ... -o NAME.zarr``: masks into one zarr array stored with the tarnelis codec.

One mask becomes a 2-D array; several (files named or found below folders,
the pages of multi-page TIFFs) become the slices of a 3-D array, in name
order, one chunk per slice. Label values may be of any integer width (16-bit
PNGs, int32 label images, .npy files): the array takes the narrowest
integer dtype that holds every input's, from the headers, and
`pytarnelis.zarr.TarnelisCodec` stores them.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Final

import numpy as np

from .._files import flush_to_disk
from .._formats import MaskFile, format_of, import_optional
from ._common import PROG, Inputs, Progress, UsageError, explained, report, walk

__all__ = ["ZARR_RULES", "convert_to_zarr", "is_zarr"]

ZARR_RULES: Final = """\
zarr output: DEST ending in .zarr receives every mask as one zarr array
(pytarnelis.zarr.TarnelisCodec, needs pip install 'pytarnelis[zarr]'): one mask
a 2-D array, several the slices of a 3-D array in name order (folders walked,
TIFF pages in order), one chunk per slice, all of one shape. Labels above 255
are kept: the dtype is the narrowest integer type of the inputs'. An existing
DEST is kept unless --overwrite replaces it.
"""


_ZARR_EXTRA: Final = "pip install 'pytarnelis[zarr]'"


def is_zarr(destination: str) -> bool:
    """Whether `destination` names a zarr store: its name ends in .zarr."""
    return os.path.normpath(destination).lower().endswith(".zarr")


@dataclass(frozen=True)
class _Slice:
    path: str
    kind: str
    page: int


def _inputs(sources: list[str]) -> list[tuple[str, str]]:
    """Every mask file of the run with its format, in name order, each once."""
    found: list[tuple[str, str]] = []
    inputs = Inputs()
    for source in sources:
        if not os.path.exists(source):
            raise UsageError(f"{source}: no such file or directory")
        if os.path.isdir(source):
            below = sorted(path for path in walk(source) if format_of(path) is not None)
            found += [(path, format_of(path) or "") for path in below if inputs.first_time(path)]
        elif inputs.first_time(source):
            kind = format_of(source)
            if kind is None:
                raise UsageError(f"{source}: unknown format (known: .trn, .png, .tif, .tiff, .npy)")
            found.append((source, kind))
    return found


def _plan(
    files: list[tuple[str, str]], max_pixels: int | None
) -> tuple[list[_Slice], tuple[int, int], np.dtype[Any]] | None:
    """The slices, their one shape and the volume's dtype, read from the headers; None when one fails."""
    slices: list[_Slice] = []
    shapes: dict[tuple[int, int], str] = {}
    dtypes: list[np.dtype[Any]] = []
    failed = False
    for path, kind in files:
        try:
            with MaskFile(path, kind, max_pixels) as opened:
                slices += [_Slice(path, kind, page) for page in range(opened.page_count)]
                for shape in opened.shapes:
                    shapes.setdefault(shape, path)
                dtypes += opened.dtypes
        except Exception as error:  # every file's failure is reported
            report(sys.stderr, path, explained(path, error))
            failed = True
    if failed:
        return None
    if len(shapes) > 1:
        listed = ", ".join(f"{h}x{w} ({path})" for (h, w), path in shapes.items())
        raise UsageError(f"the slices of a volume must be of one shape, these are {listed}")
    if not slices:
        raise UsageError("no mask to convert (known: .trn, .png, .tif, .tiff, .npy)")
    dtype = np.result_type(*dtypes)
    if dtype.kind not in "iu":
        raise UsageError(f"the masks' dtypes ({', '.join(sorted({str(d) for d in dtypes}))}) share no integer type")
    ((shape, _),) = shapes.items()
    return slices, shape, dtype


def convert_to_zarr(arguments: argparse.Namespace, max_pixels: int | None, optimize: bool) -> int:
    """Write the run's masks into the zarr array `arguments.output`; return the exit status."""
    destination: str = arguments.output
    files = _inputs(arguments.sources)
    store = os.path.realpath(destination)
    inside = [path for path, _ in files if os.path.realpath(path).startswith(store + os.sep)]
    if inside:
        raise UsageError(f"refused: {destination} holds inputs of this run ({inside[0]}); nothing was written")
    if os.path.lexists(destination) and not os.path.isdir(destination):
        report(sys.stderr, destination, "cannot write: a file is in the way of the zarr store")
        return 1
    if os.path.lexists(destination) and not arguments.overwrite:
        report(sys.stderr, destination, "exists; --overwrite replaces it")
        return 1
    zarr = import_optional("zarr", "Writing zarr")
    if not hasattr(zarr, "create_array"):  # zarr-python 2 has no format 3 codecs
        report(sys.stderr, destination, f"writing zarr needs zarr-python 3, not {zarr.__version__}: {_ZARR_EXTRA}")
        return 1
    from ..zarr import TarnelisCodec

    planned = _plan(files, max_pixels)
    if planned is None:
        print(f"0 masks written; {destination} left as it was")
        return 1
    slices, (height, width), dtype = planned
    volume = len(slices) > 1
    shape = (len(slices), height, width) if volume else (height, width)
    if os.path.isdir(destination) and arguments.overwrite:
        shutil.rmtree(destination)
    array = zarr.create_array(
        destination,
        shape=shape,
        dtype=dtype,
        chunks=(1, height, width) if volume else (height, width),
        serializer=TarnelisCodec(optimize=optimize),
        compressors=None,
        fill_value=0,
    )
    failures = 0
    with Progress(len(slices)) as progress:

        def write(index: int) -> bool:
            piece = slices[index]
            try:
                with MaskFile(piece.path, piece.kind, max_pixels) as opened:
                    mask = opened.read(piece.page).astype(dtype, copy=False)
                    if volume:
                        array[index] = mask
                    else:
                        array[...] = mask
            except Exception as error:  # reported as this file's failure
                progress.done(piece.path, explained(piece.path, error))
                return False
            progress.done(piece.path)
            return True

        with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
            failures = sum(not done for done in pool.map(write, range(len(slices))))
    # The store's chunk files, written without a flush each, reach the disk together.
    flush_to_disk([destination])
    extent = "x".join(map(str, shape))
    written = len(slices) - failures
    print(
        f"{written} {'mask' if written == 1 else 'masks'} written to {destination} ({extent}, {dtype}), {failures} failed"
    )
    if failures:
        print(f"{PROG}: the failed slices hold 0 in {destination}", file=sys.stderr)
    return 1 if failures else 0
