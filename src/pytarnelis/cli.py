"""The command-line tool ``tarnelis`` (also ``python -m pytarnelis``).

Commands: ``info`` describes tarnelis files, ``convert`` turns PNG, TIFF and
.npy masks into tarnelis files and back, ``verify`` decodes files and reports
the invalid ones, ``show`` writes a colour preview, ``stats`` measures every
label of every file. Exit status 0 on success,
1 when any file failed, 2 on usage errors.
"""

from __future__ import annotations

import argparse
import csv
import errno
import json
import os
import stat
import sys
import textwrap
import threading
from collections.abc import Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import IO, Any

from . import __version__
from ._codec import info, read
from ._formats import FORMATS, MissingDependency, format_of, load_mask, mask_bytes
from ._queries import Regions, regions
from ._files import replace_file

__all__ = ["main"]

PROG = "tarnelis"

EXAMPLES = """\
examples:
  tarnelis info masks/*.trn                   shape, labels, size and ratio of each file
  tarnelis info --json a.trn                  the same as JSON
  tarnelis convert VOC/SegmentationClass -o trn/ -j 2
                                              every PNG of a tree to .trn, mirrored under trn/
  tarnelis convert a.trn -o a.png             back to PNG (or .tif, .npy), chosen by extension
  tarnelis verify trn/                        decode every .trn file, report the invalid ones
  tarnelis show a.trn -o preview.png          colour preview of the labels
  tarnelis stats trn/ --csv -j 2 > stats.csv  area, box and centroid of every label of every file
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
        "headers and symbol tables. Exit status 1 if any file is invalid.",
        epilog="example:\n  tarnelis info masks/*.trn\n  tarnelis info --json a.trn > a.json",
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
        "are kept unless --overwrite.",
        epilog="example:\n  tarnelis convert VOC/SegmentationClass -o trn/ -j 2\n"
        "  tarnelis convert trn/ -o png/ --to png --palette\n  tarnelis convert mask.png -o mask.trn",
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

    verify_parser = commands.add_parser(
        "verify",
        help="decode tarnelis files and report the invalid ones",
        description="Decode each file (directories: every .trn file below them) and report every "
        "invalid one. Exit status 1 if any is invalid.",
        epilog="example:\n  tarnelis verify trn/ extra.trn",
        formatter_class=formatter,
    )
    verify_parser.add_argument("files", nargs="+", metavar="FILE", help="tarnelis files or directories")

    show_parser = commands.add_parser(
        "show",
        help="write a colour preview of a mask",
        description="Write a PNG in which every label has its own colour from a fixed palette "
        "(label 0 black, the colours PASCAL VOC uses).",
        epilog="example:\n  tarnelis show a.trn -o preview.png",
        formatter_class=formatter,
    )
    show_parser.add_argument("file", metavar="FILE", help="a tarnelis file (or PNG, TIFF, .npy mask)")
    show_parser.add_argument("-o", "--output", required=True, metavar="PNG", help="the preview to write")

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


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _error_text(error: BaseException, path: str = "") -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    text = str(error) or type(error).__name__
    # The reader's own prefix repeats the file name that the report starts with.
    return text.removeprefix(f"Error while reading file {path}: ")


def _report(stream: IO[str], path: str, error: BaseException) -> None:
    print(f"{PROG}: {path}: {_error_text(error, path)}", file=stream)


def _size_text(size: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError


def _labels_text(labels: tuple[int, ...], limit: int = 12) -> str:
    shown = ",".join(map(str, labels[:limit]))
    return shown + (",..." if len(labels) > limit else "")


def _trn_files(names: list[str]) -> list[str]:
    """The files named, with each directory replaced by the .trn files below it."""
    paths: list[str] = []
    for name in names:
        if os.path.isdir(name):
            paths.extend(path for path in _walk(name) if format_of(path) == "trn")
        else:
            paths.append(name)
    return paths


def _command_info(arguments: argparse.Namespace) -> int:
    rows: list[dict[str, Any]] = []
    failed = 0
    for path in _trn_files(arguments.files):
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
    target: str
    source_kind: str
    target_kind: str


@dataclass
class _Tally:
    converted: int = 0
    kept: int = 0
    failed: int = 0
    bytes_before: int = 0
    bytes_after: int = 0
    lock: threading.Lock = field(default_factory=threading.Lock)


def _walk(directory: str, skip: str | None = None) -> Iterator[str]:
    """Every file below `directory`, in a fixed order, leaving out the tree `skip`."""
    skipped = os.path.realpath(skip) if skip is not None else None
    for root, folders, files in os.walk(directory):
        folders[:] = sorted(f for f in folders if os.path.realpath(os.path.join(root, f)) != skipped)
        for name in sorted(files):
            yield os.path.join(root, name)


def _plan(arguments: argparse.Namespace) -> list[_Job]:
    """The conversions asked for; raises _UsageError for impossible requests."""
    destination: str = arguments.output
    sources: list[str] = arguments.sources
    for source in sources:
        if not os.path.exists(source):
            raise _UsageError(f"{source}: no such file or directory")
    single_file = len(sources) == 1 and not os.path.isdir(sources[0])
    destination_kind = format_of(destination)
    if single_file and destination_kind is not None and not os.path.isdir(destination):
        source_kind = format_of(sources[0])
        if source_kind is None:
            raise _UsageError(f"{sources[0]}: unknown format (known: .trn, .png, .tif, .tiff, .npy)")
        if arguments.to is not None and arguments.to != destination_kind:
            raise _UsageError(f"--to {arguments.to} contradicts the extension of {destination}")
        return [_Job(sources[0], destination, source_kind, destination_kind)]

    def target_kind_for(source_kind: str) -> str:
        if arguments.to is not None:
            return str(arguments.to)
        return "png" if source_kind == "trn" else "trn"

    jobs: list[_Job] = []
    for source in sources:
        if os.path.isdir(source):
            # An output tree inside the source tree is not converted again.
            for path in _walk(source, skip=destination):
                kind = format_of(path)
                if kind is None or kind == target_kind_for(kind):
                    continue
                relative = os.path.relpath(path, source)
                jobs.append(_Job(path, _with_kind(os.path.join(destination, relative), target_kind_for(kind)),
                                 kind, target_kind_for(kind)))
        else:
            kind = format_of(source)
            if kind is None:
                raise _UsageError(f"{source}: unknown format (known: .trn, .png, .tif, .tiff, .npy)")
            target = _with_kind(os.path.join(destination, os.path.basename(source)), target_kind_for(kind))
            jobs.append(_Job(source, target, kind, target_kind_for(kind)))
    return jobs


def _with_kind(path: str, kind: str) -> str:
    return os.path.splitext(path)[0] + FORMATS[kind][0]


class _UsageError(Exception):
    """A request that cannot be carried out at all: exit status 2."""


def _convert_one(job: _Job, overwrite: bool, palette: bool, claimed: set[str], tally: _Tally) -> BaseException | None:
    with tally.lock:
        if job.target in claimed:
            return ValueError(f"another source is also converted to {job.target}")
        claimed.add(job.target)
    if not overwrite and os.path.lexists(job.target):
        with tally.lock:
            tally.kept += 1
        return None
    try:
        mask = load_mask(job.source, job.source_kind)
        data = mask_bytes(mask, job.target_kind, palette=palette)
        os.makedirs(os.path.dirname(job.target) or ".", exist_ok=True)
        replace_file(job.target, data)
        before = os.path.getsize(job.source)
    except Exception as error:  # every failure of one file is reported, never fatal
        return error
    with tally.lock:
        tally.converted += 1
        tally.bytes_before += before
        tally.bytes_after += len(data)
    return None


def _progress(total: int) -> Any:
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="file", disable=None, file=sys.stderr, dynamic_ncols=True)


def _command_convert(arguments: argparse.Namespace) -> int:
    jobs = _plan(arguments)
    tally = _Tally()
    claimed: set[str] = set()
    bar = _progress(len(jobs))
    failures: list[tuple[str, BaseException]] = []

    def run(job: _Job) -> None:
        error = _convert_one(job, arguments.overwrite, arguments.palette, claimed, tally)
        with tally.lock:
            if error is not None:
                tally.failed += 1
                failures.append((job.source, error))
                message = f"{PROG}: {job.source}: {_error_text(error, job.source)}"
                if bar is not None:
                    bar.write(message, file=sys.stderr)
                else:
                    print(message, file=sys.stderr)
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
    if any(isinstance(error, MissingDependency) for _, error in failures):
        print(f"{PROG}: install the optional packages: pip install 'pytarnelis[cli]'", file=sys.stderr)
    return 1 if tally.failed else 0


def _command_verify(arguments: argparse.Namespace) -> int:
    paths = _trn_files(arguments.files)
    invalid = 0
    for path in paths:
        try:
            read(path)
        except (OSError, ValueError, MemoryError) as error:
            invalid += 1
            _report(sys.stdout, path, error)
    print(f"{len(paths) - invalid} valid, {invalid} invalid")
    return 1 if invalid else 0


def _command_show(arguments: argparse.Namespace) -> int:
    try:
        mask = load_mask(arguments.file, format_of(arguments.file) or "trn")
        replace_file(arguments.output, mask_bytes(mask, "png", palette=True))
    except (OSError, ValueError, MissingDependency) as error:
        _report(sys.stderr, arguments.file, error)
        return 1
    return 0


_STATS_COLUMNS = ("file", "label", "area", "min_row", "min_col", "max_row", "max_col", "centroid_row", "centroid_col")


def _measure_file(path: str) -> Regions:
    """The regions of the tarnelis file at `path`, a regular file."""
    with open(path, "rb") as file:
        if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
            raise OSError(errno.EINVAL, "Not a regular file", path)
        return regions(file.read())


def _stats_rows(path: str, found: Regions) -> list[tuple[Any, ...]]:
    return [
        (path, int(label), int(area), *map(int, box), float(centre[0]), float(centre[1]))
        for label, area, box, centre in zip(found.labels, found.area, found.bbox, found.centroid)
    ]


def _command_stats(arguments: argparse.Namespace) -> int:
    paths = _trn_files(arguments.files)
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
                message = f"{PROG}: {path}: {_error_text(result, path)}"
                if bar is not None:
                    bar.write(message, file=sys.stderr)
                else:
                    print(message, file=sys.stderr)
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
    return 1 if failures else 0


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
        failed, 2 on usage errors; the messages go to standard output and
        standard error.

    Examples
    --------
    >>> from pytarnelis.cli import main
    >>> main(["verify", "no-such-file.trn"])
    tarnelis: no-such-file.trn: No such file or directory
    0 valid, 1 invalid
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
