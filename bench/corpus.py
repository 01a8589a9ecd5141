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

Masks at the sizes people store (group "native", from 191 to 1411 pixels a
side), besides the six above: three classes of the retina photograph
(1411 x 1411), SLIC of the Hubble deep field (872 x 1000), Felzenszwalb of
the cat photograph (300 x 451) and Otsu's binary mask of the cell (660 x
550). Group "coco": synthetic COCO-style frames of 480 x 640, one with a
single ellipse (0/1) and one with six objects (ellipses and polygons, labels
0..6, later objects in front), plus the binary mask of each of the six
objects on its own. Group "voc": PASCAL VOC-style class masks of six bundled
photographs (300 to 640 pixels wide): background 0, a few objects labelled
with class numbers 1..20 and a 5-pixel band of 255 along every outline. Group "extreme": uniform noise as tall and wide masks
(1,000,000 x 1, 1 x 1,000,000, 100,000 x 16) and as the square masks with
the same pixel counts (1000 x 1000, 1265 x 1265) that their per-pixel cost
is compared with.

Run as a script to write the masks as raw files for the C++ profiling
driver: ``python bench/corpus.py --write DIR [--large]`` writes
``NAME_<H>x<W>.u8`` files of H * W bytes in row-major order.
"""

from __future__ import annotations

import argparse
import pathlib
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

LARGE_SHAPE = (4000, 4000)


@dataclass(frozen=True)
class Mask:
    name: str  # e.g. "astronaut_slic" or "astronaut_slic@4000"
    kind: str  # "labels", "binary" or "noise"
    array: np.ndarray
    group: str = "native"  # "native", "coco", "voc", "extreme" or "large"

    @property
    def binary(self) -> bool:
        return self.kind == "binary"

    @property
    def real(self) -> bool:
        return self.kind != "noise"

    @property
    def large(self) -> bool:
        return self.group == "large"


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

    return _as_uint8_labels(segmentation.slic(data.astronaut(), n_segments=250, compactness=10, start_label=0))


def coffee_felzenszwalb() -> np.ndarray:
    from skimage import data, segmentation

    return _as_uint8_labels(segmentation.felzenszwalb(data.coffee(), scale=200, sigma=0.5, min_size=100))


def camera_watershed() -> np.ndarray:
    # Compact watershed: regions of similar size that follow the edges.
    from skimage import data, filters, segmentation

    return _as_uint8_labels(segmentation.watershed(filters.sobel(data.camera()), markers=200, compactness=0.001))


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


def retina_classes() -> np.ndarray:
    # Three intensity classes (multi-Otsu) of the fundus photograph.
    from skimage import color, data, filters

    gray = color.rgb2gray(data.retina())
    return np.ascontiguousarray(np.digitize(gray, filters.threshold_multiotsu(gray, classes=3)), dtype=np.uint8)


def hubble_slic() -> np.ndarray:
    from skimage import data, segmentation

    return _as_uint8_labels(segmentation.slic(data.hubble_deep_field(), n_segments=200, compactness=10, start_label=0))


def chelsea_felzenszwalb() -> np.ndarray:
    from skimage import data, segmentation

    return _as_uint8_labels(segmentation.felzenszwalb(data.chelsea(), scale=200, sigma=0.5, min_size=100))


def cell_otsu() -> np.ndarray:
    from skimage import data, filters

    cell = data.cell()
    return np.ascontiguousarray(cell > filters.threshold_otsu(cell), dtype=np.uint8)


COCO_SHAPE = (480, 640)


def coco_objects(seed: int = 1) -> list[np.ndarray]:
    """Six filled objects on a 480 x 640 frame, as boolean masks: three
    ellipses and three polygons of five to seven corners, of the sizes of
    people, cars and animals in a photograph."""
    from skimage import draw

    rng = np.random.default_rng(seed)
    h, w = COCO_SHAPE
    objects = []
    for k in range(6):
        mask = np.zeros(COCO_SHAPE, dtype=bool)
        cy, cx = rng.uniform(0.15, 0.85) * h, rng.uniform(0.1, 0.9) * w
        ry, rx = rng.uniform(0.08, 0.3) * h, rng.uniform(0.05, 0.25) * w
        if k % 2 == 0:
            rr, cc = draw.ellipse(cy, cx, ry, rx, shape=COCO_SHAPE, rotation=rng.uniform(0, np.pi))
        else:
            corners = int(rng.integers(5, 8))
            angles = np.sort(rng.uniform(0, 2 * np.pi, corners))
            radius = rng.uniform(0.5, 1.0, corners)
            rr, cc = draw.polygon(
                cy + ry * radius * np.sin(angles), cx + rx * radius * np.cos(angles), shape=COCO_SHAPE
            )
        mask[rr, cc] = True
        objects.append(mask)
    return objects


def coco_masks() -> list[Mask]:
    from skimage import draw

    single = np.zeros(COCO_SHAPE, dtype=np.uint8)
    rr, cc = draw.ellipse(250, 300, 120, 90, shape=COCO_SHAPE, rotation=0.4)
    single[rr, cc] = 1
    objects = coco_objects()
    frame = np.zeros(COCO_SHAPE, dtype=np.uint8)
    for label, obj in enumerate(objects, start=1):
        frame[obj] = label
    masks = [Mask("coco_ellipse", "binary", single, "coco"), Mask("coco_six_objects", "labels", frame, "coco")]
    masks += [
        Mask(f"coco_object_{k}", "binary", np.ascontiguousarray(obj, dtype=np.uint8), "coco")
        for k, obj in enumerate(objects, start=1)
    ]
    return masks


# PASCAL VOC-style class masks: (name, photograph, segments kept as objects).
VOC_PHOTOS: list[tuple[str, str, int]] = [
    ("voc_astronaut", "astronaut", 4),
    ("voc_chelsea", "chelsea", 2),
    ("voc_coffee", "coffee", 3),
    ("voc_rocket", "rocket", 2),
    ("voc_camera", "camera", 3),
    ("voc_immunohistochemistry", "immunohistochemistry", 5),
]


def voc_mask(photo: str, objects: int, seed: int = 0) -> np.ndarray:
    """A PASCAL VOC-style class mask of a bundled photograph, at its own size
    up to 640 pixels wide: background 0, the largest segments of a coarse
    Felzenszwalb segmentation (other than the one at the border) labelled
    with class numbers 1..20, and a 5-pixel band of 255 ("void") along every
    object outline, as VOC draws it."""
    from skimage import data, morphology, segmentation, transform

    image = getattr(data, photo)()
    h, w = image.shape[:2]
    if w > 640:  # VOC images are at most 500 wide; keep the masks in 300..640
        image = transform.resize(image, (h * 640 // w, 640), anti_aliasing=True, preserve_range=True)
    segments = segmentation.felzenszwalb(image, scale=800, sigma=0.8, min_size=400)
    rng = np.random.default_rng(seed)
    sizes = np.bincount(segments.ravel())
    border = set(np.unique(np.concatenate([segments[0], segments[-1], segments[:, 0], segments[:, -1]])))
    order = [int(s) for s in np.argsort(sizes)[::-1] if int(s) not in border]
    mask = np.zeros(segments.shape, dtype=np.uint8)
    for label in order[:objects]:
        mask[segments == label] = int(rng.integers(1, 21))
    outline = segmentation.find_boundaries(mask, mode="inner") | segmentation.find_boundaries(mask, mode="outer")
    mask[morphology.dilation(outline, morphology.disk(2))] = 255
    return np.ascontiguousarray(mask)


def voc_masks() -> list[Mask]:
    return [
        Mask(name, "labels", voc_mask(photo, objects, seed=k), "voc")
        for k, (name, photo, objects) in enumerate(VOC_PHOTOS)
    ]


# Tall, wide and square noise of equal pixel counts; the square one that a
# shape is compared with comes first.
EXTREME_SHAPES: list[tuple[int, int]] = [
    (1000, 1000),
    (1_000_000, 1),
    (1, 1_000_000),
    (1265, 1265),
    (100_000, 16),
]


def extreme_masks() -> list[Mask]:
    return [Mask(f"noise_{h}x{w}", "noise", noise((h, w), seed=h + w), "extreme") for h, w in EXTREME_SHAPES]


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

# Further masks at their native sizes only.
MORE_NATIVE_MASKS: list[tuple[str, str, Callable[[], np.ndarray]]] = [
    ("retina_classes", "labels", retina_classes),
    ("hubble_slic", "labels", hubble_slic),
    ("chelsea_felzenszwalb", "labels", chelsea_felzenszwalb),
    ("cell_otsu", "binary", cell_otsu),
]


def enlarge(mask: np.ndarray, shape: tuple[int, int] = LARGE_SHAPE) -> np.ndarray:
    """Nearest-neighbour enlargement to `shape`: output pixel (i, j) is source
    pixel (i * h // H, j * w // W), i.e. np.repeat with per-row counts."""
    h, w = mask.shape
    rows = np.arange(shape[0]) * h // shape[0]
    cols = np.arange(shape[1]) * w // shape[1]
    return np.ascontiguousarray(mask[rows][:, cols])


def build(large: bool = True, small: bool = True, extreme: bool = True) -> list[Mask]:
    """Returns the benchmark masks: the native-size set (ending with noise),
    the COCO-style set, the tall, wide and square noise, then the 4000 x 4000
    set (ending with noise). Deterministic."""
    native = [(name, kind, make()) for name, kind, make in REAL_MASKS]
    masks: list[Mask] = []
    if small:
        masks += [Mask(name, kind, arr) for name, kind, arr in native]
        masks += [Mask(name, kind, make()) for name, kind, make in MORE_NATIVE_MASKS]
        masks.append(Mask("noise", "noise", noise((512, 512))))
        masks += coco_masks()
        masks += voc_masks()
    if extreme:
        masks += extreme_masks()
    if large:
        tag = f"@{LARGE_SHAPE[0]}"
        masks += [Mask(name + tag, kind, enlarge(arr), "large") for name, kind, arr in native]
        masks.append(Mask("noise" + tag, "noise", noise(LARGE_SHAPE), "large"))
    for m in masks:
        assert m.array.dtype == np.uint8 and m.array.ndim == 2 and m.array.flags.c_contiguous
        if m.binary:
            assert set(np.unique(m.array)) <= {0, 1}
    return masks


def file_name(mask: Mask) -> str:
    h, w = mask.array.shape
    base = mask.name.split("@")[0]
    shape = f"_{h}x{w}"
    return f"{base}.u8" if base.endswith(shape) else f"{base}{shape}.u8"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", metavar="DIR", required=True, help="directory for the raw mask files")
    parser.add_argument("--large", action="store_true", help="write only the 4000 x 4000 masks")
    args = parser.parse_args()
    out = pathlib.Path(args.write)
    out.mkdir(parents=True, exist_ok=True)
    for mask in build(large=True, small=not args.large, extreme=not args.large):
        if args.large and not mask.large:
            continue
        path = out / file_name(mask)
        mask.array.tofile(path)
        print(f"{path}  {mask.kind}  {len(np.unique(mask.array))} values")


if __name__ == "__main__":
    main()
