"""What the suspect checks of `tarnelis verify` add to the check of one file.

For every benchmark mask (bench/corpus.py), the file is written once, then
timed, best of several runs each:

* before: ``pytarnelis.read(path)``, the whole of the former check of a file;
* after: what ``verify`` does now for a file: read its bytes, check the
  header against the pixel limit, decode, and look for traces of damage
  (``suspect_reasons``: the symbol table's order and the data after the last
  row record, which walks one run count per row).

Prints one line per mask and the worst ratio. The machine is shared: the
ratios move by several per cent between runs.

    build/venvs/bench/bin/python bench/verify_checks.py [--repeat N]

(the benchmark's environment, made by scripts/bench.sh, has the scikit-image
that the corpus needs).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))

import corpus

import pytarnelis
from pytarnelis._formats import check_trn_pixels
from pytarnelis._suspect import suspect_reasons


def best(function, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def verify_now(path: str) -> None:
    with open(path, "rb") as file:
        data = file.read()
    check_trn_pixels(data, pytarnelis.MAX_PIXELS)
    pytarnelis.decode(data)
    assert not suspect_reasons(data)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    arguments = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for mask in corpus.build():
            path = os.path.join(folder, mask.name + ".trn")
            pytarnelis.write(path, mask.array)
            before = best(lambda: pytarnelis.read(path), arguments.repeat)
            after = best(lambda: verify_now(path), arguments.repeat)
            checks = best(lambda: suspect_reasons(open(path, "rb").read()), arguments.repeat)
            rows.append((mask.name, mask.array.shape, before, after, checks))
    print(f"{'mask':28} {'shape':>13} {'read (ms)':>10} {'verify (ms)':>12} {'checks (ms)':>12} {'ratio':>6}")
    for name, shape, before, after, checks in rows:
        print(
            f"{name:28} {shape[0]:>6}x{shape[1]:<6} {before * 1e3:10.3f} {after * 1e3:12.3f} "
            f"{checks * 1e3:12.3f} {after / before:6.2f}"
        )
    worst = max(rows, key=lambda row: row[3] / row[2])
    print(f"worst: {worst[0]}, verify {worst[3] / worst[2]:.2f}x the former read")


if __name__ == "__main__":
    main()
