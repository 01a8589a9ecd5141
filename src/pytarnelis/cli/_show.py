"""``tarnelis show``: a colour preview of one mask."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Final

from .._files import replace_file
from .._formats import MaskFile, MissingDependency, format_of, preview_bytes
from ._common import Command, add_pixel_limit, explained, max_pixels, report, write_error

__all__ = ["COMMAND"]


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="a tarnelis file (or PNG, TIFF, .npy mask)")
    parser.add_argument("-o", "--output", required=True, metavar="PNG", help="the preview to write")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing PNG")
    add_pixel_limit(parser)


def _same_file(first: str, second: str) -> bool:
    if os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def _output_refusal(source: str, output: str, overwrite: bool) -> str | None:
    """Why the preview cannot be written to `output`, found before the input is read; None if it can."""
    if _same_file(source, output):
        return "refused: the preview would replace its input (nothing was written)"
    if os.path.isdir(output):
        return "cannot write: a directory is in the way of the preview"
    if os.path.lexists(output) and not overwrite:
        return "exists; --overwrite replaces it"
    if not os.path.isdir(os.path.dirname(output) or "."):
        return "cannot write: its directory does not exist"
    return None


def _run(arguments: argparse.Namespace) -> int:
    source: str = arguments.file
    output: str = arguments.output
    refusal = _output_refusal(source, output, arguments.overwrite)
    if refusal is not None:
        report(sys.stderr, output, refusal)
        return 1
    try:
        with MaskFile(source, format_of(source) or "trn", max_pixels(arguments)) as opened:
            if opened.page_count != 1:
                raise ValueError(
                    f"TIFF of {opened.page_count} pages: previews show one mask "
                    "(tarnelis convert writes one file per page)"
                )
            image = preview_bytes(opened.read())
    except (OSError, ValueError, MissingDependency) as error:
        report(sys.stderr, source, explained(source, error))
        return 1
    try:
        replace_file(output, image)
    except OSError as error:
        report(sys.stderr, output, write_error(error))
        return 1
    return 0


COMMAND: Final = Command(
    name="show",
    help="write a colour preview of a mask",
    description="Write a PNG in which every label has its own colour from a fixed palette "
    "(label 0 black, the colours PASCAL VOC uses): a palette PNG for labels up to 255, an "
    "RGB PNG for wider label maps (up to 2**24 labels get distinct colours). An existing "
    "file is replaced only with --overwrite, and never when it is the input itself.",
    epilog="example:\n  tarnelis show a.trn -o preview.png\n  tarnelis show labels16.png -o preview.png",
    add_arguments=_add_arguments,
    run=_run,
)
