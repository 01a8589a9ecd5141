"""The cluster example, small, on a two-process dask.distributed LocalCluster."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("distributed")
pytest.importorskip("skimage")
zarr = pytest.importorskip("zarr")
if int(zarr.__version__.split(".")[0]) < 3:
    pytest.skip("the example writes Zarr format 3", allow_module_level=True)

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "zarr_cluster.py"


def test_worker_processes_write_and_read_a_mask_stack_with_the_codec(tmp_path):  # type: ignore[no-untyped-def]
    # A fresh interpreter whose spawned workers import nothing by hand: they find the
    # codec through the installed entry points, or the write and read fail.
    store = tmp_path / "masks.zarr"
    done = subprocess.run(
        [
            sys.executable,
            str(EXAMPLE),
            "--masks",
            "96",
            "--size",
            "64",
            "--shard",
            "16",
            "--workers",
            "2",
            "--store",
            str(store),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "cluster: 2 worker processes" in done.stdout
    assert "label areas equal NumPy's: yes" in done.stdout
    assert '"name": "tarnelis"' in (store / "zarr.json").read_text()
