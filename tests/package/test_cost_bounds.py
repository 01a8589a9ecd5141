"""Every reader's cost is bounded by its input and its output: small hostile
files (hostile_images.py) through each function, measured in a child
process, each within a budget 10x or more above what a sound reader spends.

The files are the reproducers of what once cost seconds to minutes or
gigabytes, and variants of them:

- a 286 KB file of 8,000 x 2^20 pixels, row 0 one-pixel runs, each later row
  changing one pixel: regions, overlap and `tarnelis stats` copied every
  piece of row 0 per row (7.7 s, 12.6 s);
- stripes one row high (one changed run per row) under a window of the last
  row: a crop painted every row above at the window's width (12 s for 400
  rows of 2^28 columns);
- COCO RLEs of stripes and of a tall column: 16 bytes held per run, and a
  64-column transpose block whatever the width (1 GB for a (2^24, 1) mask);
- `from_rles` allocated the whole mask before checking the counts.
"""

import pytest
from cost_budget import measure

SETUP = """
import numpy as np, pytarnelis
from pytarnelis import coco
from hostile_images import alternating_row_then_single_changes, flipping_rows
"""

# id, setup, call, CPU seconds, peak growth in MiB, what the call ends in.
CASES = [
    (
        "regions of a wide row changed a pixel per row",
        "data = alternating_row_then_single_changes(8000, 2**20)",
        "found = pytarnelis.regions(data); assert found.area.tolist() == [4194300000, 4194308000]",
        2.0,
        400,
        "returned",
    ),
    (
        "overlap of a wide row changed a pixel per row with itself",
        "data = alternating_row_then_single_changes(8000, 2**20)",
        "table = pytarnelis.overlap(data, data); assert table.counts.sum() == 8000 * 2**20",
        3.0,
        400,
        "returned",
    ),
    (
        "regions of a tall mask flipping every row",
        "data = flipping_rows(200_000, 2**16)",
        "assert pytarnelis.regions(data).area.tolist() == [100_000 * 2**16] * 2",
        1.0,
        64,
        "returned",
    ),
    (
        "the last row of a wide mask flipping every row",
        "data = flipping_rows(4000, 2**24)",
        "assert pytarnelis.decode(data, crop=(3999, 0, 4000, 2**24)).all()",
        2.0,
        16 * 10,  # the window is 16 MiB
        "returned",
    ),
    (
        "a bool window of the last rows of a tall flipping mask",
        "data = flipping_rows(1_000_000, 2**16)",
        "assert pytarnelis.decode(data, crop=(999_998, 0, 1_000_000, 300), labels=1).sum() == 300",
        2.0,
        64,
        "returned",
    ),
    (
        "overlap of a mask flipping every row with a row of one-pixel runs",
        "a, b = flipping_rows(8000, 2**17), alternating_row_then_single_changes(8000, 2**17)",
        "pytarnelis.overlap(a, b)",
        6.0,
        200,
        "DecompressionBombError",
    ),
    (
        "a data set's confusion matrix fed the pair overlap refuses",
        "a, b = flipping_rows(8000, 2**17), alternating_row_then_single_changes(8000, 2**17)",
        "pytarnelis.ConfusionMatrix(ignore=255).add(a, b)",
        6.0,
        200,
        "DecompressionBombError",
    ),
    (
        "regions of a named file: a wide row changed a pixel per row",
        "import tempfile, os\n"
        "path = os.path.join(tempfile.mkdtemp(), 'wide.trn')\n"
        "open(path, 'wb').write(alternating_row_then_single_changes(8000, 2**20))",
        "assert pytarnelis.regions(path).area.tolist() == [4194300000, 4194308000]",
        2.0,
        400,
        "returned",
    ),
    (
        "COCO RLE of a tall column",
        "data = pytarnelis.encode(np.zeros((2**24, 1), np.uint8))",
        "assert coco.to_rle(data, 0)['counts'] == coco.to_rle(data, 0)['counts']",
        3.0,
        10 * 32,  # the pixels and one block of columns, 16 MiB each
        "returned",
    ),
    (
        "COCO RLEs of stripes one row high",
        "data = flipping_rows(1024, 2**16)",
        "assert len(coco.to_rles(data)[1]['counts']) == 2**26",
        20.0,
        10 * 3 * 64,  # the pixels, the text and its bytes: 64 MiB each
        "returned",
    ),
    (
        "COCO RLE of a size far beyond its counts",
        "",
        "coco.from_rles([{'size': [32768, 32768], 'counts': [1]}], [1])",
        0.5,
        16,
        "ValueError: COCO counts of RLE 0 add up to fewer pixels",
    ),
    (
        "COCO RLEs all covering one mask, thousands of them",
        "rle = {'size': [2048, 2048], 'counts': [0, 2048 * 2048]}",
        "coco.from_rles([rle] * 20000, list(range(1, 256)) * 78 + [1] * 110)",
        5.0,
        10 * 12,  # the mask, its column order and the image
        "returned",
    ),
]


@pytest.mark.parametrize(
    ("setup", "call", "cpu", "memory", "outcome"), [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_a_reader_stays_within_its_budget(setup, call, cpu, memory, outcome):
    cost = measure(SETUP + setup, call)
    assert cost.outcome.startswith(outcome), cost.outcome
    assert cost.cpu <= cpu, f"{cost.cpu:.2f} CPU seconds, budget {cpu}"
    assert cost.peak_mib <= memory, f"{cost.peak_mib:.0f} MiB, budget {memory}"


def test_miou_of_a_wide_row_changed_a_pixel_per_row(tmp_path):
    for folder in ("gt", "pred"):
        (tmp_path / folder).mkdir()
    cost = measure(
        SETUP
        + f"folder = {str(tmp_path)!r}\n"
        + "data = alternating_row_then_single_changes(8000, 2**20)\n"
        + "open(folder + '/gt/m.trn', 'wb').write(data); open(folder + '/pred/m.trn', 'wb').write(data)",
        "from pytarnelis.cli import main\nassert main(['miou', '--json', folder + '/gt', folder + '/pred']) == 0",
    )
    assert cost.outcome == "returned"
    assert cost.cpu <= 3.0, f"{cost.cpu:.2f} CPU seconds"


def test_stats_of_a_wide_row_changed_a_pixel_per_row(tmp_path):
    path = tmp_path / "wide.trn"
    cost = measure(
        SETUP + f"path = {str(path)!r}\nopen(path, 'wb').write(alternating_row_then_single_changes(8000, 2**20))",
        "from pytarnelis.cli import main\nassert main(['stats', '--json', path]) == 0",
    )
    assert cost.outcome == "returned"
    assert cost.cpu <= 3.0, f"{cost.cpu:.2f} CPU seconds"
