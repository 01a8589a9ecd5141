"""Runs the examples of the documentation pages (pytest --doctest-glob='*.md'), each page in a fresh folder."""

from __future__ import annotations

from pathlib import Path

import pytest


@pytest.fixture(autouse=True)
def in_fresh_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Examples write files such as mask.trn; they go to a temporary folder."""
    monkeypatch.chdir(tmp_path)
