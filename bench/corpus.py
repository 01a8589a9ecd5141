"""Benchmark masks, made at run time from the photographs that scikit-image
ships inside its own package (no download).

Each mask is a 2-D C-contiguous uint8 array:

* label maps from scikit-image's segmentations (SLIC, Felzenszwalb,
  watershed) of the bundled photographs, fewer than 256 labels each;
* binary masks (values 0 and 1): the horse silhouette and a thresholded
  text page;
* uniform noise (values 0..255), the worst case for any run-length coder.

Every real mask exists at its native size and enlarged by nearest-neighbour
sampling to 4000 x 4000 (each source pixel becomes a block of 6 to 21 rows
and columns, as when a label map is scaled up to a high-resolution image).

Run as a script to write the masks as raw files for the C++ profiling
driver: ``python bench/corpus.py --write DIR [--large]`` writes
``NAME_<H>x<W>.u8`` files of H * W bytes in row-major order.
"""

from __future__ import annotations

import argparse
import pathlib
from dataclasses import dataclass
from typing import Callable

import numpy as np

LARGE_SHAPE = (4000, 4000)


@dataclass(frozen=True)
class Mask:
    name: str  # e.g. "astronaut_slic" or "astronaut_slic@4000"
    kind: str  # "labels", "binary" or "noise"
    array: np.ndarray

    @property
    def binary(self) -> bool:
        return self.kind == "binary"

    @property
    def real(self) -> bool:
        return self.kind != "noise"

    @property
    def large(self) -> bool:
        return self.array.shape == LARGE_SHAPE


def _as_uint8_labels(labels: np.ndarray) -> np.ndarray:
    """Label map as uint8; label numbers above 255 wrap around (labels % 256),
    which only happens if a scikit-image release segments more finely."""
    labels = np.asarray(labels)
    if labels.min() < 0:
        raise ValueError("negative label")
    if labels.max() > 255:
        labels = labels % 256
    return np.ascontiguousarray(labels, dtype=np.uint8)


def astronaut_slic() -> np.ndarray:
    from skimage import data, segmentation

    return _as_uint8_labels(
        segmentation.slic(data.astronaut(), n_segments=250, compactness=10, start_label=0))


def coffee_felzenszwalb() -> np.ndarray:
    from skimage import data, segmentation

    return _as_uint8_labels(
        segmentation.felzenszwalb(data.coffee(), scale=200, sigma=0.5, min_size=100))


def camera_watershed() -> np.ndarray:
    # Compact watershed: regions of similar size that follow the edges.
    from skimage import data, filters, segmentation

    return _as_uint8_labels(
        segmentation.watershed(filters.sobel(data.camera()), markers=200, compactness=0.001))


def coins_watershed() -> np.ndarray:
    # Plain watershed of the gradient: irregular regions, ragged borders.
    from skimage import data, filters, segmentation

    return _as_uint8_labels(segmentation.watershed(filters.sobel(data.coins()), markers=200))


def horse() -> np.ndarray:
    # skimage's silhouette is True on the background; the mask is 1 on the horse.
    from skimage import data

    return np.ascontiguousarray(~data.horse(), dtype=np.uint8)


def page_text() -> np.ndarray:
    # Local (adaptive) threshold of the scanned page: 1 on the ink.
    from skimage import data, filters

    page = data.page()
    return np.ascontiguousarray(page < filters.threshold_local(page, 35, offset=10), dtype=np.uint8)


def noise(shape: tuple[int, int], seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)


REAL_MASKS: list[tuple[str, str, Callable[[], np.ndarray]]] = [
    ("astronaut_slic", "labels", astronaut_slic),
    ("coffee_felzenszwalb", "labels", coffee_felzenszwalb),
    ("camera_watershed", "labels", camera_watershed),
    ("coins_watershed", "labels", coins_watershed),
    ("horse", "binary", horse),
    ("page_text", "binary", page_text),
]


def enlarge(mask: np.ndarray, shape: tuple[int, int] = LARGE_SHAPE) -> np.ndarray:
    """Nearest-neighbour enlargement to `shape`: output pixel (i, j) is source
    pixel (i * h // H, j * w // W), i.e. np.repeat with per-row counts."""
    h, w = mask.shape
    rows = np.arange(shape[0]) * h // shape[0]
    cols = np.arange(shape[1]) * w // shape[1]
    return np.ascontiguousarray(mask[rows][:, cols])


def build(large: bool = True, small: bool = True) -> list[Mask]:
    """Returns the benchmark masks: the native-size set, then the 4000 x 4000
    set, each ending with noise. Deterministic."""
    native = [(name, kind, make()) for name, kind, make in REAL_MASKS]
    masks: list[Mask] = []
    if small:
        masks += [Mask(name, kind, arr) for name, kind, arr in native]
        masks.append(Mask("noise", "noise", noise((512, 512))))
    if large:
        tag = f"@{LARGE_SHAPE[0]}"
        masks += [Mask(name + tag, kind, enlarge(arr)) for name, kind, arr in native]
        masks.append(Mask("noise" + tag, "noise", noise(LARGE_SHAPE)))
    for m in masks:
        assert m.array.dtype == np.uint8 and m.array.ndim == 2 and m.array.flags.c_contiguous
        if m.binary:
            assert set(np.unique(m.array)) <= {0, 1}
    return masks


def file_name(mask: Mask) -> str:
    h, w = mask.array.shape
    return f"{mask.name.split('@')[0]}_{h}x{w}.u8"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", metavar="DIR", required=True, help="directory for the raw mask files")
    parser.add_argument("--large", action="store_true", help="write only the 4000 x 4000 masks")
    args = parser.parse_args()
    out = pathlib.Path(args.write)
    out.mkdir(parents=True, exist_ok=True)
    for mask in build(large=True, small=not args.large):
        if args.large and not mask.large:
            continue
        path = out / file_name(mask)
        mask.array.tofile(path)
        print(f"{path}  {mask.kind}  {len(np.unique(mask.array))} values")


if __name__ == "__main__":
    main()
