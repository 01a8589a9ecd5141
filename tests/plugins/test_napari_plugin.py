"""The napari plugin's reader and writer, as plain functions and through npe2 (no viewer)."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from cost_budget import measure

import pytarnelis
from pytarnelis.napari import LayerNotSavedError, get_reader, read_paths, write_trn, write_zarr

npe2 = pytest.importorskip("npe2")
zarr = pytest.importorskip("zarr")


@pytest.fixture(autouse=True, scope="module")
def discovered_plugins() -> None:
    """Let npe2 find installed plugins through their entry points, as napari does at start."""
    npe2.PluginManager.instance().discover()


def label_map(height: int = 37, width: int = 53, shift: int = 0) -> np.ndarray:
    labels = np.zeros((height, width), dtype=np.uint8)
    labels[5:20, 10:40] = 3
    labels[15:30, 30:50] = 200
    labels[:, 0] = 1
    return np.roll(labels, shift, axis=1)


@pytest.fixture
def stack_dir(tmp_path: Path) -> Path:
    """A folder of five .trn slices of one shape, named so that name order is slice order."""
    folder = tmp_path / "slices"
    folder.mkdir()
    for i in range(5):
        pytarnelis.write(folder / f"z{i:03d}.trn", label_map(shift=i))
    return folder


def test_the_manifest_validates() -> None:
    result = subprocess.run(
        [sys.executable, "-m", "npe2", "validate", "pytarnelis"], capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_trn_file_reads_as_a_labels_layer_with_the_exact_mask(tmp_path: Path) -> None:
    path = tmp_path / "cells.trn"
    pytarnelis.write(path, label_map())
    for layers in (read_paths(str(path)), npe2.read([str(path)], stack=False, plugin_name="pytarnelis")):
        ((data, meta, kind),) = layers
        assert kind == "labels" and meta["name"] == "cells"
        assert np.array_equal(np.asarray(data), label_map())


def hide_dask(monkeypatch: pytest.MonkeyPatch) -> None:
    """Make ``import dask`` fail, as where it is not installed (napari needs it, npe2 does not)."""
    monkeypatch.setitem(sys.modules, "dask", None)
    monkeypatch.setitem(sys.modules, "dask.array", None)


def dask_as(presence: str, monkeypatch: pytest.MonkeyPatch) -> None:
    """Run with dask "installed" (skipped where it is not) or "absent"."""
    if presence == "installed":
        pytest.importorskip("dask")
    else:
        hide_dask(monkeypatch)


@pytest.mark.parametrize("dask", ["installed", "absent"])
@pytest.mark.parametrize("source", ["folder", "files stacked through npe2"])
def test_a_folder_of_trn_files_reads_as_a_lazy_stack_reading_one_file_per_slice(
    stack_dir: Path, monkeypatch: pytest.MonkeyPatch, dask: str, source: str
) -> None:
    # Regression (dask absent): the folder was read whole into one array.
    dask_as(dask, monkeypatch)
    import pytarnelis.napari as plugin

    read_files: list[str] = []
    real_read = plugin.read

    def counting_read(source: Any, **kwargs: Any) -> Any:
        read_files.append(Path(source).name)
        return real_read(source, **kwargs)

    monkeypatch.setattr(plugin, "read", counting_read)
    if source == "folder":
        ((data, meta, kind),) = read_paths(str(stack_dir))
    else:  # as napari reads the files a user selects to open as a stack
        files = [str(f) for f in sorted(stack_dir.iterdir())]
        ((data, meta, kind),) = npe2.read(files, stack=True, plugin_name="pytarnelis")
    assert kind == "labels" and meta["name"] == "slices"
    assert data.shape == (5, 37, 53) and data.dtype == np.uint8
    assert read_files == []  # only headers so far
    assert np.array_equal(np.asarray(data[3]), label_map(shift=3))
    assert read_files == ["z003.trn"]
    assert np.array_equal(np.asarray(data), np.stack([label_map(shift=i) for i in range(5)]))


STACK_INDICES = [
    3,
    -1,
    np.int64(2),
    slice(1, 4),
    slice(None, None, -2),
    (slice(None), 10),
    (2, slice(5, 9), 40),
    ...,
    (..., 7),
    (None, 0),
    [0, 4],
    ([0, 4], [5, 6]),
    np.array([True, False, True, False, True]),
    (),
]


def test_without_dask_the_stack_is_indexed_as_numpy_indexes_it(
    stack_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    hide_dask(monkeypatch)
    ((data, _, _),) = read_paths(str(stack_dir))
    expected = np.stack([label_map(shift=i) for i in range(5)])
    assert (data.shape, data.dtype, data.ndim, len(data)) == (expected.shape, expected.dtype, 3, 5)
    for index in STACK_INDICES:
        assert np.array_equal(data[index], expected[index]), index
        assert np.shape(data[index]) == expected[index].shape, index
    with pytest.raises(IndexError, match="index 5 is out of bounds"):
        data[5]
    # The slices one index reads are held to the package's pixel limit before any is read.
    monkeypatch.setattr(pytarnelis, "MAX_PIXELS", 2 * 37 * 53)
    assert data[3:5].shape == (2, 37, 53)
    with pytest.raises(pytarnelis.DecompressionBombError, match="3 slices of 37 x 53"):
        data[1:4]
    with pytest.raises(pytarnelis.DecompressionBombError):
        np.asarray(data)


def test_without_dask_a_folder_of_masks_claiming_huge_shapes_opens_at_the_cost_of_its_headers(
    tmp_path: Path,
) -> None:
    # Regression: 8 files of 1 KB claiming 8192 x 8192 each were stacked at
    # once without dask, 512 MB in one array and 1 GB of peak growth (3 CPU s).
    setup = f"""
        import os, sys
        sys.modules["dask"] = sys.modules["dask.array"] = None
        import numpy as np, pytarnelis
        from pytarnelis.napari import read_paths
        folder = {str(tmp_path)!r}
        image = pytarnelis.encode(np.zeros((8192, 8192), np.uint8))  # 1052 bytes
        for i in range(8):
            with open(os.path.join(folder, f"s{{i}}.trn"), "wb") as file:
                file.write(image)
        """
    opened = measure(setup, "((stack, _, _),) = read_paths(folder)\nassert stack.shape == (8, 8192, 8192)")
    assert opened.outcome == "returned"
    assert opened.peak_mib < 32 and opened.cpu < 1  # headers only: well under 1 MiB
    # Reading all 8 slices (2**29 pixels) where the limit is 2**28: refused before a file is read.
    refused = measure(setup, "pytarnelis.MAX_PIXELS = 2**28\nnp.asarray(read_paths(folder)[0][0])")
    assert refused.outcome.startswith("DecompressionBombError: 8 slices of 8192 x 8192")
    assert refused.peak_mib < 32 and refused.cpu < 1


def test_a_list_of_trn_files_reads_as_one_stack(stack_dir: Path) -> None:
    files = [str(p) for p in sorted(stack_dir.iterdir())][:3]
    ((data, _, kind),) = read_paths(files)
    assert kind == "labels"
    assert np.array_equal(np.asarray(data), np.stack([label_map(shift=i) for i in range(3)]))


@pytest.mark.parametrize("dask", ["installed", "absent"])
@pytest.mark.parametrize("source", ["folder", "list of files"])
def test_files_of_several_shapes_open_as_one_lazy_stack_per_shape_named_by_it(
    stack_dir: Path, monkeypatch: pytest.MonkeyPatch, dask: str, source: str
) -> None:
    # Regression: a set of masks of several sizes was refused ("the files have different shapes").
    dask_as(dask, monkeypatch)
    import pytarnelis.napari as plugin

    # Name order interleaves the shapes: z000..z004 of 37 x 53, then a 4 x 4 and a 37 x 9 between them.
    small, narrow = np.full((4, 4), 9, np.uint8), np.full((37, 9), 2, np.uint8)
    pytarnelis.write(stack_dir / "z001b.trn", small)
    pytarnelis.write(stack_dir / "z003b.trn", narrow)
    pytarnelis.write(stack_dir / "z004b.trn", small)
    read_files: list[str] = []
    real_read = plugin.read

    def counting_read(source: Any, **kwargs: Any) -> Any:
        read_files.append(Path(source).name)
        return real_read(source, **kwargs)

    monkeypatch.setattr(plugin, "read", counting_read)
    files = sorted(stack_dir.iterdir())
    layers = read_paths(str(stack_dir) if source == "folder" else [str(f) for f in files])
    assert read_files == []  # headers only
    names = [meta["name"] for _, meta, _ in layers]
    assert names == ["slices 37x53", "slices 4x4", "z003b 37x9"]
    assert all(kind == "labels" for _, _, kind in layers)
    (big, _, _), (smalls, small_meta, _), (narrows, _, _) = layers
    assert small_meta["metadata"]["files"] == [str(stack_dir / "z001b.trn"), str(stack_dir / "z004b.trn")]
    assert (big.shape, smalls.shape, narrows.shape) == ((5, 37, 53), (2, 4, 4), (1, 37, 9))
    assert np.array_equal(np.asarray(smalls[1]), small) and read_files == ["z004b.trn"]
    assert np.array_equal(np.asarray(big), np.stack([label_map(shift=i) for i in range(5)]))
    assert np.array_equal(np.asarray(narrows), narrow[None])


@pytest.mark.parametrize("shards", [None, (4, 32, 32)])
def test_a_zarr_array_with_the_tarnelis_codec_reads_backed_by_the_array(tmp_path: Path, shards: Any) -> None:
    from pytarnelis.zarr import TarnelisCodec

    labels = np.zeros((4, 64, 64), dtype=np.uint16)
    labels[:, 10:30, 20:50] = 3000
    path = tmp_path / "volume.zarr"
    z = zarr.create_array(
        store=str(path),
        shape=labels.shape,
        chunks=(1, 32, 32),
        shards=shards,
        dtype="uint16",
        serializer=TarnelisCodec(),
    )
    z[:] = labels
    ((data, meta, kind),) = read_paths(str(path))
    assert kind == "labels" and meta["name"] == "volume"
    assert isinstance(data, zarr.Array)  # not loaded whole: napari reads chunks through it
    assert np.array_equal(data[:], labels)


def test_a_zarr_format_2_array_with_the_tarnelis_compressor_reads(tmp_path: Path) -> None:
    from pytarnelis.numcodecs import Tarnelis

    path = tmp_path / "v2.zarr"
    z = zarr.create_array(
        store=str(path),
        shape=(2, 16, 16),
        chunks=(1, 16, 16),
        dtype="uint8",
        zarr_format=2,
        compressors=Tarnelis(),
        filters=None,
    )
    z[:] = 9
    reader = get_reader(str(path))
    assert reader is not None
    assert np.array_equal(reader(str(path))[0][0][:], np.full((2, 16, 16), 9, np.uint8))


def test_other_data_is_declined(tmp_path: Path) -> None:
    (tmp_path / "photo.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    mixed = tmp_path / "mixed"
    mixed.mkdir()
    pytarnelis.write(mixed / "a.trn", label_map())
    (mixed / "notes.txt").write_text("not a mask")
    plain_zarr = tmp_path / "plain.zarr"
    zarr.create_array(store=str(plain_zarr), shape=(4, 4), dtype="uint8")
    (tmp_path / "empty").mkdir()
    broken_metadata = tmp_path / "broken.zarr"
    broken_metadata.mkdir()
    (broken_metadata / "zarr.json").write_text("{not json")
    for path in ["photo.png", "mixed", "plain.zarr", "empty", "broken.zarr", "missing.trn"]:
        assert get_reader(str(tmp_path / path)) is None, path
    assert get_reader([str(mixed / "a.trn"), str(tmp_path / "photo.png")]) is None


def test_a_2d_layer_writes_a_trn_file_directly_and_through_npe2(tmp_path: Path) -> None:
    labels = label_map().astype(np.int32)  # napari's labels are often int32
    direct = tmp_path / "direct.trn"
    assert write_trn(str(direct), labels, {}) == [str(direct)]
    through = tmp_path / "through.trn"
    written = npe2.write(str(through), [(labels, {"name": "cells"}, "labels")], plugin_name="pytarnelis")
    assert written == [str(through)]
    for path in (direct, through):
        assert np.array_equal(pytarnelis.read(path), label_map())


@pytest.mark.parametrize(
    "labels",
    [
        np.arange(2 * 3 * 4, dtype=np.uint8).reshape(2, 3, 4),  # 3-D
        np.array([[0, 256], [70000, 1]], dtype=np.int64),  # values above 255
        np.zeros((2, 2, 3, 5), dtype=bool),  # 4-D booleans
    ],
    ids=["3-D", "above-255", "4-D-bool"],
)
def test_layers_a_trn_cannot_hold_write_as_zarr_and_read_back(tmp_path: Path, labels: np.ndarray) -> None:
    with pytest.raises(ValueError, match=r"save it as a \.zarr array"):
        write_trn(str(tmp_path / "no.trn"), labels, {})
    assert not (tmp_path / "no.trn").exists()
    path = tmp_path / "labels.zarr"
    assert npe2.write(str(path), [(labels, {}, "labels")], plugin_name="pytarnelis") == [str(path)]
    metadata = json.loads((path / "zarr.json").read_text())
    assert metadata["zarr_format"] == 3
    assert metadata["codecs"][0] == {"name": "tarnelis"}
    assert metadata["chunk_grid"]["configuration"]["chunk_shape"][:-2] == [1] * (labels.ndim - 2)
    ((data, _, _),) = read_paths(str(path))
    assert np.array_equal(data[:], labels.astype(data.dtype))


@pytest.mark.parametrize(
    ("labels", "message"),
    [
        (np.array([[0, -1], [2, 3]], dtype=np.int32), "must not be negative, this layer has -1"),
        (np.array([[0.0, 1.5]], dtype=np.float32), "labels of dtype float32 cannot be stored"),
        (np.zeros((2, 2, 2), dtype=np.float64), "labels of dtype float64 cannot be stored"),
    ],
)
@pytest.mark.parametrize("suffix", [".trn", ".zarr"])
def test_unstorable_labels_raise_a_clear_error_and_write_nothing(
    tmp_path: Path, labels: np.ndarray, message: str, suffix: str
) -> None:
    path = tmp_path / f"out{suffix}"
    writer = write_trn if suffix == ".trn" else write_zarr
    with pytest.raises(ValueError, match=message):
        writer(str(path), labels, {})
    # Through napari's commands, the same message in an error napari does not swallow.
    with pytest.raises(LayerNotSavedError, match=message) as refused:
        npe2.write(str(path), [(labels, {}, "labels")], plugin_name="pytarnelis")
    assert not isinstance(refused.value, ValueError) and isinstance(refused.value.__cause__, ValueError)
    assert list(tmp_path.iterdir()) == []


def _files_below(path: Path) -> dict[str, bytes]:
    """Every file below `path` (or `path` itself) and its bytes."""
    if path.is_file():
        return {path.name: path.read_bytes()}
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def _group_with_an_array(path: Path, zarr_format: int) -> None:
    group = zarr.open_group(str(path), mode="w", zarr_format=zarr_format)
    group.create_array("raw", shape=(4, 4), chunks=(2, 2), dtype="uint16")[:] = np.arange(16).reshape(4, 4)


def _array_with_a_note(path: Path) -> None:
    zarr.create_array(store=str(path), shape=(4, 4), chunks=(2, 2), dtype="uint8")[:] = 7
    (path / "notes.txt").write_text("mine")


def _folder_with_a_file(path: Path) -> None:
    path.mkdir()
    (path / "keep.txt").write_text("mine")


NOT_REPLACEABLE = [
    # Regression: a format 3 group lost its arrays (before: raw/, zarr.json; after: one new array).
    ("zarr 3 group", lambda path: _group_with_an_array(path, 3), "is a zarr group"),
    ("zarr 2 group", lambda path: _group_with_an_array(path, 2), "is a zarr group"),
    ("array with other files", _array_with_a_note, "holds notes.txt, which is not part of the zarr array"),
    ("folder of other files", _folder_with_a_file, "is not a zarr array"),
    ("file", lambda path: path.write_text("mine"), "is not a zarr array"),
]


@pytest.mark.parametrize(
    ("make", "message"), [case[1:] for case in NOT_REPLACEABLE], ids=[case[0] for case in NOT_REPLACEABLE]
)
def test_the_zarr_writer_refuses_and_keeps_whatever_is_not_one_zarr_array(
    tmp_path: Path, make: Any, message: str
) -> None:
    path = tmp_path / "labels.zarr"
    make(path)
    before = _files_below(path)
    with pytest.raises(FileExistsError, match=message):
        write_zarr(str(path), np.ones((3, 3), np.uint8), {})
    assert _files_below(path) == before  # every file, a group's arrays among them, byte for byte
    if "group" in message:
        assert np.array_equal(zarr.open_group(str(path), mode="r")["raw"][:], np.arange(16).reshape(4, 4))


@pytest.mark.parametrize("existing", ["tarnelis array", "zarr 2 array", "empty folder"])
def test_the_zarr_writer_replaces_one_zarr_array_or_an_empty_folder(tmp_path: Path, existing: str) -> None:
    path = tmp_path / "labels.zarr"
    if existing == "tarnelis array":
        write_zarr(str(path), np.ones((3, 3, 3), np.uint8), {})
    elif existing == "zarr 2 array":
        zarr.create_array(store=str(path), shape=(4, 4), chunks=(2, 2), dtype="uint8", zarr_format=2)[:] = 7
    else:
        path.mkdir()
    write_zarr(str(path), np.full((2, 2), 5, np.uint8), {})
    assert np.array_equal(zarr.open_array(str(path))[:], np.full((2, 2), 5, np.uint8))
    assert not (path / ".zarray").exists()


def test_napari_plugin_docstring_examples(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    import doctest

    import pytarnelis.napari

    monkeypatch.chdir(tmp_path)
    failures, tried = doctest.testmod(pytarnelis.napari, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried and not failures


def test_only_trn_files_are_offered_to_the_reader_so_napari_asks_no_one_to_choose(tmp_path: Path) -> None:
    # Regression: every folder was offered, beside napari's own folder reader, so
    # opening a folder of PNGs or a plain zarr store asked the user to choose.
    (tmp_path / "photo.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    pytarnelis.write(tmp_path / "mask.trn", label_map())
    trn_folder = tmp_path / "masks"
    trn_folder.mkdir()
    pytarnelis.write(trn_folder / "a.trn", label_map())
    plain_zarr = tmp_path / "plain.zarr"
    zarr.create_array(store=str(plain_zarr), shape=(4, 4), dtype="uint8")
    tarnelis_zarr = tmp_path / "labels.zarr"
    write_zarr(str(tarnelis_zarr), np.ones((2, 3, 3), np.uint8), {})
    manager = npe2.PluginManager.instance()

    def offered(*paths: Path) -> bool:
        readers = manager.iter_compatible_readers([str(p) for p in paths])
        return any(r.plugin_name == "pytarnelis" for r in readers)

    assert offered(tmp_path / "mask.trn")
    assert offered(tmp_path / "mask.trn", trn_folder / "a.trn")  # a selection opened as a stack
    for not_offered in ["photo.png", ".", "masks", "plain.zarr", "labels.zarr"]:
        assert not offered(tmp_path / not_offered), not_offered
