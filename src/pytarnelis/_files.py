"""Where masks come from and go to: named files and binary file objects."""

from __future__ import annotations

import contextlib
import errno
import io
import os
import secrets
import stat
from collections.abc import Iterable
from typing import IO, TypeAlias, cast

from . import _native

__all__ = ["FileName", "flush_to_disk", "open_regular", "read_all", "read_image", "replace_file"]

#: What `open` takes as a file name.
FileName: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# Flags that only some systems have, 0 where they are missing: O_BINARY on
# Windows, where os.open would otherwise translate line ends; the others on
# POSIX systems (Windows descriptors are not inherited and never block on open).
_BINARY: int = getattr(os, "O_BINARY", 0)
_CLOSE_ON_EXEC: int = getattr(os, "O_CLOEXEC", 0)
_NO_WAIT: int = getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)


def read_all(source: IO[bytes]) -> bytes:
    """Return everything left in a binary file object, refusing text files."""
    data = source.read()
    # A text file hands back str whatever the annotation says.
    if not isinstance(cast(object, data), (bytes, bytearray, memoryview)):
        raise TypeError(f"source must be opened in binary mode ('rb'), its read() returned {type(data).__name__}")
    return data


def read_image(path: FileName) -> bytes:
    """Return the whole tarnelis file at `path`, after its size and header checks.

    Read as `pytarnelis.read` reads: by the native helper, without the
    interpreter lock, regular files only; a named pipe, socket or device is
    refused at once (OSError naming what it is) instead of waited on.
    Raises TarnelisError when the size or header check fails; decodes nothing.
    """
    return _native.read_image(path)


def open_regular(path: FileName) -> IO[bytes]:
    """Open the regular file at `path` for binary reading, for readers that need a file object.

    The same rule as `read_image`, for files that other libraries read
    (PNG, TIFF, .npy): the file is opened without waiting, and anything but a
    regular file is refused before a byte is read — IsADirectoryError for a
    folder, OSError (EINVAL) naming a named pipe or device, the system's
    error for a socket. The file object blocks as usual once open.
    """
    name = os.fspath(path)
    try:
        descriptor = os.open(name, os.O_RDONLY | _BINARY | _NO_WAIT | _CLOSE_ON_EXEC)
    except OSError as error:
        raise _named(error, name) from None
    try:
        mode = os.fstat(descriptor).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, _special_kind(mode), name)
        if _NO_WAIT:
            os.set_blocking(descriptor, True)
        raw = io.FileIO(descriptor, "rb", closefd=True)
    except BaseException:
        os.close(descriptor)
        raise
    # Named as open() names it: readers such as tifffile take the name from the file.
    raw.name = name
    return io.BufferedReader(raw)


def _special_kind(mode: int) -> str:
    """What a file that is not a regular file is, as the native helper words it."""
    if stat.S_ISFIFO(mode):
        return "Is a named pipe, not a regular file"
    if stat.S_ISSOCK(mode):
        return "Is a socket, not a regular file"
    if stat.S_ISCHR(mode):
        return "Is a character device, not a regular file"
    if stat.S_ISBLK(mode):
        return "Is a block device, not a regular file"
    return "Is not a regular file"


def _temporary_name(path: str) -> str:
    """A fresh hidden name beside `path`."""
    directory, base = os.path.split(path)
    return os.path.join(directory, f".{base}.{secrets.token_hex(6)}.tmp")


def replace_file(target: FileName, data: bytes, *, durable: bool = True) -> None:
    """Write `data` to the file `target` so that it is either fully replaced or untouched.

    The bytes go to a new file in the same directory, renamed over `target`
    only when complete, so a reader never sees a partial file and a failure
    (full disk, interruption) leaves the old file as it was. With `durable`
    the new file is flushed to disk (fsync) before the rename, so that a
    crash of the system cannot leave an empty or partial file under `target`
    either; without, that is left to the system (see `flush_to_disk`).
    An existing file keeps its permission bits; a new one gets the
    ones ``open(target, "wb")`` would give. A symbolic link is written through.
    A device is written in place; a named pipe or socket is refused.
    On failure the temporary file is removed and the OSError names `target`.
    """
    name = os.fspath(target)
    # Worked on as str; os.fsdecode keeps undecodable bytes, so any name works.
    path = os.path.realpath(os.fsdecode(name))
    mode: int | None = None
    try:
        status = os.stat(path)
    except FileNotFoundError:
        pass
    except OSError as error:
        raise _named(error, name) from None
    else:
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        if not stat.S_ISREG(status.st_mode):
            # Renaming over a device or a pipe would replace it with a file.
            _write_special_file(path, status.st_mode, data, name)
            return
        mode = stat.S_IMODE(status.st_mode)
    while True:
        temporary = _temporary_name(path)
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _BINARY | _CLOSE_ON_EXEC, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as error:
            raise _named(error, name) from None
    try:
        try:
            if mode is not None:
                _set_mode(descriptor, temporary, mode)
            view = memoryview(data)
            while view:
                view = view[os.write(descriptor, view) :]
            if durable:
                os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, path)
    except BaseException as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if isinstance(error, OSError):
            raise _named(error, name) from None
        raise


def flush_to_disk(directories: Iterable[FileName]) -> None:
    """Make everything written so far, and the renames in `directories`, survive a crash of the system.

    For a run of many `replace_file(..., durable=False)` calls: one flush of
    every file system's pending writes (``sync``) and one fsync of each
    directory, in place of an fsync per file. Where the system has no
    ``sync`` (Windows), each directory alone is flushed, where it can be.
    """
    if hasattr(os, "sync"):
        os.sync()
    for directory in directories:
        try:
            descriptor = os.open(directory, os.O_RDONLY | _CLOSE_ON_EXEC)
        except OSError:
            continue  # Windows opens no directory; a folder removed since has nothing to flush
        try:
            with contextlib.suppress(OSError):  # some file systems cannot fsync a directory
                os.fsync(descriptor)
        finally:
            os.close(descriptor)


def _set_mode(descriptor: int, path: str, mode: int) -> None:
    """Give the open file `descriptor`, named `path`, the permission bits `mode`."""
    if hasattr(os, "fchmod"):
        os.fchmod(descriptor, mode)
    else:  # Windows before Python 3.13: only the read-only flag, set by name
        os.chmod(path, mode)


def _write_special_file(path: str, mode: int, data: bytes, name: str | bytes) -> None:
    """Write `data` straight to a device (``/dev/null``, ...), never waiting on it.

    A named pipe or socket is refused without a byte written: it would take
    the image only as fast as its reader drains it.
    """
    if not (stat.S_ISCHR(mode) or stat.S_ISBLK(mode)):
        raise OSError(errno.EINVAL, _special_kind(mode), name)
    try:
        descriptor = os.open(path, os.O_WRONLY | _BINARY | _NO_WAIT | _CLOSE_ON_EXEC)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(descriptor, view) :]
        finally:
            os.close(descriptor)
    except OSError as error:
        raise _named(error, name) from None


def _named(error: OSError, name: str | bytes) -> OSError:
    """The same kind of OSError as `error`, naming `name` instead of a temporary file."""
    if error.errno is None:
        return error
    return type(error)(error.errno, error.strerror, name)
