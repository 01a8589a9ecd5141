"""The package's exceptions for invalid data."""

from __future__ import annotations

__all__ = ["DecompressionBombError", "TarnelisError"]


class TarnelisError(ValueError):
    """Data is not a valid tarnelis image.

    Raised by `decode`, `read`, `info` and `info_buffer` for foreign,
    truncated or malformed data. Foreign data is named so before its length is
    looked at; the messages otherwise start as the low-level module's. A
    subclass of `ValueError`, so code written for ``_pytarnelis`` keeps
    working. The format has no checksum: a corrupted image that still follows
    the format decodes to another mask without error.

    Examples
    --------
    >>> import pytarnelis
    >>> try:
    ...     pytarnelis.decode(b"not a mask")
    ... except pytarnelis.TarnelisError as error:
    ...     print(error)
    File is not a valid tarnelis file.
    """

    __module__ = "pytarnelis"


class DecompressionBombError(TarnelisError):
    """The mask has more pixels than the caller allows.

    Raised by `decode` and `read` before anything is allocated when the
    header's height times width exceeds ``max_pixels`` (by default
    `pytarnelis.MAX_PIXELS`). Pass ``max_pixels=None`` to decode such a mask
    anyway.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> data = pytarnelis.encode(np.zeros((100, 100), dtype=np.uint8))
    >>> try:
    ...     pytarnelis.decode(data, max_pixels=1000)
    ... except pytarnelis.DecompressionBombError:
    ...     print("refused")
    refused
    """

    __module__ = "pytarnelis"
