"""Sizes and times of the optimizing encoder beside the default one and the
usual peers, per mask of the benchmark corpus.

For every mask: the image of the default encoder and of ``optimize=True``,
PNG (OpenCV and Pillow, default levels), zstd (level 3 and 19) and zlib
(level 6) of the raw pixels; encode time of both tarnelis encoders and
decode time of both images. Times are medians of batches of calls on one
thread; the machine's load shows in them, never in the sizes. Writes a
Markdown report (default docs/benchmark-optimize.md) and prints its summary.

    python bench/optimize.py [--out FILE] [--no-large] [--budget SECONDS]
"""

from __future__ import annotations

import argparse
import io
import os
import pathlib
import statistics
import sys
import time
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import corpus

import pytarnelis

PEERS = ("png-opencv", "png-pillow", "zstd-3", "zstd-19", "zlib-6")
NATIVE_GROUPS = ("native", "coco", "voc")


@dataclass
class Row:
    mask: corpus.Mask
    sizes: dict[str, int]
    encode_default: float
    encode_optimized: float
    decode_default: float
    decode_optimized: float


def peer_sizes(mask: np.ndarray) -> dict[str, int]:
    import cv2
    import zstandard
    from PIL import Image

    out = io.BytesIO()
    Image.fromarray(mask).save(out, format="PNG")
    raw = mask.tobytes()
    return {
        "png-opencv": int(cv2.imencode(".png", mask)[1].nbytes),
        "png-pillow": len(out.getvalue()),
        "zstd-3": len(zstandard.ZstdCompressor(level=3).compress(raw)),
        "zstd-19": len(zstandard.ZstdCompressor(level=19).compress(raw)),
        "zlib-6": len(zlib.compress(raw, 6)),
    }


def seconds_per_call(fn: Callable[[], Any], budget: float) -> float:
    """Median over batches of calls, each batch lasting about 5 ms, for `budget` seconds in all.

    Times are the thread's CPU time (the calls run on this thread, with the
    interpreter lock released), which other processes' load disturbs less than
    wall time.
    """
    clock = time.thread_time
    start = clock()
    fn()
    first = max(clock() - start, 1e-6)
    batch = max(1, int(0.005 / first))
    batches = max(5, int(budget / (first * batch)))
    times = []
    for _ in range(min(batches, 200)):
        start = clock()
        for _ in range(batch):
            fn()
        times.append((clock() - start) / batch)
    return statistics.median(times)


def measure(mask: corpus.Mask, budget: float) -> Row:
    arr = mask.array
    default = pytarnelis.encode(arr)
    optimized = pytarnelis.encode(arr, optimize=True)
    for data in (default, optimized):
        if not np.array_equal(pytarnelis.decode(data), arr):
            raise AssertionError(f"{mask.name} did not decode to the mask")
    assert len(optimized) <= len(default)
    sizes = {"tarnelis": len(default), "tarnelis-opt": len(optimized), **peer_sizes(arr)}
    out = np.empty_like(arr)
    # The two of each pair are timed in alternation, so load changes touch both alike.
    pairs = []
    for a, b in (
        (lambda: pytarnelis.encode(arr), lambda: pytarnelis.encode(arr, optimize=True)),
        (lambda: pytarnelis.decode(default, out=out), lambda: pytarnelis.decode(optimized, out=out)),
    ):
        ta, tb = [], []
        for _ in range(3):
            ta.append(seconds_per_call(a, budget / 6))
            tb.append(seconds_per_call(b, budget / 6))
        pairs.append((min(ta), min(tb)))
    return Row(mask, sizes, pairs[0][0], pairs[0][1], pairs[1][0], pairs[1][1])


def where_it_ran() -> str:
    """The cores this process may run on, as `taskset -c` sets them."""
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if not cores or len(cores) == os.cpu_count():
        return "on any core"
    return "pinned to core " + ", ".join(str(c) for c in cores)


def fmt(n: float) -> str:
    return f"{n:,.0f}"


def report(rows: list[Row]) -> list[str]:
    lines = [
        "| mask | shape | default | optimized | opt/default | PNG OpenCV | PNG Pillow | zstd-3 | zstd-19 "
        "| zlib-6 | encode µs default / optimized (x) | decode µs default / optimized (x) |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        s = r.sizes
        h, w = r.mask.array.shape
        lines.append(
            f"| {r.mask.name} | {h} x {w} | {fmt(s['tarnelis'])} | {fmt(s['tarnelis-opt'])} "
            f"| {s['tarnelis-opt'] / s['tarnelis']:.2f} | "
            + " | ".join(fmt(s[p]) for p in PEERS)
            + f" | {r.encode_default * 1e6:,.1f} / {r.encode_optimized * 1e6:,.1f} "
            f"({r.encode_optimized / r.encode_default:.2f}x) "
            f"| {r.decode_default * 1e6:,.1f} / {r.decode_optimized * 1e6:,.1f} "
            f"({r.decode_optimized / r.decode_default:.2f}x) |"
        )
    return lines


def totals(rows: list[Row], label: str) -> list[str]:
    if not rows:
        return []
    names = ["tarnelis", "tarnelis-opt", *PEERS]
    total = {n: sum(r.sizes[n] for r in rows) for n in names}
    enc = max(rows, key=lambda r: r.encode_optimized / r.encode_default)
    dec = max(rows, key=lambda r: r.decode_optimized / r.decode_default)
    gain = min(rows, key=lambda r: 1 - r.sizes["tarnelis-opt"] / r.sizes["tarnelis"])
    lines = [
        f"**{label}** ({len(rows)} masks): default {fmt(total['tarnelis'])} B, optimized "
        f"{fmt(total['tarnelis-opt'])} B ({100 * (1 - total['tarnelis-opt'] / total['tarnelis']):.1f} % smaller); "
        + ", ".join(f"{p} {fmt(total[p])} B" for p in PEERS)
        + ".",
        f"Optimized vs PNG (OpenCV): {total['tarnelis-opt'] / total['png-opencv']:.2f}x the bytes; "
        f"vs zstd-19: {total['tarnelis-opt'] / total['zstd-19']:.2f}x.",
        f"Smallest gain: {gain.mask.name} ({100 * (1 - gain.sizes['tarnelis-opt'] / gain.sizes['tarnelis']):.1f} %). "
        f"Worst encode time ratio (optimized / default): {enc.encode_optimized / enc.encode_default:.2f}x on "
        f"{enc.mask.name}; worst decode time ratio (optimized file / default file): "
        f"{dec.decode_optimized / dec.decode_default:.2f}x on {dec.mask.name}.",
        "",
    ]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("docs/benchmark-optimize.md"))
    parser.add_argument("--no-large", action="store_true", help="skip the 4000 x 4000 masks")
    parser.add_argument("--budget", type=float, default=0.6, help="seconds of timing per mask and pair")
    args = parser.parse_args()
    masks = corpus.build(large=not args.no_large, small=True, extreme=False)
    rows = []
    for mask in masks:
        rows.append(measure(mask, args.budget))
        r = rows[-1]
        print(
            f"{mask.name:32s} {r.sizes['tarnelis']:>10,} -> {r.sizes['tarnelis-opt']:>10,}  "
            f"enc {r.encode_optimized / r.encode_default:.2f}x  dec {r.decode_optimized / r.decode_default:.2f}x",
            flush=True,
        )
    native = [r for r in rows if r.mask.group in NATIVE_GROUPS and r.mask.real]
    large = [r for r in rows if r.mask.group == "large" and r.mask.real]
    noise = [r for r in rows if not r.mask.real]
    summary = (
        totals(native, "Native-size masks (scikit-image, VOC-style, COCO-style)")
        + totals(large, "4000 x 4000 enlargements")
        + totals(noise, "Uniform noise")
    )
    text = [
        "# Optimizing encoder: sizes and times",
        "",
        "Generated by `scripts/bench-optimize.sh` (`bench/optimize.py`). Sizes in bytes, exact; times are "
        "the thread's CPU time, best of three medians of batches on one thread, taken on a "
        f"{os.cpu_count()}-core machine ({where_it_ran()}; load average {os.getloadavg()[0]:.1f} at the end "
        "of the run): read them as rough ratios. `optimized` is `pytarnelis.encode(mask, optimize=True)`, decoded "
        "by the same decoder; zstd and zlib compress the raw pixels (no shape stored).",
        "",
        *summary,
        *report(rows),
        "",
    ]
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(text))
    print("\n".join(summary))


if __name__ == "__main__":
    main()
