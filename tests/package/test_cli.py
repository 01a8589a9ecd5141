"""The command-line tool on a small tree of masks with one corrupt file."""

import io
import json
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from conftest import LABELS, SMALL_IMAGE, bomb_image

import pytarnelis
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
    return sorted(
        os.path.relpath(os.path.join(root, name), folder) for root, _, names in os.walk(folder) for name in names
    )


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


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_info_and_verify_report_every_invalid_file_and_fail(tree, capsys, jobs):
    main(["convert", str(tree / "src"), "-o", str(tree / "trn")])
    capsys.readouterr()
    (tree / "trn" / "sub" / "bad.trn").write_bytes(b"trnl" + bytes(20))
    (tree / "trn" / "sub" / "cut.trn").write_bytes((tree / "trn" / "grey.trn").read_bytes()[:28])

    assert main(["verify", str(tree / "trn"), "-j", jobs]) == 1
    out = capsys.readouterr().out.splitlines()
    assert "bad.trn: Data is not aligned." in out[0] and "cut.trn" in out[1]  # in name order
    assert out[2:] == ["4 valid, 0 suspect, 2 invalid"]

    assert main(["info", str(tree / "trn" / "grey.trn"), str(tree / "trn" / "sub" / "bad.trn"), "-j", jobs]) == 1
    captured = capsys.readouterr()
    assert "grey.trn" in captured.out and "bad.trn: Data is not aligned." in captured.err

    assert main(["verify", str(tree / "trn" / "grey.trn")]) == 0


def test_show_writes_a_palette_preview_with_black_background(tree):
    path = tree / "mask.trn"
    pytarnelis.write(path, LABELS)
    assert main(["show", str(path), "-o", str(tree / "preview.png")]) == 0
    with Image.open(tree / "preview.png") as preview:
        rgb = np.asarray(preview.convert("RGB"))
    assert rgb.shape == (*LABELS.shape, 3)
    assert (rgb[LABELS == 0] == 0).all()
    colours = {label: tuple(rgb[label == LABELS][0]) for label in (0, 1, 3, 200)}
    assert len(set(colours.values())) == 4
    for label, colour in colours.items():
        assert (rgb[label == LABELS] == colour).all()


USAGE_ERRORS = [
    ([], "required"),
    (["unknown"], "invalid choice"),
    (["convert", "x.png"], "-o/--output"),
    (["convert", "x.png", "-o", "y", "-j", "0"], "at least 1"),
    (["convert", "missing.png", "-o", "y"], "no such file"),
    (["info"], "required"),
    (["verify", "x.trn", "-j", "0"], "at least 1"),
    (["convert", "x.png", "-o", "y", "--fast", "--optimize"], "contradict"),
    (["convert", "missing.png", "-o", "y.zarr"], "no such file"),
]


@pytest.mark.parametrize("argv, message", USAGE_ERRORS, ids=[" ".join(a) or "nothing" for a, _ in USAGE_ERRORS])
def test_usage_errors_exit_2_with_a_message(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x.png").write_bytes(b"")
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


# --- Outputs never replace inputs ---------------------------------------------------------------


def snapshot(folder):
    """Every file below `folder` (links not followed) with its bytes."""
    return {
        os.path.relpath(path, folder): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file() and not path.is_symlink()
    }


def pair_folder(tmp_path):
    """pair/ holding m.png and m.trn of different masks: each the other's default output."""
    (tmp_path / "pair").mkdir()
    Image.fromarray(LABELS, mode="L").save(tmp_path / "pair" / "m.png")
    pytarnelis.write(tmp_path / "pair" / "m.trn", LABELS % 4)


def palette_png(tmp_path):
    image = Image.fromarray(LABELS % 4, mode="P")
    image.putpalette(PALETTE_VOC)
    image.save(tmp_path / "x.png")


def hard_link(tmp_path):
    palette_png(tmp_path)
    os.link(tmp_path / "x.png", tmp_path / "hard.png")


def soft_link(tmp_path):
    palette_png(tmp_path)
    os.symlink("x.png", tmp_path / "soft.png")


def mask_file(tmp_path):
    pytarnelis.write(tmp_path / "keep.trn", LABELS)


SELF_OVERWRITES = [
    ("folder in place, --overwrite", pair_folder, ["convert", "pair", "-o", "pair", "--overwrite"], 2),
    ("folder in place", pair_folder, ["convert", "pair", "-o", "pair"], 2),
    ("folder into itself as files", pair_folder, ["convert", "pair/m.png", "pair/m.trn", "-o", "pair"], 2),
    ("file onto itself", palette_png, ["convert", "x.png", "-o", "x.png", "--overwrite"], 1),
    ("file onto its hard link", hard_link, ["convert", "x.png", "-o", "hard.png", "--overwrite"], 1),
    ("file onto a link to it", soft_link, ["convert", "x.png", "-o", "soft.png", "--overwrite"], 1),
    ("show onto its input", mask_file, ["show", "keep.trn", "-o", "keep.trn"], 0),
    ("show onto its input, --overwrite", mask_file, ["show", "keep.trn", "-o", "./keep.trn", "--overwrite"], 0),
]


@pytest.mark.parametrize(
    "make, argv, refused", [case[1:] for case in SELF_OVERWRITES], ids=[case[0] for case in SELF_OVERWRITES]
)
def test_an_output_that_is_an_input_of_the_run_is_refused_before_anything_is_written(
    tmp_path, monkeypatch, capsys, make, argv, refused
):
    make(tmp_path)
    monkeypatch.chdir(tmp_path)
    before = snapshot(tmp_path)
    assert main(argv) == 1
    assert snapshot(tmp_path) == before
    err = capsys.readouterr().err
    assert "refused" in err
    if argv[0] == "convert":
        assert err.count("refused") == refused


def test_a_folder_holding_its_own_outputs_converts_one_way_with_to(tmp_path, monkeypatch, capsys):
    pair_folder(tmp_path)
    monkeypatch.chdir(tmp_path)
    assert main(["convert", "pair", "-o", "pair", "--to", "trn", "--overwrite"]) == 0
    assert "1 converted" in capsys.readouterr().out
    assert np.array_equal(pytarnelis.read(tmp_path / "pair" / "m.trn"), LABELS)
    # The output tree now sits in the source tree; a second run changes nothing.
    before = snapshot(tmp_path)
    assert main(["convert", "pair", "-o", "pair", "--to", "trn"]) == 0
    assert "0 converted, 1 kept" in capsys.readouterr().out
    assert snapshot(tmp_path) == before


def test_two_inputs_with_one_output_convert_the_first_in_name_order(tmp_path, capsys):
    source = tmp_path / "src"
    source.mkdir()
    Image.fromarray(LABELS, mode="L").save(source / "a.png")
    tifffile.imwrite(source / "a.tif", LABELS % 4)
    assert main(["convert", str(source), "-o", str(tmp_path / "out"), "-j", "2"]) == 1
    assert "a.tif: refused" in capsys.readouterr().err
    assert np.array_equal(pytarnelis.read(tmp_path / "out" / "a.trn"), LABELS)


# --- How folders, repeated inputs and things in the way are taken ----------------------------------


def test_an_input_named_twice_is_converted_once(tree, capsys):
    grey = tree / "src" / "grey.png"
    argv = ["convert", str(grey), str(tree / "src" / ".." / "src" / "grey.png"), str(grey), "-o", str(tree / "one.trn")]
    assert main(argv) == 0
    assert np.array_equal(pytarnelis.read(tree / "one.trn"), LABELS)
    assert main(["convert", str(tree / "src"), str(tree / "src"), "-o", str(tree / "out")]) == 1  # the corrupt PNG
    out = capsys.readouterr().out
    assert "4 converted, 0 kept, 1 failed" in out.replace(" (already there; --overwrite replaces them)", "")


def test_a_directory_in_the_way_of_an_output_fails_that_file(tree, capsys):
    (tree / "out" / "grey.trn").mkdir(parents=True)
    assert main(["convert", str(tree / "src" / "grey.png"), "-o", str(tree / "out")]) == 1
    captured = capsys.readouterr()
    assert "0 converted, 0 kept" in captured.out and "1 failed" in captured.out
    assert f"{tree / 'out' / 'grey.trn'}: cannot write: a directory is in the way" in captured.err


def test_links_to_folders_are_followed_when_named_and_skipped_inside_a_walk(tree, capsys):
    (tree / "trn").mkdir()
    pytarnelis.write(tree / "trn" / "a.trn", LABELS)
    (tree / "walked").mkdir()
    os.symlink(tree / "trn", tree / "walked" / "link")
    os.symlink(tree / "walked", tree / "walked" / "loop")
    pytarnelis.write(tree / "walked" / "own.trn", LABELS)

    assert main(["verify", str(tree / "walked")]) == 0
    captured = capsys.readouterr()
    assert "1 valid" in captured.out
    assert f"{tree / 'walked' / 'link'}: a symbolic link to a folder, skipped" in captured.err
    assert f"{tree / 'walked' / 'loop'}: a symbolic link to a folder, skipped" in captured.err

    assert main(["verify", str(tree / "walked" / "link")]) == 0
    assert "1 valid" in capsys.readouterr().out
    assert main(["convert", str(tree / "walked" / "link"), "-o", str(tree / "png")]) == 0
    assert converted_files(tree / "png") == ["a.png"]


@pytest.mark.parametrize("command", ["info", "verify"])
def test_info_and_verify_on_a_folder_without_trn_files_say_so_and_fail(tree, capsys, command):
    assert main([command, str(tree / "src")]) == 1
    assert f"{tree / 'src'}: no .trn file below this directory" in capsys.readouterr().err


def test_a_file_where_the_output_folder_should_be_is_one_usage_error(tree, capsys):
    pytarnelis.write(tree / "existing.trn", LABELS)
    before = (tree / "existing.trn").read_bytes()
    assert main(["convert", str(tree / "src"), "-o", str(tree / "existing.trn")]) == 2
    err = capsys.readouterr().err
    assert err.count("existing.trn: exists and is not a directory") == 1 and "src" not in err.split("error:")[1]
    assert (tree / "existing.trn").read_bytes() == before


# --- Errors name the file they are about ------------------------------------------------------------


def test_output_errors_name_the_output(tree, capsys):
    pytarnelis.write(tree / "a.trn", LABELS)
    assert main(["show", str(tree / "a.trn"), "-o", str(tree / "nodir" / "p.png")]) == 1
    assert capsys.readouterr().err.startswith(f"tarnelis: {tree / 'nodir' / 'p.png'}: cannot write")

    # A file where the mirrored tree needs the folder sub/.
    (tree / "out").mkdir()
    (tree / "out" / "sub").write_text("in the way")
    assert main(["convert", str(tree / "src"), "-o", str(tree / "out")]) == 1
    err = capsys.readouterr().err
    assert f"tarnelis: {tree / 'out' / 'sub' / 'palette.trn'}: cannot write" in err
    assert f"tarnelis: {tree / 'src' / 'sub' / 'palette.png'}" not in err


# Each command on one file; {} is the file.
ONE_FILE_COMMANDS = [
    ["info", "{}"],
    ["verify", "{}"],
    ["stats", "{}"],
    ["show", "{}", "-o", "p.png"],
    ["convert", "{}", "-o", "p.png"],
]
# Files that are no valid tarnelis image, and the line every command reports each with: the
# reader's own words (None) when its size or header check fails, which name the file; the
# name in front of the reader's words when the symbol table is cut off; what the file is when
# it is a mask file of another format.
UNREADABLE = [
    ("header check fails", b"trnl" + bytes(20), None),
    ("empty", b"", None),
    ("foreign", b"%PDF-1.7\n" + bytes(40), None),
    ("foreign, shorter than the signature", b"GI", None),
    ("symbol table cut off", SMALL_IMAGE[:20], "tarnelis: m.trn: Invalid tarnelis data: the payload is too short"),
    ("a PNG", b"\x89PNG\r\n\x1a\n" + bytes(40), "tarnelis: m.trn is a PNG image, not a tarnelis file: convert it"),
    ("a TIFF", b"II*\x00" + bytes(40), "tarnelis: m.trn is a TIFF image, not a tarnelis file: convert it"),
]


@pytest.mark.parametrize("argv", ONE_FILE_COMMANDS, ids=[argv[0] for argv in ONE_FILE_COMMANDS])
@pytest.mark.parametrize(("data", "expected"), [case[1:] for case in UNREADABLE], ids=[case[0] for case in UNREADABLE])
def test_every_command_reports_a_fault_in_one_wording_naming_the_file_once(
    tmp_path, monkeypatch, capsys, argv, data, expected
):
    monkeypatch.chdir(tmp_path)
    path = "m.trn"
    (tmp_path / path).write_bytes(data)
    with pytest.raises(pytarnelis.TarnelisError) as raised:
        pytarnelis.read(path)
    assert main([part.format(path) for part in argv]) == 1
    captured = capsys.readouterr()
    (line,) = [line for line in (captured.out + captured.err).splitlines() if path in line]
    assert line.count(path) == 1
    if expected is None:
        assert str(raised.value).startswith(f"Error while reading file {path}: ")
        assert line == f"tarnelis: {raised.value}"
    else:
        assert line.startswith(expected)


@pytest.mark.parametrize("command", ["info", "stats"])
def test_json_gives_a_failure_as_the_reader_words_it(tmp_path, capsys, command):
    path = tmp_path / "m.trn"
    path.write_bytes(b"trnl" + bytes(20))
    with pytest.raises(pytarnelis.TarnelisError) as raised:
        pytarnelis.info(str(path))
    assert main([command, "--json", str(path)]) == 1
    assert json.loads(capsys.readouterr().out) == [{"file": str(path), "error": str(raised.value)}]


def test_show_keeps_an_existing_file_unless_overwrite(tree, capsys):
    pytarnelis.write(tree / "a.trn", LABELS)
    (tree / "p.png").write_bytes(b"mine")
    assert main(["show", str(tree / "a.trn"), "-o", str(tree / "p.png")]) == 1
    assert "p.png: exists; --overwrite replaces it" in capsys.readouterr().err
    assert (tree / "p.png").read_bytes() == b"mine"
    assert main(["show", str(tree / "a.trn"), "-o", str(tree / "p.png"), "--overwrite"]) == 0
    with Image.open(tree / "p.png") as preview:
        assert np.array_equal(np.asarray(preview), LABELS)


# --- Pixel limit: every input format, checked from the header ---------------------------------------

HUGE = (46000, 46000)  # 2.1e9 pixels: above pytarnelis.MAX_PIXELS (2**30)


def huge_png(path):
    """An 8 x 8 grey PNG whose IHDR chunk says 46000 x 46000, its CRC made to match."""
    buffer = io.BytesIO()
    Image.fromarray(np.zeros((8, 8), np.uint8), mode="L").save(buffer, format="PNG")
    data = bytearray(buffer.getvalue())
    # Signature (8 bytes), IHDR length (4), "IHDR" (4), then width and height (big-endian).
    data[16:24] = struct.pack(">II", HUGE[1], HUGE[0])
    data[29:33] = struct.pack(">I", zlib.crc32(bytes(data[12:29])))  # CRC of type and data
    path.write_bytes(bytes(data))


def huge_tiff(path):
    # Strip offsets into a sparse file: no pixel data on disk.
    tifffile.imwrite(path, shape=HUGE, dtype=np.uint8)


def huge_npy(path):
    with open(path, "wb") as file:  # a header and no data
        np.lib.format.write_array_header_1_0(file, {"descr": "|u1", "fortran_order": False, "shape": HUGE})


def huge_trn(path):
    path.write_bytes(bomb_image(1, 2**32 - 1))  # one row of 4.3e9 pixels


def small(extension):
    def write(path):
        if extension == ".trn":
            pytarnelis.write(path, LABELS)
        elif extension == ".npy":
            np.save(path, LABELS)
        elif extension == ".tif":
            tifffile.imwrite(path, LABELS)
        else:
            Image.fromarray(LABELS, mode="L").save(path)

    return write


HUGE_FILES = {".png": huge_png, ".tif": huge_tiff, ".npy": huge_npy, ".trn": huge_trn}


@pytest.mark.parametrize("extension", sorted(HUGE_FILES))
def test_every_input_format_is_held_to_the_pixel_limit_from_its_header(tmp_path, capsys, extension):
    pillow_limit = Image.MAX_IMAGE_PIXELS
    huge = tmp_path / f"huge{extension}"
    HUGE_FILES[extension](huge)
    target = tmp_path / ("out.npy" if extension == ".trn" else "out.trn")
    commands = [["convert", str(huge), "-o", str(target)], ["show", str(huge), "-o", str(tmp_path / "p.png")]]
    if extension == ".trn":
        commands.append(["verify", str(huge)])
    for argv in commands:
        assert main(argv) == 1
        captured = capsys.readouterr()  # verify reports on standard output
        assert "above the limit of 1073741824 pixels (--max-pixels" in captured.err + captured.out
    assert not target.exists() and not (tmp_path / "p.png").exists()

    labels = tmp_path / f"labels{extension}"
    small(extension)(labels)
    assert main(["convert", str(labels), "-o", str(target), "--max-pixels", str(LABELS.size - 1)]) == 1
    assert f"37 x 53 = {LABELS.size} pixels is above the limit of {LABELS.size - 1}" in capsys.readouterr().err
    for limit in (str(LABELS.size), "none"):
        assert main(["convert", str(labels), "-o", str(target), "--max-pixels", limit, "--overwrite"]) == 0
        back = np.load(target) if extension == ".trn" else pytarnelis.read(target)
        assert np.array_equal(back, LABELS)
    assert pillow_limit == Image.MAX_IMAGE_PIXELS  # Pillow's own setting is left as it was


def test_an_npy_file_shorter_than_its_header_says_is_refused(tmp_path, capsys):
    data = io.BytesIO()
    np.save(data, LABELS)
    (tmp_path / "cut.npy").write_bytes(data.getvalue()[:-1])
    assert main(["convert", str(tmp_path / "cut.npy"), "-o", str(tmp_path / "cut.trn")]) == 1
    assert "shorter than the" in capsys.readouterr().err


@pytest.mark.parametrize("value", ["0", "-5", "lots"])
def test_a_pixel_limit_is_a_positive_number_or_none(tmp_path, capsys, value):
    assert main(["verify", str(tmp_path), "--max-pixels", value]) == 2
    assert "--max-pixels" in capsys.readouterr().err


# --- Previews of wide label maps; multi-page TIFFs -----------------------------------------------


def test_show_colours_label_maps_above_255_with_the_label_palette_extended(tmp_path):
    labels = (np.arange(40 * 50).reshape(40, 50) % 614).astype(np.uint16)  # 614 labels, 0 .. 613
    labels[:, :3] = 0
    Image.fromarray(labels).save(tmp_path / "wide.png")  # 16-bit grey
    assert main(["show", str(tmp_path / "wide.png"), "-o", str(tmp_path / "p.png")]) == 0
    with Image.open(tmp_path / "p.png") as preview:
        rgb = np.asarray(preview.convert("RGB"))
    colours = {label: {tuple(c) for c in rgb[labels == label]} for label in np.unique(labels)}
    assert all(len(found) == 1 for found in colours.values())
    assert len({found.pop() for found in colours.values()}) == 614
    assert (rgb[labels == 0] == 0).all()
    assert tuple(rgb[labels == 1][0]) == (128, 0, 0)  # labels below 256 keep their palette colour
    assert tuple(rgb[labels == 256][0]) == (0, 0, 32)  # bit 8 is the third bit of blue


def test_a_multi_page_tiff_becomes_one_file_per_page(tmp_path):
    pages = [LABELS, LABELS[:10, :7] % 4, np.full((3, 90), 200, np.uint8)]
    (tmp_path / "in").mkdir()
    with tifffile.TiffWriter(tmp_path / "in" / "stack.tif") as writer:
        for page in pages:
            writer.write(page, compression="zlib")
    assert main(["convert", str(tmp_path / "in" / "stack.tif"), "-o", str(tmp_path / "one.trn")]) == 0
    assert main(["convert", str(tmp_path / "in"), "-o", str(tmp_path / "tree")]) == 0
    for folder, stem in ((tmp_path, "one"), (tmp_path / "tree", "stack")):
        for number, page in enumerate(pages):
            assert np.array_equal(pytarnelis.read(folder / f"{stem}_{number:03d}.trn"), page)
    assert converted_files(tmp_path / "tree") == [f"stack_{number:03d}.trn" for number in range(3)]


def test_a_tiff_with_a_page_that_is_no_mask_is_refused_before_any_page_is_written(tmp_path, capsys):
    with tifffile.TiffWriter(tmp_path / "mixed.tif") as writer:
        writer.write(LABELS)
        writer.write(np.zeros((4, 4, 3), np.uint8), photometric="rgb")
    assert main(["convert", str(tmp_path / "mixed.tif"), "-o", str(tmp_path / "out")]) == 1
    assert "TIFF page 1 holds an array of shape (4, 4, 3), not a 2-D mask" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
    assert main(["show", str(tmp_path / "mixed.tif"), "-o", str(tmp_path / "p.png")]) == 1


@pytest.mark.parametrize(
    "pages, names",
    [
        (1, ["m.trn"]),
        (2, ["m_000.trn", "m_001.trn"]),
        (1000, ["m_000.trn", "m_999.trn"]),
        (1001, ["m_0000.trn", "m_1000.trn"]),
    ],
)
def test_page_names_have_at_least_three_digits_and_as_many_as_the_last_page_needs(pages, names):
    from pytarnelis.cli._convert import page_targets

    targets = page_targets("m.trn", pages)
    assert len(targets) == pages and targets[0] == names[0] and targets[-1] == names[-1]


# --- verify: suspect files ----------------------------------------------------------------------

SMALL_PAYLOAD = SMALL_IMAGE[20:]  # table 00 05 07, the row records in 42 bits, zero fill to 64
SUSPECTS = [
    ("as written", SMALL_IMAGE, None),
    ("table out of order", SMALL_IMAGE[:20] + b"\x00\x07\x05" + SMALL_PAYLOAD[3:], "not strictly ascending"),
    ("table value twice", SMALL_IMAGE[:20] + b"\x00\x05\x05" + SMALL_PAYLOAD[3:], "entry 2 is 5, twice"),
    ("a whole zero word more", SMALL_IMAGE + bytes(8), "8 bytes of trailing data"),
    ("a bit set in the zero fill", SMALL_IMAGE[:-1] + b"\x80", "non-zero bits after the last row record"),
    # Stream bit 42 is the first bit after row 1's record: bit 2 of payload byte 5.
    (
        "the first bit after the records",
        SMALL_IMAGE[:25] + bytes([SMALL_PAYLOAD[5] | 4]) + SMALL_IMAGE[26:],
        "non-zero bits after the last row record",
    ),
]


@pytest.mark.parametrize("data, reason", [case[1:] for case in SUSPECTS], ids=[case[0] for case in SUSPECTS])
def test_verify_reports_data_no_encoder_writes_as_suspect_and_readers_accept_it(tmp_path, capsys, data, reason):
    path = tmp_path / "m.trn"
    path.write_bytes(data)
    pytarnelis.read(path)  # valid: the readers accept it
    status = main(["verify", str(path)])
    out = capsys.readouterr().out
    if reason is None:
        assert status == 0 and "1 valid, 0 suspect, 0 invalid" in out
    else:
        assert status == 3 and "m.trn: suspect: " in out and reason in out and "0 valid, 1 suspect, 0 invalid" in out


def test_verify_exits_1_when_a_file_is_invalid_whatever_else_is_suspect(tmp_path, capsys):
    (tmp_path / "suspect.trn").write_bytes(SMALL_IMAGE + bytes(8))
    (tmp_path / "invalid.trn").write_bytes(SMALL_IMAGE[:-8])
    assert main(["verify", str(tmp_path)]) == 1
    assert "0 valid, 1 suspect, 1 invalid" in capsys.readouterr().out


def test_encoder_output_is_never_suspect(tmp_path, capsys):
    rng = np.random.default_rng(15)
    masks = [LABELS, np.zeros((0, 5), np.uint8), np.zeros((1, 1), np.uint8), rng.integers(0, 256, (61, 67))]
    masks += [rng.integers(0, 3, (height, width)).cumsum(axis=1) % 7 for height, width in [(1, 700), (90, 3), (33, 64)]]
    for number, mask in enumerate(masks):
        pytarnelis.write(tmp_path / f"{number}.trn", mask)
    assert main(["verify", str(tmp_path)]) == 0
    assert f"{len(masks)} valid, 0 suspect, 0 invalid" in capsys.readouterr().out


@pytest.mark.parametrize(("flags", "optimize"), [([], True), (["--fast"], False)], ids=["default", "--fast"])
def test_convert_writes_the_optimizing_encoders_files_unless_fast(tree, flags, optimize):
    assert main(["convert", str(tree / "src" / "grey.png"), "-o", str(tree / "out"), *flags]) == 0
    assert (tree / "out" / "grey.trn").read_bytes() == pytarnelis.encode(LABELS, optimize=optimize)


@pytest.mark.parametrize(
    ("flags", "fsyncs", "syncs"), [([], 0, 1), (["--durable"], 4, 0)], ids=["default", "--durable"]
)
def test_convert_flushes_once_at_the_end_unless_durable(tree, monkeypatch, flags, fsyncs, syncs):
    calls = {"fsync": 0, "sync": 0}
    real_fsync = os.fsync

    def fsync(descriptor):
        calls["fsync"] += not os.path.isdir(f"/proc/self/fd/{descriptor}")  # files, not the folders
        real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "sync", lambda: calls.__setitem__("sync", calls["sync"] + 1))
    assert main(["convert", str(tree / "src"), "-o", str(tree / "out"), *flags]) == 1  # corrupt.png fails
    assert calls == {"fsync": fsyncs, "sync": syncs}
    assert converted_files(tree / "out") == sorted(EXPECTED)


def test_convert_never_leaves_a_partial_file_under_an_outputs_name(tree, monkeypatch, capsys):
    # The disk fills up half-way through the second output: the first is whole, no other name exists.
    written = []
    real_write = os.write

    def write(descriptor, data):
        if len(written) == 1 and sum(map(len, written)) > 0 and not hasattr(write, "failed"):
            write.failed = True
            real_write(descriptor, bytes(data)[:5])
            raise OSError(28, "No space left on device")
        written.append(bytes(data))
        return real_write(descriptor, data)

    monkeypatch.setattr(os, "write", write)
    assert main(["convert", str(tree / "src"), "-o", str(tree / "out")]) == 1
    monkeypatch.undo()
    assert "No space left on device" in capsys.readouterr().err
    names = converted_files(tree / "out")
    assert len(names) == len(EXPECTED) - 1 and not [name for name in names if ".tmp" in name]
    for name in names:
        assert np.array_equal(pytarnelis.read(tree / "out" / name), EXPECTED[name])


def test_convert_writes_a_folder_of_slices_into_one_zarr_volume_in_name_order(tmp_path, capsys):
    zarr = pytest.importorskip("zarr")
    slices = tmp_path / "slices"
    (slices / "t").mkdir(parents=True)  # t/s4.npy comes after s2.tif: names are compared as paths
    volume = np.stack([np.roll(LABELS, k, axis=1) for k in range(5)])
    Image.fromarray(volume[0]).save(slices / "s0.png")
    pytarnelis.write(slices / "s1.trn", volume[1])
    tifffile.imwrite(slices / "s2.tif", volume[2:4])  # two pages, two slices
    np.save(slices / "t" / "s4.npy", volume[4].astype(np.int64))
    (slices / "notes.txt").write_text("not a mask")
    assert main(["convert", str(slices), "-o", str(tmp_path / "v.zarr"), "-j", "2"]) == 0
    assert "5 masks written" in capsys.readouterr().out
    stored = zarr.open_array(str(tmp_path / "v.zarr"))
    assert stored.dtype == np.int64 and stored.chunks == (1, *LABELS.shape)
    assert np.array_equal(stored[:], volume)
    assert stored.metadata.to_dict()["codecs"][0] == {"name": "tarnelis", "configuration": {"optimize": True}}


def test_convert_writes_labels_above_255_into_zarr_and_keeps_an_existing_store(tmp_path, capsys):
    zarr = pytest.importorskip("zarr")
    labels = (np.arange(LABELS.size, dtype=np.uint16) * 7).reshape(LABELS.shape)
    Image.fromarray(labels).save(tmp_path / "wide.png")
    target = str(tmp_path / "wide.zarr")
    assert main(["convert", str(tmp_path / "wide.png"), "-o", target, "--fast"]) == 0
    stored = zarr.open_array(target)
    assert stored.dtype == np.uint16 and stored.shape == labels.shape and np.array_equal(stored[:], labels)
    capsys.readouterr()
    assert main(["convert", str(tmp_path / "wide.png"), "-o", target]) == 1
    assert f"tarnelis: {target}: exists; --overwrite replaces it" in capsys.readouterr().err
    assert main(["convert", str(tmp_path / "wide.png"), "-o", target, "--overwrite"]) == 0


def test_a_zarr_output_holding_inputs_of_the_run_is_refused_even_with_overwrite(tmp_path, capsys):
    pytest.importorskip("zarr")
    (tmp_path / "v.zarr" / "slices").mkdir(parents=True)
    pytarnelis.write(tmp_path / "v.zarr" / "slices" / "a.trn", LABELS)
    argv = ["convert", str(tmp_path / "v.zarr" / "slices"), "-o", str(tmp_path / "v.zarr"), "--overwrite"]
    assert main(argv) == 2
    assert "holds inputs of this run" in capsys.readouterr().err
    assert np.array_equal(pytarnelis.read(tmp_path / "v.zarr" / "slices" / "a.trn"), LABELS)


def test_slices_of_different_shapes_are_no_volume(tmp_path, capsys):
    pytest.importorskip("zarr")
    pytarnelis.write(tmp_path / "a.trn", LABELS)
    pytarnelis.write(tmp_path / "b.trn", LABELS.T)
    assert main(["convert", str(tmp_path / "a.trn"), str(tmp_path / "b.trn"), "-o", str(tmp_path / "v.zarr")]) == 2
    assert "the slices of a volume must be of one shape, these are 37x53" in capsys.readouterr().err
    assert not (tmp_path / "v.zarr").exists()
