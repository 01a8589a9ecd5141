"""Fixtures of the chunked-store codec tests."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

# tests/child_cost.py is shared by the test suites.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))


@pytest.fixture
def store_dir(tmp_path: Path) -> Path:
    """A directory store's path (not yet created)."""
    return tmp_path / "store"
