"""The worked examples of tests/data/worked_examples.txt (the layout is
described at the top of that file): small masks with their complete tarnelis
images, checked by hand.

Shared by the Python suites, the ASan smoke test and fuzz/make_seeds.py; needs
nothing outside the standard library (NumPy only for `WorkedExample.mask`).
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

DATA = Path(__file__).resolve().parent / "data" / "worked_examples.txt"

_KEYWORDS = ("example", "rows", "shape", "written_by", "image")
_NAME = re.compile(r"[A-Za-z0-9_]+")
_HEX_BYTE = re.compile(r"[0-9A-Fa-f]{2}")


@dataclass(frozen=True)
class WorkedExample:
    """A mask and its complete tarnelis image."""

    name: str
    shape: tuple[int, int]
    rows: tuple[tuple[int, ...], ...]
    image: bytes
    # True when the encoder writes exactly `image` for the mask; False for an
    # image written by hand that only the readers have to take.
    encoder_made: bool = True

    @property
    def pixels(self) -> bytes:
        """The mask's pixels in row-major order."""
        return bytes(v for row in self.rows for v in row)

    @property
    def mask(self) -> Any:
        """The mask as a NumPy uint8 array of `shape`."""
        import numpy as np

        return np.frombuffer(self.pixels, dtype=np.uint8).reshape(self.shape).copy()

    def __repr__(self) -> str:
        return self.name


def parse(text: str, source: str = "worked examples") -> list[WorkedExample]:
    """The examples of `text`, in order. Raises ValueError, naming the example,
    for anything that does not follow the layout."""
    words = [word for line in text.splitlines() for word in line.split("#", 1)[0].split()]
    sections: list[tuple[str, list[str]]] = []
    for word in words:
        if word in _KEYWORDS:
            sections.append((word, []))
        elif not sections:
            raise ValueError(f"{source}: {word!r} before the first keyword")
        else:
            sections[-1][1].append(word)

    examples: list[WorkedExample] = []
    current: dict[str, list[str]] | None = None
    for keyword, values in [*sections, ("example", [])]:
        if keyword == "example":
            if current is not None:
                examples.append(_example(current, source))
            current = {"example": values}
        else:
            if current is None:
                raise ValueError(f"{source}: {keyword} before the first example")
            if keyword in current:
                raise ValueError(f"{source}: {keyword} twice in {current['example']}")
            current[keyword] = values
    names = [e.name for e in examples]
    if len(set(names)) != len(names):
        raise ValueError(f"{source}: an example name is used twice")
    return examples


def _example(fields: dict[str, list[str]], source: str) -> WorkedExample:
    name_words = fields["example"]
    if len(name_words) != 1 or not _NAME.fullmatch(name_words[0]):
        raise ValueError(f"{source}: bad example name {' '.join(name_words)!r}")
    name = name_words[0]
    where = f"{source}, example {name}"

    rows: list[tuple[int, ...]] = []
    if "rows" in fields:
        row: list[int] = []
        for word in fields["rows"] + ["/"]:
            if word == "/":
                rows.append(tuple(row))
                row = []
            elif word.isdigit() and int(word) <= 255:
                row.append(int(word))
            else:
                raise ValueError(f"{where}: {word!r} is no pixel value")
        if len({len(r) for r in rows}) != 1 or not rows[0]:
            raise ValueError(f"{where}: rows of different or no lengths")
    if "shape" in fields:
        words = fields["shape"]
        if len(words) != 2 or not all(w.isdigit() for w in words):
            raise ValueError(f"{where}: shape takes two numbers")
        shape = (int(words[0]), int(words[1]))
        if rows and shape != (len(rows), len(rows[0])):
            raise ValueError(f"{where}: shape {shape} but {len(rows)} rows of {len(rows[0])}")
        if not rows and shape[0] * shape[1]:
            raise ValueError(f"{where}: a shape of {shape} needs rows")
        if not rows:
            rows = [()] * shape[0]
    elif rows:
        shape = (len(rows), len(rows[0]))
    else:
        raise ValueError(f"{where}: neither rows nor shape")

    written_by = fields.get("written_by", ["encoder"])
    if written_by not in (["encoder"], ["hand"]):
        raise ValueError(f"{where}: written_by is encoder or hand")

    image_words = fields.get("image", [])
    bad = [w for w in image_words if not _HEX_BYTE.fullmatch(w)]
    if bad or not image_words:
        raise ValueError(f"{where}: the image needs hex bytes, not {bad[:3]}")
    image = bytes.fromhex("".join(image_words))
    return WorkedExample(name, shape, tuple(rows), image, written_by == ["encoder"])


def load(path: Path = DATA) -> list[WorkedExample]:
    """The examples of the data file `path`."""
    return parse(path.read_text(encoding="ascii"), str(path))


EXAMPLES = load()
BY_NAME = {example.name: example for example in EXAMPLES}
WORKED = BY_NAME["worked_example_2x3"]
