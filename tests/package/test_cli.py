"""The command-line tool on a small tree of masks with one corrupt file."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import pytarnelis
from conftest import LABELS
from pytarnelis.cli import main

Image = pytest.importorskip("PIL.Image")
tifffile = pytest.importorskip("tifffile")

PALETTE_VOC = [0, 0, 0, 128, 0, 0, 0, 128, 0, 128, 128, 0] * 64


@pytest.fixture
def tree(tmp_path):
    """src/ with a grey PNG, a palette PNG, a TIFF, a .npy, and a corrupt PNG."""
    source = tmp_path / "src"
    (source / "sub").mkdir(parents=True)
    Image.fromarray(LABELS, mode="L").save(source / "grey.png")
    palette = Image.fromarray(LABELS % 4, mode="P")
    palette.putpalette(PALETTE_VOC)
    palette.save(source / "sub" / "palette.png")
    tifffile.imwrite(source / "sub" / "wide.tif", LABELS.astype(np.uint16))
    np.save(source / "sub" / "labels.npy", LABELS.astype(np.int64))
    (source / "sub" / "corrupt.png").write_bytes(b"\x89PNG\r\n\x1a\n but cut off")
    (source / "notes.txt").write_text("not a mask")
    return tmp_path


EXPECTED = {
    "grey.trn": LABELS,
    "sub/palette.trn": LABELS % 4,
    "sub/wide.trn": LABELS,
    "sub/labels.trn": LABELS,
}


def converted_files(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder) for root, _, names in os.walk(folder) for name in names)


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_convert_mirrors_a_tree_skipping_and_reporting_the_corrupt_file(tree, capsys, jobs):
    status = main(["convert", str(tree / "src"), "-o", str(tree / "out"), "-j", jobs])
    captured = capsys.readouterr()
    assert status == 1
    assert "corrupt.png" in captured.err
    assert "4 converted, 0 kept" in captured.out and "1 failed" in captured.out
    assert converted_files(tree / "out") == sorted(EXPECTED)
    for name, mask in EXPECTED.items():
        assert np.array_equal(pytarnelis.read(tree / "out" / name), mask), name


def test_convert_keeps_existing_outputs_unless_overwrite(tree, capsys):
    out = tree / "out"
    main(["convert", str(tree / "src" / "grey.png"), "-o", str(out)])
    (out / "grey.trn").write_bytes(b"kept")
    assert main(["convert", str(tree / "src" / "grey.png"), "-o", str(out)]) == 0
    assert (out / "grey.trn").read_bytes() == b"kept"
    assert "0 converted, 1 kept" in capsys.readouterr().out
    assert main(["convert", str(tree / "src" / "grey.png"), "-o", str(out), "--overwrite"]) == 0
    assert np.array_equal(pytarnelis.read(out / "grey.trn"), LABELS)


@pytest.mark.parametrize("extension", [".png", ".tif", ".tiff", ".npy"])
def test_convert_back_by_extension_round_trips(tree, extension):
    trn = tree / "mask.trn"
    pytarnelis.write(trn, LABELS)
    back = tree / f"back{extension}"
    assert main(["convert", str(trn), "-o", str(back)]) == 0
    again = tree / "again.trn"
    assert main(["convert", str(back), "-o", str(again)]) == 0
    assert again.read_bytes() == trn.read_bytes()


def test_convert_a_trn_tree_to_another_format(tree):
    main(["convert", str(tree / "src"), "-o", str(tree / "trn")])
    assert main(["convert", str(tree / "trn"), "-o", str(tree / "npy"), "--to", "npy"]) == 0
    assert converted_files(tree / "npy") == sorted(name.replace(".trn", ".npy") for name in EXPECTED)
    assert np.array_equal(np.load(tree / "npy" / "sub" / "palette.npy"), LABELS % 4)


def test_convert_refuses_colour_images_and_wide_labels_per_file(tree, capsys):
    Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(tree / "rgb.png")
    np.save(tree / "big.npy", np.array([[0, 300]]))
    status = main(["convert", str(tree / "rgb.png"), str(tree / "big.npy"), "-o", str(tree / "out")])
    err = capsys.readouterr().err
    assert status == 1
    assert "mode RGB" in err and "maximum 300" in err


def test_info_prints_a_table_and_json(tree, capsys):
    path = tree / "mask.trn"
    pytarnelis.write(path, LABELS)
    assert main(["info", str(path)]) == 0
    table = capsys.readouterr().out.splitlines()
    assert table[0].split() == ["FILE", "SHAPE", "LABELS", "VALUES", "SIZE", "RATIO"]
    assert table[1].split()[1:4] == ["37x53", "4", "0,1,3,200"]

    assert main(["info", "--json", str(path)]) == 0
    (row,) = json.loads(capsys.readouterr().out)
    assert row["shape"] == [37, 53] and row["labels"] == [0, 1, 3, 200] and row["label_count"] == 4
    assert row["size"] == path.stat().st_size and row["ratio"] == pytest.approx(LABELS.size / row["size"])


def test_info_and_verify_report_every_invalid_file_and_fail(tree, capsys):
    main(["convert", str(tree / "src"), "-o", str(tree / "trn")])
    capsys.readouterr()
    (tree / "trn" / "sub" / "bad.trn").write_bytes(b"trnl" + bytes(20))
    (tree / "trn" / "sub" / "cut.trn").write_bytes((tree / "trn" / "grey.trn").read_bytes()[:28])

    assert main(["verify", str(tree / "trn")]) == 1
    out = capsys.readouterr().out
    assert "bad.trn: Data is not aligned." in out and "cut.trn" in out
    assert "4 valid, 0 suspect, 2 invalid" in out

    assert main(["info", str(tree / "trn" / "grey.trn"), str(tree / "trn" / "sub" / "bad.trn")]) == 1
    captured = capsys.readouterr()
    assert "grey.trn" in captured.out and "bad.trn: Data is not aligned." in captured.err

    assert main(["verify", str(tree / "trn" / "grey.trn")]) == 0


def test_show_writes_a_palette_preview_with_black_background(tree):
    path = tree / "mask.trn"
    pytarnelis.write(path, LABELS)
    assert main(["show", str(path), "-o", str(tree / "preview.png")]) == 0
    with Image.open(tree / "preview.png") as preview:
        rgb = np.asarray(preview.convert("RGB"))
    assert rgb.shape == LABELS.shape + (3,)
    assert (rgb[LABELS == 0] == 0).all()
    colours = {label: tuple(rgb[LABELS == label][0]) for label in (0, 1, 3, 200)}
    assert len(set(colours.values())) == 4
    for label, colour in colours.items():
        assert (rgb[LABELS == label] == colour).all()


USAGE_ERRORS = [
    ([], "required"),
    (["unknown"], "invalid choice"),
    (["convert", "x.png"], "-o/--output"),
    (["convert", "x.png", "-o", "y", "-j", "0"], "at least 1"),
    (["convert", "missing.png", "-o", "y"], "no such file"),
    (["info"], "required"),
]


@pytest.mark.parametrize("argv, message", USAGE_ERRORS, ids=[" ".join(a) or "nothing" for a, _ in USAGE_ERRORS])
def test_usage_errors_exit_2_with_a_message(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    assert main(argv) == 2
    assert message in capsys.readouterr().err


def test_help_shows_an_example_for_each_command_and_runs_as_a_module():
    result = subprocess.run([sys.executable, "-m", "pytarnelis", "--help"], capture_output=True, text=True)
    assert result.returncode == 0
    for command in ["info", "convert", "verify", "show"]:
        assert f"tarnelis {command} " in result.stdout
        sub = subprocess.run([sys.executable, "-m", "pytarnelis", command, "--help"], capture_output=True, text=True)
        assert sub.returncode == 0 and "example" in sub.stdout and f"tarnelis {command} " in sub.stdout
    script = os.path.join(os.path.dirname(sys.executable), "tarnelis")
    assert subprocess.run([script, "--version"], capture_output=True, text=True).stdout.strip() == (
        f"tarnelis {pytarnelis.__version__}"
    )


def test_an_output_tree_inside_the_source_tree_is_not_converted_again(tree, capsys):
    out = tree / "src" / "out"
    assert main(["convert", str(tree / "src"), "-o", str(out)]) == 1  # the corrupt PNG
    assert main(["convert", str(tree / "src"), "-o", str(out)]) == 1
    assert "0 converted, 4 kept" in capsys.readouterr().out
    assert converted_files(out) == sorted(EXPECTED)


def test_convert_with_palette_writes_palette_pngs_holding_the_labels(tree):
    trn = tree / "mask.trn"
    pytarnelis.write(trn, LABELS)
    assert main(["convert", str(trn), "-o", str(tree / "voc.png"), "--palette"]) == 0
    with Image.open(tree / "voc.png") as image:
        assert image.mode == "P"
        assert image.getpalette()[:6] == [0, 0, 0, 128, 0, 0]  # label 0 black, label 1 dark red
        assert np.array_equal(np.asarray(image), LABELS)


def test_info_and_verify_take_directories(tree, capsys):
    main(["convert", str(tree / "src"), "-o", str(tree / "trn")])
    capsys.readouterr()
    assert main(["info", "--json", str(tree / "trn")]) == 0
    rows = json.loads(capsys.readouterr().out)
    assert sorted(os.path.relpath(row["file"], tree / "trn") for row in rows) == sorted(EXPECTED)
