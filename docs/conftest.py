"""Runs the examples of the documentation pages (pytest --doctest-glob='*.md'), each page in a fresh folder.

Every ``python`` code block of a page must be such an example (lines starting
with ``>>>``), so that no snippet a reader copies goes untested: a page whose
Python block holds plain code fails its own check.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from pathlib import Path

import pytest

_PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)


@pytest.fixture(autouse=True)
def in_fresh_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Examples write files such as mask.trn; they go to a temporary folder."""
    monkeypatch.chdir(tmp_path)


class _PythonBlocksRun(pytest.Item):
    """A page's check that each of its Python blocks is an example that the doctests run."""

    def runtest(self) -> None:
        text = self.path.read_text(encoding="utf-8")
        for block in _PYTHON_BLOCK.finditer(text):
            first = block.group(1).lstrip().splitlines()[:1]
            if not first or not first[0].startswith(">>>"):
                line = text.count("\n", 0, block.start()) + 1
                raise AssertionError(
                    f"{self.path.name}, line {line}: a python block that is not a doctest (>>> lines) is never run"
                )

    def repr_failure(self, excinfo: pytest.ExceptionInfo[BaseException], style: object = None) -> str:
        return str(excinfo.value)

    def reportinfo(self) -> tuple[Path, int, str]:
        return self.path, 0, f"{self.path.name}: python blocks are examples"


class _Page(pytest.File):
    def collect(self) -> Iterator[pytest.Item]:
        yield _PythonBlocksRun.from_parent(self, name="python blocks are examples")


def pytest_collect_file(file_path: Path, parent: pytest.Collector) -> pytest.Collector | None:
    if file_path.suffix == ".md":
        return _Page.from_parent(parent, path=file_path)
    return None
