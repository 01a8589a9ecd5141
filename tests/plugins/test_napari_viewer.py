"""The plugin in a real napari viewer: open, save and look at a tarnelis mask.

Needs napari with a Qt binding and a display (the test command starts Xvfb).
Set TARNELIS_SCREENSHOT_DIR to keep the screenshots.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pytest

import pytarnelis

napari = pytest.importorskip("napari")
pytest.importorskip("qtpy")

pytestmark = pytest.mark.skipif(
    not os.environ.get("DISPLAY") and os.environ.get("QT_QPA_PLATFORM") != "offscreen",
    reason="needs a display (Xvfb) or QT_QPA_PLATFORM=offscreen",
)

HEIGHT, WIDTH = 120, 200


def two_label_mask() -> np.ndarray:
    """Label 1 on the left, label 2 on the right, both inside a border of background."""
    mask = np.zeros((HEIGHT, WIDTH), dtype=np.uint8)
    mask[30:90, 30:90] = 1
    mask[30:90, 110:170] = 2
    return mask


def bounding_box(selected: np.ndarray) -> tuple[int, int, int, int]:
    rows, cols = np.nonzero(selected)
    return int(rows.min()), int(rows.max()), int(cols.min()), int(cols.max())


@pytest.fixture
def viewer():  # type: ignore[no-untyped-def]
    viewer = napari.Viewer(show=True)
    yield viewer
    viewer.close()


def test_a_trn_file_opens_saves_and_shows_its_labels_in_the_viewer(viewer, tmp_path: Path) -> None:  # type: ignore[no-untyped-def]
    mask = two_label_mask()
    path = tmp_path / "two-labels.trn"
    pytarnelis.write(path, mask)

    (layer,) = viewer.open(str(path), plugin="pytarnelis")
    assert isinstance(layer, napari.layers.Labels)
    assert np.array_equal(np.asarray(layer.data), mask)

    saved = tmp_path / "saved.trn"
    assert viewer.layers.save(str(saved), plugin="pytarnelis") == [str(saved)]
    assert np.array_equal(pytarnelis.read(saved), mask)

    layer.opacity = 1.0
    viewer.reset_view()
    shot = viewer.screenshot(canvas_only=True, flash=False)[..., :3].astype(int)
    keep = os.environ.get("TARNELIS_SCREENSHOT_DIR")
    if keep:
        viewer.screenshot(str(Path(keep) / "napari-canvas.png"), canvas_only=True, flash=False)
        viewer.screenshot(str(Path(keep) / "napari-window.png"), canvas_only=False, flash=False)

    background = shot[0, 0]
    colours = [np.round(np.asarray(layer.get_color(label))[:3] * 255).astype(int) for label in (1, 2)]
    assert not np.array_equal(colours[0], colours[1])
    regions = [np.abs(shot - colour).max(axis=-1) <= 3 for colour in colours]
    boxes = [bounding_box(region) for region in regions]
    # Both squares show, same size, side by side at the mask's proportions.
    (top1, bottom1, left1, right1), (top2, bottom2, left2, _right2) = boxes
    side = bottom1 - top1
    assert side > 20
    assert abs((right1 - left1) - side) <= 2 and abs((bottom2 - top2) - side) <= 2
    assert abs(top1 - top2) <= 1 and abs((left2 - left1) - side * 80 / 60) <= 3
    # Each square is filled with its colour, and label 0 between them is background.
    for region, (top, bottom, left, right) in zip(regions, boxes):
        assert region[top + 2 : bottom - 1, left + 2 : right - 1].all()
    gap = shot[(top1 + bottom1) // 2, (right1 + left2) // 2]
    assert np.abs(gap - background).max() <= 3
    assert not regions[0].any(axis=1)[: max(0, top1 - 3)].any()


def test_a_folder_of_trn_files_opens_as_one_3d_labels_layer(viewer, tmp_path: Path) -> None:  # type: ignore[no-untyped-def]
    folder = tmp_path / "slices"
    folder.mkdir()
    slices = [np.roll(two_label_mask(), 10 * i, axis=1) for i in range(4)]
    for i, mask in enumerate(slices):
        pytarnelis.write(folder / f"z{i}.trn", mask)

    (layer,) = viewer.open(str(folder), plugin="pytarnelis")
    assert isinstance(layer, napari.layers.Labels)
    assert layer.data.shape == (4, HEIGHT, WIDTH)
    viewer.dims.set_current_step(0, 2)
    assert np.array_equal(np.asarray(layer.data[2]), slices[2])
    assert np.array_equal(np.asarray(layer.data), np.stack(slices))
