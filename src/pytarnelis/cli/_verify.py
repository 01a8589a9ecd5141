"""``tarnelis verify``: decode tarnelis files and report the invalid and the suspect ones."""

from __future__ import annotations

import argparse
import sys
from typing import Final

from .._codec import decode
from .._files import read_image
from .._formats import check_trn_pixels
from .._suspect import suspect_reasons
from ._common import (
    NO_TRN,
    WALK_RULES,
    Command,
    add_jobs,
    add_pixel_limit,
    explained,
    map_in_order,
    max_pixels,
    report,
    trn_files,
)

__all__ = ["COMMAND", "SUSPECT_STATUS"]

#: Exit status of `verify` when some files are suspect and none is invalid.
SUSPECT_STATUS: Final = 3


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="tarnelis files or directories")
    add_jobs(parser)
    add_pixel_limit(parser)


def _verdict(path: str, limit: int | None) -> BaseException | str | list[str]:
    """Why the file `path` is invalid, or the reasons it is suspect (none: valid)."""
    try:
        data = read_image(path)
        check_trn_pixels(data, limit)
        decode(data, max_pixels=limit)
        return suspect_reasons(data)
    except (OSError, ValueError, MemoryError) as error:
        return explained(path, error)


def _run(arguments: argparse.Namespace) -> int:
    limit = max_pixels(arguments)
    paths, empty = trn_files(arguments.files)
    for directory in empty:
        report(sys.stderr, directory, NO_TRN)
    invalid = suspect = 0
    verdicts = map_in_order(lambda path: _verdict(path, limit), paths, arguments.jobs)
    for path, verdict in zip(paths, verdicts, strict=True):
        if not isinstance(verdict, list):
            invalid += 1
            report(sys.stdout, path, verdict)
        elif verdict:
            suspect += 1
            report(sys.stdout, path, "suspect: " + "; ".join(verdict))
    print(f"{len(paths) - invalid - suspect} valid, {suspect} suspect, {invalid} invalid")
    if invalid or empty:
        return 1
    return SUSPECT_STATUS if suspect else 0


COMMAND: Final = Command(
    name="verify",
    help="decode tarnelis files and report the invalid and the suspect ones",
    description="Decode each file (directories: every .trn file below them) and report every "
    "invalid one, and every suspect one: a file that decodes but holds what no encoder "
    "writes, a trace of damage (the format has no checksum, so most damage decodes to "
    "another mask unnoticed). Suspect are a symbol table that is not strictly ascending "
    "and data after the last row record (more than the zero fill to the next 8-byte word, "
    "or non-zero bits in it).",
    epilog="example:\n  tarnelis verify trn/ extra.trn -j 2\n\n"
    "exit status: 0 every file valid, 1 any file invalid (or a directory without .trn\n"
    "files), 3 some files suspect and none invalid. Readers accept suspect files.\n\n" + WALK_RULES,
    add_arguments=_add_arguments,
    run=_run,
)
