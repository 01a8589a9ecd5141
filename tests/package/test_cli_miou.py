"""tarnelis miou: two folders of masks matched by name, scored as the usual NumPy code scores them."""

import json

import numpy as np
import pytest
from test_confusion import PAIRS, numpy_confusion

import pytarnelis
from pytarnelis.cli import main

Image = pytest.importorskip("PIL.Image")


@pytest.fixture
def folders(tmp_path):
    """gt/ and pred/ with the pairs of the confusion tests, some as PNGs, some one folder down."""
    for i, (truth, guess) in enumerate(PAIRS):
        name = f"sub/{i:03d}" if i % 2 else f"{i:03d}"
        for folder, mask, as_png in (("gt", truth, i % 3 == 0), ("pred", guess, i % 4 == 0)):
            path = tmp_path / folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if as_png:
                Image.fromarray(mask).save(path.with_suffix(".png"))
            else:
                pytarnelis.write(path.with_suffix(".trn"), mask)
    return tmp_path


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_miou_equals_the_bincount_code_over_the_folders(folders, capsys, jobs):
    hist, iou, mean = numpy_confusion(PAIRS, 21)
    assert main(["miou", str(folders / "gt"), str(folders / "pred"), "--json", "-j", jobs, "--classes", "21"]) == 0
    result = json.loads(capsys.readouterr().out)
    assert result["confusion_matrix"] == hist.tolist()
    assert result["iou"] == pytest.approx(iou.tolist(), rel=1e-12)
    assert result["mean_iou"] == pytest.approx(mean, rel=1e-12)
    assert result["images"] == len(PAIRS) and result["ignored"] == [255] and result["errors"] == []

    assert main(["miou", str(folders / "gt"), str(folders / "pred")]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["CLASS", "IOU", "TRUTH_PIXELS", "PREDICTED_PIXELS"]
    assert lines[-1] == f"mean IoU {mean:.4f} over 21 classes present, {len(PAIRS)} images (ignored: 255)"


def test_ignore_none_counts_the_void_label_as_a_class(folders, capsys):
    assert main(["miou", str(folders / "gt"), str(folders / "pred"), "--ignore", "none", "--json"]) == 0
    result = json.loads(capsys.readouterr().out)
    hist, _, mean = numpy_confusion(PAIRS, 256, ignore=())
    assert result["classes"] == 256 and result["confusion_matrix"] == hist.tolist()
    assert result["mean_iou"] == pytest.approx(mean, rel=1e-12)


def test_pairs_that_fail_are_reported_and_left_out(folders, capsys):
    pred = folders / "pred"
    (pred / "sub" / "001.trn").unlink()
    Image.fromarray(PAIRS[3][1]).save(pred / "sub" / "003.png")  # beside sub/003.trn (gt/sub/003.png)
    (pred / "002.trn").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(30))
    (pred / "extra.trn").write_bytes(pytarnelis.encode(np.zeros((2, 2), np.uint8)))
    assert main(["miou", str(folders / "gt"), str(pred), "--json"]) == 1
    captured = capsys.readouterr()
    result = json.loads(captured.out)
    assert {error["file"]: error["error"] for error in result["errors"]} == {
        str(folders / "gt" / "sub" / "001.trn"): f"no prediction {pred / 'sub' / '001'}.trn or .png",
        str(folders / "gt" / "sub" / "003.png"): f"two predictions: {pred / 'sub' / '003.png'} and "
        f"{pred / 'sub' / '003.trn'}",
        str(
            pred / "002.trn"
        ): f"{pred / '002.trn'} is a PNG image, not a tarnelis file: convert it with tarnelis convert",
    }
    kept = [pair for i, pair in enumerate(PAIRS) if i not in (1, 2, 3)]
    hist, _, mean = numpy_confusion(kept, 21)
    assert result["images"] == len(kept) and result["confusion_matrix"] == hist.tolist()
    assert result["mean_iou"] == pytest.approx(mean, rel=1e-12)
    assert "1 prediction without a ground truth" in captured.err


USAGE = [
    (["miou", "missing", "pred"], "missing: not a directory"),
    (["miou", "gt", "pred", "--classes", "0"], "must lie in 1..256"),
    (["miou", "gt", "pred", "--ignore", "300"], "labels lie in 0..255"),
    (["miou", "gt", "pred", "--ignore", "void"], "not a label or a list of labels"),
]


@pytest.mark.parametrize(("argv", "message"), USAGE, ids=[" ".join(a[3:]) or a[1] for a, _ in USAGE])
def test_usage_errors_exit_2(folders, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(folders)
    assert main(argv) == 2
    assert message in capsys.readouterr().err
