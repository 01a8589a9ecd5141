"""The command-line tool ``tarnelis`` (also ``python -m pytarnelis``).

Commands: ``info`` describes tarnelis files, ``convert`` turns PNG, TIFF and
.npy masks into tarnelis files and back, ``verify`` decodes files and reports
the invalid and the suspect ones, ``show`` writes a colour preview, ``stats``
measures every label of every file, ``miou`` scores predicted masks against
ground truth (IoU of each class, mean IoU). Exit status 0 on success, 1 when any file
failed, 2 on usage errors, 3 when ``verify`` found suspect files but no invalid
one.

Each command is a module of this package that declares its arguments next to
what it does (``_info``, ``_convert``, ``_verify``, ``_show``, ``_stats``, ``_miou``);
``_common`` holds what they share: failure reports, the progress bar, the
walk over folders.
"""

from __future__ import annotations

import argparse
import sys
import textwrap
from collections.abc import Sequence
from typing import Final

from .. import __version__
from . import _convert, _info, _miou, _show, _stats, _verify
from ._common import PROG, Command, UsageError

__all__ = ["main"]

#: Every command, in the order ``--help`` lists them.
_COMMANDS: Final[tuple[Command, ...]] = (
    _info.COMMAND,
    _convert.COMMAND,
    _verify.COMMAND,
    _show.COMMAND,
    _stats.COMMAND,
    _miou.COMMAND,
)

_EXAMPLES: Final = """\
examples:
  tarnelis info masks/*.trn                   shape, labels, size and ratio of each file
  tarnelis info --json a.trn                  the same as JSON
  tarnelis convert VOC/SegmentationClass -o trn/ -j 2
                                              every PNG of a tree to .trn, mirrored under trn/
  tarnelis convert a.trn -o a.png             back to PNG (or .tif, .npy), chosen by extension
  tarnelis verify trn/                        decode every .trn file, report invalid and suspect ones
  tarnelis show a.trn -o preview.png          colour preview of the labels
  tarnelis stats trn/ --csv -j 2 > stats.csv  area, box and centroid of every label of every file
  tarnelis miou gt/ pred/ -j 2                IoU of each class and mean IoU, 255 ignored

exit status: 0 success, 1 a file failed, 2 usage error, 3 (verify) suspect files
"""

# Descriptions are wrapped to this width; the examples and rules of the epilogs keep their lines.
_WIDTH: Final = 79


def _parser() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    """The tool's parser, and each command's subparser by name."""
    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=textwrap.fill(
            "Store 2-D masks in the compact tarnelis format and inspect, verify, convert and preview them.", _WIDTH
        ),
        epilog=_EXAMPLES,
        formatter_class=formatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    command_parsers: dict[str, argparse.ArgumentParser] = {}
    for command in _COMMANDS:
        command_parser = subparsers.add_parser(
            command.name,
            help=command.help,
            description=textwrap.fill(command.description, _WIDTH),
            epilog=command.epilog,
            formatter_class=formatter,
        )
        command.add_arguments(command_parser)
        command_parsers[command.name] = command_parser
    return parser, command_parsers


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
    commands = {command.name: command for command in _COMMANDS}
    try:
        return commands[arguments.command].run(arguments)
    except UsageError as error:
        command_parsers[arguments.command].print_usage(sys.stderr)
        print(f"{PROG} {arguments.command}: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
