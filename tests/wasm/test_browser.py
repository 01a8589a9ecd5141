"""The documentation's mask viewer (docs/guide/browser.md) in headless
Chromium (Debian's, driven by Playwright): a mask opened with the file
picker or dropped on the page is drawn in the package's palette, pixel for
pixel; a hostile file is refused with the library's words; and the page asks
nothing of any server but its own.

TARNELIS_SITE is the built documentation (scripts/test-wasm.sh builds it
into build/wasm/site); TARNELIS_SCREENSHOT_DIR, when set, keeps the
screenshots.
"""

from __future__ import annotations

import functools
import io
import os
import shutil
import threading
from collections.abc import Iterator
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from PIL import Image

import pytarnelis
from pytarnelis._palette import PALETTE

ROOT = Path(__file__).resolve().parents[2]
SITE = Path(os.environ.get("TARNELIS_SITE", ROOT / "build" / "wasm" / "site"))
playwright = pytest.importorskip("playwright.sync_api")


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:
        pass

    def do_GET(self) -> None:
        # The site has no icon; the browser asks for one all the same.
        if self.path == "/favicon.ico":
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()


@pytest.fixture(scope="module")
def server() -> Iterator[str]:
    """The built site over HTTP on the loopback address (module scripts need an origin)."""
    assert (SITE / "guide" / "browser.html").is_file(), f"no built site in {SITE}"
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(SITE)))
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/"
    httpd.shutdown()
    thread.join()


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    chromium = shutil.which("chromium")
    assert chromium, "Debian's chromium is needed"
    with playwright.sync_playwright() as driver:
        # sRGB output, so that the screenshot holds the page's colours unchanged.
        launched = driver.chromium.launch(executable_path=chromium, args=["--force-color-profile=srgb"])
        yield launched
        launched.close()


@pytest.fixture
def viewer(browser: Any, server: str) -> Iterator[tuple[Any, list[str]]]:
    page = browser.new_page(viewport={"width": 1200, "height": 1400})
    requests: list[str] = []
    problems: list[str] = []
    page.on("request", lambda request: requests.append(request.url))
    # Errors of the page's own scripts; the theme's script complains of its colour mode in a fresh profile.
    page.on(
        "console",
        lambda message: (
            problems.append(f"{message.text} {message.location.get('url')}")
            if message.type == "error" and "pydata-sphinx-theme" not in message.location.get("url", "")
            else None
        ),
    )
    page.on("pageerror", lambda error: problems.append(str(error)))
    page.goto(server + "guide/browser.html")
    page.wait_for_selector("#trn-viewer[data-state=ready]", timeout=20_000)
    yield page, requests
    assert not problems, problems
    page.close()


def blocks() -> tuple[np.ndarray, list[tuple[int, int, int]]]:
    """A 96 x 128 mask of twelve 32 x 32 blocks of labels near and far apart,
    with the centre of each block."""
    labels = [[0, 1, 2, 3], [7, 15, 38, 100], [128, 200, 254, 255]]
    mask = np.kron(np.array(labels, np.uint8), np.ones((32, 32), np.uint8))
    centres = [(32 * r + 16, 32 * c + 16, labels[r][c]) for r in range(3) for c in range(4)]
    return mask, centres


def shown(page: Any, opened: int) -> str:
    page.wait_for_selector(f"#trn-viewer[data-opened='{opened}']", timeout=20_000)
    return str(page.get_attribute("#trn-viewer", "data-state"))


def canvas_pixels(page: Any) -> np.ndarray:
    """The canvas's own RGBA pixels, as the page drew them."""
    height, width, data = page.evaluate(
        """() => {
            const canvas = document.getElementById("trn-canvas");
            const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
            return [canvas.height, canvas.width, Array.from(pixels)];
        }"""
    )
    return np.array(data, np.uint8).reshape(height, width, 4)


def screenshot(page: Any, name: str) -> bytes:
    folder = os.environ.get("TARNELIS_SCREENSHOT_DIR")
    if folder:
        Path(folder).mkdir(parents=True, exist_ok=True)
        page.screenshot(path=str(Path(folder) / f"{name}-page.png"), full_page=True)
    return bytes(page.locator("#trn-canvas").screenshot())


def test_a_mask_opened_with_the_file_picker_is_drawn_in_the_package_palette(viewer, tmp_path):
    page, _ = viewer
    mask, centres = blocks()
    path = tmp_path / "blocks.trn"
    pytarnelis.write(path, mask)
    page.set_input_files("#trn-file", str(path))
    assert shown(page, 1) == "shown"
    status = page.inner_text("#trn-status")
    assert "blocks.trn: 96 × 128 pixels, 12 labels" in status, status

    drawn = canvas_pixels(page)
    assert drawn.shape == (96, 128, 4)
    assert np.array_equal(drawn[..., :3], PALETTE[mask]) and (drawn[..., 3] == 255).all()

    # What the screen shows: the canvas enlarged to 512 pixels wide, pixel for pixel.
    image = np.asarray(Image.open(io.BytesIO(screenshot(page, "blocks"))).convert("RGB"))
    scale_rows, scale_cols = image.shape[0] / 96, image.shape[1] / 128
    assert image.shape[1] >= 500 and abs(scale_rows - scale_cols) < 0.05, image.shape
    for row, col, label in centres:
        seen = image[int(row * scale_rows), int(col * scale_cols)]
        assert tuple(seen) == tuple(PALETTE[label]), (label, seen, PALETTE[label])


def test_a_dropped_mask_replaces_the_one_shown(viewer, tmp_path):
    page, _ = viewer
    first, _ = blocks()
    path = tmp_path / "blocks.trn"
    pytarnelis.write(path, first)
    page.set_input_files("#trn-file", str(path))
    assert shown(page, 1) == "shown"

    rng = np.random.default_rng(3)
    mask = np.zeros((150, 220), np.uint8)
    for value in range(1, 30):
        r, c = rng.integers(0, 140), rng.integers(0, 200)
        mask[r : r + rng.integers(5, 40), c : c + rng.integers(5, 60)] = value
    data = list(pytarnelis.encode(mask))
    page.evaluate(
        """(bytes) => {
            const transfer = new DataTransfer();
            transfer.items.add(new File([new Uint8Array(bytes)], "dropped.trn"));
            const zone = document.getElementById("trn-drop");
            zone.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
            zone.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
        }""",
        data,
    )
    assert shown(page, 2) == "shown"
    assert page.inner_text("#trn-status").startswith("dropped.trn: 150 × 220 pixels")
    assert np.array_equal(canvas_pixels(page)[..., :3], PALETTE[mask])
    screenshot(page, "dropped")


@pytest.mark.parametrize(
    ("data", "words"),
    [
        (pytarnelis.encode(np.ones((2, 3), np.uint8))[:27], "Data is not aligned. (NOT_ALIGNED, status 2)"),
        (
            # One row of 2^31 - 1 zeros in 28 bytes.
            bytes.fromhex("74726e6c010020010100000001000000ffffff7f")
            + ((1 << 8) | ((2**31 - 1) << 9)).to_bytes(8, "little"),
            "Mask exceeds the pixel limit and could be a decompression bomb. (PIXEL_LIMIT, status 22)",
        ),
        (b"\x89PNG\r\n\x1a\n" + bytes(12), "File is not a valid tarnelis file. (NOT_TARNELIS, status 3)"),
    ],
    ids=["misaligned", "bomb", "png"],
)
def test_a_hostile_file_is_refused_with_the_library_words(viewer, tmp_path, data, words):
    page, _ = viewer
    path = tmp_path / "hostile.trn"
    path.write_bytes(data)
    page.set_input_files("#trn-file", str(path))
    assert shown(page, 1) == "error"
    assert page.inner_text("#trn-status") == f"hostile.trn: {words}"
    assert page.evaluate("document.getElementById('trn-canvas').width") == 0


def test_the_page_asks_nothing_of_any_other_server(viewer, server, tmp_path):
    page, requests = viewer
    path = tmp_path / "mask.trn"
    pytarnelis.write(path, blocks()[0])
    page.set_input_files("#trn-file", str(path))
    assert shown(page, 1) == "shown"
    assert any(url.endswith("/_static/tarnelis.wasm") for url in requests), requests
    assert all(url.startswith(server) for url in requests), [url for url in requests if not url.startswith(server)]
