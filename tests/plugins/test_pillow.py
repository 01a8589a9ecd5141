"""Pillow reads and writes tarnelis masks through pytarnelis.pillow."""

from __future__ import annotations

import io
import struct
import warnings
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError
from worked_examples import WORKED

import pytarnelis
import pytarnelis.pillow

# The 2 x 3 mask [[0,0,7],[0,5,7]] and its 28-byte image (tests/data/worked_examples.txt).
SMALL = WORKED.mask
SMALL_IMAGE = WORKED.image


def label_map(height: int = 37, width: int = 53) -> np.ndarray:
    labels = np.zeros((height, width), dtype=np.uint8)
    labels[5:20, 10:40] = 3
    labels[15:30, 30:50] = 200
    labels[:, 0] = 1
    return labels


def test_open_gives_the_exact_mask_as_mode_L(tmp_path: Path) -> None:
    labels = label_map()
    path = tmp_path / "mask.trn"
    pytarnelis.write(path, labels)
    with Image.open(path) as image:
        assert (image.format, image.mode, image.size) == ("TARNELIS", "L", (53, 37))
        assert image.get_format_mimetype() == "image/x-tarnelis"
        assert np.array_equal(np.asarray(image), labels)
        assert image.getpixel((35, 16)) == 200


def test_open_reads_the_header_only_and_load_decodes() -> None:
    # A payload that cannot hold its rows: Image.open still succeeds from the
    # header alone, load() reports the fault.
    broken = SMALL_IMAGE[:20] + bytes(8)
    image = Image.open(io.BytesIO(broken))
    assert image.size == (3, 2)
    with pytest.raises(OSError, match="cannot decode tarnelis mask: "):
        image.load()


@pytest.mark.parametrize(
    ("mode", "pixels", "stored"),
    [
        ("L", SMALL, SMALL),
        # Palette indices are the labels; the palette is dropped.
        ("P", SMALL, SMALL),
        # Bilevel images are stored as 0 and 1.
        ("1", SMALL.astype(bool), (SMALL > 0).astype(np.uint8)),
    ],
)
def test_save_stores_the_pixel_values_of_mask_modes(
    tmp_path: Path, mode: str, pixels: np.ndarray, stored: np.ndarray
) -> None:
    image = Image.fromarray(pixels)
    if mode == "P":
        image = image.convert("L")
        image.putpalette([255, 0, 0] * 256)
        image = Image.frombytes("P", image.size, image.tobytes())
        image.putpalette([10, 20, 30] * 256)
    assert image.mode == mode
    path = tmp_path / "saved.trn"
    image.save(path)  # the extension picks the format
    assert np.array_equal(pytarnelis.read(path), stored)
    with Image.open(path) as back:
        assert back.mode == "L"
        assert np.array_equal(np.asarray(back), stored)


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "F", "LA", "CMYK"])
def test_save_refuses_other_modes_naming_the_mode_and_leaves_no_file(tmp_path: Path, mode: str) -> None:
    path = tmp_path / "refused.trn"
    with pytest.raises(OSError, match=f"cannot write mode {mode} as TARNELIS"):
        Image.new(mode, (4, 3)).save(path)
    assert not path.exists()


# Integer images (16-bit PNG masks open as I;16 or I) in every byte order Pillow makes.
INTEGER_MODES = ["I", "I;16", "I;16L", "I;16B", "I;16N"]


def integer_image(mode: str, values: np.ndarray) -> Image.Image:
    """An image of `mode` holding `values`, built from raw bytes in the mode's own layout."""
    dtype = {"I": "<i4", "I;16": "<u2", "I;16L": "<u2", "I;16B": ">u2", "I;16N": "=u2"}[mode]
    raw = np.ascontiguousarray(values.astype(dtype))
    image = Image.frombytes(mode, (values.shape[1], values.shape[0]), raw.tobytes())
    assert np.array_equal(np.asarray(image), values)
    return image


@pytest.mark.parametrize("mode", INTEGER_MODES)
def test_save_writes_integer_modes_whose_values_all_fit_a_byte(tmp_path: Path, mode: str) -> None:
    labels = label_map().astype(np.int64)
    labels[0, 0] = 255  # the largest value that fits
    path = tmp_path / "wide.trn"
    integer_image(mode, labels).save(path)
    assert np.array_equal(pytarnelis.read(path), labels)
    with Image.open(path) as back:
        assert back.mode == "L" and np.array_equal(np.asarray(back), labels)


@pytest.mark.parametrize(
    ("mode", "value", "message"),
    [
        ("I", -1, r"with minimum -1: masks hold values 0\.\.255"),
        ("I", 70000, r"with maximum 70000: masks hold values 0\.\.255"),
        ("I;16", 256, r"with maximum 256: masks hold values 0\.\.255"),
        ("I;16B", 65535, r"with maximum 65535: masks hold values 0\.\.255"),
    ],
)
def test_save_refuses_integer_images_with_values_outside_a_byte_and_leaves_no_file(
    tmp_path: Path, mode: str, value: int, message: str
) -> None:
    labels = label_map().astype(np.int64)
    labels[3, 4] = value
    path = tmp_path / "refused.trn"
    with pytest.raises(ValueError, match=message) as refused:
        integer_image(mode, labels).save(path)
    # The package's one message for values outside 0..255, as pytarnelis.encode gives it.
    with pytest.raises(ValueError) as direct:
        pytarnelis.encode(np.asarray(integer_image(mode, labels)))
    assert str(refused.value) == str(direct.value)
    assert not path.exists()


def optimizable() -> np.ndarray:
    """Rows that alternate between runs of 5 and 0 and all 5: the optimizing encoder halves its image."""
    labels = np.zeros((6, 40), dtype=np.uint8)
    labels[:, 1:30:4] = 5
    labels[::2, 0:29:4] = labels[::2, 2:31:4] = 5
    return labels


def test_save_with_optimize_uses_the_optimizing_encoder(tmp_path: Path) -> None:
    labels = optimizable()
    assert pytarnelis.encode(labels, optimize=True) != pytarnelis.encode(labels)  # the fixture shows the difference
    plain, optimized = tmp_path / "plain.trn", tmp_path / "optimized.trn"
    Image.fromarray(labels).save(plain)
    Image.fromarray(labels).save(optimized, optimize=True)
    assert plain.read_bytes() == pytarnelis.encode(labels)
    assert optimized.read_bytes() == pytarnelis.encode(labels, optimize=True)
    buffer = io.BytesIO()
    Image.fromarray(labels).save(buffer, format="TARNELIS", optimize=True)
    assert buffer.getvalue() == optimized.read_bytes()
    assert np.array_equal(pytarnelis.read(optimized), labels)


def test_save_to_a_file_object_with_the_format_name() -> None:
    buffer = io.BytesIO()
    Image.fromarray(SMALL).save(buffer, format="TARNELIS")
    assert buffer.getvalue() == SMALL_IMAGE


@pytest.mark.parametrize(
    "data",
    [
        b"",  # empty file
        b"\x89PNG\r\n\x1a\n" + bytes(30),  # another signature
        b"trnl\x01\x02",  # a signature but no whole header
        SMALL_IMAGE[::-1],  # the bytes reversed
    ],
)
def test_foreign_or_headless_files_are_unidentified(data: bytes) -> None:
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(data))


def test_another_version_is_refused_at_open_with_the_tarnelis_message() -> None:
    other_version = SMALL_IMAGE[:4] + b"\x02" + SMALL_IMAGE[5:]
    with pytest.raises(OSError, match="created with a different version of tarnelis"):
        Image.open(io.BytesIO(other_version))


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (SMALL_IMAGE[:-3], "Data is not aligned."),  # cut inside the payload
        (SMALL_IMAGE[:20], ""),  # header alone: the payload is missing
        (SMALL_IMAGE + bytes(8), ""),  # a word too many is still the mask
    ],
)
def test_corrupt_payloads_raise_oserror_with_the_tarnelis_message(data: bytes, message: str) -> None:
    image = Image.open(io.BytesIO(data))
    if data.startswith(SMALL_IMAGE):
        assert np.array_equal(np.asarray(image), SMALL)
        return
    with pytest.raises(OSError, match=f"cannot decode tarnelis mask: {message}"):
        image.load()


def one_row_image(width: int) -> bytes:
    """A 28-byte image of a 1 x width mask of zeros, stored as one run."""
    header = struct.pack(
        "<4sBBBBIII",
        b"trnl",  # signature
        1,  # version
        0,  # symbol width: one symbol needs no index bits
        32,  # count width: room for the width
        1,  # run-count width
        1,  # one symbol
        1,  # height
        width,
    )
    # Payload bits: symbol 0 (8 bits), run count 1 (1 bit), run length (32 bits).
    return header + (0 | (1 << 8) | (width << 9)).to_bytes(8, "little")


def test_pillow_decompression_bomb_limits_apply_at_open(monkeypatch: pytest.MonkeyPatch) -> None:
    # A 28-byte file that claims a 1 x (2**31 - 1) mask: refused before decoding.
    with pytest.raises(Image.DecompressionBombError):
        Image.open(io.BytesIO(one_row_image(2**31 - 1)))
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 100)
    with pytest.warns(Image.DecompressionBombWarning):
        image = Image.open(io.BytesIO(one_row_image(150)))
    assert np.array_equal(np.asarray(image), np.zeros((1, 150), np.uint8))
    with pytest.raises(Image.DecompressionBombError):
        Image.open(io.BytesIO(one_row_image(201)))
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert Image.open(io.BytesIO(one_row_image(10**6))).size == (10**6, 1)


class VOCStyleMasks:
    """A loader as PASCAL VOC datasets are written: Image.open on each mask file."""

    def __init__(self, root: Path, names: list[str], suffix: str) -> None:
        self.masks = [root / f"{name}{suffix}" for name in names]

    def __len__(self) -> int:
        return len(self.masks)

    def __getitem__(self, index: int) -> np.ndarray:
        return np.array(Image.open(self.masks[index]))


def test_a_voc_style_loader_reads_trn_masks_unchanged(tmp_path: Path) -> None:
    masks = {f"2007_{i:06d}": np.roll(label_map(), i, axis=1) for i in range(3)}
    for name, mask in masks.items():
        Image.fromarray(mask).save(tmp_path / f"{name}.png")
        pytarnelis.write(tmp_path / f"{name}.trn", mask)
    from_png = VOCStyleMasks(tmp_path, list(masks), ".png")
    from_trn = VOCStyleMasks(tmp_path, list(masks), ".trn")
    for i, mask in enumerate(masks.values()):
        assert np.array_equal(from_trn[i], mask)
        assert np.array_equal(from_trn[i], from_png[i])
        assert from_trn[i].dtype == from_png[i].dtype


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_masks_without_pixels_are_refused_with_their_shape(tmp_path: Path, shape: tuple[int, int]) -> None:
    # Pillow has no images of zero size; the error says why instead of "cannot identify".
    path = tmp_path / "empty.trn"
    pytarnelis.write(path, np.zeros(shape, np.uint8))
    with pytest.raises(OSError, match=f"a {shape[0]} x {shape[1]} tarnelis mask has no pixels"):
        Image.open(path)


def test_pillow_docstring_examples() -> None:
    import doctest

    failures, tried = doctest.testmod(pytarnelis.pillow, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried and not failures


def test_a_loaded_mask_can_be_changed_and_saved_and_its_file_is_closed(tmp_path: Path) -> None:
    # The decoded rows are the image's memory, read-only until the first change copies them.
    labels = label_map()
    path = tmp_path / "mask.trn"
    pytarnelis.write(path, labels)
    image = Image.open(path)
    image.load()
    assert image.fp is None  # Image.open's own file is closed once the rows are decoded
    image.putpixel((0, 0), 9)
    image.paste(255, (40, 30, 45, 35))
    image.save(tmp_path / "changed.trn")
    expected = labels.copy()
    expected[0, 0] = 9
    expected[30:35, 40:45] = 255
    assert np.array_equal(pytarnelis.read(tmp_path / "changed.trn"), expected)
    assert np.array_equal(pytarnelis.read(path), labels)
    with Image.open(path) as again:
        assert np.array_equal(np.asarray(again.convert("RGB"))[..., 0], labels)


@pytest.mark.parametrize("closing", ["close() before load()", "close() after load()", "end of with before load()"])
@pytest.mark.parametrize("source", ["file name", "file object"])
def test_load_after_closing_raises_pillows_closed_image_error(tmp_path: Path, source: str, closing: str) -> None:
    # Regression: load() after close() raised a bare AssertionError
    # (AttributeError under python -O); Pillow's formats raise this ValueError.
    path = tmp_path / "mask.trn"
    path.write_bytes(SMALL_IMAGE)
    image = Image.open(path if source == "file name" else io.BytesIO(SMALL_IMAGE))
    if closing == "end of with before load()":
        with image:
            pass
    else:
        if closing == "close() after load()":
            image.load()
        image.close()
    with pytest.raises(ValueError, match="Operation on closed image"):
        image.load()
