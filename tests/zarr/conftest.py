"""Fixtures of the chunked-store codec tests."""

from __future__ import annotations

from pathlib import Path

import pytest


@pytest.fixture
def store_dir(tmp_path: Path) -> Path:
    """A directory store's path (not yet created)."""
    return tmp_path / "store"
