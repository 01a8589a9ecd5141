"""A user's script that calls every public function: the type checkers run on
it in strict mode, so the package's annotations must carry through."""

import io
import pathlib
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from numpy.typing import NDArray

import pytarnelis
from pytarnelis import coco
from pytarnelis.cli import main


def round_trip(folder: pathlib.Path) -> None:
    mask: NDArray[np.int64] = np.zeros((4, 5), dtype=np.int64)
    data: bytes = pytarnelis.encode(mask)
    smaller: bytes = pytarnelis.encode(mask, optimize=True)
    assert len(smaller) <= len(data)
    decoded: NDArray[np.uint8] = pytarnelis.decode(data)
    limited: NDArray[np.uint8] = pytarnelis.decode(memoryview(data), max_pixels=None)
    into: NDArray[np.bool_] = pytarnelis.decode(data, out=np.empty((4, 5), dtype=np.bool_))

    path = folder / "mask.trn"
    pytarnelis.write(path, decoded)
    pytarnelis.write(str(path), [[0, 1], [2, 3]], optimize=True)
    with open(path, "wb") as file:
        pytarnelis.write(file, limited)
    buffer = io.BytesIO()
    pytarnelis.write(buffer, into)

    from_path: NDArray[np.uint8] = pytarnelis.read(path, max_pixels=1000)
    from_bytes_name: NDArray[np.uint8] = pytarnelis.read(bytes(path))
    with open(path, "rb") as file:
        from_file: NDArray[np.int8] = pytarnelis.read(file, out=np.empty((4, 5), dtype=np.int8))

    described: pytarnelis.Info = pytarnelis.info(path)
    height, width = described.shape
    labels: tuple[int, ...] = pytarnelis.info_buffer(data).labels
    total: int = described.nbytes + described.symbol_bit_width + described.count_bit_width
    total += described.line_count_bit_width + height * width + len(labels)
    limit: int | None = pytarnelis.MAX_PIXELS
    version: str = pytarnelis.__version__

    try:
        pytarnelis.decode(b"")
    except pytarnelis.DecompressionBombError as bomb:
        error: ValueError = bomb
        print(error)
    except pytarnelis.TarnelisError as invalid:
        print(invalid, from_path, from_bytes_name, from_file, total, limit, version)

    with ProcessPoolExecutor(max_workers=1) as pool:
        masks: list[NDArray[np.uint8]] = list(pool.map(pytarnelis.read, [path]))
    print(len(masks))

    status: int = main(["info", str(path)])
    print(status)

    # Queries on encoded masks.
    found: pytarnelis.Regions = pytarnelis.regions(data)
    areas: NDArray[np.uint64] = found.area
    boxes: NDArray[np.float64] = found.coco_bbox()
    table: pytarnelis.Overlap = pytarnelis.overlap(data, data)
    ious: NDArray[np.float64] = table.iou()
    window: NDArray[np.uint8] = pytarnelis.decode(data, crop=(0, 0, 2, 2))
    chosen: NDArray[np.bool_] = pytarnelis.decode(data, labels={1, 2}, crop=(0, 0, 2, 2))
    one: NDArray[np.bool_] = pytarnelis.read(path, labels=1)
    placed: NDArray[np.int8] = pytarnelis.read(path, out=np.empty((4, 5), dtype=np.int8), crop=(0, 0, 4, 5))
    from_name: pytarnelis.Regions = pytarnelis.regions(path)
    with open(path, "rb") as file:
        voids: pytarnelis.Overlap = pytarnelis.overlap(file, str(path), ignore={0, 255})
    matrix = pytarnelis.ConfusionMatrix(21, ignore=255)
    matrix.add(path, data)
    matrix.add_overlap(voids)
    per_class: NDArray[np.float64] = matrix.iou()
    mean: float = matrix.mean_iou()
    counted: NDArray[np.uint64] = matrix.matrix
    lazily: coco.CocoRle = pytarnelis.coco.to_rle(path, 1)
    print(from_name, per_class, mean, counted, lazily, matrix.num_classes)
    rle: coco.CocoRle = coco.to_rle(data, 1)
    rles: dict[int, coco.CocoRle] = coco.to_rles(data, max_pixels=None)
    rebuilt: bytes = coco.from_rles([rle, *rles.values()], [1, *rles])
    print(areas, boxes, ious, window, chosen, one, placed, rebuilt)
