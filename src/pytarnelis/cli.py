"""The command-line tool ``tarnelis`` (also ``python -m pytarnelis``).

Commands: ``info`` describes tarnelis files, ``convert`` turns PNG, TIFF and
.npy masks into tarnelis files and back, ``verify`` decodes files and reports
the invalid and the suspect ones, ``show`` writes a colour preview, ``stats``
measures every label of every file. Exit status 0 on success, 1 when any file
failed, 2 on usage errors, 3 when ``verify`` found suspect files but no invalid
one.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import sys
import textwrap
import threading
from collections.abc import Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import IO, Any

import pytarnelis

from . import __version__
from ._codec import decode, info
from ._queries import Regions, regions
from ._files import read_image, replace_file
from ._formats import (
    FORMATS,
    MaskFile,
    MissingDependency,
    check_trn_pixels,
    format_of,
    mask_bytes,
    preview_bytes,
)
from ._suspect import suspect_reasons

__all__ = ["main"]

PROG = "tarnelis"

#: Exit status of `verify` when some files are suspect and none is invalid.
SUSPECT_STATUS = 3

EXAMPLES = """\
examples:
  tarnelis info masks/*.trn                   shape, labels, size and ratio of each file
  tarnelis info --json a.trn                  the same as JSON
  tarnelis convert VOC/SegmentationClass -o trn/ -j 2
                                              every PNG of a tree to .trn, mirrored under trn/
  tarnelis convert a.trn -o a.png             back to PNG (or .tif, .npy), chosen by extension
  tarnelis verify trn/                        decode every .trn file, report invalid and suspect ones
  tarnelis show a.trn -o preview.png          colour preview of the labels
  tarnelis stats trn/ --csv -j 2 > stats.csv  area, box and centroid of every label of every file

exit status: 0 success, 1 a file failed, 2 usage error, 3 (verify) suspect files
"""

WALK_RULES = """\
folders: every file below a folder named on the command line is taken, in
name order. Symbolic links to folders are followed when named on the command
line and skipped, with a note, inside a folder (which also keeps a walk out of
loops); links to files are followed. A file named twice, or reached twice, is
taken once (by its resolved path; convert: when its output is the same too).
A folder with no file to take is an error (info, verify).
"""

CONVERT_RULES = """\
safety: a conversion whose output would replace an input of the same run (the
same path, the same file through a link, or the input of another conversion)
is refused before anything is written, with or without --overwrite: converting
a folder in place that holds both a.png and a.trn needs --to to pick one way.
An existing output file is kept (counted as kept) unless --overwrite; a folder
where an output file should go is a failure. Two inputs with the same output
(a.png and a.tif): the first, in name order, is converted, the other fails.

multi-page TIFFs become one file per page: NAME_000.trn, NAME_001.trn, ... (at
least 3 digits, more when the page count needs them); pages may differ in shape.

pixel limit: an input whose mask (any page) has more than --max-pixels pixels
is refused from its header before a pixel is read; the default is
pytarnelis.MAX_PIXELS (2**30) for every format (Pillow's own limit is not
used). Each of the -j threads holds one mask and its copies in memory.
"""


def _parser() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Store 2-D masks in the compact tarnelis format and inspect, verify, convert and preview them.",
        epilog=EXAMPLES,
        formatter_class=formatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    info_parser = commands.add_parser(
        "info",
        help="describe tarnelis files",
        description="Print the shape, the labels, the size on disk and the ratio of the raw mask "
        "to that size for each file (directories: every .trn file below them), reading only "
        "headers and symbol tables. Exit status 1 if any file is invalid or a directory holds "
        "no .trn file.",
        epilog="example:\n  tarnelis info masks/*.trn\n  tarnelis info --json a.trn > a.json\n\n" + WALK_RULES,
        formatter_class=formatter,
    )
    info_parser.add_argument("files", nargs="+", metavar="FILE", help="tarnelis files or directories")
    info_parser.add_argument("--json", action="store_true", help="print a JSON list, one object per file")

    convert_parser = commands.add_parser(
        "convert",
        help="convert PNG, TIFF and .npy masks to tarnelis files and back",
        description="Convert mask files, or whole directory trees (mirrored under DEST), between "
        "PNG (8-bit grey or palette), TIFF, .npy and tarnelis (.trn). The output format is "
        "DEST's extension when one file is converted to a file name, else --to (default: trn, "
        "or png for .trn inputs). A file that fails is reported and skipped; existing outputs "
        "are kept unless --overwrite. Exit status 1 if any file failed.",
        epilog="example:\n  tarnelis convert VOC/SegmentationClass -o trn/ -j 2\n"
        "  tarnelis convert VOC/SegmentationClass -o trn/ --optimize   (smaller files)\n"
        "  tarnelis convert trn/ -o png/ --to png --palette\n  tarnelis convert mask.png -o mask.trn\n\n"
        + CONVERT_RULES
        + "\n"
        + WALK_RULES,
        formatter_class=formatter,
    )
    convert_parser.add_argument("sources", nargs="+", metavar="SRC", help="files or directories to convert")
    convert_parser.add_argument("-o", "--output", required=True, metavar="DEST", help="output file or directory")
    convert_parser.add_argument("--to", choices=sorted(FORMATS), help="output format for directory outputs")
    convert_parser.add_argument("-j", "--jobs", type=_positive, default=1, metavar="N", help="threads (default 1)")
    convert_parser.add_argument("--overwrite", action="store_true", help="replace existing output files")
    convert_parser.add_argument(
        "--palette",
        action="store_true",
        help="write PNGs as palette images in the label palette (as PASCAL VOC does) instead of 8-bit grey",
    )
    _add_pixel_limit(convert_parser)
    convert_parser.add_argument(
        "--optimize",
        action="store_true",
        help="write smaller .trn files (same format, any reader decodes them) at up to 3x the encoding time",
    )

    verify_parser = commands.add_parser(
        "verify",
        help="decode tarnelis files and report the invalid and the suspect ones",
        description="Decode each file (directories: every .trn file below them) and report every "
        "invalid one, and every suspect one: a file that decodes but holds what no encoder "
        "writes, a trace of damage (the format has no checksum, so most damage decodes to "
        "another mask unnoticed). Suspect are a symbol table that is not strictly ascending "
        "and data after the last row record (more than the zero fill to the next 8-byte word, "
        "or non-zero bits in it).",
        epilog="example:\n  tarnelis verify trn/ extra.trn\n\n"
        "exit status: 0 every file valid, 1 any file invalid (or a directory without .trn\n"
        "files), 3 some files suspect and none invalid. Readers accept suspect files.\n\n" + WALK_RULES,
        formatter_class=formatter,
    )
    verify_parser.add_argument("files", nargs="+", metavar="FILE", help="tarnelis files or directories")
    _add_pixel_limit(verify_parser)

    show_parser = commands.add_parser(
        "show",
        help="write a colour preview of a mask",
        description="Write a PNG in which every label has its own colour from a fixed palette "
        "(label 0 black, the colours PASCAL VOC uses): a palette PNG for labels up to 255, an "
        "RGB PNG for wider label maps (up to 2**24 labels get distinct colours). An existing "
        "file is replaced only with --overwrite, and never when it is the input itself.",
        epilog="example:\n  tarnelis show a.trn -o preview.png\n  tarnelis show labels16.png -o preview.png",
        formatter_class=formatter,
    )
    show_parser.add_argument("file", metavar="FILE", help="a tarnelis file (or PNG, TIFF, .npy mask)")
    show_parser.add_argument("-o", "--output", required=True, metavar="PNG", help="the preview to write")
    show_parser.add_argument("--overwrite", action="store_true", help="replace an existing PNG")
    _add_pixel_limit(show_parser)

    stats_parser = commands.add_parser(
        "stats",
        help="measure every label of tarnelis files",
        description="Print one row per file and label: the label's area in pixels, its bounding "
        "box (min_row, min_col, max_row, max_col, the maxima exclusive) and its centroid (mean row, "
        "mean column), measured from the stored runs without decoding the masks (directories: every "
        ".trn file below them). A file that fails is reported and skipped. Exit status 1 if any failed.",
        epilog="example:\n  tarnelis stats masks/\n  tarnelis stats trn/ --csv -j 2 > stats.csv",
        formatter_class=formatter,
    )
    stats_parser.add_argument("files", nargs="+", metavar="FILE", help="tarnelis files or directories")
    stats_format = stats_parser.add_mutually_exclusive_group()
    stats_format.add_argument("--json", action="store_true", help="print a JSON list, one object per file and label")
    stats_format.add_argument("--csv", action="store_true", help="print CSV with a header line")
    stats_parser.add_argument("-j", "--jobs", type=_positive, default=1, metavar="N", help="threads (default 1)")
    command_parsers = {
        "info": info_parser,
        "convert": convert_parser,
        "verify": verify_parser,
        "show": show_parser,
        "stats": stats_parser,
    }
    # Descriptions are wrapped here; the examples below them keep their lines.
    for each in (parser, *command_parsers.values()):
        each.description = textwrap.fill(each.description or "", 79)
    return parser, command_parsers


def _add_pixel_limit(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--max-pixels",
        type=_pixel_limit,
        default=argparse.SUPPRESS,
        metavar="N|none",
        help="refuse masks of more than N pixels, from their headers (default: pytarnelis.MAX_PIXELS, "
        "2**30); none lifts the limit",
    )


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


def _max_pixels(arguments: argparse.Namespace) -> int | None:
    """The --max-pixels given, else pytarnelis.MAX_PIXELS as it is now."""
    limit: int | None = getattr(arguments, "max_pixels", pytarnelis.MAX_PIXELS)
    return limit


def _error_text(error: BaseException, path: str = "") -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    text = str(error) or type(error).__name__
    # The reader's own prefix repeats the file name that the report starts with.
    return text.removeprefix(f"Error while reading file {path}: ")


def _report(stream: IO[str], path: str, error: BaseException | str) -> None:
    text = error if isinstance(error, str) else _error_text(error, path)
    print(f"{PROG}: {path}: {text}", file=stream)


def _write_error(error: BaseException) -> str:
    """The text for a failure to write an output (reported under the output's name)."""
    return f"cannot write: {_error_text(error)}"


def _size_text(size: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError


def _labels_text(labels: tuple[int, ...], limit: int = 12) -> str:
    shown = ",".join(map(str, labels[:limit]))
    return shown + (",..." if len(labels) > limit else "")


def _walk(directory: str, skip: str | None = None) -> Iterator[str]:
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


class _Inputs:
    """Input files of one run, each taken once: by resolved path."""

    def __init__(self) -> None:
        self.seen: set[str] = set()

    def first_time(self, path: str) -> bool:
        resolved = os.path.realpath(path)
        if resolved in self.seen:
            return False
        self.seen.add(resolved)
        return True


def _trn_files(names: list[str]) -> tuple[list[str], list[str]]:
    """The files named, each directory replaced by the .trn files below it, and the directories without any."""
    paths: list[str] = []
    empty: list[str] = []
    inputs = _Inputs()
    for name in names:
        if os.path.isdir(name):
            found = [path for path in _walk(name) if format_of(path) == "trn"]
            if not found:
                empty.append(name)
            paths.extend(path for path in found if inputs.first_time(path))
        elif inputs.first_time(name):
            paths.append(name)
    return paths, empty


_NO_TRN = "no .trn file below this directory"


def _command_info(arguments: argparse.Namespace) -> int:
    rows: list[dict[str, Any]] = []
    paths, empty = _trn_files(arguments.files)
    failed = len(empty)
    for directory in empty:
        _report(sys.stderr, directory, _NO_TRN)
    for path in paths:
        try:
            described = info(path)
        except (OSError, ValueError) as error:
            failed += 1
            if arguments.json:
                rows.append({"file": path, "error": _error_text(error, path)})
            else:
                _report(sys.stderr, path, error)
            continue
        rows.append(
            {
                "file": path,
                "shape": list(described.shape),
                "label_count": len(described.labels),
                "labels": list(described.labels),
                "size": described.nbytes,
                "raw": described.shape[0] * described.shape[1],
                "ratio": described.shape[0] * described.shape[1] / described.nbytes,
                "symbol_bit_width": described.symbol_bit_width,
                "count_bit_width": described.count_bit_width,
                "line_count_bit_width": described.line_count_bit_width,
            }
        )
    if arguments.json:
        json.dump(rows, sys.stdout, indent=2)
        print()
        return 1 if failed else 0
    table = [("FILE", "SHAPE", "LABELS", "VALUES", "SIZE", "RATIO")]
    for row in rows:
        table.append(
            (
                row["file"],
                "x".join(map(str, row["shape"])),
                str(row["label_count"]),
                _labels_text(tuple(row["labels"])),
                _size_text(row["size"]),
                f"{row['ratio']:.1f}x",
            )
        )
    if rows:
        widths = [max(len(line[column]) for line in table) for column in range(len(table[0]))]
        right = {1, 2, 4, 5}
        for line in table:
            cells = [cell.rjust(w) if i in right else cell.ljust(w) for i, (cell, w) in enumerate(zip(line, widths))]
            print("  ".join(cells).rstrip())
    return 1 if failed else 0


@dataclass
class _Job:
    source: str
    source_kind: str
    target_kind: str
    #: One output per mask of the source: one per page of a multi-page TIFF.
    targets: list[str]
    #: Why the job is refused, found while planning (nothing is written for it).
    error: BaseException | str | None = None


@dataclass
class _Tally:
    converted: int = 0
    kept: int = 0
    failed: int = 0
    bytes_before: int = 0
    bytes_after: int = 0
    lock: threading.Lock = field(default_factory=threading.Lock)


class _UsageError(Exception):
    """A request that cannot be carried out at all: exit status 2."""


def _with_kind(path: str, kind: str) -> str:
    return os.path.splitext(path)[0] + FORMATS[kind][0]


def _page_targets(target: str, pages: int) -> list[str]:
    """One output name per page: the name itself for one page, NAME_000.ext ... for more."""
    if pages == 1:
        return [target]
    stem, extension = os.path.splitext(target)
    digits = max(3, len(str(pages - 1)))
    return [f"{stem}_{page:0{digits}d}{extension}" for page in range(pages)]


def _plan(arguments: argparse.Namespace, max_pixels: int | None) -> list[_Job]:
    """The conversions asked for, those that must not run marked; raises _UsageError for impossible requests."""
    destination: str = arguments.output
    sources: list[str] = arguments.sources
    for source in sources:
        if not os.path.exists(source):
            raise _UsageError(f"{source}: no such file or directory")
    inputs = _Inputs()
    named = [source for source in sources if os.path.isdir(source) or inputs.first_time(source)]
    single_file = len(named) == 1 and not os.path.isdir(named[0])
    destination_kind = format_of(destination)

    def target_kind_for(source_kind: str) -> str:
        if arguments.to is not None:
            return str(arguments.to)
        return "png" if source_kind == "trn" else "trn"

    pairs: list[tuple[str, str, str, str]] = []  # source, its kind, target, target kind
    if single_file and destination_kind is not None and not os.path.isdir(destination):
        source_kind = format_of(named[0])
        if source_kind is None:
            raise _UsageError(f"{named[0]}: unknown format (known: .trn, .png, .tif, .tiff, .npy)")
        if arguments.to is not None and arguments.to != destination_kind:
            raise _UsageError(f"--to {arguments.to} contradicts the extension of {destination}")
        pairs.append((named[0], source_kind, destination, destination_kind))
    else:
        if os.path.exists(destination) and not os.path.isdir(destination):
            raise _UsageError(
                f"{destination}: exists and is not a directory (folders and several files are converted into one)"
            )
        for source in named:
            if os.path.isdir(source):
                # An output tree inside the source tree is not converted again.
                for path in _walk(source, skip=destination):
                    kind = format_of(path)
                    if kind is None or kind == target_kind_for(kind):
                        continue
                    relative = os.path.relpath(path, source)
                    target_kind = target_kind_for(kind)
                    target = _with_kind(os.path.join(destination, relative), target_kind)
                    pairs.append((path, kind, target, target_kind))
            else:
                kind = format_of(source)
                if kind is None:
                    raise _UsageError(f"{source}: unknown format (known: .trn, .png, .tif, .tiff, .npy)")
                target_kind = target_kind_for(kind)
                target = _with_kind(os.path.join(destination, os.path.basename(source)), target_kind)
                pairs.append((source, kind, target, target_kind))

    jobs: list[_Job] = []
    planned: set[tuple[str, str]] = set()
    for source, kind, target, target_kind in pairs:
        # The same conversion asked for twice (a file or a folder named twice) is done once.
        key = (os.path.realpath(source), os.path.realpath(target))
        if key in planned:
            continue
        planned.add(key)
        job = _Job(source, kind, target_kind, [target])
        if kind == "tiff":
            # The page count names the outputs; the pages are read later.
            try:
                with MaskFile(source, kind, max_pixels) as opened:
                    job.targets = _page_targets(target, opened.page_count)
            except Exception as error:  # reported as this file's failure
                job.error = error
        jobs.append(job)
    _refuse_outputs_over_inputs(jobs)
    return jobs


def _refuse_outputs_over_inputs(jobs: list[_Job]) -> None:
    """Mark the jobs whose outputs are an input of the run, or another job's output."""
    source_paths: dict[str, str] = {}
    source_files: dict[tuple[int, int], str] = {}
    for job in jobs:
        source_paths[os.path.realpath(job.source)] = job.source
        try:
            status = os.stat(job.source)
        except OSError:
            continue
        source_files[(status.st_dev, status.st_ino)] = job.source
    claimed: dict[str, str] = {}
    for job in jobs:
        for target in job.targets:
            resolved = os.path.realpath(target)
            source = source_paths.get(resolved)
            if source is None:
                try:
                    status = os.stat(target)
                except OSError:
                    pass
                else:
                    source = source_files.get((status.st_dev, status.st_ino))
            if source is not None:
                if source == job.source:
                    job.error = f"refused: the output {target} is the input itself (nothing was written)"
                else:
                    job.error = (
                        f"refused: the output {target} is also an input of this run, {source} "
                        "(nothing was written; --to converts one way only)"
                    )
                break
            if resolved in claimed and claimed[resolved] != job.source:
                job.error = f"refused: {claimed[resolved]} is also converted to {target}"
                break
        if job.error is None:
            for target in job.targets:
                claimed.setdefault(os.path.realpath(target), job.source)


def _convert_one(
    job: _Job, overwrite: bool, palette: bool, max_pixels: int | None, tally: _Tally, optimize: bool = False
) -> tuple[str, BaseException | str] | None:
    """Convert one job; return the name and the error to report on failure."""
    if job.error is not None:
        return job.source, job.error
    for target in job.targets:
        if os.path.isdir(target):
            return target, "cannot write: a directory is in the way of the output"
    todo = [page for page, target in enumerate(job.targets) if overwrite or not os.path.lexists(target)]
    if len(todo) < len(job.targets):
        with tally.lock:
            tally.kept += len(job.targets) - len(todo)
    if not todo:
        return None
    written = 0
    try:
        with MaskFile(job.source, job.source_kind, max_pixels) as source:
            if source.page_count != len(job.targets):
                return job.source, f"changed while being converted: {source.page_count} pages, not {len(job.targets)}"
            for page in todo:
                data = mask_bytes(source.read(page), job.target_kind, palette=palette, optimize=optimize)
                target = job.targets[page]
                try:
                    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
                    replace_file(target, data)
                except OSError as error:
                    return target, _write_error(error)
                written += len(data)
                with tally.lock:
                    tally.converted += 1
        before = os.path.getsize(job.source)
    except Exception as error:  # every failure of one file is reported, never fatal
        return job.source, error
    with tally.lock:
        tally.bytes_before += before
        tally.bytes_after += written
    return None


def _progress(total: int) -> Any:
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="file", disable=None, file=sys.stderr, dynamic_ncols=True)


def _report_failure(bar: Any, path: str, text: str) -> None:
    """Print one file's failure on standard error, above the progress bar when there is one."""
    message = f"{PROG}: {path}: {text}"
    if bar is not None:
        bar.write(message, file=sys.stderr)
    else:
        print(message, file=sys.stderr)


def _command_convert(arguments: argparse.Namespace) -> int:
    max_pixels = _max_pixels(arguments)
    jobs = _plan(arguments, max_pixels)
    tally = _Tally()
    bar = _progress(len(jobs))
    failures: list[BaseException | str] = []

    def run(job: _Job) -> None:
        failure = _convert_one(job, arguments.overwrite, arguments.palette, max_pixels, tally, arguments.optimize)
        with tally.lock:
            if failure is not None:
                path, error = failure
                tally.failed += 1
                failures.append(error)
                _report_failure(bar, path, error if isinstance(error, str) else _error_text(error, path))
            if bar is not None:
                bar.update(1)

    with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        for _ in pool.map(run, jobs):
            pass
    if bar is not None:
        bar.close()
    ratio = ""
    if tally.bytes_before and tally.bytes_after:
        factor = tally.bytes_before / tally.bytes_after
        ratio = f" ({factor:.1f}x smaller)" if factor >= 1 else f" ({1 / factor:.1f}x larger)"
    print(
        f"{tally.converted} converted, {tally.kept} kept (already there; --overwrite replaces them), "
        f"{tally.failed} failed; {_size_text(tally.bytes_before)} before, "
        f"{_size_text(tally.bytes_after)} after{ratio}"
    )
    if any(isinstance(error, MissingDependency) for error in failures):
        print(f"{PROG}: install the optional packages: pip install 'pytarnelis[cli]'", file=sys.stderr)
    return 1 if tally.failed else 0


def _command_verify(arguments: argparse.Namespace) -> int:
    max_pixels = _max_pixels(arguments)
    paths, empty = _trn_files(arguments.files)
    for directory in empty:
        _report(sys.stderr, directory, _NO_TRN)
    invalid = suspect = 0
    for path in paths:
        try:
            data = read_image(path)
            check_trn_pixels(data, max_pixels)
            decode(data, max_pixels=max_pixels)
            reasons = suspect_reasons(data)
        except (OSError, ValueError, MemoryError) as error:
            invalid += 1
            _report(sys.stdout, path, error)
            continue
        if reasons:
            suspect += 1
            _report(sys.stdout, path, "suspect: " + "; ".join(reasons))
    print(f"{len(paths) - invalid - suspect} valid, {suspect} suspect, {invalid} invalid")
    if invalid or empty:
        return 1
    return SUSPECT_STATUS if suspect else 0


def _same_file(first: str, second: str) -> bool:
    if os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def _command_show(arguments: argparse.Namespace) -> int:
    source: str = arguments.file
    output: str = arguments.output
    if _same_file(source, output):
        _report(sys.stderr, output, "refused: the preview would replace its input (nothing was written)")
        return 1
    if os.path.isdir(output):
        _report(sys.stderr, output, "cannot write: a directory is in the way of the preview")
        return 1
    if os.path.lexists(output) and not arguments.overwrite:
        _report(sys.stderr, output, "exists; --overwrite replaces it")
        return 1
    if not os.path.isdir(os.path.dirname(output) or "."):
        _report(sys.stderr, output, "cannot write: its directory does not exist")
        return 1
    try:
        with MaskFile(source, format_of(source) or "trn", _max_pixels(arguments)) as opened:
            if opened.page_count != 1:
                raise ValueError(
                    f"TIFF of {opened.page_count} pages: previews show one mask "
                    "(tarnelis convert writes one file per page)"
                )
            image = preview_bytes(opened.read())
    except (OSError, ValueError, MissingDependency) as error:
        _report(sys.stderr, source, error)
        return 1
    try:
        replace_file(output, image)
    except OSError as error:
        _report(sys.stderr, output, _write_error(error))
        return 1
    return 0


_STATS_COLUMNS = ("file", "label", "area", "min_row", "min_col", "max_row", "max_col", "centroid_row", "centroid_col")


def _measure_file(path: str) -> Regions:
    """The regions of the tarnelis file at `path`, a regular file."""
    return regions(read_image(path))


def _stats_rows(path: str, found: Regions) -> list[tuple[Any, ...]]:
    return [
        (path, int(label), int(area), *map(int, box), float(centre[0]), float(centre[1]))
        for label, area, box, centre in zip(found.labels, found.area, found.bbox, found.centroid)
    ]


def _command_stats(arguments: argparse.Namespace) -> int:
    paths, empty = _trn_files(arguments.files)
    for directory in empty:
        _report(sys.stderr, directory, _NO_TRN)
    bar = _progress(len(paths))
    lock = threading.Lock()
    failures: list[tuple[str, BaseException]] = []

    def run(path: str) -> Regions | BaseException:
        try:
            result: Regions | BaseException = _measure_file(path)
        except Exception as error:  # every failure of one file is reported, never fatal
            result = error
        with lock:
            if isinstance(result, BaseException):
                failures.append((path, result))
                _report_failure(bar, path, _error_text(result, path))
            if bar is not None:
                bar.update(1)
        return result

    with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        results = list(pool.map(run, paths))
    if bar is not None:
        bar.close()
    rows: list[tuple[Any, ...]] = []
    for path, result in zip(paths, results):
        if not isinstance(result, BaseException):
            rows.extend(_stats_rows(path, result))
    if arguments.json:
        listed: list[dict[str, Any]] = [
            {"file": r[0], "label": r[1], "area": r[2], "bbox": list(r[3:7]), "centroid": list(r[7:9])} for r in rows
        ]
        listed += [{"file": path, "error": _error_text(error, path)} for path, error in failures]
        json.dump(listed, sys.stdout, indent=2)
        print()
    elif arguments.csv:
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(_STATS_COLUMNS)
        writer.writerows(rows)
    else:
        table = [tuple(column.upper() for column in _STATS_COLUMNS)]
        table += [(*map(str, r[:7]), f"{r[7]:.2f}", f"{r[8]:.2f}") for r in rows]
        if rows:
            widths = [max(len(line[column]) for line in table) for column in range(len(table[0]))]
            for line in table:
                cells = [cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(line, widths))]
                print("  ".join(cells).rstrip())
    return 1 if failures or empty else 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line `argv` (default: ``sys.argv[1:]``) and return the exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name.

    Returns
    -------
    int
        0 on success (and after ``--help`` or ``--version``), 1 when any file
        failed, 2 on usage errors, 3 when ``verify`` found suspect files and
        no invalid one; the messages go to standard output and standard
        error.

    Examples
    --------
    >>> from pytarnelis.cli import main
    >>> main(["verify", "no-such-file.trn"])
    tarnelis: no-such-file.trn: No such file or directory
    0 valid, 0 suspect, 1 invalid
    1
    """
    parser, command_parsers = _parser()
    try:
        arguments = parser.parse_args(argv)
    except SystemExit as exit:  # --help, --version and usage errors
        return exit.code if isinstance(exit.code, int) else 2
    commands = {
        "info": _command_info,
        "convert": _command_convert,
        "verify": _command_verify,
        "show": _command_show,
        "stats": _command_stats,
    }
    try:
        return commands[arguments.command](arguments)
    except _UsageError as error:
        command_parsers[arguments.command].print_usage(sys.stderr)
        print(f"{PROG} {arguments.command}: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
