"""What the pytarnelis package adds over the low-level module _pytarnelis.

1. Thread scaling: two threads encoding, reading (from files) or decoding two
   different 4000 x 4000 real masks (bench/corpus.py) against one thread doing
   the same calls one after the other; the throughput ratio is the serial
   time over the parallel time (2.0 is perfect on two cores). Target: at
   least 1.7 for encode and read. _pytarnelis.encode, which holds the
   interpreter lock, is measured as the reference that cannot scale, and a
   plain NumPy copy of the masks as the reference of what the machine allows
   (with other processes on the cores, no call reaches 1.7).
2. Per-call overhead on a 1 x 1 mask held in bytes: the best time of a call
   over many, interleaved with the low-level call it wraps. Target: at most
   1 microsecond more than _pytarnelis for encode, decode and info_buffer.
   read and info of a file are shown too; write is not compared, because it
   replaces the file through a synced temporary file where _pytarnelis
   truncates it in place.

Writes DIR/benchmark-package.md (DIR: docs/, or build/bench-quick/ with
--quick). Normally run through scripts/bench-package.sh.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
import time
import timeit
from collections.abc import Callable
from typing import Any

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpus
from run import Scaling, machine_line, tree_label, two_thread_scaling

import _pytarnelis
import pytarnelis

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET_TWO_THREADS = 1.7
TARGET_OVERHEAD_NS = 1000.0


def overheads(folder: pathlib.Path, rounds: int) -> list[tuple[str, float, float]]:
    """(call, _pytarnelis ns, pytarnelis ns) per call on a 1 x 1 mask."""
    mask = np.array([[7]], dtype=np.uint8)
    data = _pytarnelis.encode(mask)
    path = folder / "one.trn"
    path.write_bytes(data)
    name = str(path)
    pairs: list[tuple[str, Callable[[], Any], Callable[[], Any]]] = [
        ("encode", lambda: _pytarnelis.encode(mask), lambda: pytarnelis.encode(mask)),
        ("decode", lambda: _pytarnelis.decode(data), lambda: pytarnelis.decode(data)),
        ("info_buffer", lambda: _pytarnelis.info_buffer(data), lambda: pytarnelis.info_buffer(data)),
        ("read (file)", lambda: _pytarnelis.read(name), lambda: pytarnelis.read(name)),
        ("info (file)", lambda: _pytarnelis.info(name), lambda: pytarnelis.info(name)),
    ]
    best: dict[tuple[str, int], float] = {}
    for _ in range(rounds):  # interleaved, so both sides see the same machine
        for call, low, high in pairs:
            for side, fn in ((0, low), (1, high)):
                number = 2000 if "file" in call else 20000
                seconds = min(timeit.repeat(fn, number=number, repeat=3)) / number
                best[(call, side)] = min(best.get((call, side), 1.0), seconds)
    return [(call, best[(call, 0)] * 1e9, best[(call, 1)] * 1e9) for call, _, _ in pairs]


def scalings(folder: pathlib.Path, quick: bool) -> list[tuple[str, Scaling]]:
    masks = [m for m in corpus.build(large=not quick, small=quick) if m.real]
    pair = sorted(masks, key=lambda m: -m.array.size)[:2]
    arrays = [m.array for m in pair]
    names = (pair[0].name, pair[1].name)
    paths = [folder / f"{i}.trn" for i in range(2)]
    for path, array in zip(paths, arrays):
        pytarnelis.write(path, array)
    encoded = [path.read_bytes() for path in paths]
    rounds, budget = (3, 0.1) if quick else (7, 0.8)
    work: list[tuple[str, tuple[Callable[[], Any], Callable[[], Any]]]] = [
        ("pytarnelis.encode", (lambda: pytarnelis.encode(arrays[0]), lambda: pytarnelis.encode(arrays[1]))),
        ("pytarnelis.read", (lambda: pytarnelis.read(paths[0]), lambda: pytarnelis.read(paths[1]))),
        ("pytarnelis.decode", (lambda: pytarnelis.decode(encoded[0]), lambda: pytarnelis.decode(encoded[1]))),
        (
            "_pytarnelis.encode (holds the lock)",
            (lambda: _pytarnelis.encode(arrays[0]), lambda: _pytarnelis.encode(arrays[1])),
        ),
        ("mask.copy() (reference: what the machine allows)", (lambda: arrays[0].copy(), lambda: arrays[1].copy())),
    ]
    return [(name, two_thread_scaling(name, fns, names, rounds, budget)) for name, fns in work]


def verdict(ok: bool) -> str:
    return "met" if ok else "MISSED"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run on native-size masks, few repeats")
    parser.add_argument("--out", metavar="DIR", help="directory for benchmark-package.md")
    args = parser.parse_args()
    out = pathlib.Path(args.out) if args.out else ROOT / ("build/bench-quick" if args.quick else "docs")
    out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    load_before = os.getloadavg()

    with tempfile.TemporaryDirectory() as temporary:
        folder = pathlib.Path(temporary)
        print("per-call overhead ...", file=sys.stderr)
        calls = overheads(folder, 3 if args.quick else 15)
        print("thread scaling ...", file=sys.stderr)
        scaled = scalings(folder, args.quick)

    lines = [
        "# pytarnelis package: thread scaling and per-call overhead",
        "",
        f"{machine_line()}; tree {tree_label()}; load average {load_before[0]:.2f} before, "
        f"{os.getloadavg()[0]:.2f} after; {'quick smoke run' if args.quick else 'full run'} "
        f"in {time.perf_counter() - started:.0f} s. Made by `scripts/bench-package.sh`.",
        "",
        "## Two threads against one",
        "",
        f"Masks: {scaled[0][1].masks[0]} and {scaled[0][1].masks[1]}; each thread calls on its own mask. "
        f"Target for encode and read: at least {TARGET_TWO_THREADS}x.",
        "",
        "| call | two threads / one | cores used (one / two threads) | waiting for a core | target |",
        "|---|---:|---:|---:|---|",
    ]
    for name, scaling in scaled:
        target = (
            verdict(scaling.ratio >= TARGET_TWO_THREADS) if name in ("pytarnelis.encode", "pytarnelis.read") else ""
        )
        if target and scaling.starved:
            target += " (machine busy: other processes kept the threads waiting)"
        lines.append(
            f"| `{name}` | {scaling.ratio:.2f}x | {scaling.serial_cores:.2f} / {scaling.parallel_cores:.2f} "
            f"| {scaling.serial_wait:.0%} / {scaling.parallel_wait:.0%} | {target} |"
        )
    lines += [
        "",
        "## Per call on a 1 x 1 mask",
        "",
        f"Best time of one call. Target: at most {TARGET_OVERHEAD_NS:.0f} ns added for encode, decode and info_buffer.",
        "",
        "| call | `_pytarnelis` | `pytarnelis` | added | target |",
        "|---|---:|---:|---:|---|",
    ]
    for call, low, high in calls:
        target = verdict(high - low <= TARGET_OVERHEAD_NS) if "file" not in call else ""
        lines.append(f"| {call} | {low:.0f} ns | {high:.0f} ns | {high - low:+.0f} ns | {target} |")
    report = "\n".join(lines) + "\n"
    (out / "benchmark-package.md").write_text(report)
    print(report)
    print(f"wrote {out / 'benchmark-package.md'}", file=sys.stderr)


if __name__ == "__main__":
    main()
