"""Screenshots of every page of the built site in headless Chromium, 1,280 px wide.

    python tests/docs/screenshots.py SITE OUT

Writes OUT/PAGE.png, the whole page, for a person to look at after a change of the site's
layout, and fails when a page is wider than the window or a table or code block in the
text is wider than its column without scrolling: content cut off at the right edge.
Chromium is Debian's (scripts/test-docs.sh installs it), driven by Playwright.
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

from playwright.sync_api import sync_playwright

WIDTH = 1280
_TALLEST = 16_000

# Tables and code blocks of the text whose content is wider than their box and that do not
# scroll, themselves or in a wrapper: their right part cannot be seen.
_CUT_OFF = """() => {
    const scrolls = (element) => {
        for (let node = element; node && node !== document.body; node = node.parentElement) {
            const overflow = getComputedStyle(node).overflowX;
            if ((overflow === "auto" || overflow === "scroll") && node.scrollWidth > node.clientWidth) return true;
        }
        return false;
    };
    const cut = [];
    for (const element of document.querySelectorAll(".bd-article pre, .bd-article table")) {
        const box = element.getBoundingClientRect();
        const column = document.querySelector(".bd-article").getBoundingClientRect();
        const wider = element.scrollWidth > element.clientWidth + 1 || box.right > column.right + 1;
        if (wider && !scrolls(element)) cut.push(element.tagName + ": " + element.textContent.trim().slice(0, 60));
    }
    if (document.documentElement.scrollWidth > window.innerWidth) cut.push("the page is wider than the window");
    return cut;
}"""


def main(site: Path, out: Path) -> int:
    chromium = shutil.which("chromium")
    assert chromium, "Debian's chromium is needed"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    pages = sorted(
        path
        for path in site.rglob("*.html")
        if not path.relative_to(site).parts[0].startswith("_") and path.name not in {"search.html", "genindex.html"}
    )
    problems = []
    with sync_playwright() as driver:
        # Scrollbars shown, as a reader sees them: they tell a table that scrolls from one cut off.
        browser = driver.chromium.launch(
            executable_path=chromium, args=["--force-color-profile=srgb"], ignore_default_args=["--hide-scrollbars"]
        )
        page = browser.new_page(viewport={"width": WIDTH, "height": 900})
        for path in pages:
            name = str(path.relative_to(site).with_suffix("")).replace("/", "__")
            page.set_viewport_size({"width": WIDTH, "height": 900})
            page.goto(path.as_uri())
            page.wait_for_load_state("load")
            problems += [f"{path.relative_to(site)}: {cut}" for cut in page.evaluate(_CUT_OFF)]
            # The whole page in a window as tall as the page, or in parts of Chromium's
            # largest window (PAGE-2.png, ...): Chromium's own full-page capture leaves out
            # the scrollbars of tables and code.
            height = page.evaluate("document.documentElement.scrollHeight")
            window = min(height, _TALLEST)
            page.set_viewport_size({"width": WIDTH, "height": window})
            for part, top in enumerate(range(0, height, window), start=1):
                page.evaluate(f"window.scrollTo(0, {top})")
                page.screenshot(path=out / (f"{name}.png" if part == 1 else f"{name}-{part}.png"))
        browser.close()
    print(f"{len(pages)} pages, {WIDTH} px wide, in {out}")
    print("\n".join(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()))
