"""Puts two benchmark runs side by side: tarnelis's time per call and its
speed relative to lz4 (and zstd-1) on every mask, and encode's peak extra
memory, before and after.

    python bench/compare.py BEFORE.json AFTER.json      prints Markdown

The JSON files are the benchmark.json that bench/run.py writes next to its
report (docs/benchmark-before-native.json, docs/benchmark.json).
"""

from __future__ import annotations

import json
import sys


def load(path: str) -> tuple[dict, dict, dict]:
    data = json.loads(open(path).read())
    results = {(r["mask"], r["codec"]): r for r in data["results"]}
    memory = {m["mask"]: m for m in data["memory"]}
    return results, memory, data


def ratio(results: dict, mask: str, peer: str, direction: str) -> float | None:
    own, other = results.get((mask, "tarnelis")), results.get((mask, peer))
    if own is None or other is None:
        return None
    return other[direction + "_s"] / own[direction + "_s"]


def fmt(x: float | None, spec: str) -> str:
    return "–" if x is None else format(x, spec)


def main() -> None:
    before, before_memory, before_all = load(sys.argv[1])
    after, after_memory, after_all = load(sys.argv[2])
    masks = [r["mask"] for r in after_all["results"] if r["codec"] == "tarnelis"]
    shapes = {r["mask"]: r["shape"] for r in after_all["results"]}
    print(
        "| mask | shape | encode µs before → after | decode µs before → after "
        "| encode vs lz4 | encode vs zstd-1 | decode vs lz4 |"
    )
    print("|---|---|---:|---:|---:|---:|---:|")
    for mask in masks:
        b, a = before.get((mask, "tarnelis")), after[(mask, "tarnelis")]
        enc = f"{fmt(b and b['encode_s'] * 1e6, ',.1f')} → {a['encode_s'] * 1e6:,.1f}"
        dec = f"{fmt(b and b['decode_s'] * 1e6, ',.1f')} → {a['decode_s'] * 1e6:,.1f}"
        cells = []
        for peer, direction in (("lz4", "encode"), ("zstd-1", "encode"), ("lz4", "decode")):
            cells.append(
                f"{fmt(ratio(before, mask, peer, direction), '.2f')}x → "
                f"{fmt(ratio(after, mask, peer, direction), '.2f')}x"
            )
        h, w = shapes[mask]
        print(f"| {mask} | {h} x {w} | {enc} | {dec} | " + " | ".join(cells) + " |")
    print()
    print("| mask | encoded bytes | encode peak extra before → after | limit (2 x encoded + 1 MiB) |")
    print("|---|---:|---:|---:|")
    for mask in masks:
        a = after_memory.get(mask)
        if a is None:
            continue
        b = before_memory.get(mask)
        limit = 2 * a["encoded"] + (1 << 20)
        print(f"| {mask} | {a['encoded']:,} | {fmt(b and b['encode_rss'], ',')} → {a['encode_rss']:,} | {limit:,} |")
    print()
    tb, ta = before_all.get("tiny_us"), after_all.get("tiny_us")
    if tb and ta:
        print(f"1 x 1 mask, µs per call: encode {tb[0]:.2f} → {ta[0]:.2f}, decode {tb[1]:.2f} → {ta[1]:.2f}")


if __name__ == "__main__":
    main()
