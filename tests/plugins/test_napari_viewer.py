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
import pytarnelis.napari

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


def test_trn_files_selected_together_open_as_one_3d_labels_layer(viewer, tmp_path: Path) -> None:  # type: ignore[no-untyped-def]
    folder = tmp_path / "slices"
    folder.mkdir()
    slices = [np.roll(two_label_mask(), 10 * i, axis=1) for i in range(4)]
    for i, mask in enumerate(slices):
        pytarnelis.write(folder / f"z{i}.trn", mask)

    # As File > Open Files as Stack does: no plugin named, and the plugin is the
    # only reader of .trn files, so napari asks no one.
    (layer,) = viewer.open(sorted(str(f) for f in folder.iterdir()), stack=True, plugin=None)
    assert isinstance(layer, napari.layers.Labels) and layer.name == "slices"
    assert layer.data.shape == (4, HEIGHT, WIDTH)
    viewer.dims.set_current_step(0, 2)
    assert np.array_equal(np.asarray(layer.data[2]), slices[2])
    assert np.array_equal(np.asarray(layer.data), np.stack(slices))


def test_trn_files_of_several_shapes_open_as_one_layer_per_shape(viewer, tmp_path: Path) -> None:  # type: ignore[no-untyped-def]
    # Regression: a selection of masks of several sizes was refused ("the files have different shapes").
    folder = tmp_path / "dataset"
    folder.mkdir()
    masks = {"a": two_label_mask(), "b": np.full((30, 40), 3, np.uint8), "c": two_label_mask()[::-1]}
    for name, mask in masks.items():
        pytarnelis.write(folder / f"{name}.trn", mask)

    layers = viewer.open(sorted(str(f) for f in folder.iterdir()), stack=True, plugin="pytarnelis")
    assert [layer.name for layer in layers] == [f"dataset {HEIGHT}x{WIDTH}", "b 30x40"]
    assert all(isinstance(layer, napari.layers.Labels) for layer in layers)
    assert np.array_equal(np.asarray(layers[0].data), np.stack([masks["a"], masks["c"]]))
    assert np.array_equal(np.asarray(layers[1].data), masks["b"][None])
    assert layers[1].metadata["files"] == [str(folder / "b.trn")]


def test_folders_open_without_asking_which_reader(viewer, tmp_path: Path) -> None:  # type: ignore[no-untyped-def]
    # Regression: the plugin was offered every folder beside napari's own reader,
    # so opening one with no plugin named, as the window does, raised
    # MultipleReaderError (the window asked the user to choose).
    zarr = pytest.importorskip("zarr")
    from PIL import Image

    pngs = tmp_path / "pngs"
    pngs.mkdir()
    for i in range(2):
        Image.fromarray(two_label_mask() * (i + 1)).save(pngs / f"{i}.png")
    plain = tmp_path / "plain.zarr"
    zarr.create_array(store=str(plain), shape=(HEIGHT, WIDTH), chunks=(60, 100), dtype="uint8")[:] = two_label_mask()
    tarnelis = tmp_path / "labels.zarr"
    volume = np.stack([two_label_mask(), two_label_mask() * 100])
    pytarnelis.napari.write_zarr(str(tarnelis), volume, {})

    (png_layer,) = viewer.open(str(pngs), plugin=None)
    assert np.array_equal(np.asarray(png_layer.data), np.stack([two_label_mask(), two_label_mask() * 2]))
    (plain_layer,) = viewer.open(str(plain), plugin=None)
    assert np.array_equal(np.asarray(plain_layer.data), two_label_mask())
    # A zarr array stored with the codec: napari's own zarr reader, which zarr's registry of codecs lets read it.
    (labels_layer,) = viewer.open(str(tarnelis), plugin=None, layer_type="labels")
    assert isinstance(labels_layer, napari.layers.Labels)
    assert np.array_equal(np.asarray(labels_layer.data), volume)


REFUSED_LAYERS = [
    ("3-D", np.zeros((2, HEIGHT, WIDTH), np.uint8), r"not a 3-D layer: save it as a \.zarr array"),
    ("above 255", two_label_mask().astype(np.int32) * 200, r"labels up to 400: save it as a \.zarr array"),
    ("negative", two_label_mask().astype(np.int32) - 1, "labels must not be negative, this layer has -1"),
]


@pytest.mark.parametrize(("labels", "message"), [c[1:] for c in REFUSED_LAYERS], ids=[c[0] for c in REFUSED_LAYERS])
@pytest.mark.parametrize("plugin", ["pytarnelis", None])
def test_saving_a_layer_the_plugin_cannot_store_raises_its_reason(  # type: ignore[no-untyped-def]
    viewer, tmp_path: Path, labels: np.ndarray, message: str, plugin: str | None
) -> None:
    # Regression: viewer.layers.save returned [] with napari's "not a valid writer"
    # warning, and the plugin's reason never reached the user.
    viewer.add_labels(labels, name="refused")
    path = tmp_path / "vol.trn"
    with pytest.raises(pytarnelis.napari.LayerNotSavedError, match=message):
        viewer.layers.save(str(path), selected=True, plugin=plugin)
    assert list(tmp_path.iterdir()) == []
