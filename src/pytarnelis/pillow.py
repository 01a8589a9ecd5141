"""Pillow reads and writes tarnelis masks: ``Image.open("mask.trn")`` and ``image.save("mask.trn")``.

Importing this module registers the format with Pillow (Pillow has no plugin
entry points, so a process that wants it imports it once, as with other Pillow
plugins); `register` does the same again and may be called any number of times.

- ``Image.open`` reads the 20-byte header only and gives an image of mode ``L``
  whose size is the mask's; the rows are decoded by ``load()`` (called by
  ``np.asarray``, ``getpixel``, ``convert``, ...) into a NumPy array that the
  image then uses as its memory, without a copy (the image is read-only until
  changed, as any image made by ``Image.frombuffer``). Pillow's
  ``Image.MAX_IMAGE_PIXELS`` applies: a ``DecompressionBombWarning`` above it
  and a ``DecompressionBombError`` above twice it, raised by ``Image.open``
  before anything is decoded.
- ``Image.save`` writes images of mode ``L``, ``P`` (the palette indices are
  the labels; the palette itself is not stored, so the file reads back as
  ``L``) and ``1`` (stored as 0 and 1), and of the integer modes ``I``,
  ``I;16``, ``I;16L``, ``I;16B`` and ``I;16N`` when every value lies in
  0..255 (they read back as ``L``); an integer image with values outside
  0..255 raises ``ValueError`` with `pytarnelis.encode`'s message (the
  minimum or maximum found and the range 0..255), and other modes raise
  ``OSError`` naming the mode. Nothing is written when saving is refused.
  ``save(..., optimize=True)`` writes with the optimizing encoder, as
  ``pytarnelis.encode(mask, optimize=True)``: a file as small as it can be
  made, read back as any other.
- A file that is not a tarnelis file raises ``PIL.UnidentifiedImageError``
  from ``Image.open``; a tarnelis file of another version raises ``OSError``
  there; a truncated or corrupted one raises ``OSError`` from ``load()`` with
  the tarnelis message.

For example:

>>> import io
>>> import numpy as np
>>> from PIL import Image
>>> import pytarnelis.pillow
>>> mask = np.array([[0, 0, 7], [0, 5, 7]], dtype=np.uint8)
>>> buffer = io.BytesIO()
>>> Image.fromarray(mask).save(buffer, format="TARNELIS")
>>> image = Image.open(buffer)
>>> image.format, image.mode, image.size
('TARNELIS', 'L', (3, 2))
>>> np.asarray(image)
array([[0, 0, 7],
       [0, 5, 7]], dtype=uint8)
"""

from __future__ import annotations

from typing import IO, Any, Final

import numpy as np
from PIL import Image, ImageFile

from . import _header
from ._codec import decode, encode
from ._errors import TarnelisError

__all__ = ["EXTENSION", "FORMAT", "MIME_TYPE", "TarnelisImageFile", "register"]

#: The name Pillow knows the format by (``image.format``, ``save(format=...)``).
FORMAT: Final = "TARNELIS"
#: The file name extension registered for the format.
EXTENSION: Final = ".trn"
#: The MIME type registered for the format (``Image.MIME["TARNELIS"]``).
MIME_TYPE: Final = "image/x-tarnelis"


def _accept(prefix: bytes) -> bool:
    """Tell Pillow whether a file's first bytes are a tarnelis signature."""
    return _header.has_signature(prefix)


# Pillow makes it, with the arguments of its own image files.
class TarnelisImageFile(ImageFile.ImageFile):  # numpydoc ignore=PR01
    """A tarnelis mask opened by Pillow: mode ``L``, decoded on ``load()``.

    Not created directly: ``Image.open`` returns it for tarnelis files once
    the format is registered.

    Examples
    --------
    >>> import io
    >>> import numpy as np, pytarnelis
    >>> from PIL import Image
    >>> from pytarnelis.pillow import TarnelisImageFile
    >>> data = pytarnelis.encode(np.eye(4, dtype=np.uint8))
    >>> isinstance(Image.open(io.BytesIO(data)), TarnelisImageFile)
    True
    """

    format: str | None = FORMAT
    format_description: str | None = "tarnelis mask"

    def _open(self) -> None:
        assert self.fp is not None
        header = _header.parse(self.fp.read(_header.SIZE))
        if header is None:
            # Pillow turns this into UnidentifiedImageError once no format takes the file.
            raise SyntaxError("not a tarnelis file")
        height, width = header.height, header.width
        if header.version != _header.VERSION:
            raise OSError("This file was created with a different version of tarnelis.")
        if not height or not width:
            # Pillow has no images without pixels; say so rather than "cannot identify".
            raise OSError(f"a {height} x {width} tarnelis mask has no pixels, and Pillow images must have some")
        self._mode = "L"
        self._size = (width, height)
        # One tile of the whole image; the decoder reads the file from its start.
        # Pillow 11 made tiles named tuples, Pillow 10 takes plain ones; set
        # through setattr so that the type of Pillow's attribute stays its own.
        tile = (FORMAT, (0, 0, width, height), 0, None)
        named: Any = getattr(ImageFile, "_Tile", None)
        setattr(self, "tile", [named(*tile) if named is not None else tile])  # noqa: B010

    def load(self) -> Any:
        """Decode the mask on first use; the image then shares the decoded array's memory.

        The rows are decoded into a NumPy array, which becomes the image's
        memory as ``Image.frombuffer`` does, with no copy. Like every image that
        maps a buffer, it is read-only: the first change copies it.

        Returns
        -------
        PixelAccess or None
            What Pillow's ``Image.load`` returns: the image's pixel access.

        Raises
        ------
        OSError
            The file is truncated or corrupted; the message is the tarnelis one.
        ValueError
            The image has been closed ("Operation on closed image"), as
            Pillow's own formats raise it.
        """
        # Pillow's own check: a closed image raises its ValueError here, before
        # the file that close() let go of is looked for.
        Image.Image.load(self)
        if self.tile:
            if self.fp is None:
                raise ValueError("Operation on closed image")
            self.fp.seek(0)
            data = self.fp.read()
            try:
                # Image.open checked the size against MAX_IMAGE_PIXELS; the payload
                # is checked before the mask is allocated.
                mask = decode(data, max_pixels=None)
            except TarnelisError as error:
                raise OSError(f"cannot decode tarnelis mask: {error}") from error
            if mask.shape != (self.size[1], self.size[0]):
                raise OSError("cannot decode tarnelis mask: the file no longer holds the mask that was opened")
            self.im = Image.frombuffer("L", self.size, mask, "raw", "L", 0, 1).im
            self.readonly = 1
            # No tile left: Pillow's own loading finds nothing to decode. The tile
            # names no registered decoder, so no other path can read it as pixels.
            setattr(self, "tile", [])  # noqa: B010
            # Image.open's own file is closed once loaded, as Pillow does.
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
            setattr(self, "fp", None)  # noqa: B010
        return super().load()


# Integer modes whose values are written when they all lie in 0..255.
_INTEGER_MODES: Final = ("I", "I;16", "I;16L", "I;16B", "I;16N")


def _save(image: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    """Write a mask image as a tarnelis mask, optimized when ``optimize=True`` is given to ``save``."""
    if image.mode not in ("L", "P", "1", *_INTEGER_MODES):
        raise OSError(
            f"cannot write mode {image.mode} as {FORMAT} (modes L, P, 1 and I, I;16 of values 0..255 are masks)"
        )
    pixels = np.asarray(image)  # mode P gives its indices, integer modes their values
    if image.mode == "1":
        # Pillow's booleans hold the bytes 0 and 255; store them as 0 and 1.
        pixels = pixels.view(np.uint8) != 0
    # Integer modes: the package's own check refuses values outside 0..255 with its message.
    fp.write(encode(pixels, optimize=bool(getattr(image, "encoderinfo", {}).get("optimize", False))))


def register() -> None:
    """Register the tarnelis format with Pillow.

    Registers the opener, the saver, the ``.trn`` extension and
    the MIME type ``image/x-tarnelis``. Importing `pytarnelis.pillow` calls
    it; calling it again does nothing more.

    Examples
    --------
    >>> from PIL import Image
    >>> from pytarnelis.pillow import register
    >>> register()
    >>> Image.registered_extensions()[".trn"], Image.MIME["TARNELIS"]
    ('TARNELIS', 'image/x-tarnelis')
    """
    Image.register_open(FORMAT, TarnelisImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, EXTENSION)
    Image.register_mime(FORMAT, MIME_TYPE)


register()
