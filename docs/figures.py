"""Pictures of the documentation, drawn at build time into docs/_generated/.

- ``format-example.png``: the worked 2 x 3 example of the format page, its mask and
  every field of its payload, taken from the bytes the encoder writes;
- ``show-*.png``: previews written by ``tarnelis show`` for small masks made here.

Run by conf.py; ``python docs/figures.py`` draws them by hand.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.patches import Rectangle

import pytarnelis

OUT = Path(__file__).parent / "_generated"

# The worked example and the fields of its payload: (first bit, width, name, colour).
EXAMPLE = np.array([[0, 0, 7], [0, 5, 7]], dtype=np.uint8)
FIELDS = [
    (0, 8, "symbol 0 = 0", "#9ecae1"),
    (8, 8, "symbol 1 = 5", "#9ecae1"),
    (16, 8, "symbol 2 = 7", "#9ecae1"),
    (24, 2, "runs 2", "#fdae6b"),
    (26, 2, "sym 0", "#fdd0a2"),
    (28, 2, "len 2", "#fdd0a2"),
    (30, 2, "sym 2", "#fdd0a2"),
    (32, 2, "len 1", "#fdd0a2"),
    (34, 2, "runs 1", "#a1d99b"),
    (36, 2, "skip 1", "#c7e9c0"),
    (38, 2, "sym 1", "#c7e9c0"),
    (40, 2, "len 1", "#c7e9c0"),
    (42, 22, "zero fill", "#eeeeee"),
]
VALUE_COLOURS = {0: "#ffffff", 5: "#e6550d", 7: "#3182bd"}


def format_example(path: Path) -> None:
    """Draw the 2 x 3 mask, its header and its 64 payload bits field by field."""
    data = pytarnelis.encode(EXAMPLE)
    header, payload = data[:20], data[20:]
    bits = [(int.from_bytes(payload, "little") >> k) & 1 for k in range(64)]

    figure = plt.figure(figsize=(11, 5.6), dpi=110)
    mask_axes = figure.add_axes((0.05, 0.52, 0.22, 0.44))
    for (row, column), value in np.ndenumerate(EXAMPLE):
        changed = row == 1 and EXAMPLE[1, column] != EXAMPLE[0, column]
        mask_axes.add_patch(
            Rectangle(
                (column, 1 - row),
                1,
                1,
                facecolor=VALUE_COLOURS[int(value)],
                edgecolor="black",
                linewidth=3 if changed else 1,
            )
        )
        mask_axes.text(
            column + 0.5,
            1.5 - row,
            str(value),
            ha="center",
            va="center",
            fontsize=20,
            color="white" if value else "black",
        )
    for row in range(2):
        mask_axes.text(-0.15, 1.5 - row, f"row {row}", ha="right", va="center", fontsize=11)
    mask_axes.set_xlim(-0.9, 3.05)
    mask_axes.set_ylim(-0.05, 2.3)
    mask_axes.set_title("the mask (bold: changed in row 1)", fontsize=11)
    mask_axes.axis("off")

    text_axes = figure.add_axes((0.32, 0.52, 0.66, 0.44))
    text_axes.axis("off")
    lines = [
        "header (20 bytes): " + header.hex(" "),
        "   signature 'trnl', version 1, widths: symbol 2, count 2, run count 2,",
        "   3 symbols, height 2, width 3",
        "payload (8 bytes): " + payload.hex(" "),
        "   symbol table 0, 5, 7;  row 0: 2 runs (0 x 2, 7 x 1);",
        "   row 1: 1 changed run (skip 1, then 5 x 1); the unchanged last pixel costs nothing",
        f"whole file: {len(data)} bytes",
    ]
    for i, line in enumerate(lines):
        text_axes.text(0, 0.92 - i * 0.14, line, family="monospace", fontsize=9.5, va="top")

    bit_axes = figure.add_axes((0.02, 0.04, 0.96, 0.40))
    bit_axes.axis("off")
    per_row = 32
    for start, width, name, colour in FIELDS:
        for k in range(start, start + width):
            row, column = divmod(k, per_row)
            bit_axes.add_patch(
                Rectangle((column, -row * 2.2), 1, 1, facecolor=colour, edgecolor="#555555", linewidth=0.5)
            )
            bit_axes.text(column + 0.5, -row * 2.2 + 0.5, str(bits[k]), ha="center", va="center", fontsize=9)
        first_row, first_column = divmod(start, per_row)
        # A heavy line where each field begins.
        bit_axes.plot(
            [first_column, first_column], [-first_row * 2.2 - 0.15, -first_row * 2.2 + 1.15], color="black", linewidth=2
        )
        end = start + width
        middle = (start + min(end, (first_row + 1) * per_row)) / 2 - first_row * per_row
        bit_axes.text(
            middle,
            -first_row * 2.2 + 1.15,
            name,
            ha="center",
            va="bottom",
            fontsize=8.5,
            rotation=0 if width >= 8 else 60,
        )
    for row in range(2):
        bit_axes.text(-0.3, -row * 2.2 + 0.5, f"bits {row * per_row}-", ha="right", va="center", fontsize=9)
    bit_axes.text(
        0,
        -3.9,
        "row 0 record: orange; row 1 record: green; least significant bit first, fields packed with no gaps",
        fontsize=9.5,
    )
    bit_axes.set_xlim(-3.5, per_row + 0.5)
    bit_axes.set_ylim(-4.3, 2.6)
    figure.savefig(path)
    plt.close(figure)


def show_previews(folder: Path) -> list[Path]:
    """Write small masks to .trn files and preview them with ``tarnelis show``."""
    rng = np.random.default_rng(7)
    height, width = 240, 320
    rows, columns = np.mgrid[0:height, 0:width]
    # A label map: the nearest of 14 seeds, as superpixel tools make.
    seeds = rng.uniform((0, 0), (height, width), size=(14, 2))
    distance = (rows[..., None] - seeds[:, 0]) ** 2 + (columns[..., None] - seeds[:, 1]) ** 2
    label_map = np.argmin(distance, axis=-1).astype(np.uint8)
    # Instance masks: a few discs on background, as one frame of a COCO-style dataset.
    instances = np.zeros((height, width), dtype=np.uint8)
    for label, (y, x, r) in enumerate([(80, 90, 50), (150, 200, 60), (60, 250, 35), (190, 70, 40)], start=1):
        instances[(rows - y) ** 2 + (columns - x) ** 2 < r * r] = label
    written = []
    for name, mask in (("label-map", label_map), ("instances", instances)):
        source = folder / f"{name}.trn"
        pytarnelis.write(source, mask)
        target = folder / f"show-{name}.png"
        subprocess.run(
            [sys.executable, "-m", "pytarnelis", "show", str(source), "-o", str(target)],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        source.unlink()
        written.append(target)
    return written


def draw_all(folder: Path = OUT) -> None:
    folder.mkdir(exist_ok=True)
    format_example(folder / "format-example.png")
    show_previews(folder)


if __name__ == "__main__":
    draw_all()
