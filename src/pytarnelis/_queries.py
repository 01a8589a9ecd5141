"""Questions answered from an image's runs: what each label covers, and how two masks overlap."""

from __future__ import annotations

from collections.abc import Buffer
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from . import _native
from ._codec import DEFAULT_LIMIT, MaxPixels, pixel_limit

__all__ = ["Overlap", "Regions", "overlap", "regions"]


@dataclass(frozen=True, slots=True)
class Regions:
    """What each label of a mask covers, as `regions` measures it.

    Attributes
    ----------
    shape : tuple of int
        ``(height, width)`` of the mask.
    labels : numpy.ndarray
        ``uint8``: every value present in the mask, ascending (0 too when present).
    area : numpy.ndarray
        ``uint64``: pixels of each label.
    bbox : numpy.ndarray
        ``int64``, shape ``(n, 4)``: ``min_row, min_col, max_row, max_col``
        of each label, the maxima exclusive (as scikit-image's ``regionprops``).
    centroid : numpy.ndarray
        ``float64``, shape ``(n, 2)``: mean row and mean column of each label.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> mask = np.zeros((4, 6), dtype=np.uint8)
    >>> mask[1:3, 2:5] = 7
    >>> found = pytarnelis.regions(pytarnelis.encode(mask))
    >>> found.labels, found.area
    (array([0, 7], dtype=uint8), array([18,  6], dtype=uint64))
    >>> found.bbox[1], found.centroid[1]
    (array([1, 2, 3, 5]), array([1.5, 3. ]))
    """

    shape: tuple[int, int]
    labels: NDArray[np.uint8]
    area: NDArray[np.uint64]
    bbox: NDArray[np.int64]
    centroid: NDArray[np.float64]

    def coco_bbox(self) -> NDArray[np.float64]:
        """Return each label's box as COCO writes it: ``[x, y, width, height]``.

        The same figures as ``pycocotools.mask.toBbox`` gives for the binary
        mask ``mask == label``.

        Returns
        -------
        numpy.ndarray
            ``float64``, shape ``(n, 4)``, one row per label of `labels`.

        Examples
        --------
        >>> import numpy as np, pytarnelis
        >>> mask = np.zeros((4, 6), dtype=np.uint8)
        >>> mask[1:3, 2:5] = 7
        >>> pytarnelis.regions(pytarnelis.encode(mask)).coco_bbox()[1]
        array([2., 1., 3., 2.])
        """
        b = self.bbox
        return np.stack([b[:, 1], b[:, 0], b[:, 3] - b[:, 1], b[:, 2] - b[:, 0]], axis=1).astype(np.float64)


@dataclass(frozen=True, slots=True)
class Overlap:
    """The contingency table of two masks of one shape, as `overlap` counts it.

    Attributes
    ----------
    labels_a, labels_b : numpy.ndarray
        ``uint8``: the values present in each mask, ascending.
    counts : numpy.ndarray
        ``uint64``, shape ``(len(labels_a), len(labels_b))``: pixels with
        value ``labels_a[i]`` in the first mask and ``labels_b[j]`` in the second.
    area_a, area_b : numpy.ndarray
        ``uint64``: pixels of each label in each mask (the table's row and
        column sums).

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> a = np.array([[1, 1, 0], [1, 1, 0]], dtype=np.uint8)
    >>> b = np.array([[0, 2, 2], [0, 2, 2]], dtype=np.uint8)
    >>> table = pytarnelis.overlap(pytarnelis.encode(a), pytarnelis.encode(b))
    >>> table.counts
    array([[0, 2],
           [2, 2]], dtype=uint64)
    """

    labels_a: NDArray[np.uint8]
    labels_b: NDArray[np.uint8]
    counts: NDArray[np.uint64]
    area_a: NDArray[np.uint64]
    area_b: NDArray[np.uint64]

    def iou(self) -> NDArray[np.float64]:
        """Return the intersection over union of every label of `a` with every label of `b`.

        Rows are the labels of the first mask, columns those of the second,
        as ``pycocotools.mask.iou`` puts detections in rows.

        Returns
        -------
        numpy.ndarray
            ``float64``, shape ``(len(labels_a), len(labels_b))``.

        Examples
        --------
        >>> import numpy as np, pytarnelis
        >>> a = np.array([[1, 1, 0], [1, 1, 0]], dtype=np.uint8)
        >>> b = np.array([[0, 2, 2], [0, 2, 2]], dtype=np.uint8)
        >>> pytarnelis.overlap(pytarnelis.encode(a), pytarnelis.encode(b)).iou()
        array([[0.        , 0.5       ],
               [0.66666667, 0.33333333]])
        """
        # In uint64 the union is exact even where the sum of the areas wraps
        # around (it never exceeds the mask's pixels); the division gives float64.
        union = self.area_a[:, None] + self.area_b - self.counts
        iou: NDArray[np.float64] = np.true_divide(self.counts, union, dtype=np.float64)
        return iou


def regions(data: Buffer) -> Regions:
    """Measure every label of an encoded mask from its runs, without decoding it.

    The cost grows with the runs the image stores, not with its pixels: a
    row that repeats the row above costs nothing, and no pixel buffer is
    made, so an image claiming billions of pixels is measured in
    microseconds. The interpreter lock is released meanwhile.

    Parameters
    ----------
    data : bytes-like
        A whole tarnelis image, as `decode` takes it.

    Returns
    -------
    Regions
        Labels present, their areas, bounding boxes and centroids.

    Raises
    ------
    TarnelisError
        `data` is not a valid tarnelis image (the same error `decode` raises).
    TypeError
        `data` does not support the buffer protocol.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> mask = np.zeros((480, 640), dtype=np.uint8)
    >>> mask[100:300, 200:500] = 3
    >>> found = pytarnelis.regions(pytarnelis.encode(mask))
    >>> found.labels, found.area
    (array([0, 3], dtype=uint8), array([247200,  60000], dtype=uint64))
    >>> found.bbox[1]
    array([100, 200, 300, 500])
    """
    shape, labels, area, bbox, centroid = _native.regions(data)
    return Regions(shape, labels, area, bbox, centroid)


def overlap(a: Buffer, b: Buffer, *, max_pixels: MaxPixels = DEFAULT_LIMIT) -> Overlap:
    """Count the pixels of every pair of labels of two encoded masks of one shape.

    Both masks are walked run by run, side by side, without decoding either;
    the interpreter lock is released meanwhile. The cost grows with the runs
    of both and with the runs of one mask that each change of the other
    crosses: where rows repeat, far less than the pixels, and never more
    than about twice the pixels.

    Parameters
    ----------
    a, b : bytes-like
        Whole tarnelis images of the same shape (two segmentations of one
        picture, ground truth and prediction).
    max_pixels : int or None, optional
        Bounds the work, as it bounds what `decode` allocates: the comparison
        crosses at most ``max_pixels // 32`` runs, plus 16 per byte of the two
        images, and refuses the masks past that point. Masks of up to
        ``max_pixels // 64`` pixels (16 million by default), and masks whose
        changes follow each other's boundaries (two segmentations of one
        picture, a mask and itself), are always compared. Defaults to
        `pytarnelis.MAX_PIXELS`; None compares any masks, at any cost.

    Returns
    -------
    Overlap
        The contingency table; ``.iou()`` gives the IoU matrix.

    Raises
    ------
    ValueError
        The masks differ in shape.
    TarnelisError
        Either image is invalid (`a`'s error when both are).
    DecompressionBombError
        Comparing the masks costs more than `max_pixels` allows: each change
        of one crosses a great many runs of the other, as in a decompression
        bomb.
    TypeError
        `a` or `b` does not support the buffer protocol.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> truth = np.zeros((4, 4), dtype=np.uint8); truth[:2, :2] = 1
    >>> guess = np.zeros((4, 4), dtype=np.uint8); guess[:2, :3] = 5
    >>> table = pytarnelis.overlap(pytarnelis.encode(truth), pytarnelis.encode(guess))
    >>> table.labels_a, table.labels_b
    (array([0, 1], dtype=uint8), array([0, 5], dtype=uint8))
    >>> float(table.iou()[1, 1])
    0.6666666666666666
    """
    labels_a, labels_b, counts, area_a, area_b = _native.overlap(a, b, pixel_limit(max_pixels))
    return Overlap(labels_a, labels_b, counts, area_a, area_b)


for _name in (Regions, Overlap, regions, overlap):
    _name.__module__ = "pytarnelis"
