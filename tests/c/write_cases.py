"""Writes a folder of cases for the C consumer (tests/c/consumer.c) and the
WebAssembly module's tests (tests/wasm/): masks with the images the Python
package writes for them, and files that break the format.

    python tests/c/write_cases.py FOLDER [--corpus]
    python tests/c/write_cases.py FOLDER --check OUTPUT

FOLDER/manifest.txt lists them as consumer.c reads it ("mask NAME HEIGHT
WIDTH", "bad NAME"); each mask has NAME.raw (its pixels, row after row),
NAME.trn (pytarnelis.encode) and NAME.opt.trn (encode(optimize=True)); each
hostile file is NAME.bad. FOLDER/expected.json holds what the package says
of them: each mask's symbol table, and for each hostile file the package's
error (class and message) or, when it decodes, the shape and SHA-256 of the
pixels; and the package's label palette, with the colours of a few labels
above 255. --corpus adds the benchmark's
masks at their native sizes (bench/corpus.py, which needs scikit-image).

--check reads what consumer_c printed for the folder (OUTPUT, a file) and
fails unless it checked every case without a failure and refused exactly the
files the package refuses: with the pixel-limit code where the package says
DecompressionBombError, else with a message the package's starts with.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import re
import shutil
import struct
import sys
from collections.abc import Iterator
from pathlib import Path

import numpy as np

import pytarnelis
from pytarnelis._palette import PALETTE, label_colours

ROOT = Path(__file__).resolve().parents[2]


def hand_masks() -> Iterator[tuple[str, np.ndarray]]:
    """Masks like the ones users store, and shapes at the edges."""
    rng = np.random.default_rng(5)
    label_map = np.zeros((240, 320), np.uint8)
    for value in range(1, 40):
        r, c = rng.integers(0, 220), rng.integers(0, 300)
        label_map[r : r + rng.integers(5, 60), c : c + rng.integers(5, 90)] = value
    instance = np.zeros((480, 640), np.uint8)
    instance[100:300, 200:500] = 3
    yield "label_map", label_map
    yield "instance", instance
    yield "noise", rng.integers(0, 6, (64, 97), dtype=np.uint8)
    yield "every_value", np.arange(256, dtype=np.uint8).reshape(16, 16)
    yield "column", rng.integers(0, 3, (300, 1), dtype=np.uint8)
    yield "row", np.repeat(rng.integers(0, 4, (1, 50), dtype=np.uint8), 7, axis=1)
    yield "stripes", np.repeat(np.arange(40, dtype=np.uint8)[:, None] % 2, 1000, axis=1)
    for shape in [(0, 0), (0, 9), (5, 0), (1, 1)]:
        yield f"empty_{shape[0]}x{shape[1]}", np.zeros(shape, np.uint8)


def corpus_masks() -> Iterator[tuple[str, np.ndarray]]:
    """The benchmark's masks at the sizes people store them."""
    sys.path.insert(0, str(ROOT / "bench"))
    import corpus

    for mask in corpus.build(large=False, extreme=False):
        yield f"corpus_{mask.name}", mask.array


def hostile() -> Iterator[tuple[str, bytes]]:
    """Files that break the format, by hand and from the fuzzers' regression inputs."""
    image = pytarnelis.encode(np.array([[0, 0, 7], [0, 5, 7]], np.uint8))
    yield "empty", b""
    yield "short", image[:19]
    yield "misaligned", image[:27]
    yield "foreign", b"\x89PNG" + image[4:]
    yield "version_2", image[:4] + b"\x02" + image[5:]
    yield "cut", image[:20]
    # One row of 2^31 - 1 zeros in 28 bytes: symbol 0, one run of the whole width.
    width = 2**31 - 1
    yield (
        "bomb",
        struct.pack("<4sBBBBIII", b"trnl", 1, 0, 32, 1, 1, 1, width) + ((1 << 8) | (width << 9)).to_bytes(8, "little"),
    )
    # Every fuzzer's saved inputs, whatever the fuzzer made of them.
    for path in sorted((ROOT / "fuzz" / "regressions").glob("*/*")):
        if path.is_file() and path.name != ".gitkeep":
            yield f"{path.parent.name}_{path.name}", path.read_bytes()
    yield from flipped_bits()


def flipped_bits() -> Iterator[tuple[str, bytes]]:
    """A label map's image with one bit flipped, in the header or the payload:
    the first such file for each way the package refuses them (a broken
    field width, a short payload, a symbol outside the table, runs that do not
    fill a row, a changed run past the width, a truncated payload...)."""
    image = pytarnelis.encode(next(mask for name, mask in hand_masks() if name == "label_map"))
    rng = np.random.default_rng(11)
    seen = set()
    for _ in range(4000):
        data = bytearray(image)
        byte, bit = int(rng.integers(4, len(image))), int(rng.integers(0, 8))
        data[byte] ^= 1 << bit
        try:
            pytarnelis.decode(bytes(data))
        except pytarnelis.TarnelisError as error:
            reason = re.sub(r"\d+", "N", str(error))
            if reason not in seen:
                seen.add(reason)
                yield f"flip_byte{byte}_bit{bit}", bytes(data)


def package_verdict(data: bytes) -> dict[str, object]:
    try:
        mask = pytarnelis.decode(data)
    except pytarnelis.TarnelisError as error:
        return {"error": type(error).__name__, "message": str(error)}
    return {"error": None, "shape": list(mask.shape), "sha256": hashlib.sha256(mask.tobytes()).hexdigest()}


def write(folder: Path, corpus: bool) -> None:
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    lines: list[str] = []
    labels = [256, 257, 4095, 65535, 2**24 - 1, 2**24, 2**24 + 5, -1]
    expected: dict[str, object] = {
        "masks": {},
        "bad": {},
        "palette": PALETTE.reshape(-1).tolist(),
        "colours": [[label, colour.tolist()] for label, colour in zip(labels, label_colours(np.array(labels)))],
    }
    masks = list(hand_masks()) + (list(corpus_masks()) if corpus else [])
    for name, mask in masks:
        (folder / f"{name}.raw").write_bytes(mask.tobytes())
        (folder / f"{name}.trn").write_bytes(pytarnelis.encode(mask))
        (folder / f"{name}.opt.trn").write_bytes(pytarnelis.encode(mask, optimize=True))
        lines.append(f"mask {name} {mask.shape[0]} {mask.shape[1]}")
        expected["masks"][name] = {"shape": list(mask.shape), "symbols": np.unique(mask).tolist()}  # type: ignore[index]
    for name, data in hostile():
        (folder / f"{name}.bad").write_bytes(data)
        lines.append(f"bad {name}")
        expected["bad"][name] = package_verdict(data)  # type: ignore[index]
    (folder / "manifest.txt").write_text("\n".join(lines) + "\n")
    (folder / "expected.json").write_text(json.dumps(expected, indent=1) + "\n")
    print(f"{folder}: {len(masks)} masks, {len(expected['bad'])} hostile files")  # type: ignore[arg-type]


PIXEL_LIMIT = 22  # TARNELIS_ERROR_PIXEL_LIMIT


def check(folder: Path, output: Path) -> list[str]:
    """The differences between consumer_c's output and the package's verdicts."""
    expected = json.loads((folder / "expected.json").read_text())
    lines = [line.rstrip("\r") for line in output.read_text().splitlines()]
    seen = {}
    for line in lines:
        if line.startswith("bad "):
            _, name, code, message = line.split(" ", 3)
            seen[name] = (int(code), message)
    problems = []
    if not lines or not lines[-1].endswith(": 0 failures"):
        problems.append(f"the consumer did not finish clean: {lines[-1:]}")
    if set(seen) != set(expected["bad"]):
        problems.append(f"hostile files missing or extra: {sorted(set(seen) ^ set(expected['bad']))}")
    for name, verdict in expected["bad"].items():
        code, message = seen.get(name, (None, ""))
        if verdict["error"] is None:
            good = code == 0
        elif verdict["error"] == "DecompressionBombError":
            good = code == PIXEL_LIMIT
        else:
            good = code not in (None, 0) and verdict["message"].startswith(message)
        if not good:
            problems.append(f"{name}: the library said {code} {message!r}, the package {verdict}")
    return problems


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", type=Path)
    parser.add_argument("--corpus", action="store_true", help="add bench/corpus.py's native-size masks")
    parser.add_argument("--check", type=Path, metavar="OUTPUT", help="check consumer_c's output for FOLDER")
    args = parser.parse_args()
    if args.check is None:
        write(args.folder, args.corpus)
        return
    problems = check(args.folder, args.check)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"{args.check}: every case as the package has it")


if __name__ == "__main__":
    main()
