"""Stacks of real masks in zarr: the tarnelis codec against zarr's default and blosc.

Each stack is written to a directory store and read back whole with every storage
set-up below (the same chunk grid for all), measuring bytes on disk and the best of a
few write and read times (wall clock; zarr runs codecs on its own threads):

* ``default``         zarr's default: BytesCodec, then zstd (level 0)
* ``blosc``           BytesCodec, then blosc (zstd, level 5, byte shuffle)
* ``tarnelis``        TarnelisCodec alone (``compressors=None``)
* ``tarnelis+zstd``   TarnelisCodec, then zstd (level 0)
* ``tarnelis-opt``    TarnelisCodec(optimize=True), alone and then zstd (level 0)
* ``... sharded``     the same inside shards of many chunks

Chunks of 16-, 32- and 64-bit labels are label-table containers (the chunk's
distinct values once, the pixels as indices); for those stacks the report also
gives the bytes the byte-plane container (the layout before label tables) took,
computed outside zarr.

Stacks (made at run time from scikit-image's bundled photographs, through
bench/corpus.py):

* ``labels@native``: the corpus's four label maps at their own pixel scale on a
  512 x 512 canvas, flipped, rotated and shifted, 64 masks (uint8), one mask per chunk;
* ``binary@native``: the horse silhouette and the text page the same way;
* ``labels@4000``: the label maps enlarged to 4000 x 4000, 8 masks, one per chunk;
* ``volume-labels``: ``skimage.measure.label`` of a thresholded 3-D volume
  (``skimage.data.binary_blobs``), 128 x 512 x 512 with thousands of labels, as
  uint16 and uint32, chunks of 16 x 256 x 256;
* ``volume-ids``: the same labels as large, sparse ids, as instance and
  connectomics ids are: random ``uint32`` ids above 65,535 and random ``uint64``
  ids above 2^40.
* ``slices-dense-ids``: superpixel segmentations (SLIC and Felzenszwalb) of the
  photographs at 256 x 256, about 600 labels per slice, as random ``uint32`` ids
  above 65,535, chunks of 4 slices: more than 256 labels per chunk, so every
  chunk's indices take two byte planes.

Targets: on ``labels@4000``, tarnelis reads at least 2x faster than the default and
stores at least 3x smaller; on the native-size stacks it reads no slower than the
default and stores no more than 1.1x its bytes; on the label volumes (every dtype,
the large ids included) tarnelis+zstd stores no more than the default, tarnelis
alone at most 1.2x the default, and tarnelis reads faster than the default; on
``slices-dense-ids`` tarnelis alone stores no more than the default and
tarnelis+zstd at most 0.85x it.

Run ``bash scripts/bench-zarr.sh [--quick] [--out DIR]`` (or ``python bench/zarr_bench.py``
with ``pytarnelis[zarr]`` and scikit-image installed); the report is written to
``DIR/zarr-benchmark.md`` (default ``docs/``).
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus


@dataclass
class Stack:
    name: str
    array: np.ndarray
    chunks: tuple[int, ...]
    shards: tuple[int, ...]
    note: str


def canvas(mask: np.ndarray, side: int, rng: np.random.Generator) -> np.ndarray:
    """`mask` at its own scale on a side x side canvas: flipped, rotated, shifted, cropped."""
    m = np.rot90(mask, int(rng.integers(0, 4)))
    if rng.integers(0, 2):
        m = m[::-1]
    out = np.zeros((side, side), dtype=np.uint8)
    h, w = min(side, m.shape[0]), min(side, m.shape[1])
    r = int(rng.integers(0, side - h + 1))
    c = int(rng.integers(0, side - w + 1))
    out[r : r + h, c : c + w] = m[:h, :w]
    return out


def native_stack(name: str, masks: list[np.ndarray], count: int) -> Stack:
    rng = np.random.default_rng(1)
    array = np.stack([canvas(masks[i % len(masks)], 512, rng) for i in range(count)])
    return Stack(name, array, (1, 512, 512), (16, 512, 512), f"{count} masks of 512 x 512, uint8")


def large_stack(masks: list[np.ndarray], count: int) -> Stack:
    layers = []
    for i in range(count):
        m = corpus.enlarge(masks[i % len(masks)])
        layers.append(m if i < len(masks) else np.ascontiguousarray(m[::-1, ::-1]))
    array = np.stack(layers)
    return Stack(
        "labels@4000", array, (1, 4000, 4000), (count, 4000, 4000), f"{count} label maps of 4000 x 4000, uint8"
    )


def volume_stacks(depth: int) -> list[Stack]:
    from skimage import data, measure

    blobs = data.binary_blobs(512, blob_size_fraction=0.01, n_dim=3, volume_fraction=0.3, rng=7)
    labels = measure.label(blobs[:depth])
    n = int(labels.max())
    stacks = []
    for dtype in ("uint16", "uint32"):
        if n >= np.iinfo(dtype).max:
            continue
        stacks.append(
            Stack(
                f"volume-labels-{dtype}",
                labels.astype(dtype),
                (16, 256, 256),
                (depth, 256, 256),
                f"{depth} x 512 x 512 label volume, {n} labels, {dtype}",
            )
        )
    return stacks


def id_stacks(depth: int) -> list[Stack]:
    """The label volume with its labels replaced by large random ids (0 stays 0)."""
    from skimage import data, measure

    blobs = data.binary_blobs(512, blob_size_fraction=0.01, n_dim=3, volume_fraction=0.3, rng=7)
    labels = measure.label(blobs[:depth])
    n = int(labels.max())
    rng = np.random.default_rng(11)
    stacks = []
    for dtype, low, high in (("uint32", 65536, 2**32 - 1), ("uint64", 2**40, 2**63)):
        ids = np.zeros(n + 1, dtype=dtype)
        ids[1:] = (
            rng.choice(np.arange(n * 50, dtype=np.uint64), size=n, replace=False).astype(dtype)
            * ((high - low) // (n * 50))
            + low
        )
        stacks.append(
            Stack(
                f"volume-ids-{dtype}",
                ids[labels],
                (16, 256, 256),
                (depth, 256, 256),
                f"{depth} x 512 x 512 label volume, {n} labels as random {dtype} ids from {low:,} up",
            )
        )
    return stacks


def dense_slices_stack(count: int) -> Stack:
    """Superpixels of the photographs at 256 x 256 as random large ids, `count` slices."""
    from skimage import data
    from skimage.segmentation import felzenszwalb, slic
    from skimage.transform import resize
    from skimage.util import img_as_float

    rng = np.random.default_rng(13)
    photos = [data.astronaut(), data.coffee(), data.chelsea(), data.rocket(), data.immunohistochemistry(), data.cat()]
    slices = []
    for i in range(count):
        photo = resize(img_as_float(photos[(i // 2) % len(photos)]), (256, 256), anti_aliasing=True)
        if i % 2:
            segments = felzenszwalb(photo, scale=20, sigma=0.5, min_size=20)
        else:
            segments = slic(photo, n_segments=600, compactness=10, start_label=0)
        present = np.unique(segments)
        ids = np.zeros(int(segments.max()) + 1, dtype=np.uint32)
        ids[present] = rng.choice(2**32 - 65536, size=len(present), replace=False) + 65536
        slices.append(ids[segments])
    array = np.stack(slices)
    per_slice = np.mean([len(np.unique(s)) for s in array])
    return Stack(
        "slices-dense-ids",
        array,
        (4, 256, 256),
        (count, 256, 256),
        f"{count} superpixel slices of 256 x 256, about {per_slice:.0f} labels each as random uint32 ids from 65,536 up",
    )


def byte_plane_bytes(stack: Stack) -> int:
    """Bytes the byte-plane container (the layout before label tables) takes for the
    stack's chunks: per chunk, 1 + 8k header bytes and one image per byte plane that is
    not zero everywhere (plane 0 always)."""
    import pytarnelis

    arr = stack.array
    k = arr.dtype.itemsize
    total = 0
    c0, c1, c2 = stack.chunks
    for i in range(0, arr.shape[0], c0):
        for j in range(0, arr.shape[1], c1):
            for m in range(0, arr.shape[2], c2):
                chunk = np.ascontiguousarray(arr[i : i + c0, j : j + c1, m : m + c2]).astype(f"<u{k}")
                planes = chunk.reshape(-1, chunk.shape[-1] * 1).view(np.uint8).reshape(-1, k)
                total += 1 + 8 * k
                for b in range(k):
                    plane = planes[:, b]
                    if b == 0 or plane.any():
                        total += len(pytarnelis.encode(np.ascontiguousarray(plane).reshape(-1, chunk.shape[-1])))
    return total


def setups() -> dict[str, Callable[[Stack], dict[str, Any]]]:
    from zarr.codecs import BloscCodec, ZstdCodec

    from pytarnelis.zarr import TarnelisCodec

    def plain(**kw: Any) -> Callable[[Stack], dict[str, Any]]:
        return lambda s: {"chunks": s.chunks, **kw}

    def sharded(**kw: Any) -> Callable[[Stack], dict[str, Any]]:
        return lambda s: {"chunks": s.chunks, "shards": s.shards, **kw}

    blosc = BloscCodec(cname="zstd", clevel=5, shuffle="shuffle")
    return {
        "default": plain(),
        "blosc": plain(compressors=blosc),
        "tarnelis": plain(serializer=TarnelisCodec(), compressors=None),
        "tarnelis+zstd": plain(serializer=TarnelisCodec(), compressors=ZstdCodec(level=0)),
        "tarnelis-opt": plain(serializer=TarnelisCodec(optimize=True), compressors=None),
        "tarnelis-opt+zstd": plain(serializer=TarnelisCodec(optimize=True), compressors=ZstdCodec(level=0)),
        "default sharded": sharded(),
        "tarnelis sharded": sharded(serializer=TarnelisCodec(), compressors=None),
        "tarnelis+zstd sharded": sharded(serializer=TarnelisCodec(), compressors=ZstdCodec(level=0)),
    }


def disk_bytes(path: Path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file() and p.name != "zarr.json")


def measure(stack: Stack, kwargs: dict[str, Any], where: Path, repeats: int) -> dict[str, float]:
    import zarr

    writes, reads = [], []
    for _ in range(repeats):
        shutil.rmtree(where, ignore_errors=True)
        z = zarr.create_array(store=where, shape=stack.array.shape, dtype=stack.array.dtype, **kwargs)
        t0 = time.perf_counter()
        z[...] = stack.array
        writes.append(time.perf_counter() - t0)
        r = zarr.open_array(where, mode="r")
        t0 = time.perf_counter()
        back = r[...]
        reads.append(time.perf_counter() - t0)
        if not np.array_equal(back, stack.array):
            raise AssertionError(f"{stack.name}: the stack did not come back unchanged")
    return {"bytes": disk_bytes(where), "write": min(writes), "read": min(reads)}


def codec_alone(stack: Stack, repeats: int) -> str:
    """Decode time of every chunk by the codecs alone, outside zarr (one thread)."""
    from numcodecs import Blosc, Zstd

    from pytarnelis._chunks import decode_chunk, encode_chunk

    c0, c1, c2 = stack.chunks
    shape = stack.array.shape
    chunks = [
        np.ascontiguousarray(stack.array[i : i + c0, j : j + c1, m : m + c2])
        for i in range(0, shape[0], c0)
        for j in range(0, shape[1], c1)
        for m in range(0, shape[2], c2)
    ]
    zstd, blosc = Zstd(level=0), Blosc(cname="zstd", clevel=5, shuffle=Blosc.SHUFFLE)
    coded = {
        "zstd (default)": ([zstd.encode(c) for c in chunks], zstd.decode),
        "blosc": ([blosc.encode(c) for c in chunks], blosc.decode),
        "tarnelis": (
            [encode_chunk(c) for c in chunks],
            lambda d: decode_chunk(d, stack.chunks, stack.array.dtype),
        ),
    }
    parts = []
    for name, (datas, decode) in coded.items():
        best = float("inf")
        for _ in range(max(repeats, 3)):
            t0 = time.perf_counter()
            for d in datas:
                decode(d)
            best = min(best, time.perf_counter() - t0)
        parts.append(f"{name} {best * 1e3 / len(datas):.2f} ms")
    return "Codec alone, decoding one chunk (outside zarr, one thread): " + ", ".join(parts) + "."


def label_volume_verdict(
    name: str, results: dict[str, dict[str, float]], alone_at_most: float, zstd_at_most: float
) -> str:
    """The target line of a wide-integer stack: bytes of tarnelis alone and + zstd against the default, and reads."""
    base, t, tz = results["default"], results["tarnelis"], results["tarnelis+zstd"]
    ok = (
        t["bytes"] <= alone_at_most * base["bytes"]
        and tz["bytes"] <= zstd_at_most * base["bytes"]
        and t["read"] < base["read"]
    )
    return (
        f"- {name}: tarnelis+zstd {tz['bytes'] / base['bytes']:.2f}x the default's bytes "
        f"(target at most {zstd_at_most:g}x), tarnelis alone {t['bytes'] / base['bytes']:.2f}x (target at most "
        f"{alone_at_most:g}x), read {t['read'] * 1e3:.1f} ms vs default {base['read'] * 1e3:.1f} ms "
        f"(target faster): {'met' if ok else 'MISSED'}"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small stacks, one repeat (smoke run)")
    parser.add_argument("--out", type=Path, default=None, help="report folder (default docs/, or build/ with --quick)")
    args = parser.parse_args()
    out_dir = args.out or Path("build/bench-zarr-quick" if args.quick else "docs")

    import numcodecs
    import zarr

    import pytarnelis

    repeats = 1 if args.quick else 3
    labels = [m.array for m in corpus.build(large=False) if m.kind == "labels"]
    binary = [m.array for m in corpus.build(large=False) if m.kind == "binary"]
    stacks = [
        native_stack("labels@native", labels, 16 if args.quick else 64),
        native_stack("binary@native", binary, 16 if args.quick else 64),
        *([] if args.quick else [large_stack(labels, 8)]),
        *volume_stacks(32 if args.quick else 128),
        *id_stacks(32 if args.quick else 128),
        dense_slices_stack(8 if args.quick else 24),
    ]

    lines = [
        "# Benchmark: stacks of masks in zarr",
        "",
        f"zarr {zarr.__version__}, numcodecs {numcodecs.__version__}, pytarnelis "
        f"{pytarnelis.__version__}, NumPy {np.__version__}, Python {sys.version.split()[0]}. "
        f"Directory store on local disk, best of {repeats} whole-stack writes and reads "
        "(wall clock). Bytes: chunk and shard files, metadata left out. "
        "Generated by `bench/zarr_bench.py`.",
        "",
    ]
    verdicts: list[str] = []
    with tempfile.TemporaryDirectory(prefix="zarr-bench-") as tmp:
        for stack in stacks:
            raw = stack.array.nbytes
            print(f"{stack.name}: {stack.note}", flush=True)
            results = {}
            for name, make in setups().items():
                results[name] = measure(stack, make(stack), Path(tmp) / "a.zarr", repeats)
                r = results[name]
                print(
                    f"  {name:24s} {r['bytes'] / 1e6:9.3f} MB  write {r['write'] * 1e3:8.1f} ms"
                    f"  read {r['read'] * 1e3:8.1f} ms",
                    flush=True,
                )
            base = results["default"]
            lines += [
                f"## {stack.name}",
                "",
                f"{stack.note}; chunks {stack.chunks}, shards {stack.shards}; {raw / 1e6:.1f} MB raw.",
                "",
                "| storage | MB on disk | vs default | ratio to raw | write ms | read ms | read speed-up vs default |",
                "|---|---:|---:|---:|---:|---:|---:|",
            ]
            for name, r in results.items():
                lines.append(
                    f"| {name} | {r['bytes'] / 1e6:.3f} | {r['bytes'] / base['bytes']:.2f}x | "
                    f"{raw / max(r['bytes'], 1):.0f} | {r['write'] * 1e3:.1f} | {r['read'] * 1e3:.1f} | "
                    f"{base['read'] / r['read']:.2f}x |"
                )
            lines.append("")
            if stack.array.dtype.itemsize > 1:
                old = byte_plane_bytes(stack)
                lines += [
                    f"Byte-plane container (before label tables), codec alone: {old / 1e6:.3f} MB, "
                    f"{old / base['bytes']:.2f}x the default; the label-table container takes "
                    f"{results['tarnelis']['bytes'] / old:.2f}x of it.",
                    "",
                ]
            if stack.name == "labels@4000" or stack.array.dtype.itemsize > 1:
                lines += [codec_alone(stack, repeats), ""]
            t = results["tarnelis"]
            if stack.name == "labels@4000":
                ok = base["read"] / t["read"] >= 2 and base["bytes"] / t["bytes"] >= 3
                verdicts.append(
                    f"- labels@4000: tarnelis reads {base['read'] / t['read']:.2f}x faster (target 2x) "
                    f"and stores {base['bytes'] / t['bytes']:.2f}x smaller (target 3x) than the "
                    f"default: {'met' if ok else 'MISSED'}"
                )
            elif stack.name == "slices-dense-ids":
                verdicts.append(label_volume_verdict(stack.name, results, alone_at_most=1.0, zstd_at_most=0.85))
            elif stack.name.startswith("volume-"):
                verdicts.append(label_volume_verdict(stack.name, results, alone_at_most=1.2, zstd_at_most=1.0))
            elif stack.name.endswith("@native"):
                ok = t["read"] <= base["read"] and t["bytes"] <= 1.1 * base["bytes"]
                verdicts.append(
                    f"- {stack.name}: tarnelis read {t['read'] * 1e3:.1f} ms vs default "
                    f"{base['read'] * 1e3:.1f} ms (target: no slower), size "
                    f"{t['bytes'] / base['bytes']:.2f}x the default (target at most 1.1x): "
                    f"{'met' if ok else 'MISSED'}"
                )
                o, oz = results["tarnelis-opt"], results["tarnelis-opt+zstd"]
                ok = oz["bytes"] <= base["bytes"] and o["bytes"] <= 1.2 * base["bytes"] and o["read"] < base["read"]
                verdicts.append(
                    f"- {stack.name} with optimize=True: tarnelis+zstd {oz['bytes'] / base['bytes']:.2f}x the "
                    f"default's bytes (target at most 1x), tarnelis alone {o['bytes'] / base['bytes']:.2f}x "
                    f"(target at most 1.2x), read {o['read'] * 1e3:.1f} ms vs default "
                    f"{base['read'] * 1e3:.1f} ms (target faster): {'met' if ok else 'MISSED'}"
                )
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    pinned = (
        f", every thread pinned to core {', '.join(str(c) for c in cores)}"
        if cores and len(cores) < (os.cpu_count() or 0)
        else ""
    )
    lines[4:4] = [
        f"Load average at the end of the run (1, 5, 15 min): {load} on "
        f"{os.cpu_count()} cores{pinned} (zarr's threads count in the load).",
        "",
        "## Targets",
        "",
        *verdicts,
        "",
    ]
    out_dir.mkdir(parents=True, exist_ok=True)
    report = out_dir / "zarr-benchmark.md"
    report.write_text("\n".join(lines) + "\n")
    print("\n".join(verdicts))
    print(f"report: {report}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
