"""Mean IoU over a data set from encoded masks, against decoding them and np.bincount.

The data set: PASCAL VOC-style class masks at their native sizes (bench/corpus.py's
"voc" group: six photographs, 300 to 640 pixels wide, background 0, objects of
classes 1..20, a 5-pixel band of 255 along every outline), each turned into
ground truths by flips, shifts and new class numbers, 300 in all by default.
Each ground truth has a prediction as a model gives one: no void band (the band
filled from the object beside it), the objects moved by a few pixels, and now
and then an object given another class.

Routes, over the whole data set, masks held in memory as a user holds files:

1. tarnelis: ``ConfusionMatrix(21, ignore=255).add(truth, prediction)`` on the
   encoded masks, then ``mean_iou()``; nothing is decoded.
2. decode + bincount: ``pytarnelis.decode`` both masks, then the usual code,
   ``np.bincount(n * gt[k] + pred[k], minlength=n**2)`` with ``k = gt != 255``.
3. PNG + bincount, the route of VOC's own files: Pillow decodes both PNGs
   (from memory), then the same bincount.

Every figure is the median over repeats of the CPU time of the calling thread
(time.thread_time) for the whole data set; the ratio is route 2 (and 3) over
route 1, for each photograph's group of masks and overall, the worst group
reported. Prints a Markdown report (and writes it to --output).

    python bench/miou.py [--masks 300] [--output build/bench-miou/report.md]
"""

from __future__ import annotations

import argparse
import io
import pathlib
import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpus

import pytarnelis

CLASSES = 21
VOID = 255


def _fill_void(truth: np.ndarray) -> np.ndarray:
    """The truth without its void band: each band pixel takes the label of the nearest
    non-void pixel to its left or above (a model's mask has no band)."""
    filled = truth.copy()
    for axis in (1, 0):
        for _ in range(8):
            void = filled == VOID
            if not void.any():
                break
            shifted = np.roll(filled, 1, axis=axis)
            filled[void] = shifted[void]
    filled[filled == VOID] = 0
    return filled


def data_set(count: int, seed: int = 0) -> list[tuple[str, np.ndarray, np.ndarray]]:
    """`count` (group, truth, prediction) triples from the VOC-style masks."""
    rng = np.random.default_rng(seed)
    bases = [(mask.name, mask.array) for mask in corpus.voc_masks()]
    pairs = []
    for k in range(count):
        name, base = bases[k % len(bases)]
        truth = base[:, ::-1] if rng.random() < 0.5 else base
        truth = np.roll(truth, tuple(rng.integers(-20, 21, 2)), axis=(0, 1))
        relabel = np.arange(256, dtype=np.uint8)
        relabel[1:CLASSES] = rng.permutation(np.arange(1, CLASSES))
        truth = np.ascontiguousarray(relabel[truth])
        guess = np.roll(_fill_void(truth), tuple(rng.integers(-3, 4, 2)), axis=(0, 1))
        if rng.random() < 0.3:  # one object taken for another class
            present = [v for v in np.unique(guess) if v != 0]
            if present:
                guess[guess == rng.choice(present)] = rng.integers(1, CLASSES)
        pairs.append((name, truth, np.ascontiguousarray(guess)))
    return pairs


def numpy_hist(truth: np.ndarray, guess: np.ndarray, n: int = CLASSES) -> np.ndarray:
    k = truth != VOID
    return np.bincount(n * truth[k].astype(np.intp) + guess[k], minlength=n * n).reshape(n, n)


def mean_iou_of(hist: np.ndarray) -> float:
    diagonal = np.diag(hist)
    with np.errstate(invalid="ignore", divide="ignore"):
        return float(np.nanmean(diagonal / (hist.sum(1) + hist.sum(0) - diagonal)))


def png_bytes(mask: np.ndarray) -> bytes:
    from PIL import Image

    buffer = io.BytesIO()
    Image.fromarray(mask, mode="L").save(buffer, format="PNG")
    return buffer.getvalue()


def png_array(data: bytes) -> np.ndarray:
    from PIL import Image

    return np.asarray(Image.open(io.BytesIO(data)))


def timed(call: Callable[[], Any], repeats: int) -> float:
    """Median CPU seconds of `call` over `repeats` runs, after one to warm up."""
    call()
    times = []
    for _ in range(repeats):
        start = time.thread_time()
        call()
        times.append(time.thread_time() - start)
    return statistics.median(times)


def routes(encoded: list[tuple[bytes, bytes]], pngs: list[tuple[bytes, bytes]]) -> dict[str, Callable[[], float]]:
    def tarnelis() -> float:
        matrix = pytarnelis.ConfusionMatrix(CLASSES, ignore=VOID)
        for truth, guess in encoded:
            matrix.add(truth, guess)
        return matrix.mean_iou()

    def decoded() -> float:
        hist = np.zeros((CLASSES, CLASSES), np.int64)
        for truth, guess in encoded:
            hist += numpy_hist(pytarnelis.decode(truth), pytarnelis.decode(guess))
        return mean_iou_of(hist)

    def from_png() -> float:
        hist = np.zeros((CLASSES, CLASSES), np.int64)
        for truth, guess in pngs:
            hist += numpy_hist(png_array(truth), png_array(guess))
        return mean_iou_of(hist)

    return {"tarnelis": tarnelis, "decode + bincount": decoded, "PNG + bincount": from_png}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--masks", type=int, default=300, help="ground truths in the data set (default 300)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs of each route (default 5)")
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("build/bench-miou/report.md"))
    arguments = parser.parse_args()

    triples = data_set(arguments.masks)
    groups: dict[str, list[int]] = {}
    for index, (name, _, _) in enumerate(triples):
        groups.setdefault(name, []).append(index)
    encoded = [(pytarnelis.encode(t), pytarnelis.encode(g)) for _, t, g in triples]
    pngs = [(png_bytes(t), png_bytes(g)) for _, t, g in triples]

    # Every route gives the same mean IoU, the reference's.
    reference = mean_iou_of(sum(numpy_hist(t, g) for _, t, g in triples))
    for route, call in routes(encoded, pngs).items():
        assert abs(call() - reference) < 1e-12, route

    rows = []
    for name, indices in [("all", list(range(len(triples)))), *groups.items()]:
        chosen = routes([encoded[i] for i in indices], [pngs[i] for i in indices])
        seconds = {route: timed(call, arguments.repeats) for route, call in chosen.items()}
        shape = "x".join(map(str, triples[indices[0]][1].shape)) if name != "all" else "mixed"
        rows.append((name, len(indices), shape, seconds))

    lines = [
        f"# Mean IoU from encoded masks: {len(triples)} VOC-style pairs at native sizes",
        "",
        f"mean IoU {reference:.4f} by every route; CPU time of one thread for the whole group, "
        f"median of {arguments.repeats} runs; ratios are the other route's time over tarnelis'.",
        "",
        "| group | pairs | shape | tarnelis | per pair | decode + bincount | ratio | PNG + bincount | ratio |",
        "|---|---:|---|---:|---:|---:|---:|---:|---:|",
    ]
    for name, count, shape, s in rows:
        ours = s["tarnelis"]
        lines.append(
            f"| {name} | {count} | {shape} | {ours * 1e3:.1f} ms | {ours / count * 1e6:.0f} µs "
            f"| {s['decode + bincount'] * 1e3:.1f} ms | {s['decode + bincount'] / ours:.1f}× "
            f"| {s['PNG + bincount'] * 1e3:.1f} ms | {s['PNG + bincount'] / ours:.1f}× |"
        )
    worst = min(rows[1:], key=lambda row: row[3]["decode + bincount"] / row[3]["tarnelis"])
    ratio = worst[3]["decode + bincount"] / worst[3]["tarnelis"]
    lines += ["", f"Worst group against decode + bincount: {worst[0]}, {ratio:.1f}×."]
    report = "\n".join(lines) + "\n"
    print(report)
    arguments.output.parent.mkdir(parents=True, exist_ok=True)
    arguments.output.write_text(report)


if __name__ == "__main__":
    main()
