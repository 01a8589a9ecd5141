"""Where masks come from and go to: named files and binary file objects."""

from __future__ import annotations

import errno
import os
import secrets
import stat
from typing import IO, TypeAlias, cast

__all__ = ["FileName", "read_all", "replace_file"]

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


def _temporary_name(path: str) -> str:
    """A fresh hidden name beside `path`."""
    directory, base = os.path.split(path)
    return os.path.join(directory, f".{base}.{secrets.token_hex(6)}.tmp")


def replace_file(target: FileName, data: bytes) -> None:
    """Write `data` to the file `target` so that it is either fully replaced or untouched.

    The bytes go to a new file in the same directory, which is flushed to disk
    and renamed over `target` only when complete, so a reader never sees a
    partial file and a failure (full disk, interruption) leaves the old file as
    it was. An existing file keeps its permission bits; a new one gets the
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
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, path)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise _named(error, name) from None
        raise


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
        kind = "named pipe" if stat.S_ISFIFO(mode) else "socket" if stat.S_ISSOCK(mode) else "special file"
        raise OSError(errno.EINVAL, f"Is a {kind}, not a regular file", name)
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
