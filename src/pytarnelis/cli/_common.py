"""What the commands share: how a command is declared, its common arguments,
how failures are reported, the progress bar, and which files a run takes."""

from __future__ import annotations

import argparse
import os
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from types import TracebackType
from typing import IO, Any, Final, TypeVar

import pytarnelis

from .._errors import DecompressionBombError, TarnelisError
from .._files import open_regular
from .._formats import format_of

__all__ = [
    "NO_TRN",
    "PROG",
    "WALK_RULES",
    "Command",
    "Inputs",
    "Progress",
    "UsageError",
    "add_jobs",
    "add_pixel_limit",
    "error_text",
    "explained",
    "failure_line",
    "map_in_order",
    "max_pixels",
    "print_table",
    "report",
    "size_text",
    "trn_files",
    "walk",
    "write_error",
]

PROG: Final = "tarnelis"

_Result = TypeVar("_Result")

WALK_RULES: Final = """\
folders: every file below a folder named on the command line is taken, in
name order. Symbolic links to folders are followed when named on the command
line and skipped, with a note, inside a folder (which also keeps a walk out of
loops); links to files are followed. A file named twice, or reached twice, is
taken once (by its resolved path; convert: when its output is the same too).
A folder with no file to take is an error (info, verify).
"""

#: The failure reported for a folder named to info, verify or stats that holds no .trn file.
NO_TRN: Final = "no .trn file below this directory"


class UsageError(Exception):
    """A request that cannot be carried out at all: exit status 2."""


@dataclass(frozen=True)
class Command:
    """One command of the tool: its subparser's texts, its arguments and what it does.

    `description` is wrapped to the terminal's usual width; `epilog` keeps
    its lines. `run` returns the exit status.
    """

    name: str
    help: str
    description: str
    epilog: str
    add_arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]


# --- Arguments ------------------------------------------------------------------------------------


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _pixel_limit(text: str) -> int | None:
    return None if text.lower() == "none" else _positive(text)


def add_jobs(parser: argparse.ArgumentParser) -> None:
    """Add ``-j/--jobs N``, the number of threads."""
    parser.add_argument("-j", "--jobs", type=_positive, default=1, metavar="N", help="threads (default 1)")


def add_pixel_limit(parser: argparse.ArgumentParser) -> None:
    """Add ``--max-pixels N|none``; left out, `max_pixels` gives `pytarnelis.MAX_PIXELS` as it is at run time."""
    parser.add_argument(
        "--max-pixels",
        type=_pixel_limit,
        default=argparse.SUPPRESS,
        metavar="N|none",
        help="refuse masks of more than N pixels, from their headers (default: pytarnelis.MAX_PIXELS, "
        "2**30); none lifts the limit",
    )


def max_pixels(arguments: argparse.Namespace) -> int | None:
    """The --max-pixels given, else pytarnelis.MAX_PIXELS as it is now."""
    limit: int | None = getattr(arguments, "max_pixels", pytarnelis.MAX_PIXELS)
    return limit


# --- Reporting ------------------------------------------------------------------------------------

# How the package's readers of a named file (pytarnelis.read and info, and the
# reader behind verify and stats) start the message of a file whose size or
# header check fails. Such a message names the file already; its report does
# not name it again.
_NAMED_BY_READER: Final = "Error while reading file {path}: "


def error_text(error: BaseException | str) -> str:
    """What went wrong, as the failure words it.

    An OSError gives its reason alone: the file it concerns is the one its
    report names. Any other error gives its message as it was raised.
    """
    if isinstance(error, str):
        return error
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def write_error(error: BaseException) -> str:
    """The text for a failure to write an output (reported under the output's name)."""
    return f"cannot write: {error_text(error)}"


def failure_line(path: str, error: BaseException | str) -> str:
    """The line that reports `error` about the file `path`, naming the file once.

    ``tarnelis: PATH: what went wrong``, or ``tarnelis: MESSAGE`` when the
    message names the file itself (the reader's words, or `explained`'s).
    """
    text = error_text(error)
    if text.startswith((_NAMED_BY_READER.format(path=path), f"{path} is ")):
        return f"{PROG}: {text}"
    return f"{PROG}: {path}: {text}"


# The files people take for tarnelis files: their first bytes, and what they are.
_OTHER_KINDS: Final = (
    (b"\x89PNG\r\n\x1a\n", "a PNG image"),
    (b"II*\x00", "a TIFF image"),
    (b"MM\x00*", "a TIFF image"),
    (b"\x93NUMPY", "a NumPy .npy file"),
)


def explained(path: str, error: BaseException) -> BaseException | str:
    """`error` as reported for `path`: a mask file of another format is called what it is.

    A tarnelis reader refuses a PNG, TIFF or .npy file as foreign data; the
    report then says which format the file is in and that ``convert`` reads
    it. Any other error is returned as it is.
    """
    if not isinstance(error, TarnelisError) or isinstance(error, DecompressionBombError):
        return error
    try:
        with open_regular(path) as file:
            head = file.read(8)
    except OSError:
        return error
    for signature, kind in _OTHER_KINDS:
        if head.startswith(signature):
            return f"{path} is {kind}, not a tarnelis file: convert it with tarnelis convert"
    return error


def report(stream: IO[str], path: str, error: BaseException | str) -> None:
    """Print the failure `error` of the file `path` on `stream`."""
    print(failure_line(path, error), file=stream)


class Progress:
    """A progress bar over `total` files on standard error, with failures printed above it.

    The bar is tqdm's, shown when tqdm is installed and standard error is a
    terminal; without it, failures are printed alone. Threads may report at
    once. Used as a context manager, which closes the bar.
    """

    def __init__(self, total: int) -> None:
        self._lock = threading.Lock()
        self._bar: Any = None
        try:
            from tqdm import tqdm
        except ImportError:
            return
        self._bar = tqdm(total=total, unit="file", disable=None, file=sys.stderr, dynamic_ncols=True)

    def done(self, path: str, failure: BaseException | str | None = None) -> None:
        """Count the file `path` as done, reporting `failure` on standard error if it failed."""
        with self._lock:
            if failure is not None:
                line = failure_line(path, failure)
                if self._bar is not None:
                    self._bar.write(line, file=sys.stderr)
                else:
                    print(line, file=sys.stderr)
            if self._bar is not None:
                self._bar.update(1)

    def __enter__(self) -> Progress:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if self._bar is not None:
            self._bar.close()


def map_in_order(call: Callable[[str], _Result], paths: Sequence[str], jobs: int) -> Iterator[_Result]:
    """``call`` on every path on `jobs` threads, the results in the order of `paths` as they come."""
    if jobs == 1:
        return map(call, paths)
    pool = ThreadPoolExecutor(max_workers=jobs)

    def results() -> Iterator[_Result]:
        with pool:
            yield from pool.map(call, paths)

    return results()


def size_text(size: float) -> str:
    """A size in bytes as people read it: ``36 B``, ``1.2 KiB``, ..."""
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError


def print_table(table: Sequence[Sequence[str]], left: frozenset[int]) -> None:
    """Print a header line and rows in aligned columns, the columns in `left` flush left.

    Prints nothing when there is no row below the header.
    """
    if len(table) < 2:
        return
    widths = [max(len(line[column]) for line in table) for column in range(len(table[0]))]
    for line in table:
        cells = [
            cell.ljust(w) if i in left else cell.rjust(w) for i, (cell, w) in enumerate(zip(line, widths, strict=True))
        ]
        print("  ".join(cells).rstrip())


# --- The files a run takes ------------------------------------------------------------------------


def walk(directory: str, skip: str | None = None) -> Iterator[str]:
    """Every file below `directory`, in name order, leaving out the tree `skip`.

    Symbolic links to folders below `directory` are not followed: each is
    named in a note on standard error.
    """
    skipped = os.path.realpath(skip) if skip is not None else None
    for root, folders, files in os.walk(directory):
        kept: list[str] = []
        for name in sorted(folders):
            path = os.path.join(root, name)
            if os.path.islink(path):
                note = f"{PROG}: note: {path}: a symbolic link to a folder, skipped (name it to include it)"
                print(note, file=sys.stderr)
            elif os.path.realpath(path) != skipped:
                kept.append(name)
        folders[:] = kept
        for name in sorted(files):
            yield os.path.join(root, name)


class Inputs:
    """Input files of one run, each taken once: by resolved path."""

    def __init__(self) -> None:
        self.seen: set[str] = set()

    def first_time(self, path: str) -> bool:
        """Return whether `path` is new to the run, and remember it."""
        resolved = os.path.realpath(path)
        if resolved in self.seen:
            return False
        self.seen.add(resolved)
        return True


def trn_files(names: list[str]) -> tuple[list[str], list[str]]:
    """The files named, each directory replaced by the .trn files below it, and the directories without any."""
    paths: list[str] = []
    empty: list[str] = []
    inputs = Inputs()
    for name in names:
        if os.path.isdir(name):
            found = [path for path in walk(name) if format_of(path) == "trn"]
            if not found:
                empty.append(name)
            paths.extend(path for path in found if inputs.first_time(path))
        elif inputs.first_time(name):
            paths.append(name)
    return paths, empty
