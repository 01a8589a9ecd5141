"""``tarnelis convert``: mask files and trees of them between PNG, TIFF, .npy and tarnelis.

A run is planned before anything is written: the sources named become pairs
of an input and an output (`_pairs`), the pairs become jobs, one per input,
with one output per mask of the input (`_jobs`), and jobs whose outputs would
replace an input of the run are marked refused (`_refuse_outputs_over_inputs`).
The jobs then run on ``-j`` threads (`_convert_one`), each file's failure
reported and counted, never fatal.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Final, NamedTuple

from .._files import flush_to_disk, replace_file
from .._formats import FORMATS, MaskFile, MissingDependency, format_of, mask_bytes
from ._common import (
    PROG,
    WALK_RULES,
    Command,
    Inputs,
    Progress,
    UsageError,
    add_jobs,
    add_pixel_limit,
    explained,
    max_pixels,
    size_text,
    walk,
    write_error,
)
from ._volume import ZARR_RULES, convert_to_zarr, is_zarr

__all__ = ["COMMAND", "page_targets"]

_RULES: Final = """\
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


_DURABILITY: Final = """\
crashes: every output is written under a temporary name and renamed once
complete, so a killed run never leaves a partial file under an output's name.
The outputs are flushed to disk once, at the end of the run; a crash of the
system before that may lose outputs of the run, or on some file systems leave
them empty: run again with --overwrite (or check with tarnelis verify).
--durable flushes each file before its rename instead (a few ms per file).
"""


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("sources", nargs="+", metavar="SRC", help="files or directories to convert")
    parser.add_argument("-o", "--output", required=True, metavar="DEST", help="output file or directory")
    parser.add_argument("--to", choices=sorted(FORMATS), help="output format for directory outputs")
    add_jobs(parser)
    parser.add_argument("--overwrite", action="store_true", help="replace existing output files")
    parser.add_argument(
        "--palette",
        action="store_true",
        help="write PNGs as palette images in the label palette (as PASCAL VOC does) instead of 8-bit grey",
    )
    add_pixel_limit(parser)
    parser.add_argument(
        "--fast",
        action="store_true",
        help="write .trn files with the default encoder, up to 3.4x faster and often a quarter larger (by default "
        "the optimizing encoder writes the smallest files of the same format, which any reader decodes)",
    )
    # The optimizing encoder was once asked for with --optimize; it is now the default.
    parser.add_argument("--optimize", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument(
        "--durable",
        action="store_true",
        help="flush each output to disk before it takes its name (an fsync per file, a few ms each); by default "
        "outputs are flushed together at the end of the run",
    )


# --- Planning -------------------------------------------------------------------------------------


class _Pair(NamedTuple):
    """One input and the output it is converted to, with their formats."""

    source: str
    kind: str
    target: str
    target_kind: str


@dataclass
class _Job:
    source: str
    source_kind: str
    target_kind: str
    #: One output per mask of the source: one per page of a multi-page TIFF.
    targets: list[str]
    #: Why the job is refused, found while planning (nothing is written for it).
    error: BaseException | str | None = None


def _named_sources(sources: list[str]) -> list[str]:
    """The sources as named, each file once; raises UsageError for one that does not exist."""
    for source in sources:
        if not os.path.exists(source):
            raise UsageError(f"{source}: no such file or directory")
    inputs = Inputs()
    return [source for source in sources if os.path.isdir(source) or inputs.first_time(source)]


def _target_kind(source_kind: str, to: str | None) -> str:
    """The output format of a source of `source_kind`: --to, else png for .trn and trn for the rest."""
    if to is not None:
        return to
    return "png" if source_kind == "trn" else "trn"


def _named_kind(source: str) -> str:
    """The format of a file named on the command line; raises UsageError if its extension names none."""
    kind = format_of(source)
    if kind is None:
        raise UsageError(f"{source}: unknown format (known: .trn, .png, .tif, .tiff, .npy)")
    return kind


def _with_kind(path: str, kind: str) -> str:
    return os.path.splitext(path)[0] + FORMATS[kind][0]


def _converts_to_one_file(sources: list[str], destination: str) -> bool:
    """Whether the run converts one file to the file `destination` (else into the folder `destination`)."""
    single_file = len(sources) == 1 and not os.path.isdir(sources[0])
    return single_file and format_of(destination) is not None and not os.path.isdir(destination)


def _file_pair(source: str, destination: str, to: str | None) -> _Pair:
    """The one file `source` converted to the file `destination`, whose extension names the format."""
    kind = _named_kind(source)
    destination_kind = format_of(destination)
    assert destination_kind is not None
    if to is not None and to != destination_kind:
        raise UsageError(f"--to {to} contradicts the extension of {destination}")
    return _Pair(source, kind, destination, destination_kind)


def _folder_pairs(folder: str, destination: str, to: str | None) -> list[_Pair]:
    """Every file of a known format below `folder`, converted into the same place below `destination`.

    Files already of their output format are left out, and so is an output
    tree inside `folder`, which is not converted again.
    """
    pairs: list[_Pair] = []
    for path in walk(folder, skip=destination):
        kind = format_of(path)
        if kind is None:
            continue
        target_kind = _target_kind(kind, to)
        if kind == target_kind:
            continue
        target = _with_kind(os.path.join(destination, os.path.relpath(path, folder)), target_kind)
        pairs.append(_Pair(path, kind, target, target_kind))
    return pairs


def _pairs(sources: list[str], destination: str, to: str | None) -> list[_Pair]:
    """Each input of the run and its output; raises UsageError for requests that cannot be carried out."""
    if _converts_to_one_file(sources, destination):
        return [_file_pair(sources[0], destination, to)]
    if os.path.exists(destination) and not os.path.isdir(destination):
        raise UsageError(
            f"{destination}: exists and is not a directory (folders and several files are converted into one)"
        )
    pairs: list[_Pair] = []
    for source in sources:
        if os.path.isdir(source):
            pairs += _folder_pairs(source, destination, to)
        else:
            kind = _named_kind(source)
            target_kind = _target_kind(kind, to)
            target = _with_kind(os.path.join(destination, os.path.basename(source)), target_kind)
            pairs.append(_Pair(source, kind, target, target_kind))
    return pairs


def page_targets(target: str, pages: int) -> list[str]:
    """One output name per page: the name itself for one page, NAME_000.ext ... for more."""
    if pages == 1:
        return [target]
    stem, extension = os.path.splitext(target)
    digits = max(3, len(str(pages - 1)))
    return [f"{stem}_{page:0{digits}d}{extension}" for page in range(pages)]


def _jobs(pairs: list[_Pair], max_pixels: int | None) -> list[_Job]:
    """One job per pair, the same conversion asked for twice (a file or a folder named twice) once.

    A TIFF is opened to count its pages, which name its outputs; one that
    cannot be opened is a job that fails with the reason.
    """
    jobs: list[_Job] = []
    planned: set[tuple[str, str]] = set()
    for source, kind, target, target_kind in pairs:
        key = (os.path.realpath(source), os.path.realpath(target))
        if key in planned:
            continue
        planned.add(key)
        job = _Job(source, kind, target_kind, [target])
        if kind == "tiff":
            # The page count names the outputs; the pages are read later.
            try:
                with MaskFile(source, kind, max_pixels) as opened:
                    job.targets = page_targets(target, opened.page_count)
            except Exception as error:  # reported as this file's failure
                job.error = error
        jobs.append(job)
    return jobs


class _Sources:
    """The inputs of a run, found by resolved path or as the same file on disk (a hard link)."""

    def __init__(self, jobs: list[_Job]) -> None:
        self._by_path: dict[str, str] = {}
        self._by_file: dict[tuple[int, int], str] = {}
        for job in jobs:
            self._by_path[os.path.realpath(job.source)] = job.source
            try:
                status = os.stat(job.source)
            except OSError:
                continue
            self._by_file[(status.st_dev, status.st_ino)] = job.source

    def at(self, path: str) -> str | None:
        """The input of the run that `path` is, or None."""
        source = self._by_path.get(os.path.realpath(path))
        if source is not None:
            return source
        try:
            status = os.stat(path)
        except OSError:
            return None
        return self._by_file.get((status.st_dev, status.st_ino))


def _output_refusal(source: str, target: str, sources: _Sources, claimed: dict[str, str]) -> str | None:
    """Why `source` must not be converted to `target`, or None.

    Refused are an output that is an input of the run (`source` itself or
    another) and one that another input of the run is converted to first.
    """
    existing = sources.at(target)
    if existing == source:
        return f"refused: the output {target} is the input itself (nothing was written)"
    if existing is not None:
        return (
            f"refused: the output {target} is also an input of this run, {existing} "
            "(nothing was written; --to converts one way only)"
        )
    claimant = claimed.get(os.path.realpath(target))
    if claimant is not None and claimant != source:
        return f"refused: {claimant} is also converted to {target}"
    return None


def _refuse_outputs_over_inputs(jobs: list[_Job]) -> None:
    """Mark the jobs whose outputs are an input of the run, or another job's output."""
    sources = _Sources(jobs)
    claimed: dict[str, str] = {}  # each output, resolved, and the input first converted to it
    for job in jobs:
        for target in job.targets:
            refusal = _output_refusal(job.source, target, sources, claimed)
            if refusal is not None:
                job.error = refusal
                break
        if job.error is None:
            for target in job.targets:
                claimed.setdefault(os.path.realpath(target), job.source)


def _plan(arguments: argparse.Namespace, max_pixels: int | None) -> list[_Job]:
    """The conversions asked for, those that must not run marked; raises UsageError for impossible requests."""
    pairs = _pairs(_named_sources(arguments.sources), arguments.output, arguments.to)
    jobs = _jobs(pairs, max_pixels)
    _refuse_outputs_over_inputs(jobs)
    return jobs


# --- Converting -----------------------------------------------------------------------------------


@dataclass
class _Tally:
    converted: int = 0
    kept: int = 0
    failed: int = 0
    bytes_before: int = 0
    bytes_after: int = 0
    #: The failures, for the note on missing optional packages.
    failures: list[BaseException | str] = field(default_factory=list[BaseException | str])
    lock: threading.Lock = field(default_factory=threading.Lock)


@dataclass(frozen=True)
class _Options:
    overwrite: bool
    palette: bool
    optimize: bool
    max_pixels: int | None
    durable: bool


def _convert_one(job: _Job, options: _Options, tally: _Tally) -> tuple[str, BaseException | str] | None:
    """Convert one job; return the name and the error to report on failure."""
    if job.error is not None:
        return job.source, job.error
    for target in job.targets:
        if os.path.isdir(target):
            return target, "cannot write: a directory is in the way of the output"
    todo = [page for page, target in enumerate(job.targets) if options.overwrite or not os.path.lexists(target)]
    if len(todo) < len(job.targets):
        with tally.lock:
            tally.kept += len(job.targets) - len(todo)
    if not todo:
        return None
    written = 0
    try:
        with MaskFile(job.source, job.source_kind, options.max_pixels) as source:
            if source.page_count != len(job.targets):
                return job.source, f"changed while being converted: {source.page_count} pages, not {len(job.targets)}"
            for page in todo:
                mask = source.read(page)
                data = mask_bytes(mask, job.target_kind, palette=options.palette, optimize=options.optimize)
                target = job.targets[page]
                try:
                    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
                    replace_file(target, data, durable=options.durable)
                except OSError as error:
                    return target, write_error(error)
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


def _summary(tally: _Tally) -> str:
    ratio = ""
    if tally.bytes_before and tally.bytes_after:
        factor = tally.bytes_before / tally.bytes_after
        ratio = f" ({factor:.1f}x smaller)" if factor >= 1 else f" ({1 / factor:.1f}x larger)"
    return (
        f"{tally.converted} converted, {tally.kept} kept (already there; --overwrite replaces them), "
        f"{tally.failed} failed; {size_text(tally.bytes_before)} before, "
        f"{size_text(tally.bytes_after)} after{ratio}"
    )


def _run(arguments: argparse.Namespace) -> int:
    limit = max_pixels(arguments)
    if arguments.fast and arguments.optimize:
        raise UsageError("--fast and --optimize contradict each other (the optimizing encoder is the default)")
    if is_zarr(arguments.output):
        return convert_to_zarr(arguments, limit, optimize=not arguments.fast)
    jobs = _plan(arguments, limit)
    options = _Options(arguments.overwrite, arguments.palette, not arguments.fast, limit, arguments.durable)
    tally = _Tally()
    with Progress(len(jobs)) as progress:

        def run(job: _Job) -> None:
            failure = _convert_one(job, options, tally)
            if failure is None:
                progress.done(job.source)
                return
            with tally.lock:
                tally.failed += 1
                tally.failures.append(failure[1])
            path, error = failure
            progress.done(path, explained(path, error) if isinstance(error, BaseException) else error)

        with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
            for _ in pool.map(run, jobs):
                pass
    if tally.converted and not options.durable:
        # One flush for the run instead of one per file: every output already
        # had its whole content under a temporary name before it took its own.
        flush_to_disk(sorted({os.path.dirname(target) or "." for job in jobs for target in job.targets}))
    print(_summary(tally))
    if any(isinstance(error, MissingDependency) for error in tally.failures):
        print(f"{PROG}: install the optional packages: pip install 'pytarnelis[cli]'", file=sys.stderr)
    return 1 if tally.failed else 0


COMMAND: Final = Command(
    name="convert",
    help="convert PNG, TIFF and .npy masks to tarnelis files and back",
    description="Convert mask files, or whole directory trees (mirrored under DEST), between "
    "PNG (8-bit grey or palette), TIFF, .npy and tarnelis (.trn), or into one zarr array "
    "(DEST ending in .zarr). The output format is "
    "DEST's extension when one file is converted to a file name, else --to (default: trn, "
    "or png for .trn inputs). .trn files are written by the optimizing encoder (--fast: the "
    "default encoder). A file that fails is reported and skipped; existing outputs "
    "are kept unless --overwrite. Exit status 1 if any file failed.",
    epilog="example:\n  tarnelis convert VOC/SegmentationClass -o trn/ -j 2\n"
    "  tarnelis convert VOC/SegmentationClass -o trn/ --fast   (the default encoder, faster)\n"
    "  tarnelis convert trn/ -o png/ --to png --palette\n  tarnelis convert mask.png -o mask.trn\n"
    "  tarnelis convert slices/ -o volume.zarr -j 2          (a folder of slices, one 3-D array)\n"
    "  tarnelis convert labels16.png -o labels.zarr          (labels above 255)\n\n"
    + _RULES
    + "\n"
    + _DURABILITY
    + "\n"
    + ZARR_RULES
    + "\n"
    + WALK_RULES,
    add_arguments=_add_arguments,
    run=_run,
)
