"""Compares _pytarnelis with general-purpose compressors and image codecs on
real masks (bench/corpus.py): encoded size, compression ratio, and encode and
decode throughput, then checks the codec's speed targets.

Writes DIR/benchmark.md (tables and targets) and DIR/benchmark.png (charts);
DIR is docs/ (build/bench-quick/ with --quick) unless --out says otherwise. Normally run through
scripts/bench.sh, which sets up its own virtual environment first.

Throughput is megabytes (10^6 bytes) of mask per second: the mask's raw size
divided by the median time of one call, over repeated calls after one
untimed warm-up call. Every codec runs single-threaded in this process and is
handed the mask as a NumPy array or its buffer; decoding includes building
the result (bytes wrapped by np.frombuffer, or an array).

A call's time is the CPU time of the calling thread (time.thread_time) unless
--clock wall is given: for these single-threaded calls it equals the wall
time on an idle machine, and it stays put when other processes share the
cores, which wall time does not. The two-thread test always uses wall time.
"""

from __future__ import annotations

import argparse
import gc
import io
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import threading
import time
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from importlib.metadata import version
from typing import Any

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import contextlib

import corpus

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Targets for the 4000 x 4000 real masks.
TARGET_DECODE_VS_COPY = 0.6  # tarnelis decode time / copy time, at most
TARGET_ENCODE_VS_COPY = 0.9  # tarnelis encode time / copy time, at most
TARGET_VS_LZ4 = 1.0  # tarnelis faster than lz4 (speed ratio above 1), both ways
TARGET_VS_PNG = 10.0  # tarnelis at least 10x faster than OpenCV PNG, both ways
TARGET_TWO_THREADS = 1.7  # two decoding threads vs one, throughput ratio, at least
# Targets for masks at the sizes people store (native real and COCO-style).
TARGET_NATIVE_ENCODE_VS_LZ4 = 1.5  # encode speed / lz4 encode speed, at least
TARGET_NATIVE_ENCODE_VS_ZSTD = 2.0  # encode speed / zstd-1 encode speed, at least
TARGET_NATIVE_DECODE_VS_LZ4 = 2.5  # decode speed / lz4 decode speed, at least
TARGET_NOISE_ENCODE_MBPS = 300.0  # uniform noise, at least
TARGET_NOISE_DECODE_MBPS = 400.0
TARGET_TALL_VS_SQUARE = 2.0  # per-pixel encode time of a tall or wide mask / square mask, at most
TARGET_TINY_CALL_US = 1.5  # one call on a 1 x 1 mask, each direction, below
MEMORY_SLACK = 1 << 20  # encode's peak extra memory <= 2 x encoded size + this
# Codecs timed on the masks added for the native-size comparison (the
# original corpus keeps every codec).
FOCUS_CODECS = ("tarnelis", "copy", "lz4", "zstd-1")


@dataclass
class Codec:
    name: str
    encode: Callable[[Any], Any]
    decode: Callable[[Any, tuple[int, int]], np.ndarray]
    size: Callable[[Any], int]
    prepare: Callable[[np.ndarray], Any] = lambda mask: mask  # untimed
    binary_only: bool = False
    note: str = ""


def make_codecs() -> list[Codec]:
    import blosc2
    import cv2
    import lz4.block
    import pycocotools.mask as coco
    import zstandard
    from PIL import Image

    import _pytarnelis

    blosc2.set_nthreads(1)
    zstd_c1 = zstandard.ZstdCompressor(level=1)
    zstd_c3 = zstandard.ZstdCompressor(level=3)
    zstd_d = zstandard.ZstdDecompressor()

    def pil_encode(mask: np.ndarray) -> bytes:
        out = io.BytesIO()
        Image.fromarray(mask).save(out, format="PNG")
        return out.getvalue()

    def raw(data: bytes, shape: tuple[int, int]) -> np.ndarray:
        return np.frombuffer(data, dtype=np.uint8).reshape(shape)

    return [
        Codec("tarnelis", _pytarnelis.encode, lambda e, s: _pytarnelis.decode(e), len),
        Codec(
            "copy",
            lambda m: m.copy(),
            lambda e, s: e.copy(),
            lambda e: e.nbytes,
            note="mask.copy(), the memory-bandwidth limit",
        ),
        Codec(
            "lz4", lz4.block.compress, lambda e, s: raw(lz4.block.decompress(e), s), len, note="lz4.block, default mode"
        ),
        Codec("zstd-1", zstd_c1.compress, lambda e, s: raw(zstd_d.decompress(e), s), len),
        Codec("zstd-3", zstd_c3.compress, lambda e, s: raw(zstd_d.decompress(e), s), len),
        Codec(
            "blosc2",
            lambda m: blosc2.compress(m, typesize=1),
            lambda e, s: raw(blosc2.decompress(e), s),
            len,
            note="blosc2.compress defaults (zstd level 1, shuffle), typesize 1, one thread",
        ),
        Codec("zlib-1", lambda m: zlib.compress(m, 1), lambda e, s: raw(zlib.decompress(e), s), len),
        Codec("zlib-6", lambda m: zlib.compress(m, 6), lambda e, s: raw(zlib.decompress(e), s), len),
        Codec(
            "png-opencv",
            lambda m: cv2.imencode(".png", m)[1],
            lambda e, s: cv2.imdecode(e, cv2.IMREAD_UNCHANGED),
            lambda e: e.nbytes,
            note="cv2.imencode/imdecode, default level",
        ),
        Codec(
            "png-pillow",
            pil_encode,
            lambda e, s: np.asarray(Image.open(io.BytesIO(e))),
            len,
            note="Pillow, default level, mode L",
        ),
        Codec(
            "coco-rle",
            coco.encode,
            lambda e, s: coco.decode(e),
            lambda e: len(e["counts"]),
            prepare=np.asfortranarray,
            binary_only=True,
            note="pycocotools.mask on the Fortran-order copy (made outside the timing); binary masks only",
        ),
    ]


@dataclass
class Settings:
    budget: float  # seconds of timed calls per (mask, codec, direction)
    min_repeats: int  # timed calls per (mask, codec, direction), at least
    max_repeats: int  # and at most
    rounds: int  # the timed calls are spread over this many rounds
    clock: Callable[[], float] = time.thread_time


@dataclass
class Result:
    mask: corpus.Mask
    codec: str
    size: int
    encode_s: float
    decode_s: float
    repeats: tuple[int, int] = (0, 0)

    @property
    def raw(self) -> int:
        return self.mask.array.nbytes

    @property
    def ratio(self) -> float:
        return self.raw / self.size

    @property
    def encode_mbps(self) -> float:
        return self.raw / 1e6 / self.encode_s

    @property
    def decode_mbps(self) -> float:
        return self.raw / 1e6 / self.decode_s


def steady_allocator() -> bool:
    """Makes glibc's malloc keep freed memory instead of returning it to the
    system. Otherwise whether a 16 MB result lands on fresh pages (and pays
    for the page faults) depends on the heap's history: the same codec was
    measured 5x slower on the first mask of a run than on the next. With this,
    every codec's repeated calls reuse warm memory, as in a long-running
    program. Returns False where it does not apply (not glibc)."""
    try:
        import ctypes

        libc = ctypes.CDLL("libc.so.6")
        m_trim_threshold, m_mmap_threshold = -1, -3
        # Blocks up to 32 MB (glibc's ceiling) come from the heap, which is never trimmed.
        return bool(libc.mallopt(m_mmap_threshold, 32 << 20)) and bool(libc.mallopt(m_trim_threshold, 1 << 30))
    except (OSError, AttributeError):
        return False


def measure_mask(mask: corpus.Mask, codecs: list[Codec], settings: Settings) -> list[Result]:
    """Measures every codec that applies on one mask. Each codec first makes
    one round trip, checked against the mask, and one untimed call in each
    direction that sets how many calls fill its time budget. The timed calls
    then run in rounds that visit every codec in turn, so a change in the
    machine's load during the mask's measurement touches all codecs alike;
    the result is the median over all timed calls."""
    arr = mask.array
    jobs: list[tuple[str, str, Callable[[], Any]]] = []
    sizes: dict[str, int] = {}
    for codec in codecs:
        if codec.binary_only and not mask.binary:
            continue
        source = codec.prepare(arr)
        encoded = codec.encode(source)
        decoded = codec.decode(encoded, arr.shape)
        if decoded.shape != arr.shape or not np.array_equal(decoded, arr):
            raise AssertionError(f"{codec.name} did not decode {mask.name} to the original mask")
        del decoded
        sizes[codec.name] = codec.size(encoded)
        jobs.append((codec.name, "encode", lambda c=codec, s=source: c.encode(s)))
        jobs.append((codec.name, "decode", lambda c=codec, e=encoded: c.decode(e, arr.shape)))

    # A timed sample is `batch` calls in a row, enough to last about
    # BATCH_SECONDS, so that the clock's own cost and resolution do not
    # distort calls of a few microseconds; its time is divided by `batch`.
    per_round, batch = {}, {}
    for name, direction, fn in jobs:
        start = time.perf_counter()
        fn()
        first = max(time.perf_counter() - start, 1e-9)
        batch[(name, direction)] = max(1, min(1000, round(BATCH_SECONDS / first)))
        calls = settings.budget / (first * batch[(name, direction)])
        calls = min(settings.max_repeats, max(settings.min_repeats, calls))
        per_round[(name, direction)] = max(1, round(calls / settings.rounds))

    clock = settings.clock
    times: dict[tuple[str, str], list[float]] = {key: [] for key in per_round}
    gc.disable()
    try:
        for _ in range(settings.rounds):
            for name, direction, fn in jobs:
                bucket = times[(name, direction)]
                calls = range(batch[(name, direction)])
                for _ in range(per_round[(name, direction)]):
                    start = clock()
                    for _ in calls:
                        fn()
                    bucket.append((clock() - start) / len(calls))
    finally:
        gc.enable()
    return [
        Result(
            mask,
            name,
            sizes[name],
            statistics.median(times[(name, "encode")]),
            statistics.median(times[(name, "decode")]),
            (len(times[(name, "encode")]), len(times[(name, "decode")])),
        )
        for name in sizes
    ]


BATCH_SECONDS = 300e-6


@dataclass
class Scaling:
    masks: tuple[str, str]
    calls: int
    serial_s: float
    parallel_s: float
    serial_cores: float  # process CPU time / wall time in the serial phase
    parallel_cores: float  # and in the parallel phase
    serial_wait: float  # share of the phase the working thread(s) spent ready
    parallel_wait: float  # to run but waiting for a core (-1: not known)

    @property
    def ratio(self) -> float:
        return self.serial_s / self.parallel_s

    @property
    def starved(self) -> bool:
        """Other processes kept the working threads waiting for a core for
        more than a tenth of a phase, so the ratio says little about the
        module. (Waiting for the interpreter lock is sleeping, not this.)"""
        if self.serial_wait < 0:
            return self.serial_cores < 0.9
        return max(self.serial_wait, self.parallel_wait) > 0.1


def run_queue_wait_ns() -> int:
    """Nanoseconds the calling thread has spent ready to run but waiting for a
    core (Linux schedstat), or -1 where that is not available."""
    try:
        with open("/proc/thread-self/schedstat") as f:
            return int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return -1


def two_thread_scaling(
    name: str, work: tuple[Callable[[], Any], Callable[[], Any]], masks: tuple[str, str], rounds: int, budget: float
) -> Scaling:
    """Runs work[0] and work[1] `calls` times each, first one after the other
    in one thread, then at the same time in two threads; the throughput ratio
    is serial time / parallel time (2.0 would be perfect scaling)."""
    start = time.perf_counter()
    work[0]()
    work[1]()
    once = time.perf_counter() - start
    calls = max(1, int(budget / max(once, 1e-9)))

    waits: list[int] = []  # run-queue wait of each loop, in nanoseconds

    def loop(fn: Callable[[], Any], barrier: threading.Barrier | None) -> None:
        if barrier is not None:
            barrier.wait()
        before = run_queue_wait_ns()
        for _ in range(calls):
            fn()
        after = run_queue_wait_ns()
        waits.append(after - before if before >= 0 and after >= 0 else -(10**18))

    def wait_share(wall: float, threads: int) -> float:
        total = sum(waits)
        waits.clear()
        return total / 1e9 / (wall * threads) if total >= 0 else -1.0

    serial, parallel, serial_cores, parallel_cores, serial_wait, parallel_wait = [], [], [], [], [], []
    gc.disable()
    try:
        for _ in range(rounds):
            start, cpu = time.perf_counter(), time.process_time()
            loop(work[0], None)
            loop(work[1], None)
            serial.append(time.perf_counter() - start)
            serial_cores.append((time.process_time() - cpu) / serial[-1])
            serial_wait.append(wait_share(serial[-1], 1))

            barrier = threading.Barrier(3)
            threads = [threading.Thread(target=loop, args=(fn, barrier)) for fn in work]
            for t in threads:
                t.start()
            barrier.wait()
            start, cpu = time.perf_counter(), time.process_time()
            for t in threads:
                t.join()
            parallel.append(time.perf_counter() - start)
            parallel_cores.append((time.process_time() - cpu) / parallel[-1])
            parallel_wait.append(wait_share(parallel[-1], 2))
    finally:
        gc.enable()
    med = statistics.median
    result = Scaling(
        masks,
        calls,
        med(serial),
        med(parallel),
        med(serial_cores),
        med(parallel_cores),
        med(serial_wait),
        med(parallel_wait),
    )
    print(
        f"  two threads, {name}: {result.ratio:.2f}x, {result.serial_cores:.2f} / {result.parallel_cores:.2f}"
        f" cores used, waiting for a core {result.serial_wait:.0%} / {result.parallel_wait:.0%}",
        file=sys.stderr,
    )
    return result


# ---------------------------------------------------------------- reporting


def tree_label() -> str:
    """The work tree's commit, marked when codec/ or bindings/ differ from it
    (scripts/bench.sh builds the module from the work tree as it is)."""
    try:
        commit = subprocess.run(
            ["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", str(ROOT), "status", "--porcelain", "--", "codec", "bindings"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        return "commit " + commit + (" with uncommitted changes in codec/ or bindings/" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown commit"


def machine_line() -> str:
    cpu = platform.processor() or "unknown CPU"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    packages = [
        "numpy",
        "scikit-image",
        "opencv-python-headless",
        "pillow",
        "zstandard",
        "lz4",
        "blosc2",
        "pycocotools",
    ]
    versions = []
    for p in packages:
        with contextlib.suppress(Exception):
            versions.append(f"{p} {version(p)}")
    return (
        f"{cpu}, {os.cpu_count()} cores{pinned_cores()}, {platform.system()} {platform.release()}; "
        f"Python {platform.python_version()}; " + ", ".join(versions)
    )


def pinned_cores() -> str:
    """The pinning of this process, as `taskset` sets it, for the machine line ("" when it may use every core)."""
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if not cores or len(cores) == os.cpu_count():
        return ""
    return f", this run pinned to core{'s' if len(cores) > 1 else ''} " + ", ".join(str(c) for c in cores)


def load_note(start: float, end: float) -> str:
    """How loaded the machine was, from the 1-minute load averages at the start and end of a run.

    The start is read before the run's own work, so above 1.5 other processes
    were busy; the end counts the run's own threads (two in the thread tests).
    """
    text = f"Load average (1 min) {start:.1f} at the start, {end:.1f} at the end (the run's own threads count in it)"
    if start > 1.5:
        return text + ": the machine is shared, so single figures move by tens of percent between runs."
    return text + ": the machine was otherwise idle."


def verdict_at_most(value: float, target: float, excess: str = "too slow") -> str:
    return "met" if value <= target else f"missed: {value / target:.2f}x {excess}"


def verdict_at_least(value: float, target: float) -> str:
    return "met" if value >= target else f"missed: needs {target / value:.2f}x more"


@dataclass
class TargetRow:
    mask: str
    decode_vs_copy: float
    encode_vs_copy: float
    encode_vs_lz4: float
    decode_vs_lz4: float
    encode_vs_png: float
    decode_vs_png: float


def target_rows(results: list[Result]) -> list[TargetRow]:
    by = {(r.mask.name, r.codec): r for r in results}
    if not {"copy", "lz4", "png-opencv"} <= {r.codec for r in results}:
        return []  # a --codecs subset without the reference codecs
    rows = []
    for r in results:
        if r.codec != "tarnelis" or not (r.mask.large and r.mask.real):
            continue
        copy, lz4, png = (by[(r.mask.name, c)] for c in ("copy", "lz4", "png-opencv"))
        rows.append(
            TargetRow(
                r.mask.name,
                r.decode_s / copy.decode_s,
                r.encode_s / copy.encode_s,
                lz4.encode_s / r.encode_s,
                lz4.decode_s / r.decode_s,
                png.encode_s / r.encode_s,
                png.decode_s / r.decode_s,
            )
        )
    return rows


def summary_lines(rows: list[TargetRow], scaling: Scaling | None) -> list[str]:
    lines = []
    if rows:
        worst = {
            "decode_vs_copy": max(x.decode_vs_copy for x in rows),
            "encode_vs_copy": max(x.encode_vs_copy for x in rows),
            "encode_vs_lz4": min(x.encode_vs_lz4 for x in rows),
            "decode_vs_lz4": min(x.decode_vs_lz4 for x in rows),
            "encode_vs_png": min(x.encode_vs_png for x in rows),
            "decode_vs_png": min(x.decode_vs_png for x in rows),
        }
        lines += [
            f"decode time / copy time: worst {worst['decode_vs_copy']:.2f} (target <= {TARGET_DECODE_VS_COPY}): "
            + verdict_at_most(worst["decode_vs_copy"], TARGET_DECODE_VS_COPY),
            f"encode time / copy time: worst {worst['encode_vs_copy']:.2f} (target <= {TARGET_ENCODE_VS_COPY}): "
            + verdict_at_most(worst["encode_vs_copy"], TARGET_ENCODE_VS_COPY),
            f"encode speed vs lz4: worst {worst['encode_vs_lz4']:.2f}x (target > 1 on every mask): "
            + (
                "met"
                if worst["encode_vs_lz4"] > TARGET_VS_LZ4
                else verdict_at_least(worst["encode_vs_lz4"], TARGET_VS_LZ4)
            ),
            f"decode speed vs lz4: worst {worst['decode_vs_lz4']:.2f}x (target > 1 on every mask): "
            + (
                "met"
                if worst["decode_vs_lz4"] > TARGET_VS_LZ4
                else verdict_at_least(worst["decode_vs_lz4"], TARGET_VS_LZ4)
            ),
            f"encode speed vs OpenCV PNG: worst {worst['encode_vs_png']:.1f}x (target >= {TARGET_VS_PNG:g}x): "
            + verdict_at_least(worst["encode_vs_png"], TARGET_VS_PNG),
            f"decode speed vs OpenCV PNG: worst {worst['decode_vs_png']:.1f}x (target >= {TARGET_VS_PNG:g}x): "
            + verdict_at_least(worst["decode_vs_png"], TARGET_VS_PNG),
        ]
    if scaling is not None:
        lines.append(
            f"two threads decoding vs one: {scaling.ratio:.2f}x (target >= {TARGET_TWO_THREADS}): "
            + verdict_at_least(scaling.ratio, TARGET_TWO_THREADS)
            + (
                f" (not a fair test: other processes held the CPU; the two threads got "
                f"{scaling.parallel_cores:.2f} cores between them and waited for a core "
                f"{scaling.parallel_wait:.0%} of the time)"
                if scaling.starved
                else ""
            )
        )
    return lines


# ------------------------------------------------ masks at the sizes people store


def written_runs(mask: np.ndarray) -> int:
    """Runs the tarnelis file spells out for `mask`: the runs of row 0 plus
    the changed runs of every later row (pixels that differ from the pixel
    above, one run per stretch of one value)."""
    row0 = mask[0]
    runs = 1 + int(np.count_nonzero(row0[1:] != row0[:-1]))
    if mask.shape[0] > 1:
        symbols = np.where(mask[1:] == mask[:-1], -1, mask[1:].astype(np.int16))
        starts = symbols != -1
        starts[:, 1:] &= symbols[:, 1:] != symbols[:, :-1]
        runs += int(np.count_nonzero(starts))
    return runs


@dataclass
class NativeRow:
    mask: str
    shape: tuple[int, int]
    micros: dict[str, tuple[float, float]]  # codec -> (encode, decode) microseconds per call
    encode_vs_lz4: float
    encode_vs_zstd: float
    decode_vs_lz4: float


def native_rows(results: list[Result]) -> list[NativeRow]:
    by = {(r.mask.name, r.codec): r for r in results}
    rows = []
    for r in results:
        if r.codec != "tarnelis" or r.mask.group not in ("native", "coco", "voc") or not r.mask.real:
            continue
        peers = {c: by.get((r.mask.name, c)) for c in ("lz4", "zstd-1", "copy")}
        if any(p is None for p in peers.values()):
            continue
        micros = {c: (x.encode_s * 1e6, x.decode_s * 1e6) for c, x in [("tarnelis", r), *peers.items()]}
        rows.append(
            NativeRow(
                r.mask.name,
                r.mask.array.shape,
                micros,
                peers["lz4"].encode_s / r.encode_s,
                peers["zstd-1"].encode_s / r.encode_s,
                peers["lz4"].decode_s / r.decode_s,
            )
        )
    return rows


@dataclass
class NoiseRow:
    mask: str
    shape: tuple[int, int]
    runs: int
    encode_mbps: float
    decode_mbps: float
    encode_ns_per_run: float
    decode_ns_per_run: float
    encode_ns_per_pixel: float
    square: str | None  # the square mask of the same pixel count, for tall and wide ones
    vs_square: float | None  # encode ns per pixel / the square mask's


def noise_rows(results: list[Result]) -> list[NoiseRow]:
    tarnelis = [r for r in results if r.codec == "tarnelis" and r.mask.kind == "noise"]
    per_pixel = {r.mask.name: r.encode_s / r.mask.array.size for r in tarnelis}
    rows = []
    for r in tarnelis:
        h, w = r.mask.array.shape
        runs = written_runs(r.mask.array)
        square = None
        if r.mask.group == "extreme" and h != w:
            side = round((h * w) ** 0.5)
            square = next((n for n in per_pixel if n.startswith(f"noise_{side}x")), None)
        rows.append(
            NoiseRow(
                r.mask.name,
                (h, w),
                runs,
                r.encode_mbps,
                r.decode_mbps,
                r.encode_s / runs * 1e9,
                r.decode_s / runs * 1e9,
                per_pixel[r.mask.name] * 1e9,
                square,
                per_pixel[r.mask.name] / per_pixel[square] if square else None,
            )
        )
    return rows


@dataclass
class MemoryRow:
    mask: str
    shape: tuple[int, int]
    raw: int
    encoded: int
    encode_rss: int
    encode_python: int
    decode_rss: int
    decode_python: int

    @property
    def encode_limit(self) -> int:
        return 2 * self.encoded + MEMORY_SLACK


def memory_rows(masks: list[corpus.Mask], env_python: str) -> list[MemoryRow]:
    """Runs bench/memory.py on each mask in a fresh process."""
    import json
    import tempfile

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for mask in masks:
            path = pathlib.Path(tmp) / "mask.npy"
            np.save(path, mask.array)
            out = subprocess.run(
                [env_python, str(ROOT / "bench" / "memory.py"), str(path)], capture_output=True, text=True, check=True
            ).stdout
            m = json.loads(out)
            rows.append(
                MemoryRow(
                    mask.name,
                    mask.array.shape,
                    m["raw"],
                    m["encoded"],
                    m["encode_rss"],
                    m["encode_python"],
                    m["decode_rss"],
                    m["decode_python"],
                )
            )
            print(
                f"  memory {mask.name}: encode {m['encode_rss'] / 2**20:.1f} MiB, "
                f"decode {m['decode_rss'] / 2**20:.1f} MiB",
                file=sys.stderr,
            )
    return rows


def tiny_calls(repeats: int = 7, number: int = 20000) -> tuple[float, float]:
    """Microseconds per encode and per decode call on a 1 x 1 mask: the best
    of `repeats` loops of `number` calls, wall time."""
    import timeit

    import _pytarnelis

    mask = np.full((1, 1), 7, np.uint8)
    encoded = _pytarnelis.encode(mask)
    enc = min(timeit.repeat(lambda: _pytarnelis.encode(mask), repeat=repeats, number=number)) / number
    dec = min(timeit.repeat(lambda: _pytarnelis.decode(encoded), repeat=repeats, number=number)) / number
    return enc * 1e6, dec * 1e6


@dataclass
class SmallMaskReport:
    native: list[NativeRow]
    noise: list[NoiseRow]
    memory: list[MemoryRow]
    tiny: tuple[float, float]


def small_mask_lines(rep: SmallMaskReport) -> list[str]:
    lines = []
    if rep.native:
        lz4 = min(rep.native, key=lambda x: x.encode_vs_lz4)
        zstd = min(rep.native, key=lambda x: x.encode_vs_zstd)
        dec = min(rep.native, key=lambda x: x.decode_vs_lz4)
        lines += [
            f"native-size masks, encode speed vs lz4: worst {lz4.encode_vs_lz4:.2f}x on {lz4.mask} "
            f"(target >= {TARGET_NATIVE_ENCODE_VS_LZ4}x): "
            + verdict_at_least(lz4.encode_vs_lz4, TARGET_NATIVE_ENCODE_VS_LZ4),
            f"native-size masks, encode speed vs zstd-1: worst {zstd.encode_vs_zstd:.2f}x on {zstd.mask} "
            f"(target >= {TARGET_NATIVE_ENCODE_VS_ZSTD}x): "
            + verdict_at_least(zstd.encode_vs_zstd, TARGET_NATIVE_ENCODE_VS_ZSTD),
            f"native-size masks, decode speed vs lz4: worst {dec.decode_vs_lz4:.2f}x on {dec.mask} "
            f"(target >= {TARGET_NATIVE_DECODE_VS_LZ4}x): "
            + verdict_at_least(dec.decode_vs_lz4, TARGET_NATIVE_DECODE_VS_LZ4),
        ]
    if rep.noise:
        enc = min(rep.noise, key=lambda x: x.encode_mbps)
        dec = min(rep.noise, key=lambda x: x.decode_mbps)
        lines += [
            f"uniform noise, encode: worst {enc.encode_mbps:.0f} MB/s on {enc.mask} "
            f"(target >= {TARGET_NOISE_ENCODE_MBPS:g}): " + verdict_at_least(enc.encode_mbps, TARGET_NOISE_ENCODE_MBPS),
            f"uniform noise, decode: worst {dec.decode_mbps:.0f} MB/s on {dec.mask} "
            f"(target >= {TARGET_NOISE_DECODE_MBPS:g}): " + verdict_at_least(dec.decode_mbps, TARGET_NOISE_DECODE_MBPS),
        ]
        shaped = [x for x in rep.noise if x.vs_square is not None]
        if shaped:
            worst = max(shaped, key=lambda x: x.vs_square)
            lines.append(
                f"tall and wide noise, encode time per pixel / square mask's: worst {worst.vs_square:.2f} on "
                f"{worst.mask} (target <= {TARGET_TALL_VS_SQUARE:g}): "
                + verdict_at_most(worst.vs_square, TARGET_TALL_VS_SQUARE)
            )
    if rep.memory:
        worst = max(rep.memory, key=lambda x: x.encode_rss / x.encode_limit)
        lines.append(
            f"encode peak extra memory / (2 x encoded size + 1 MiB): worst {worst.encode_rss / worst.encode_limit:.2f} "
            f"on {worst.mask} (target <= 1): " + verdict_at_most(worst.encode_rss / worst.encode_limit, 1.0, "too much")
        )
    enc, dec = rep.tiny
    lines.append(
        f"1 x 1 mask: encode {enc:.2f} us, decode {dec:.2f} us per call (target < {TARGET_TINY_CALL_US:g}): "
        + ("met" if max(enc, dec) < TARGET_TINY_CALL_US else verdict_at_most(max(enc, dec), TARGET_TINY_CALL_US))
    )
    return lines


def small_mask_markdown(rep: SmallMaskReport) -> list[str]:
    out = ["## Masks at the sizes people store", ""]
    if rep.native:
        out += [
            "Time of one call in microseconds (median), and tarnelis's speed relative to lz4 and zstd-1 "
            "(above 1: tarnelis is faster).",
            "",
            "| mask | shape | encode µs: tarnelis / lz4 / zstd-1 / copy | decode µs: tarnelis / lz4 / zstd-1 / copy "
            "| encode vs lz4 | encode vs zstd-1 | decode vs lz4 |",
            "|---|---|---:|---:|---:|---:|---:|",
        ]
        for x in rep.native:
            m = x.micros
            enc = " / ".join(f"{m[c][0]:,.1f}" for c in ("tarnelis", "lz4", "zstd-1", "copy"))
            dec = " / ".join(f"{m[c][1]:,.1f}" for c in ("tarnelis", "lz4", "zstd-1", "copy"))
            out.append(
                f"| {x.mask} | {x.shape[0]} x {x.shape[1]} | {enc} | {dec} | {x.encode_vs_lz4:.2f}x "
                f"| {x.encode_vs_zstd:.2f}x | {x.decode_vs_lz4:.2f}x |"
            )
        out.append("")
    if rep.noise:
        out += [
            "### Uniform noise",
            "",
            "Every pixel is about one run. Runs are those the file spells out (row 0's runs and the changed "
            "runs of later rows); ns per run is the time of a call / runs. Tall and wide masks are compared "
            "per pixel with the square mask of the same pixel count.",
            "",
            "| mask | shape | runs | encode MB/s | decode MB/s | encode ns/run | decode ns/run "
            "| encode ns/pixel | vs square |",
            "|---|---|---:|---:|---:|---:|---:|---:|---:|",
        ]
        for x in rep.noise:
            vs = f"{x.vs_square:.2f} ({x.square})" if x.vs_square is not None else ""
            out.append(
                f"| {x.mask} | {x.shape[0]} x {x.shape[1]} | {x.runs:,} | {fmt_rate(x.encode_mbps)} "
                f"| {fmt_rate(x.decode_mbps)} | {x.encode_ns_per_run:.1f} | {x.decode_ns_per_run:.1f} "
                f"| {x.encode_ns_per_pixel:.1f} | {vs} |"
            )
        out.append("")
    if rep.memory:
        out += [
            "### Memory",
            "",
            "Peak extra memory of one call, measured in a fresh process by `bench/memory.py`: the rise of the "
            "peak resident size during the call (C++ heap, result object and copies), and in brackets the "
            "peak of Python's own allocations (tracemalloc), which holds the result object. The encode "
            "limit is 2 x encoded size + 1 MiB; decode's result array alone is the raw size.",
            "",
            "| mask | shape | raw bytes | encoded bytes | encode peak extra | limit | encode / limit "
            "| decode peak extra |",
            "|---|---|---:|---:|---:|---:|---:|---:|",
        ]
        for x in rep.memory:
            out.append(
                f"| {x.mask} | {x.shape[0]} x {x.shape[1]} | {x.raw:,} | {x.encoded:,} "
                f"| {x.encode_rss:,} ({x.encode_python:,}) | {x.encode_limit:,} "
                f"| {x.encode_rss / x.encode_limit:.2f} | {x.decode_rss:,} ({x.decode_python:,}) |"
            )
        out.append("")
    enc, dec = rep.tiny
    out += [
        f"One call on a 1 x 1 mask (best of 7 loops of 20,000 calls, wall time): encode {enc:.2f} µs, "
        f"decode {dec:.2f} µs.",
        "",
    ]
    out += [f"- {line}" for line in small_mask_lines(rep)]
    out.append("")
    return out


def fmt_int(n: int) -> str:
    return f"{n:,}"


def fmt_rate(x: float) -> str:
    return f"{x:,.0f}" if x >= 100 else f"{x:.1f}"


def write_markdown(
    path: pathlib.Path,
    results: list[Result],
    codecs: list[Codec],
    rows: list[TargetRow],
    scalings: list[Scaling],
    settings: Settings,
    quick: bool,
    elapsed: float,
    clock: str,
    load: tuple[tuple[float, ...], tuple[float, ...]],
    steady: bool,
    codec_label: str,
    small: SmallMaskReport,
) -> None:
    out = ["# Benchmark", ""]
    how = (
        "CPU time of the calling thread (time.thread_time: the same as wall time on an idle machine, but not "
        "inflated when other processes share the cores)"
        if clock == "cpu"
        else "wall-clock time"
    )
    out += [
        "Made by `bench/run.py`"
        + (" `--quick` (native sizes only, few repeats)" if quick else "")
        + f" in {elapsed:.0f} s. _pytarnelis: {codec_label}.",
        "",
        "**Masks** (`bench/corpus.py`, made at run time from photographs bundled with scikit-image): label maps "
        "from SLIC (astronaut), Felzenszwalb (coffee) and watershed (camera, coins) segmentations, under 256 "
        "labels each; binary 0/1 masks of the horse silhouette and of a locally thresholded text page; uniform "
        "noise 0..255 as the worst case. `@4000` marks the nearest-neighbour enlargement to 4000 x 4000 (16 MB); "
        "the other masks have their native sizes. At native sizes only: three classes of the retina photograph, "
        "SLIC of the Hubble deep field, Felzenszwalb of the cat, Otsu's mask of the cell; synthetic COCO-style "
        "480 x 640 frames (one ellipse; six objects labelled 1..6) and the binary mask of each of the six "
        "objects; uniform noise as tall, wide and square masks of equal pixel counts. The masks added for the "
        "native-size comparison are timed with " + ", ".join(f"`{c}`" for c in FOCUS_CODECS) + " only.",
        "",
        "**Figures**: size is the encoded size in bytes; ratio is raw bytes / encoded bytes; throughput is MB "
        "(10^6 bytes) of mask per second, raw size / median time of one call. Every codec is called "
        "single-threaded from Python on the NumPy array or its buffer, and decoding includes building the "
        "result array or bytes. Each codec's round trip is checked equal to the mask first. The timed calls "
        f"(at least {settings.min_repeats}, about {settings.budget:g} s per codec and direction) run in "
        f"{settings.rounds} rounds that take the codecs in turn; a call's time is the {how}."
        + (
            " The C allocator is set to keep freed memory (mallopt), so repeated calls reuse warm pages rather "
            "than paying page faults that depend on the heap's history."
            if steady
            else ""
        ),
        "",
        "**Codecs**: " + "; ".join(f"`{c.name}`" + (f": {c.note}" if c.note else "") for c in codecs) + ".",
        "",
        f"**Machine**: {machine_line()}. {load_note(load[0][0], load[1][0])}",
        "",
    ]
    if load[0][0] > 1.5:
        out += [
            "**Other processes were using the CPU during this run**, so the figures are noisier than on an "
            "idle machine, and the two-thread ratio (wall time) is understated.",
            "",
        ]
    out += ["## Targets (4000 x 4000 real masks)", ""]
    if rows:
        out += [
            "| mask | decode / copy time | encode / copy time | encode vs lz4 | decode vs lz4 "
            "| encode vs OpenCV PNG | decode vs OpenCV PNG |",
            "|---|---:|---:|---:|---:|---:|---:|",
        ]
        for x in rows:
            out.append(
                f"| {x.mask} | {x.decode_vs_copy:.2f} | {x.encode_vs_copy:.2f} | {x.encode_vs_lz4:.2f}x "
                f"| {x.decode_vs_lz4:.2f}x | {x.encode_vs_png:.1f}x | {x.decode_vs_png:.1f}x |"
            )
        out.append("")
        out.append("Speed ratios above 1 mean tarnelis is faster.")
        out.append("")
    else:
        out += ["No 4000 x 4000 masks in this run.", ""]
    out += [f"- {line}" for line in summary_lines(rows, scalings[0] if scalings else None)]
    out.append("")
    out += small_mask_markdown(small)
    if scalings:
        out += [
            "## Two threads",
            "",
            "Two different masks decoded the same number of times, one after the other in one thread, then",
            "at the same time in two threads; ratio = serial time / parallel time (2.0 is perfect scaling).",
            "Cores used is the process's CPU time / wall time in each phase; waiting is the share of the",
            "phase that the working threads were ready to run but had no core (other processes held it).",
            "With more than 10% waiting the ratio does not show what the module can do; with little",
            "waiting, fewer than 2 cores used in the parallel phase means the threads took turns (for the",
            "interpreter lock).",
            "",
            "| work | masks | calls per mask | serial s | parallel s | ratio | cores used serial / parallel "
            "| waiting serial / parallel |",
            "|---|---|---:|---:|---:|---:|---:|---:|",
        ]
        for label, s in zip(("tarnelis decode", "copy (reference)"), scalings):
            out.append(
                f"| {label} | {s.masks[0]}, {s.masks[1]} | {s.calls} | {s.serial_s:.3f} "
                f"| {s.parallel_s:.3f} | {s.ratio:.2f} | {s.serial_cores:.2f} / {s.parallel_cores:.2f} "
                f"| {s.serial_wait:.0%} / {s.parallel_wait:.0%} |"
            )
        out.append("")
    out += [
        "## All results",
        "",
        "| mask | shape | codec | size | ratio | encode MB/s | decode MB/s |",
        "|---|---|---|---:|---:|---:|---:|",
    ]
    for r in results:
        h, w = r.mask.array.shape
        out.append(
            f"| {r.mask.name} | {h} x {w} | {r.codec} | {fmt_int(r.size)} | {r.ratio:,.1f} "
            f"| {fmt_rate(r.encode_mbps)} | {fmt_rate(r.decode_mbps)} |"
        )
    out += ["", "![Benchmark charts](benchmark.png)", ""]
    path.write_text("\n".join(out))


def write_json(path: pathlib.Path, results: list[Result], small: SmallMaskReport) -> None:
    """Every figure of the run, for comparing two runs."""
    import dataclasses
    import json

    data = {
        "results": [
            {
                "mask": r.mask.name,
                "shape": list(r.mask.array.shape),
                "codec": r.codec,
                "size": r.size,
                "encode_s": r.encode_s,
                "decode_s": r.decode_s,
            }
            for r in results
        ],
        "memory": [dataclasses.asdict(m) for m in small.memory],
        "tiny_us": list(small.tiny),
    }
    path.write_text(json.dumps(data, indent=1))


def write_plot(path: pathlib.Path, results: list[Result], codecs: list[Codec]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    large = [r for r in results if r.mask.large]
    chosen = large or results
    masks = list(dict.fromkeys(r.mask.name for r in chosen))
    names = [c.name for c in codecs]
    by = {(r.mask.name, r.codec): r for r in chosen}
    panels = [
        ("compression ratio (raw / encoded)", lambda r: r.ratio),
        ("encode MB/s", lambda r: r.encode_mbps),
        ("decode MB/s", lambda r: r.decode_mbps),
    ]
    fig, axes = plt.subplots(len(panels), 1, figsize=(15, 13), sharex=True)
    colors = plt.get_cmap("tab20").colors
    width = 0.85 / len(names)
    x = np.arange(len(masks))
    for ax, (title, value) in zip(axes, panels):
        for k, name in enumerate(names):
            ys = [value(by[(m, name)]) if (m, name) in by else np.nan for m in masks]
            color = "lightgray" if name == "copy" else colors[(2 * k) % 20 if k < 10 else (2 * k + 1) % 20]
            ax.bar(
                x + (k - (len(names) - 1) / 2) * width,
                ys,
                width,
                label=name,
                color=color,
                hatch="//" if name == "copy" else None,
                edgecolor="black" if name in ("tarnelis", "copy") else "none",
                linewidth=1.0,
            )
        ax.set_yscale("log")
        ax.set_ylabel(title)
        ax.grid(axis="y", which="major", alpha=0.4)
    axes[0].set_title("_pytarnelis vs other codecs" + (" on 4000 x 4000 masks" if large else " (native sizes)"))
    axes[-1].set_xticks(x, masks, rotation=20, ha="right")
    axes[0].legend(ncol=6, fontsize=9, loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run: native-size masks only, few repeats")
    parser.add_argument(
        "--out",
        metavar="DIR",
        help="directory for benchmark.md and benchmark.png (default: docs/, or "
        "build/bench-quick/ with --quick, so a smoke run leaves the report alone)",
    )
    parser.add_argument(
        "--clock",
        choices=("cpu", "wall"),
        default="cpu",
        help="time a call by the calling thread's CPU time (default) or by wall time",
    )
    parser.add_argument(
        "--codec-label",
        metavar="TEXT",
        help="what _pytarnelis build this is, for the report (default: the work tree's commit)",
    )
    parser.add_argument(
        "--codecs", metavar="NAMES", help="comma-separated subset of codecs (tarnelis and copy are always run)"
    )
    args = parser.parse_args()

    settings = Settings(0.05, 3, 21, 3) if args.quick else Settings(0.6, 5, 200, 5)
    settings.clock = time.thread_time if args.clock == "cpu" else time.perf_counter
    load_before = os.getloadavg()
    steady = steady_allocator()
    started = time.perf_counter()
    out = pathlib.Path(args.out) if args.out else ROOT / ("build/bench-quick" if args.quick else "docs")
    out.mkdir(parents=True, exist_ok=True)

    codecs = make_codecs()
    if args.codecs:
        wanted = set(args.codecs.split(",")) | {"tarnelis", "copy"}
        unknown = wanted - {c.name for c in codecs}
        if unknown:
            parser.error(f"unknown codecs: {', '.join(sorted(unknown))}")
        codecs = [c for c in codecs if c.name in wanted]

    print("building masks ...", file=sys.stderr)
    masks = corpus.build(large=not args.quick, small=True)
    if not args.quick:
        masks = [m for m in masks if m.large] + [m for m in masks if not m.large]
    every_codec = {name for name, _, _ in corpus.REAL_MASKS} | {"noise"}
    focus = [c for c in codecs if c.name in FOCUS_CODECS]

    results = []
    for mask in masks:
        print(f"{mask.name} {mask.array.shape[0]}x{mask.array.shape[1]}", file=sys.stderr)
        chosen = codecs if mask.large or mask.name in every_codec else focus
        for r in measure_mask(mask, chosen, settings):
            results.append(r)
            print(
                f"  {r.codec:11s} ratio {r.ratio:9.1f}  enc {r.encode_mbps:9.1f} MB/s"
                f"  dec {r.decode_mbps:9.1f} MB/s  ({r.repeats[0]}/{r.repeats[1]} calls)",
                file=sys.stderr,
            )

    # Two threads decoding two different masks, the largest real ones there are.
    import _pytarnelis

    real = [m for m in masks if m.real]
    pair = ([m for m in real if m.large] or sorted(real, key=lambda m: -m.array.size))[:2]
    encoded = [_pytarnelis.encode(m.array) for m in pair]
    names = (pair[0].name, pair[1].name)
    rounds = 3 if args.quick else 7
    scale_budget = 0.1 if args.quick else 0.8
    scalings = [
        two_thread_scaling(
            "tarnelis decode",
            (lambda: _pytarnelis.decode(encoded[0]), lambda: _pytarnelis.decode(encoded[1])),
            names,
            rounds,
            scale_budget,
        ),
        two_thread_scaling(
            "copy", (lambda: pair[0].array.copy(), lambda: pair[1].array.copy()), names, rounds, scale_budget
        ),
    ]

    print("memory (fresh process per mask) ...", file=sys.stderr)
    memory_masks = masks if not args.quick else [m for m in masks if m.name in ("noise", "noise_1000000x1")]
    small = SmallMaskReport(
        native_rows(results),
        noise_rows(results),
        memory_rows(memory_masks, sys.executable),
        tiny_calls(repeats=3 if args.quick else 7),
    )

    rows = target_rows(results)
    elapsed = time.perf_counter() - started
    load = (load_before, os.getloadavg())
    write_markdown(
        out / "benchmark.md",
        results,
        codecs,
        rows,
        scalings,
        settings,
        args.quick,
        elapsed,
        args.clock,
        load,
        steady,
        args.codec_label or tree_label(),
        small,
    )
    write_json(out / "benchmark.json", results, small)
    write_plot(out / "benchmark.png", results, codecs)

    print()
    print(f"{'mask':28s} {'codec':11s} {'size':>12s} {'ratio':>9s} {'enc MB/s':>9s} {'dec MB/s':>9s}")
    for r in results:
        print(f"{r.mask.name:28s} {r.codec:11s} {r.size:12,d} {r.ratio:9.1f} {r.encode_mbps:9.1f} {r.decode_mbps:9.1f}")
    print()
    if rows:
        print(
            f"{'target ratios (4000x4000)':28s} {'dec/copy':>8s} {'enc/copy':>8s} {'enc/lz4':>8s} "
            f"{'dec/lz4':>8s} {'enc/png':>8s} {'dec/png':>8s}"
        )
        for x in rows:
            print(
                f"{x.mask:28s} {x.decode_vs_copy:8.2f} {x.encode_vs_copy:8.2f} {x.encode_vs_lz4:8.2f} "
                f"{x.decode_vs_lz4:8.2f} {x.encode_vs_png:8.1f} {x.decode_vs_png:8.1f}"
            )
        print()
    for line in summary_lines(rows, scalings[0]) + small_mask_lines(small):
        print(line)
    print(
        f"copy two-thread scaling (reference): {scalings[1].ratio:.2f}x; cores used in the parallel phase: "
        f"{scalings[0].parallel_cores:.2f} (decode), {scalings[1].parallel_cores:.2f} (copy); waiting for a core: "
        f"{scalings[0].parallel_wait:.0%} (decode), {scalings[1].parallel_wait:.0%} (copy)"
    )
    print(f"\nwrote {out / 'benchmark.md'} and {out / 'benchmark.png'} in {elapsed:.0f} s")


if __name__ == "__main__":
    main()
