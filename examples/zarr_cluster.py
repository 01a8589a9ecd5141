"""A stack of thousands of label maps in zarr, written and analysed on a dask cluster.

The masks are made at run time from scikit-image's photographs: each photograph is
segmented (SLIC superpixels and Felzenszwalb's graph segmentation), and every mask of the
stack is a varied copy of one segmentation -- a random crop resized to the stack's size,
flipped or rotated, with its labels shifted so the stack holds thousands of labels
(``uint16``). The dask workers build the masks themselves and write them with
``dask.array.to_zarr`` to a zarr store whose serializer is `pytarnelis.zarr.TarnelisCodec`
(one mask per chunk, many chunks per shard). The stack is then read back with
``dask.array.from_zarr``, checked against freshly built masks, and the area of every label
(a label histogram over the whole stack) is computed on the cluster and compared with
NumPy's.

The workers are separate processes: they find the codec through pytarnelis's entry
points, because pytarnelis is installed in their environment -- nothing is registered
by hand. Run::

    python examples/zarr_cluster.py                      # 2000 masks of 256 x 256
    python examples/zarr_cluster.py --masks 96 --size 64 --workers 2 --store /tmp/s.zarr

The same code runs on a multi-machine cluster by passing ``--scheduler tcp://host:8786``
(pytarnelis must be installed on every worker) and on object storage by passing a URL such
as ``s3://bucket/masks.zarr`` as ``--store`` (with fsspec's driver, e.g. s3fs, installed).
"""

from __future__ import annotations

import argparse
import shutil
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

LABEL_STRIDE = 1000  # each mask's labels are shifted by a multiple of this


def base_segmentations(side: int = 256) -> list[npt.NDArray[np.uint16]]:
    """Label maps of scikit-image's photographs, at about `side` pixels per side."""
    from skimage import data, segmentation, transform, util

    maps: list[npt.NDArray[np.uint16]] = []
    for name in ("astronaut", "coffee", "chelsea", "rocket"):
        image = util.img_as_float(getattr(data, name)())
        scale = side / max(image.shape[:2])
        image = transform.rescale(image, scale, channel_axis=-1, anti_aliasing=True)
        slic = segmentation.slic(image, n_segments=300, compactness=10, start_label=1)
        felz = segmentation.felzenszwalb(image, scale=60, sigma=0.6, min_size=30) + 1
        maps.extend([slic.astype(np.uint16), felz.astype(np.uint16)])
    return maps


def make_masks(bases: list[npt.NDArray[np.uint16]], start: int, count: int, side: int) -> npt.NDArray[np.uint16]:
    """Masks `start` to `start + count - 1` of the stack; the same index gives the same mask."""
    out = np.empty((count, side, side), dtype=np.uint16)
    for k in range(count):
        index = start + k
        rng = np.random.default_rng(index)
        base = bases[index % len(bases)]
        h, w = base.shape
        ch = int(h * rng.uniform(0.5, 1.0))
        cw = int(w * rng.uniform(0.5, 1.0))
        r0 = int(rng.integers(0, h - ch + 1))
        c0 = int(rng.integers(0, w - cw + 1))
        rows = r0 + (np.arange(side) * ch) // side  # nearest-neighbour resize
        cols = c0 + (np.arange(side) * cw) // side
        mask = base[np.ix_(rows, cols)]
        mask = np.rot90(mask, int(rng.integers(0, 4)))
        if rng.integers(0, 2):
            mask = mask[:, ::-1]
        shift = LABEL_STRIDE * int(rng.integers(0, 8))
        mask = np.where(mask > 0, mask + shift, 0)
        # cut a background border so masks differ from the full segmentation
        margin = int(rng.integers(0, side // 8 + 1))
        if margin:
            mask[:margin] = 0
            mask[-margin:] = 0
        out[k] = mask
    return out


def label_areas(block: npt.NDArray[np.uint16], n_labels: int) -> npt.NDArray[np.int64]:
    """Pixel count of every label 0 .. n_labels - 1 in a block of masks, as one row."""
    return np.bincount(block.reshape(-1), minlength=n_labels)[None, :]


def build_stack(bases: Any, masks: int, side: int, per_task: int) -> Any:
    """A dask array of the stack; each task builds `per_task` masks in a worker."""
    import dask
    import dask.array as da

    blocks = []
    for start in range(0, masks, per_task):
        count = min(per_task, masks - start)
        block = dask.delayed(make_masks)(bases, start, count, side)
        blocks.append(da.from_delayed(block, shape=(count, side, side), dtype=np.uint16))
    return da.concatenate(blocks, axis=0)


def store_size(path: str) -> int:
    """Bytes of all files under a directory store."""
    return sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--masks", type=int, default=2000, help="number of masks in the stack")
    parser.add_argument("--size", type=int, default=256, help="side of each mask in pixels")
    parser.add_argument("--shard", type=int, default=64, help="masks per shard (and per dask task)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--scheduler", default=None, help="address of an existing cluster's scheduler")
    parser.add_argument("--store", default="build/example-masks.zarr", help="directory or URL of the store")
    args = parser.parse_args(argv)

    import dask.array as da
    from dask.distributed import Client, LocalCluster

    from pytarnelis.zarr import TarnelisCodec

    side, shard = args.size, args.shard
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True)
        client = Client(cluster)
    try:
        print(f"cluster: {len(client.scheduler_info()['workers'])} worker processes")
        t0 = time.perf_counter()
        bases = base_segmentations(side)
        print(f"segmented {len(bases)} photographs in {time.perf_counter() - t0:.1f} s")
        [bases_on_cluster] = client.scatter([bases], broadcast=True)

        if "://" not in args.store:
            shutil.rmtree(args.store, ignore_errors=True)
        stack = build_stack(bases_on_cluster, args.masks, side, shard)
        t0 = time.perf_counter()
        da.to_zarr(
            stack,
            args.store,
            mode="w",
            serializer=TarnelisCodec(),
            compressors=None,
            chunks=(1, side, side),  # one mask per chunk ...
            shards=(shard, side, side),  # ... many chunks per shard, one shard per dask task
        )
        write_s = time.perf_counter() - t0
        raw = args.masks * side * side * 2
        stored_mb = "" if "://" in args.store else f", {store_size(args.store) / 1e6:.2f} MB in the store"
        print(
            f"wrote {args.masks} masks of {side} x {side} (uint16) in {write_s:.1f} s: "
            f"{raw / 1e6:.1f} MB raw{stored_mb}"
        )

        t0 = time.perf_counter()
        # One dask task per shard: from_zarr would otherwise make one task per zarr chunk.
        stored = da.from_zarr(args.store, chunks=(shard, side, side))
        n_labels = LABEL_STRIDE * 8 + int(max(b.max() for b in bases)) + 1
        areas_dask = stored.map_blocks(label_areas, n_labels, chunks=(1, n_labels), drop_axis=2, dtype=np.int64).sum(
            axis=0
        )
        same = (stored == build_stack(bases_on_cluster, args.masks, side, shard)).all()
        areas, identical = da.compute(areas_dask, same)
        read_s = time.perf_counter() - t0
        print(f"read back and computed label areas on the cluster in {read_s:.1f} s")

        expected = np.zeros(n_labels, dtype=np.int64)
        for start in range(0, args.masks, shard):
            block = make_masks(bases, start, min(shard, args.masks - start), side)
            expected += np.bincount(block.reshape(-1), minlength=n_labels)
        ok = bool(identical) and np.array_equal(areas, expected)
        present = int(np.count_nonzero(expected[1:]))
        print(
            f"{present} distinct labels; background {expected[0] / expected.sum():.1%} of pixels; "
            f"largest label {int(np.argmax(expected[1:])) + 1} covers {int(expected[1:].max())} pixels"
        )
        print("read-back masks identical and label areas equal NumPy's:", "yes" if ok else "NO")
        return 0 if ok else 1
    finally:
        client.close()
        if not args.scheduler:
            cluster.close()


if __name__ == "__main__":  # worker processes are spawned: keep the work under this guard
    sys.exit(main())
