"""Decoding speed of the WebAssembly module (build/wasm/dist) in Node and in
headless Chromium against the native decoder (the Python package), on the
benchmark's masks at their native sizes, the COCO- and VOC-style ones, and
the 4000 x 4000 enlargements (bench/corpus.py).

Every figure is the median over batches of calls of the time of one call
(wall clock; bench/wasm_timing.mjs in Node and in the page, the same batches
with time.perf_counter natively), each call decoding the default encoder's
image into a new array (a NumPy array, a Uint8Array). Writes
DIR/benchmark-wasm.md (DIR: docs/, or build/bench-quick/ with --quick, which
takes the 4000 x 4000 masks only). Normally run through
scripts/bench-wasm.sh.
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

import numpy as np

import pytarnelis

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import corpus  # noqa: E402
from run import load_note, machine_line  # noqa: E402

DIST = ROOT / "build" / "wasm" / "dist"


def time_native(images: list[tuple[str, bytes]], batch_seconds: float = 0.05, batches: int = 7) -> dict[str, float]:
    results = {}
    for name, data in images:

        def decode() -> None:
            pytarnelis.decode(data, max_pixels=None)

        decode()
        calls = 1
        while True:
            start = time.perf_counter()
            for _ in range(calls):
                decode()
            if time.perf_counter() - start >= batch_seconds:
                break
            calls *= 2
        times = []
        for _ in range(batches):
            start = time.perf_counter()
            for _ in range(calls):
                decode()
            times.append((time.perf_counter() - start) / calls)
        results[name] = sorted(times)[batches // 2]
    return results


def time_node(folder: pathlib.Path, names: list[str]) -> tuple[dict[str, float], dict[str, float]]:
    script = f"""
import {{ readFileSync }} from "node:fs";
import {{ load }} from {json.dumps((DIST / "tarnelis.mjs").as_uri())};
import {{ timeDecodes }} from {json.dumps((ROOT / "bench" / "wasm_timing.mjs").as_uri())};
const names = {json.dumps(names)};
const tarnelis = await load();
const images = names.map((name) => ({{ name, bytes: new Uint8Array(readFileSync({json.dumps(str(folder))} + "/" + name + ".trn")) }}));
console.log(JSON.stringify([timeDecodes(tarnelis, images), timeDecodes(tarnelis, images, {{ reuse: true }})]));
"""
    out = subprocess.run(["node", "--input-type=module", "-e", script], capture_output=True, text=True, check=True)
    fresh, reused = json.loads(out.stdout)
    return {row["name"]: row["seconds"] for row in fresh}, {row["name"]: row["seconds"] for row in reused}


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:
        pass


def time_chromium(folder: pathlib.Path, names: list[str]) -> tuple[dict[str, float], dict[str, float], str]:
    from playwright.sync_api import sync_playwright

    for name in ["tarnelis.mjs", "tarnelis-core.mjs", "tarnelis.wasm"]:
        shutil.copy(DIST / name, folder / name)
    shutil.copy(ROOT / "bench" / "wasm_timing.mjs", folder / "wasm_timing.mjs")
    (folder / "index.html").write_text("<!doctype html><title>tarnelis decode timings</title>\n")
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(folder)))
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        with sync_playwright() as driver:
            browser = driver.chromium.launch(executable_path=shutil.which("chromium"))
            page = browser.new_page()
            page.goto(f"http://127.0.0.1:{httpd.server_address[1]}/index.html")
            fresh, reused = page.evaluate(
                """async (names) => {
                    const { load } = await import("./tarnelis.mjs");
                    const { timeDecodes } = await import("./wasm_timing.mjs");
                    const tarnelis = await load();
                    const images = [];
                    for (const name of names) {
                        const response = await fetch(name + ".trn");
                        images.push({ name, bytes: new Uint8Array(await response.arrayBuffer()) });
                    }
                    return [timeDecodes(tarnelis, images), timeDecodes(tarnelis, images, { reuse: true })];
                }""",
                names,
            )
            version = browser.version
            browser.close()
    finally:
        httpd.shutdown()
        thread.join()
    return {row["name"]: row["seconds"] for row in fresh}, {row["name"]: row["seconds"] for row in reused}, version


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="the 4000 x 4000 masks only, report to build/bench-quick/")
    args = parser.parse_args()
    started = time.monotonic()
    load_before = os.getloadavg()[0]
    masks = [m for m in corpus.build(large=True, small=not args.quick, extreme=False) if not args.quick or m.large]
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        images = []
        for mask in masks:
            name = mask.name.replace("@", "_at_")
            data = pytarnelis.encode(mask.array)
            (folder / f"{name}.trn").write_bytes(data)
            images.append((name, data))
        names = [name for name, _ in images]
        native = time_native(images)
        node, node_reused = time_node(folder, names)
        chromium, chromium_reused, chromium_version = time_chromium(folder, names)
    node_version = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()

    groups: dict[str, list[tuple[str, int, int, float, float, float, float, float]]] = {}
    for mask, (name, data) in zip(masks, images):
        group = "4000 x 4000" if mask.large else mask.group
        groups.setdefault(group, []).append(
            (
                name,
                mask.array.size,
                len(data),
                native[name],
                node[name],
                node_reused[name],
                chromium[name],
                chromium_reused[name],
            )
        )

    lines = [
        "# Decoding in WebAssembly",
        "",
        f"Made by `bench/wasm.py` in {time.monotonic() - started:.0f} s. {machine_line()}; Node {node_version}, "
        f"Chromium {chromium_version} (headless). {load_note(load_before, os.getloadavg()[0])}",
        "",
        "The time of one `decode` of the default encoder's image: natively the Python package "
        "(`pytarnelis.decode`, the C++ codec compiled by GCC with SSE2, into a new NumPy array), and the C library "
        "compiled to WebAssembly (`scripts/build-wasm.sh`: emscripten 3.1.6, `-O3`, the SSE2 code as WebAssembly "
        "SIMD, bulk memory) through `tarnelis.mjs` in Node and in headless Chromium, the input copied into the "
        "module's memory and the mask copied out: into a new `Uint8Array` (*new*), or into one array kept from "
        "call to call (*reused*, `decode(bytes, {out})`). Speeds are decoded pixels (one byte each) a second, and "
        "the ratios are times against the native one, for new arrays; the last two columns are the ratios with "
        "the array reused. A new array's memory is mapped afresh by the browser, and touching it the first time "
        "costs more than decoding into it.",
        "",
    ]
    worst: tuple[float, str, str] = (0.0, "", "")
    for group, rows in groups.items():
        lines += [
            f"## {group}",
            "",
            "| mask | pixels | bytes | native ms | Node ms, new / reused | Chromium ms, new / reused | native MB/s "
            "| Node MB/s | Chromium MB/s | Node / native | Chromium / native | reused: Node / native "
            "| reused: Chromium / native |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
        ]
        for name, pixels, size, t_native, t_node, t_node_r, t_chromium, t_chromium_r in rows:
            lines.append(
                f"| {name} | {pixels:,} | {size:,} | {t_native * 1e3:.3f} | {t_node * 1e3:.3f} / {t_node_r * 1e3:.3f} "
                f"| {t_chromium * 1e3:.3f} / {t_chromium_r * 1e3:.3f} | {pixels / t_native / 1e6:,.0f} "
                f"| {pixels / t_node / 1e6:,.0f} | {pixels / t_chromium / 1e6:,.0f} | {t_node / t_native:.2f} "
                f"| {t_chromium / t_native:.2f} | {t_node_r / t_native:.2f} | {t_chromium_r / t_native:.2f} |"
            )
            for where, ratio in [("Node", t_node / t_native), ("Chromium", t_chromium / t_native)]:
                worst = max(worst, (ratio, name, where))
        medians = [float(np.median([row[k] / row[3] for row in rows])) for k in (4, 6, 5, 7)]
        lines += [
            "",
            f"Median ratio to native: Node {medians[0]:.2f}, Chromium {medians[1]:.2f}; into a reused array, "
            f"Node {medians[2]:.2f}, Chromium {medians[3]:.2f}.",
            "",
        ]
    lines += [f"Slowest against native: {worst[1]} in {worst[2]}, {worst[0]:.2f} times the native time.", ""]

    out = ROOT / ("build/bench-quick" if args.quick else "docs")
    out.mkdir(parents=True, exist_ok=True)
    (out / "benchmark-wasm.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
