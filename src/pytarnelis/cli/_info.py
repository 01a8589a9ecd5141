"""``tarnelis info``: the shape, labels, size and ratio of tarnelis files, from their headers."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, Final

from .._codec import info
from .._info import Info
from ._common import (
    NO_TRN,
    WALK_RULES,
    Command,
    add_jobs,
    error_text,
    explained,
    map_in_order,
    print_table,
    report,
    size_text,
    trn_files,
)

__all__ = ["COMMAND"]


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="tarnelis files or directories")
    parser.add_argument("--json", action="store_true", help="print a JSON list, one object per file")
    add_jobs(parser)


def _labels_text(labels: tuple[int, ...], limit: int = 12) -> str:
    shown = ",".join(map(str, labels[:limit]))
    return shown + (",..." if len(labels) > limit else "")


def _row(path: str, described: Info) -> dict[str, Any]:
    """What --json prints for one file."""
    height, width = described.shape
    return {
        "file": path,
        "shape": [height, width],
        "label_count": len(described.labels),
        "labels": list(described.labels),
        "size": described.nbytes,
        "raw": height * width,
        "ratio": height * width / described.nbytes,
        "symbol_bit_width": described.symbol_bit_width,
        "count_bit_width": described.count_bit_width,
        "line_count_bit_width": described.line_count_bit_width,
    }


def _print_rows(rows: list[dict[str, Any]]) -> None:
    table = [("FILE", "SHAPE", "LABELS", "VALUES", "SIZE", "RATIO")]
    for row in rows:
        table.append(
            (
                row["file"],
                "x".join(map(str, row["shape"])),
                str(row["label_count"]),
                _labels_text(tuple(row["labels"])),
                size_text(row["size"]),
                f"{row['ratio']:.1f}x",
            )
        )
    print_table(table, left=frozenset({0, 3}))


def _described(path: str) -> Info | BaseException | str:
    """The header of the file `path`, or why it cannot be read."""
    try:
        return info(path)
    except (OSError, ValueError) as error:
        return explained(path, error)


def _run(arguments: argparse.Namespace) -> int:
    rows: list[dict[str, Any]] = []
    paths, empty = trn_files(arguments.files)
    failed = len(empty)
    for directory in empty:
        report(sys.stderr, directory, NO_TRN)
    for path, described in zip(paths, map_in_order(_described, paths, arguments.jobs), strict=True):
        if not isinstance(described, Info):
            failed += 1
            if arguments.json:
                rows.append({"file": path, "error": error_text(described)})
            else:
                report(sys.stderr, path, described)
            continue
        rows.append(_row(path, described))
    if arguments.json:
        json.dump(rows, sys.stdout, indent=2)
        print()
    else:
        _print_rows(rows)
    return 1 if failed else 0


COMMAND: Final = Command(
    name="info",
    help="describe tarnelis files",
    description="Print the shape, the labels, the size on disk and the ratio of the raw mask "
    "to that size for each file (directories: every .trn file below them), reading only "
    "headers and symbol tables. Exit status 1 if any file is invalid or a directory holds "
    "no .trn file.",
    epilog="example:\n  tarnelis info masks/*.trn\n  tarnelis info --json a.trn > a.json\n\n" + WALK_RULES,
    add_arguments=_add_arguments,
    run=_run,
)
