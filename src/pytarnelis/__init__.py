"""Compact, exact and fast storage for 2-D masks of 8-bit values.

`pytarnelis` stores segmentation masks and label maps in the tarnelis format
and gives them back as NumPy arrays:

>>> import numpy as np, pytarnelis
>>> mask = np.zeros((480, 640), dtype=np.uint8)
>>> mask[100:300, 200:500] = 3
>>> data = pytarnelis.encode(mask)
>>> bool((pytarnelis.decode(data) == mask).all())
True

Files: `write` and `read` take a file name (str, bytes, os.PathLike) or a
binary file object; `info` and `info_buffer` describe a mask without decoding
it. Invalid data raises `TarnelisError`; masks larger than `MAX_PIXELS` pixels
raise `DecompressionBombError` unless ``max_pixels=None`` is passed. The
low-level module of the format is ``_pytarnelis``; the command-line tool is
``tarnelis`` (``python -m pytarnelis``).

The submodules ``coco``, ``zarr``, ``numcodecs``, ``pillow``, ``napari`` and
``cli`` are attributes of the package, imported when first used (with their
optional dependencies): ``pytarnelis.coco.to_rle(...)`` needs no import of
its own.
"""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import TYPE_CHECKING, Final

# The one place the version is written: the builds read it from this line, the
# package's (pyproject.toml, [tool.scikit-build.metadata.version]) and the C
# library's (CMakeLists.txt).
__version__: Final = "0.1.0"

#: Default limit on the pixels `decode` and `read` allocate (2**30, a 1 GiB
#: mask). Assign another int to change the default of every later call, or
#: None to disable it.
MAX_PIXELS: int | None = 2**30

from ._codec import decode, encode, info, info_buffer, read, write  # noqa: E402
from ._errors import DecompressionBombError, TarnelisError  # noqa: E402
from ._info import Info  # noqa: E402
from ._queries import ConfusionMatrix, Overlap, Regions, overlap, regions  # noqa: E402

if TYPE_CHECKING:  # what type checkers see; at run time, __getattr__ imports them
    from . import cli as cli
    from . import coco as coco
    from . import napari as napari
    from . import numcodecs as numcodecs
    from . import pillow as pillow
    from . import zarr as zarr

#: The submodules imported on first use: importing one imports its optional
#: dependencies (zarr, Pillow, npe2), which `import pytarnelis` must not.
_LAZY_SUBMODULES: Final = frozenset({"cli", "coco", "napari", "numcodecs", "pillow", "zarr"})


def __getattr__(name: str) -> ModuleType:
    """Import a submodule on first access (``pytarnelis.coco``, ``pytarnelis.zarr``, ...)."""
    if name in _LAZY_SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "MAX_PIXELS",
    "ConfusionMatrix",
    "DecompressionBombError",
    "Info",
    "Overlap",
    "Regions",
    "TarnelisError",
    "__version__",
    "decode",
    "encode",
    "info",
    "info_buffer",
    "overlap",
    "read",
    "regions",
    "write",
]
