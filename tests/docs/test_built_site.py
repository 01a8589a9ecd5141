"""Checks of the built documentation site (scripts/test-docs.sh builds it and sets TARNELIS_SITE).

What a reader of the HTML meets and Sphinx does not check: an id given twice on a page (the
page's contents then lead to the wrong entry), a heading or API entry with nothing under it,
an empty navigation sidebar, a link inside the site to a page or anchor that is not there,
and a public module missing from the API reference.
"""

from __future__ import annotations

import os
import pkgutil
import re
from collections import Counter
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

import pytarnelis

SITE = Path(os.environ.get("TARNELIS_SITE", "build/docs")).resolve()
# Sphinx's own pages: the search page fills itself by script, the index lists no headings.
PAGES = sorted(
    path
    for path in SITE.rglob("*.html")
    if not path.relative_to(SITE).parts[0].startswith("_") and path.name not in {"search.html", "genindex.html"}
)


_VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class _Page(HTMLParser):
    """The ids, the links, the sidebar's links and the API entries of one page."""

    def __init__(self) -> None:
        super().__init__()
        self.ids: list[str] = []
        self.links: list[str] = []
        self.nav_links = 0
        self.entries: list[tuple[str, str]] = []  # (id of an API entry or heading, its text below)
        self._nav_depth = 0
        self._open: list[str] = []
        self._entries: list[tuple[str, int, list[str]]] = []  # entries open around this point
        self._entry_id = ""

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        attributes = dict(attrs)
        classes = (attributes.get("class") or "").split()
        if "id" in attributes:
            self.ids.append(attributes["id"] or "")
        if tag == "a" and attributes.get("href"):
            self.links.append(attributes["href"] or "")
            if self._nav_depth:
                self.nav_links += 1
        if tag == "nav" and ("bd-docs-nav" in classes or self._nav_depth):
            self._nav_depth += 1
        if tag in _VOID:
            return
        self._open.append(tag)
        if tag == "dd" and self._entry_id:
            self._entries.append((self._entry_id, len(self._open), []))
            self._entry_id = ""
        if tag == "dt" and "sig-object" in classes:
            self._entry_id = attributes.get("id") or ""

    def handle_endtag(self, tag: str) -> None:
        if tag == "nav" and self._nav_depth:
            self._nav_depth -= 1
        if tag == "dd" and self._entries and len(self._open) == self._entries[-1][1]:
            entry, _, text = self._entries.pop()
            self.entries.append((entry, " ".join(text)))
        while self._open:
            if self._open.pop() == tag:
                break

    def handle_data(self, data: str) -> None:
        for _, _, text in self._entries:
            if data.strip():
                text.append(data.strip())


def _parse(path: Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8"))
    return page


@pytest.fixture(scope="module")
def parsed() -> dict[Path, _Page]:
    assert PAGES, f"no pages in {SITE}: build the site first (scripts/test-docs.sh)"
    return {path: _parse(path) for path in PAGES}


def test_ids_are_unique_on_every_page(parsed: dict[Path, _Page]) -> None:
    repeated = {
        str(path.relative_to(SITE)): sorted(i for i, n in Counter(page.ids).items() if n > 1)
        for path, page in parsed.items()
    }
    assert not {page: ids for page, ids in repeated.items() if ids}


def test_no_api_entry_or_heading_is_empty(parsed: dict[Path, _Page]) -> None:
    empty = [
        f"{path.relative_to(SITE)}#{entry}" for path, page in parsed.items() for entry, text in page.entries if not text
    ]
    assert not empty
    for path in PAGES:
        for heading in re.findall(r"<h[1-6][^>]*>(.*?)</h[1-6]>", path.read_text(encoding="utf-8"), re.DOTALL):
            assert re.sub(r"<[^>]+>|#|\s", "", heading), f"{path.relative_to(SITE)}: an empty heading"


def test_every_page_has_a_navigation_sidebar(parsed: dict[Path, _Page]) -> None:
    assert not [str(path.relative_to(SITE)) for path, page in parsed.items() if page.nav_links < 5]


def test_links_within_the_site_lead_somewhere(parsed: dict[Path, _Page]) -> None:
    broken = []
    for path, page in parsed.items():
        for link in page.links:
            parts = urlsplit(link)
            if parts.scheme or parts.netloc or link.startswith("mailto:"):
                continue
            target = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            if not target.exists():
                broken.append(f"{path.relative_to(SITE)}: {link}")
            elif parts.fragment and target.suffix == ".html":
                ids = parsed[target].ids if target in parsed else _parse(target).ids
                if unquote(parts.fragment) not in ids:
                    broken.append(f"{path.relative_to(SITE)}: {link}")
    assert not broken


def test_every_public_module_is_in_the_api_reference(parsed: dict[Path, _Page]) -> None:
    public = {"pytarnelis", "_pytarnelis"} | {
        f"pytarnelis.{module.name}"
        for module in pkgutil.iter_modules(pytarnelis.__path__)
        if not module.name.startswith("_")
    }
    documented = {i.removeprefix("module-") for i in parsed[SITE / "api.html"].ids if i.startswith("module-")}
    assert public <= documented, public - documented
