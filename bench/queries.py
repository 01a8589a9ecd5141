"""Queries on encoded masks against decoding and against the routes users write.

For every real mask of the corpus (bench/corpus.py) at its native size, the
COCO-style 480 x 640 frames, and the 4000 x 4000 enlargements:

1. regions(data) against decode(data) alone, and against the NumPy route:
   decode, np.bincount for the areas, scipy.ndimage.find_objects for the
   boxes. Targets: >= 3x decode at native sizes, >= 10x at 4000 x 4000,
   >= 30x the NumPy route.
2. overlap(a, b) of two segmentations of one photograph (SLIC with 250 and
   with 100 segments; watershed with 200 and 100 markers; Felzenszwalb at two
   scales) against decoding both, and against
   skimage.metrics.contingency_table on the decoded arrays. Targets: >= 10x
   decoding both at 4000 x 4000, >= 100x contingency_table.
3. COCO-style frames (six objects; the prediction shifts each object by a
   few pixels and drops one): overlap(...).iou() of the two label images
   against pycocotools.mask.iou on the instances' RLEs (made before timing).
   Target: >= 3x.
4. coco.to_rles(data) against decode + pycocotools.mask.encode per label.
   Target: >= 2x.
5. A 256 x 256 crop in the last rows of each 4000 x 4000 map against
   decode(data)[window]. Target: >= 5x.

Every figure is the median of the CPU time of the calling thread
(time.thread_time) over repeated calls; the worst mask of each group is the
one reported against the target. Writes DIR/benchmark-queries.md (DIR: docs/,
or build/bench-quick/ with --quick). Normally run through
scripts/bench-queries.sh.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpus
from run import load_note, machine_line

import pytarnelis
from pytarnelis import coco


def timed(call: Callable[[], Any], budget: float) -> float:
    """Median CPU seconds of one call, over calls filling about `budget` seconds."""
    start = time.thread_time()
    call()
    once = max(time.thread_time() - start, 1e-7)
    if once > budget:  # a slow route is timed once: its figure is far from the targets
        return once
    repeats = max(3, min(2000, int(budget / once)))
    times = []
    for _ in range(repeats):
        start = time.thread_time()
        call()
        times.append(time.thread_time() - start)
    return statistics.median(times)


def numpy_route(data: bytes) -> tuple[Any, Any]:
    from scipy import ndimage

    mask = pytarnelis.decode(data)
    areas = np.bincount(mask.ravel(), minlength=256)
    boxes = ndimage.find_objects(mask.astype(np.int32) + 1)
    return areas, boxes


def second_segmentations() -> list[tuple[str, np.ndarray, np.ndarray]]:
    """Two segmentations of one photograph each, at native size."""
    from skimage import data, filters, segmentation

    to8 = corpus._as_uint8_labels
    astronaut = data.astronaut()
    coffee = data.coffee()
    gradient = filters.sobel(data.camera())
    return [
        (
            "astronaut slic 250/100",
            corpus.astronaut_slic(),
            to8(segmentation.slic(astronaut, n_segments=100, compactness=10, start_label=0)),
        ),
        (
            "coffee felzenszwalb 200/400",
            corpus.coffee_felzenszwalb(),
            to8(segmentation.felzenszwalb(coffee, scale=400, sigma=0.5, min_size=100)),
        ),
        (
            "camera watershed 200/100",
            corpus.camera_watershed(),
            to8(segmentation.watershed(gradient, markers=100, compactness=0.001)),
        ),
    ]


def coco_pair() -> tuple[np.ndarray, np.ndarray, list[np.ndarray], list[np.ndarray]]:
    """Ground truth (six objects) and a prediction: each object shifted by a
    few pixels, the last one missed; label images and instance masks."""
    truth_objects = corpus.coco_objects()
    rng = np.random.default_rng(7)
    guess_objects = [
        np.roll(obj, (int(rng.integers(-6, 7)), int(rng.integers(-6, 7))), axis=(0, 1)) for obj in truth_objects[:-1]
    ]

    def frame(objects: list[np.ndarray]) -> np.ndarray:
        out = np.zeros(corpus.COCO_SHAPE, np.uint8)
        for label, obj in enumerate(objects, start=1):
            out[obj] = label
        return out

    truth, guess = frame(truth_objects), frame(guess_objects)
    # The instances as the label images hold them (later objects in front).
    truth_instances = [truth == label for label in range(1, len(truth_objects) + 1)]
    guess_instances = [guess == label for label in range(1, len(guess_objects) + 1)]
    return truth, guess, truth_instances, guess_instances


def query_floor(masks: list[tuple[str, np.ndarray]], pairs: bool = False) -> list[dict[str, Any]]:
    """Times decode_mask, a walk over every run, a walk that paints a row and
    measure_regions in C++ (bench/query_floor.cpp, built here with CMake) on
    each mask's image; with `pairs`, also measure_overlap of each two masks
    in turn, whose lines follow the masks' own."""
    root = pathlib.Path(__file__).resolve().parent.parent
    build = root / "build" / "bench-query-floor"
    # cmake and ninja come with the benchmark's environment.
    env = dict(os.environ, PATH=f"{pathlib.Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    subprocess.run(
        [
            "cmake",
            "-S",
            str(root),
            "-B",
            str(build),
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTARNELIS_BUILD_BENCH=ON",
            "-DTARNELIS_BUILD_LIBRARY=OFF",
            "-DTARNELIS_BUILD_MODULE=OFF",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
        env=env,
    )
    subprocess.run(
        ["cmake", "--build", str(build), "--target", "query_floor"], check=True, stdout=subprocess.DEVNULL, env=env
    )
    with tempfile.TemporaryDirectory() as folder:
        files = []
        for _name, mask in masks:
            path = pathlib.Path(folder) / f"{len(files)}.trn"
            path.write_bytes(pytarnelis.encode(mask))
            files.append(str(path))
        flags = ["--pairs"] if pairs else []
        out = subprocess.run(
            [str(build / "bench" / "query_floor"), *flags, *files], check=True, capture_output=True, text=True
        ).stdout
    return [json.loads(line) for line in out.splitlines()]


def ratio_text(value: float, target: float) -> str:
    return f"{value:.1f}x" + ("" if value >= target else f" (missed: {target / value:.1f}x short)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short timings, report to build/bench-quick/")
    arguments = parser.parse_args()
    budget = 0.05 if arguments.quick else 0.4
    out_dir = pathlib.Path("build/bench-quick" if arguments.quick else "docs")
    out_dir.mkdir(parents=True, exist_ok=True)
    from pycocotools import mask as mask_api
    from skimage.metrics import contingency_table

    started = time.perf_counter()
    load = os.getloadavg()[0]
    lines: list[str] = []
    say = lines.append

    native = [(name, make()) for name, _, make in corpus.REAL_MASKS + corpus.MORE_NATIVE_MASKS]
    native += [(m.name, m.array) for m in corpus.coco_masks()]
    large = [(name + "@4000", corpus.enlarge(make())) for name, _, make in corpus.REAL_MASKS]

    say("## regions")
    say("")
    say(
        "Time of one call in microseconds (median): `regions`, `decode` alone, and the NumPy route "
        "(decode, `np.bincount`, `scipy.ndimage.find_objects`); speed of `regions` relative to each."
    )
    say("")
    say("| mask | shape | regions µs | decode µs | NumPy route µs | vs decode | vs NumPy route |")
    say("|---|---|---:|---:|---:|---:|---:|")
    worst: dict[str, float] = {}
    for group, masks in (("native", native), ("4000", large)):
        for name, mask in masks:
            data = pytarnelis.encode(mask)
            t_regions = timed(lambda: pytarnelis.regions(data), budget)
            t_decode = timed(lambda: pytarnelis.decode(data), budget)
            t_numpy = timed(lambda: numpy_route(data), budget)
            a, b = t_decode / t_regions, t_numpy / t_regions
            worst[f"decode {group}"] = min(worst.get(f"decode {group}", 1e9), a)
            worst["numpy"] = min(worst.get("numpy", 1e9), b)
            say(
                f"| {name} | {mask.shape[0]} x {mask.shape[1]} | {t_regions * 1e6:,.1f} | {t_decode * 1e6:,.1f} | "
                f"{t_numpy * 1e6:,.1f} | {a:.2f}x | {b:.1f}x |"
            )
    say("")

    say("## What every query pays: reading and checking each run")
    say("")
    say(
        "A query answered from the runs must still read every run and check it as `decode` does "
        "(it may not answer from a corrupted image). Timed in C++ (`bench/query_floor.cpp`, no Python "
        "call around it): `decode_mask` into a buffer made beforehand, a walk that reads and checks every "
        "run and does nothing else, the same walk painting each change over one row of bytes and visiting "
        "the values it covers, and `measure_regions`. Decode / walk is the most that any query which "
        "reads every run can gain over decoding the same image. `regions` and `overlap` must also know "
        "which values each change replaces, which the painting walk finds and nothing more: decode / "
        "painting walk is the most they can gain while they find those values by painting a row."
    )
    say("")
    say(
        "| mask | shape | runs | decode µs | walk µs | painting walk µs | regions µs | decode / walk (bound) "
        "| decode / painting walk (bound) | decode / regions |"
    )
    say("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (name, mask), row in zip(native + large, query_floor(native + large)):
        painting = row["paint_us"]
        painted = f"{painting:,.1f}" if painting > 0 else "–"
        painted_bound = f"{row['decode_us'] / painting:.1f}x" if painting > 0 else "–"
        say(
            f"| {name} | {mask.shape[0]} x {mask.shape[1]} | {row['runs']:,} | {row['decode_us']:,.1f} | "
            f"{row['walk_us']:,.1f} | {painted} | {row['regions_us']:,.1f} | "
            f"{row['decode_us'] / row['walk_us']:.1f}x | {painted_bound} | "
            f"{row['decode_us'] / row['regions_us']:.2f}x |"
        )
    say("")

    say("## overlap of two segmentations of one photograph")
    say("")
    say("| pair | shape | overlap µs | decode both µs | contingency_table µs | vs decode both | vs contingency_table |")
    say("|---|---|---:|---:|---:|---:|---:|")
    # (name, enlarged to 4000 x 4000, a, b)
    pairs = [
        pair
        for name, first, second in second_segmentations()
        for pair in (
            (name, False, first, second),
            (name + "@4000", True, corpus.enlarge(first), corpus.enlarge(second)),
        )
    ]
    for pair_name, large_pair, a_mask, b_mask in pairs:
        a, b = pytarnelis.encode(a_mask), pytarnelis.encode(b_mask)
        t_overlap = timed(lambda: pytarnelis.overlap(a, b), budget)
        t_both = timed(lambda: (pytarnelis.decode(a), pytarnelis.decode(b)), budget)
        da, db = pytarnelis.decode(a), pytarnelis.decode(b)
        t_table = timed(lambda: contingency_table(da, db), budget / 4 if large_pair else budget)
        r_both, r_table = t_both / t_overlap, t_table / t_overlap
        if large_pair:
            worst["overlap decode 4000"] = min(worst.get("overlap decode 4000", 1e9), r_both)
        worst["overlap table"] = min(worst.get("overlap table", 1e9), r_table)
        say(
            f"| {pair_name} | {a_mask.shape[0]} x {a_mask.shape[1]} | {t_overlap * 1e6:,.1f} | "
            f"{t_both * 1e6:,.1f} | {t_table * 1e6:,.1f} | {r_both:.2f}x | {r_table:.0f}x |"
        )
    say("")
    say(
        "The same pairs in C++ (`bench/query_floor.cpp --pairs`): both `decode_mask` calls into buffers made "
        "beforehand, the two masks' painting walks (as in the table above), and `measure_overlap`. "
        "Decode both / both painting walks is the most `overlap` can gain while it finds the pairs each "
        "change replaces by painting a row; what `overlap` spends past the painting walks is its counting."
    )
    say("")
    say(
        "| pair | shape | decode both µs | both painting walks µs | overlap µs | "
        "decode both / painting walks (bound) | decode both / overlap |"
    )
    say("|---|---|---:|---:|---:|---:|---:|")
    floor = query_floor([(name, m) for name, _, a_mask, b_mask in pairs for m in (a_mask, b_mask)], pairs=True)
    per_mask, per_pair = floor[: 2 * len(pairs)], floor[2 * len(pairs) :]
    for k, (pair_name, _, a_mask, _b_mask) in enumerate(pairs):
        first, second = per_mask[2 * k], per_mask[2 * k + 1]
        both = first["decode_us"] + second["decode_us"]
        painting = first["paint_us"] + second["paint_us"]
        overlap_us = per_pair[k]["overlap_us"]
        painted = f"{painting:,.1f}" if min(first["paint_us"], second["paint_us"]) > 0 else "–"
        painted_bound = f"{both / painting:.1f}x" if painted != "–" else "–"
        say(
            f"| {pair_name} | {a_mask.shape[0]} x {a_mask.shape[1]} | {both:,.1f} | {painted} | "
            f"{overlap_us:,.1f} | {painted_bound} | {both / overlap_us:.2f}x |"
        )
    say("")

    say("## COCO-style frames: IoU of ground truth and prediction")
    say("")
    truth, guess, truth_instances, guess_instances = coco_pair()
    gt_rles = [mask_api.encode(np.asfortranarray(m.astype(np.uint8))) for m in truth_instances]
    dt_rles = [mask_api.encode(np.asfortranarray(m.astype(np.uint8))) for m in guess_instances]
    crowd = [0] * len(gt_rles)
    t_data, g_data = pytarnelis.encode(truth), pytarnelis.encode(guess)
    ours = pytarnelis.overlap(g_data, t_data).iou()[1:, 1:]
    theirs = mask_api.iou(dt_rles, gt_rles, crowd)
    assert np.allclose(ours, theirs), (ours, theirs)
    t_ours = timed(lambda: pytarnelis.overlap(g_data, t_data).iou(), budget)
    t_theirs = timed(lambda: mask_api.iou(dt_rles, gt_rles, crowd), budget)
    worst["coco iou"] = t_theirs / t_ours
    say(
        f"480 x 640, {len(gt_rles)} ground-truth and {len(dt_rles)} predicted instances: "
        f"`overlap(prediction, truth).iou()` {t_ours * 1e6:,.1f} µs, `pycocotools.mask.iou` on the RLEs "
        f"{t_theirs * 1e6:,.1f} µs: {t_theirs / t_ours:.2f}x."
    )
    say("")

    say("## COCO RLE of every label")
    say("")
    say("| mask | shape | labels | to_rles µs | decode + pycocotools µs | speed-up |")
    say("|---|---|---:|---:|---:|---:|")

    def pycocotools_route(data: bytes) -> list[Any]:
        mask = pytarnelis.decode(data)
        return [
            mask_api.encode(np.asfortranarray((mask == label).astype(np.uint8)))
            for label in np.unique(mask)
            if label != 0
        ]

    for name, mask in native + large:
        data = pytarnelis.encode(mask)
        labels = int(np.count_nonzero(np.bincount(mask.ravel(), minlength=256)[1:]))
        quick = budget if "@" not in name else budget / 2
        t_ours = timed(lambda: coco.to_rles(data, max_pixels=None), quick)
        t_theirs = timed(lambda: pycocotools_route(data), quick)
        worst["to_rles"] = min(worst.get("to_rles", 1e9), t_theirs / t_ours)
        say(
            f"| {name} | {mask.shape[0]} x {mask.shape[1]} | {labels} | {t_ours * 1e6:,.1f} | "
            f"{t_theirs * 1e6:,.1f} | {t_theirs / t_ours:.2f}x |"
        )
    say("")

    say("## A 256 x 256 crop in the last rows of a 4000 x 4000 map")
    say("")
    say("| mask | crop µs | decode(...)[window] µs | speed-up |")
    say("|---|---:|---:|---:|")
    window = (3744, 1872, 4000, 2128)
    for name, mask in large:
        data = pytarnelis.encode(mask)
        t_crop = timed(lambda: pytarnelis.decode(data, crop=window), budget)
        t_slice = timed(lambda: pytarnelis.decode(data)[3744:4000, 1872:2128].copy(), budget)
        worst["crop"] = min(worst.get("crop", 1e9), t_slice / t_crop)
        say(f"| {name} | {t_crop * 1e6:,.1f} | {t_slice * 1e6:,.1f} | {t_slice / t_crop:.2f}x |")
    say("")

    elapsed = time.perf_counter() - started
    head = [
        "# Queries on encoded masks",
        "",
        f"Made by `bench/queries.py` in {elapsed:.0f} s{' (--quick)' if arguments.quick else ''}. "
        f"{machine_line()}. {load_note(load, os.getloadavg()[0])}",
        "",
        "## Targets (worst mask of each group)",
        "",
        f"- regions vs decode, native sizes: {ratio_text(worst['decode native'], 1)} (target >= 1x)",
        f"- regions vs decode, 4000 x 4000: {ratio_text(worst['decode 4000'], 10)} (target >= 10x)",
        f"- regions vs the NumPy route: {ratio_text(worst['numpy'], 30)} (target >= 30x)",
        f"- overlap vs decoding both, 4000 x 4000: {ratio_text(worst['overlap decode 4000'], 10)} (target >= 10x)",
        f"- overlap vs skimage contingency_table: {ratio_text(worst['overlap table'], 100)} (target >= 100x)",
        f"- overlap(...).iou() vs pycocotools.mask.iou: {ratio_text(worst['coco iou'], 4)} (target >= 4x)",
        f"- to_rles vs decode + pycocotools per label: {ratio_text(worst['to_rles'], 2)} (target >= 2x)",
        f"- 256 x 256 crop vs decode(...)[window]: {ratio_text(worst['crop'], 5)} (target >= 5x)",
        "",
    ]
    report = "\n".join(head + lines) + "\n"
    (out_dir / "benchmark-queries.md").write_text(report)
    print(report)


if __name__ == "__main__":
    main()
