"""tarnelis stats: one row per file and label, as a table, JSON or CSV."""

import csv
import io
import json

import numpy as np
import pytest
from conftest import LABELS
from test_queries import numpy_regions

import pytarnelis
from pytarnelis.cli import main


@pytest.fixture
def folder(tmp_path):
    """Two masks, one below a subfolder, and a corrupt .trn file."""
    (tmp_path / "sub").mkdir()
    pytarnelis.write(tmp_path / "a.trn", LABELS)
    pytarnelis.write(tmp_path / "sub" / "b.trn", np.eye(5, dtype=np.uint8) * 4)
    (tmp_path / "sub" / "bad.trn").write_bytes(b"trnl but not much else")
    return tmp_path


def expected_rows(folder):
    rows = []
    for name, mask in (("a.trn", LABELS), ("sub/b.trn", np.eye(5, dtype=np.uint8) * 4)):
        labels, area, bbox, centroid = numpy_regions(mask)
        for i, label in enumerate(labels):
            rows.append([str(folder / name), int(label), int(area[i]), *map(int, bbox[i]), *centroid[i]])
    return rows


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_stats_csv_has_a_row_per_file_and_label_and_reports_the_corrupt_file(folder, capsys, jobs):
    status = main(["stats", str(folder), "--csv", "-j", jobs])
    captured = capsys.readouterr()
    assert status == 1
    assert "bad.trn" in captured.err and "bad.trn" not in captured.out
    lines = list(csv.reader(io.StringIO(captured.out)))
    assert lines[0] == [
        "file",
        "label",
        "area",
        "min_row",
        "min_col",
        "row_end",
        "col_end",
        "centroid_row",
        "centroid_col",
    ]
    expected = expected_rows(folder)
    assert [[r[0], *map(int, r[1:7])] for r in lines[1:]] == [e[:7] for e in expected]
    assert np.allclose([list(map(float, r[7:])) for r in lines[1:]], [e[7:] for e in expected], rtol=1e-12)


def test_stats_json_and_table(folder, capsys):
    assert main(["stats", str(folder / "a.trn"), "--json"]) == 0
    listed = json.loads(capsys.readouterr().out)
    labels, area, bbox, _ = numpy_regions(LABELS)
    assert [row["label"] for row in listed] == labels.tolist()
    assert [row["area"] for row in listed] == area.tolist()
    assert [row["bbox"] for row in listed] == bbox.tolist()
    assert main(["stats", str(folder / "a.trn")]) == 0
    table = capsys.readouterr().out.splitlines()
    assert table[0].split() == [
        "FILE",
        "LABEL",
        "AREA",
        "MIN_ROW",
        "MIN_COL",
        "ROW_END",
        "COL_END",
        "CENTROID_ROW",
        "CENTROID_COL",
    ]
    assert len(table) == 1 + len(labels)


def test_stats_json_lists_failures_and_exits_1(folder, capsys):
    assert main(["stats", str(folder / "sub"), "--json"]) == 1
    listed = json.loads(capsys.readouterr().out)
    assert next(row for row in listed if "error" in row)["file"].endswith("bad.trn")


def test_stats_refuses_json_and_csv_together(folder, capsys):
    assert main(["stats", str(folder), "--json", "--csv"]) == 2
