"""Fixtures of the chunked-store codec tests."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

# The package suite's cost_budget measures a call in a child process.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "package"))


@pytest.fixture
def store_dir(tmp_path: Path) -> Path:
    """A directory store's path (not yet created)."""
    return tmp_path / "store"
