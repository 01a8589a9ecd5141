"""``tarnelis stats``: the area, box and centroid of every label of tarnelis files, from their runs."""

from __future__ import annotations

import argparse
import csv
import json
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Final

from .._files import read_image
from .._queries import Regions, regions
from ._common import NO_TRN, Command, Progress, add_jobs, error_text, explained, print_table, report, trn_files

__all__ = ["COMMAND"]

# row_end and col_end are exclusive, one past the label's last row and column
# (Python's slice ends): the box is mask[min_row:row_end, min_col:col_end].
_COLUMNS: Final = ("file", "label", "area", "min_row", "min_col", "row_end", "col_end", "centroid_row", "centroid_col")


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="tarnelis files or directories")
    output_format = parser.add_mutually_exclusive_group()
    output_format.add_argument("--json", action="store_true", help="print a JSON list, one object per file and label")
    output_format.add_argument("--csv", action="store_true", help="print CSV with a header line")
    add_jobs(parser)


def _measure_file(path: str) -> Regions:
    """The regions of the tarnelis file at `path`, a regular file."""
    return regions(read_image(path))


def _rows(path: str, found: Regions) -> list[tuple[Any, ...]]:
    """One row per label: file, label, area, the four box bounds, the centroid's row and column."""
    return [
        (path, int(label), int(area), *map(int, box), float(centre[0]), float(centre[1]))
        for label, area, box, centre in zip(found.labels, found.area, found.bbox, found.centroid, strict=True)
    ]


def _measure_all(paths: list[str], jobs: int) -> list[Regions | BaseException | str]:
    """The regions of each file, or why it failed (reported as it fails), on `jobs` threads."""
    with Progress(len(paths)) as progress:

        def measure(path: str) -> Regions | BaseException | str:
            try:
                result: Regions | BaseException | str = _measure_file(path)
            except Exception as error:  # every failure of one file is reported, never fatal
                result = explained(path, error)
            progress.done(path, None if isinstance(result, Regions) else result)
            return result

        with ThreadPoolExecutor(max_workers=jobs) as pool:
            return list(pool.map(measure, paths))


def _print(
    arguments: argparse.Namespace, rows: list[tuple[Any, ...]], failures: list[tuple[str, BaseException | str]]
) -> None:
    """Print the rows, and with --json the failures too, as the arguments ask: a table, JSON or CSV."""
    if arguments.json:
        listed: list[dict[str, Any]] = [
            {"file": r[0], "label": r[1], "area": r[2], "bbox": list(r[3:7]), "centroid": list(r[7:9])} for r in rows
        ]
        listed += [{"file": path, "error": error_text(error)} for path, error in failures]
        json.dump(listed, sys.stdout, indent=2)
        print()
    elif arguments.csv:
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(_COLUMNS)
        writer.writerows(rows)
    else:
        table = [tuple(column.upper() for column in _COLUMNS)]
        table += [(*map(str, r[:7]), f"{r[7]:.2f}", f"{r[8]:.2f}") for r in rows]
        print_table(table, left=frozenset({0}))


def _run(arguments: argparse.Namespace) -> int:
    paths, empty = trn_files(arguments.files)
    for directory in empty:
        report(sys.stderr, directory, NO_TRN)
    rows: list[tuple[Any, ...]] = []
    failures: list[tuple[str, BaseException | str]] = []
    for path, result in zip(paths, _measure_all(paths, arguments.jobs), strict=True):
        if isinstance(result, Regions):
            rows.extend(_rows(path, result))
        else:
            failures.append((path, result))
    _print(arguments, rows, failures)
    return 1 if failures or empty else 0


COMMAND: Final = Command(
    name="stats",
    help="measure every label of tarnelis files",
    description="Print one row per file and label: the label's area in pixels, its bounding "
    "box (min_row, min_col, row_end, col_end: the ends exclusive, one past the last row and column, "
    "so the box is mask[min_row:row_end, min_col:col_end]) and its centroid (mean row, "
    "mean column), measured from the stored runs without decoding the masks (directories: every "
    ".trn file below them). A file that fails is reported and skipped. Exit status 1 if any failed.",
    epilog="example:\n  tarnelis stats masks/\n  tarnelis stats trn/ --csv -j 2 > stats.csv",
    add_arguments=_add_arguments,
    run=_run,
)
