"""Questions answered from an image's runs: what each label covers, how two masks
overlap, and the confusion matrix of a data set."""

from __future__ import annotations

import os
import threading
from collections.abc import Buffer
from dataclasses import FrozenInstanceError, dataclass
from typing import IO, Final, TypeAlias, cast

import numpy as np
from numpy.typing import NDArray

from . import _native
from ._codec import DEFAULT_LIMIT, Labels, MaxPixels, label_map, pixel_limit
from ._files import read_all, read_image

__all__ = ["ConfusionMatrix", "EncodedMask", "Overlap", "Regions", "encoded_image", "overlap", "regions"]

#: What the queries take as an encoded mask: tarnelis bytes (any bytes-like
#: object), a file name as `str` or `os.PathLike`, or a binary file object.
#: A ``bytes`` object is the image itself, never a file name.
EncodedMask: TypeAlias = Buffer | str | os.PathLike[str] | os.PathLike[bytes] | IO[bytes]

_IMAGE_FORM: Final = "an encoded mask: tarnelis bytes, a file name (str or os.PathLike) or a binary file object"


def encoded_image(source: EncodedMask, what: str = "data") -> Buffer:
    """The tarnelis image `source` stands for: the data itself, or the whole file it names or holds.

    A named file is read as `pytarnelis.read` reads it (regular files only,
    never waiting on a pipe or device; the size and header checks name the
    file). A NumPy array other than a 1-D array of bytes is a decoded mask,
    refused with TypeError saying what to pass instead.
    """
    if type(source) is bytes:  # the usual case, before the slower checks of types
        return source
    if isinstance(source, (str, os.PathLike)):
        return read_image(source)
    if isinstance(source, np.ndarray):
        array = cast(NDArray[np.generic], source)
        if array.ndim != 1 or array.dtype.itemsize != 1:
            shape = "x".join(map(str, array.shape)) or "0-D"
            raise TypeError(
                f"{what} must be {_IMAGE_FORM}, got a {shape} {array.dtype} array, a decoded mask: "
                "pass pytarnelis.encode(mask), or the file the mask was read from"
            )
        return array
    if isinstance(source, Buffer):
        return source
    if hasattr(source, "read"):
        return read_all(source)
    raise TypeError(f"{what} must be {_IMAGE_FORM}, got {type(source).__name__}")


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


_OverlapFields: TypeAlias = tuple[
    NDArray[np.uint8], NDArray[np.uint8], NDArray[np.uint64], NDArray[np.uint64], NDArray[np.uint64]
]
_FIELD_NAMES: Final = ("labels_a", "labels_b", "counts", "area_a", "area_b")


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

    # A frozen record of its five arrays, as a frozen dataclass would be (the
    # same constructor, repr, equality, hash and pickling), but the table that
    # `overlap` counted is kept as the native module made it: its arrays are
    # made on the first read of a field, and iou() on a table nobody has read
    # makes no array but its result (on the small tables of instance masks,
    # five arrays and a dataclass cost about a tenth of overlap(...).iou()).
    __slots__ = ("_table",)
    __match_args__ = _FIELD_NAMES
    # The five arrays, or until one is read the table as counted (their
    # memory, and the base of each array made over it).
    _table: _OverlapFields | _native.OverlapCounts

    def __init__(
        self,
        labels_a: NDArray[np.uint8],
        labels_b: NDArray[np.uint8],
        counts: NDArray[np.uint64],
        area_a: NDArray[np.uint64],
        area_b: NDArray[np.uint64],
    ) -> None:
        _set_field(self, "_table", (labels_a, labels_b, counts, area_a, area_b))

    def _all(self) -> _OverlapFields:
        table = self._table
        if type(table) is tuple:
            return table
        # Another thread may make its own at the same time: arrays over the same memory.
        fields = cast(_OverlapFields, cast(_native.OverlapCounts, table).arrays())
        _set_field(self, "_table", fields)
        return fields

    @property
    def labels_a(self) -> NDArray[np.uint8]:
        return self._all()[0]

    @property
    def labels_b(self) -> NDArray[np.uint8]:
        return self._all()[1]

    @property
    def counts(self) -> NDArray[np.uint64]:
        return self._all()[2]

    @property
    def area_a(self) -> NDArray[np.uint64]:
        return self._all()[3]

    @property
    def area_b(self) -> NDArray[np.uint64]:
        return self._all()[4]

    def __setattr__(self, name: str, value: object) -> None:
        raise FrozenInstanceError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise FrozenInstanceError(f"cannot delete field {name!r}")

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={value!r}" for name, value in zip(_FIELD_NAMES, self._all(), strict=True))
        return f"{type(self).__qualname__}({shown})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Overlap) or other.__class__ is not self.__class__:
            return NotImplemented
        return self._all() == other._all()

    def __hash__(self) -> int:
        return hash(self._all())

    def __reduce__(self) -> tuple[type[Overlap], _OverlapFields]:
        return (type(self), self._all())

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
        # One pass in the native module, the union in uint64 (exact even where
        # the sum of the areas wraps around; it never exceeds the mask's
        # pixels): no array but the result, where NumPy's route makes the
        # union first and costs more than the overlap on instance masks.
        table = self._table
        if not isinstance(table, tuple):
            return table.iou()
        _, _, counts, area_a, area_b = table
        iou: NDArray[np.float64] = _native.iou_table(counts, area_a, area_b)
        return iou


_set_field = object.__setattr__


@dataclass(frozen=True)
class _OverlapRecord:
    labels_a: NDArray[np.uint8]
    labels_b: NDArray[np.uint8]
    counts: NDArray[np.uint64]
    area_a: NDArray[np.uint64]
    area_b: NDArray[np.uint64]


# Overlap was a frozen dataclass and still answers as one: dataclasses.fields,
# replace, asdict and is_dataclass see these five fields (read through its
# properties, and replace calls its constructor).
setattr(Overlap, "__dataclass_fields__", _OverlapRecord.__dataclass_fields__)  # noqa: B010
setattr(Overlap, "__dataclass_params__", getattr(_OverlapRecord, "__dataclass_params__"))  # noqa: B009, B010


def _counted_overlap(counted: _native.OverlapCounts) -> Overlap:
    """The Overlap of the table `counted`, its arrays made when first read."""
    table = object.__new__(Overlap)
    _set_field(table, "_table", counted)
    return table


def regions(data: EncodedMask) -> Regions:
    """Measure every label of an encoded mask from its runs, without decoding it.

    The cost grows with the runs the image stores, not with its pixels: a
    row that repeats the row above costs nothing, and no pixel buffer is
    made, so an image claiming billions of pixels is measured in
    microseconds. The interpreter lock is released meanwhile.

    Parameters
    ----------
    data : bytes-like, str, os.PathLike or binary file object
        A whole tarnelis image: the bytes `decode` takes, a file name (read
        as `read` reads it) or a binary file object, read to its end. A
        ``bytes`` object is always the image, never a file name. A decoded
        mask (a 2-D array) is refused: pass ``pytarnelis.encode(mask)``.

    Returns
    -------
    Regions
        Labels present, their areas, bounding boxes and centroids.

    Raises
    ------
    TarnelisError
        `data` is not a valid tarnelis image (the same error `decode` raises).
    OSError
        The file cannot be read (the matching subclass, as `read` raises it).
    TypeError
        `data` is none of the above, or a decoded mask.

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
    >>> import pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.trn"
    >>> pytarnelis.write(path, mask)
    >>> pytarnelis.regions(path).area.tolist()
    [247200, 60000]
    """
    shape, labels, area, bbox, centroid = _native.regions(encoded_image(data))
    return Regions(shape, labels, area, bbox, centroid)


def overlap(
    a: EncodedMask, b: EncodedMask, *, ignore: Labels | None = None, max_pixels: MaxPixels = DEFAULT_LIMIT
) -> Overlap:
    """Count the pixels of every pair of labels of two encoded masks of one shape.

    Both masks are walked run by run, side by side, without decoding either;
    the interpreter lock is released meanwhile. The cost grows with the runs
    of both and with the runs of one mask that each change of the other
    crosses: where rows repeat, far less than the pixels, and never more
    than about twice the pixels.

    Parameters
    ----------
    a, b : bytes-like, str, os.PathLike or binary file object
        Whole tarnelis images of the same shape (two segmentations of one
        picture, ground truth and prediction), each as `regions` takes it.
    ignore : int or collection of ints, optional
        Labels of `a` whose pixels are left out of the table: the void
        label of the ground truth (255 in PASCAL VOC, Cityscapes' ignored
        ids). Their rows are dropped, `area_b` counts the pixels left, and
        labels of `b` found only under ignored pixels are dropped too.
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
        The masks differ in shape; a label of `ignore` lies outside 0..255.
    TarnelisError
        Either image is invalid (`a`'s error when both are).
    DecompressionBombError
        Comparing the masks costs more than `max_pixels` allows: each change
        of one crosses a great many runs of the other, as in a decompression
        bomb.
    OSError
        A named file cannot be read.
    TypeError
        `a` or `b` is not an encoded mask (see `regions`); `ignore` is not
        an int or a collection of ints.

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
    >>> truth[3] = 255  # void pixels of the ground truth
    >>> table = pytarnelis.overlap(pytarnelis.encode(truth), pytarnelis.encode(guess), ignore=255)
    >>> table.labels_a, table.area_b
    (array([0, 1], dtype=uint8), array([6, 6], dtype=uint64))
    """
    left_out = None if ignore is None else label_map(ignore, "ignore")
    first, second = encoded_image(a, "a"), encoded_image(b, "b")
    counted = _counted_overlap(_native.overlap(first, second, pixel_limit(max_pixels)))
    if left_out is None:
        return counted
    labels_a, labels_b, counts = counted.labels_a, counted.labels_b, counted.counts
    kept = np.frombuffer(left_out, dtype=np.uint8)[labels_a] == 0
    if kept.all():
        return counted
    labels_a, counts, area_a = labels_a[kept], counts[kept], counted.area_a[kept]
    area_b = counts.sum(axis=0, dtype=np.uint64)
    present = area_b != 0
    labels_b, counts, area_b = labels_b[present], counts[:, present], area_b[present]
    return Overlap(labels_a, labels_b, counts, area_a, area_b)


class ConfusionMatrix:
    """The confusion matrix of a data set's segmentations, summed from their overlap tables.

    Semantic segmentation is judged by the IoU of each class over a whole
    data set: pixels are counted into one matrix, ground truth by
    prediction, over every image, and each class's IoU is taken from the
    sums. Add each pair of images with `add` (it calls `overlap`, so no
    mask is decoded), or tables counted elsewhere with `add_overlap`; `add`
    may be called from several threads at once.

    The figures are those of the usual NumPy code on the decoded masks,
    ``np.bincount(n * truth[k] + prediction[k], minlength=n**2)`` with
    ``k`` the pixels whose truth is neither ignored nor outside
    ``0..n-1``: IoU is ``diag / (row sum + column sum - diag)`` and the
    mean IoU the mean over the classes present (in the truth or the
    prediction), ``np.nanmean`` of the IoUs. A predicted label outside
    ``0..n-1`` (which that code cannot count) is counted as a miss of the
    truth's class.

    Parameters
    ----------
    num_classes : int, optional
        ``n``: the class ids are ``0..n-1``; truth labels from ``n`` on are
        left out as the usual code leaves them out. By default ``n`` is one
        more than the largest class id seen (in the truth at the pixels kept,
        or in the prediction there).
    ignore : int or collection of ints, optional
        Truth labels whose pixels are left out (255 for PASCAL VOC and the
        Cityscapes train ids), as `overlap` leaves them out.

    Examples
    --------
    >>> import numpy as np, pytarnelis
    >>> truth = np.array([[0, 0, 1, 1], [255, 255, 255, 255]], dtype=np.uint8)
    >>> guess = np.array([[0, 1, 1, 1], [1, 1, 1, 1]], dtype=np.uint8)
    >>> matrix = pytarnelis.ConfusionMatrix(num_classes=2, ignore=255)
    >>> matrix.add(pytarnelis.encode(truth), pytarnelis.encode(guess))
    >>> matrix.add(pytarnelis.encode(truth), pytarnelis.encode(truth))
    >>> matrix.matrix
    array([[3, 1],
           [0, 4]], dtype=uint64)
    >>> matrix.iou(), matrix.mean_iou()
    (array([0.75, 0.8 ]), 0.775)
    """

    def __init__(self, num_classes: int | None = None, *, ignore: Labels | None = None) -> None:
        if num_classes is not None:
            given = cast(object, num_classes)
            if isinstance(given, bool) or not isinstance(given, int):
                raise TypeError(f"num_classes must be an int or None, got {type(given).__name__}")
            if not 1 <= num_classes <= 256:
                raise ValueError(f"num_classes must lie in 1..256 (labels are 0..255), got {num_classes}")
        self._num_classes = num_classes
        self._ignore = ignore
        left_out = label_map(ignore, "ignore")
        self._ignored = np.zeros(256, dtype=bool) if left_out is None else np.frombuffer(left_out, np.uint8) != 0
        # Every pair of labels, truth by prediction; the classes are cut out when asked for.
        self._counts = np.zeros((256, 256), dtype=np.uint64)
        self._lock = threading.Lock()

    def __getstate__(self) -> dict[str, object]:
        # Pickled without its lock (a worker process hands its matrix back): a new one on arrival.
        with self._lock:
            return {name: value for name, value in vars(self).items() if name != "_lock"}

    def __setstate__(self, state: dict[str, object]) -> None:
        vars(self).update(state)
        self._lock = threading.Lock()

    @property
    def num_classes(self) -> int:
        """``n``: the one given, else one more than the largest class id seen (0 before any).

        Examples
        --------
        >>> import pytarnelis
        >>> pytarnelis.ConfusionMatrix(num_classes=21).num_classes
        21
        """
        return self._classes_of(self._kept())

    def _kept(self) -> NDArray[np.uint64]:
        """A copy of the counts of every pair of labels, the rows of ignored truth labels zeroed."""
        with self._lock:
            return np.where(self._ignored[:, None], np.uint64(0), self._counts)

    def _classes_of(self, kept: NDArray[np.uint64]) -> int:
        if self._num_classes is not None:
            return self._num_classes
        seen = np.flatnonzero((kept.any(axis=1) | kept.any(axis=0)) & ~self._ignored)
        return int(seen[-1]) + 1 if seen.size else 0

    def add(self, truth: EncodedMask, prediction: EncodedMask, *, max_pixels: MaxPixels = DEFAULT_LIMIT) -> None:
        """Count the pixels of one image's ground truth and prediction, encoded masks of one shape.

        Parameters
        ----------
        truth, prediction : bytes-like, str, os.PathLike or binary file object
            The two encoded masks, as `overlap` takes them.
        max_pixels : int or None, optional
            As for `overlap`.

        Raises
        ------
        ValueError
            The masks differ in shape.
        TarnelisError
            Either image is invalid.
        DecompressionBombError
            Comparing the masks costs more than `max_pixels` allows.
        OSError
            A named file cannot be read.

        Examples
        --------
        >>> import numpy as np, pytarnelis
        >>> matrix = pytarnelis.ConfusionMatrix(ignore=255)
        >>> data = pytarnelis.encode(np.array([[1, 255]], dtype=np.uint8))
        >>> matrix.add(data, data)
        >>> matrix.mean_iou()
        1.0
        """
        first, second = encoded_image(truth, "truth"), encoded_image(prediction, "prediction")
        self.add_overlap(overlap(first, second, ignore=self._ignore, max_pixels=max_pixels))

    def add_overlap(self, table: Overlap) -> None:
        """Add an overlap table, ground truth as its first mask (``overlap(truth, prediction)``).

        The matrix's own ignored labels are left out of it, whatever the
        table was counted with.

        Parameters
        ----------
        table : Overlap
            The table of one image.

        Examples
        --------
        >>> import numpy as np, pytarnelis
        >>> data = pytarnelis.encode(np.array([[0, 1, 1]], dtype=np.uint8))
        >>> matrix = pytarnelis.ConfusionMatrix()
        >>> matrix.add_overlap(pytarnelis.overlap(data, data))
        >>> matrix.matrix
        array([[1, 0],
               [0, 2]], dtype=uint64)
        """
        rows = np.asarray(table.labels_a, dtype=np.intp)
        columns = np.asarray(table.labels_b, dtype=np.intp)
        with self._lock:
            self._counts[np.ix_(rows, columns)] += table.counts

    def _parts(self) -> tuple[NDArray[np.uint64], NDArray[np.uint64]]:
        """The n x n matrix, and each class's truth pixels (those predicted outside 0..n-1 too)."""
        kept = self._kept()
        n = self._classes_of(kept)
        return kept[:n, :n].copy(), kept[:n].sum(axis=1, dtype=np.uint64)

    @property
    def matrix(self) -> NDArray[np.uint64]:
        """``uint64``, shape ``(n, n)``: pixels of truth class ``i`` predicted as class ``j``.

        Examples
        --------
        >>> import pytarnelis
        >>> pytarnelis.ConfusionMatrix(num_classes=2).matrix
        array([[0, 0],
               [0, 0]], dtype=uint64)
        """
        return self._parts()[0]

    def iou(self) -> NDArray[np.float64]:
        """Return each class's intersection over union over everything added.

        Returns
        -------
        numpy.ndarray
            ``float64``, shape ``(n,)``: ``diag / (row sum + column sum -
            diag)``, NaN for a class found in neither truth nor prediction.

        Examples
        --------
        >>> import numpy as np, pytarnelis
        >>> matrix = pytarnelis.ConfusionMatrix(num_classes=3)
        >>> data = pytarnelis.encode(np.array([[0, 1]], dtype=np.uint8))
        >>> matrix.add(data, data)
        >>> matrix.iou()
        array([ 1.,  1., nan])
        """
        counts, truth_area = self._parts()
        hits = np.diagonal(counts).astype(np.float64)
        union = truth_area.astype(np.float64) + counts.sum(axis=0, dtype=np.uint64).astype(np.float64) - hits
        with np.errstate(invalid="ignore", divide="ignore"):
            iou: NDArray[np.float64] = hits / union
        return iou

    def mean_iou(self) -> float:
        """Return the mean IoU over the classes present (NaN before anything is counted).

        Returns
        -------
        float
            The mean of `iou` over the classes found in the truth or the
            prediction, as ``np.nanmean(iou)``.

        Examples
        --------
        >>> import numpy as np, pytarnelis
        >>> matrix = pytarnelis.ConfusionMatrix()
        >>> matrix.add(pytarnelis.encode(np.array([[0, 1]], np.uint8)), pytarnelis.encode(np.array([[0, 0]], np.uint8)))
        >>> matrix.iou(), matrix.mean_iou()
        (array([0.5, 0. ]), 0.25)
        """
        iou = self.iou()
        present = ~np.isnan(iou)
        return float(iou[present].mean()) if present.any() else float("nan")


for _name in (Regions, Overlap, ConfusionMatrix, regions, overlap):
    _name.__module__ = "pytarnelis"
