"""The confusion matrix of a data set and its mean IoU, summed from overlap
tables of encoded masks, against the NumPy code that semantic segmentation
benchmarks use on the decoded masks."""

import pickle
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import pytarnelis

VOID = 255


def voc_style(shape, seed, classes=21):
    """A class mask as PASCAL VOC draws it: objects of classes 1..classes-1 on
    background 0, and a band of 255 ("void") two pixels wide along every outline."""
    rng = np.random.default_rng(seed)
    mask = np.zeros(shape, np.uint8)
    rows, cols = np.ogrid[: shape[0], : shape[1]]
    for _ in range(rng.integers(1, 7)):
        r, c = rng.integers(0, shape[0]), rng.integers(0, shape[1])
        a, b = rng.integers(5, shape[0] // 2 + 6), rng.integers(5, shape[1] // 2 + 6)
        mask[((rows - r) / a) ** 2 + ((cols - c) / b) ** 2 <= 1] = rng.integers(1, classes)
    edge = np.zeros(shape, bool)
    edge[1:] |= mask[1:] != mask[:-1]
    edge[:, 1:] |= mask[:, 1:] != mask[:, :-1]
    band = edge.copy()
    for shift in (1, 2):
        band[shift:] |= edge[:-shift]
        band[:, shift:] |= edge[:, :-shift]
    mask[band] = VOID
    return mask


def prediction_of(truth, seed, classes=21):
    """A segmentation of the same picture: the objects shifted, some pixels wrong, no void."""
    rng = np.random.default_rng(seed)
    guess = np.roll(np.where(truth == VOID, 0, truth), rng.integers(-4, 5, 2), axis=(0, 1))
    wrong = rng.random(truth.shape) < 0.02
    guess[wrong] = rng.integers(0, classes, int(wrong.sum()))
    return guess.astype(np.uint8)


def numpy_confusion(pairs, n, ignore=(VOID,)):
    """The usual code: np.bincount over the pixels whose truth is a class and not ignored."""
    hist = np.zeros((n, n), np.int64)
    for truth, guess in pairs:
        k = (truth < n) & ~np.isin(truth, ignore)
        hist += np.bincount(n * truth[k].astype(int) + guess[k], minlength=n**2).reshape(n, n)
    with np.errstate(invalid="ignore", divide="ignore"):
        iou = np.diag(hist) / (hist.sum(1) + hist.sum(0) - np.diag(hist))
    return hist, iou, np.nanmean(iou) if not np.isnan(iou).all() else np.nan


SHAPES = [(375, 500), (500, 333), (281, 500), (17, 23), (1, 40)]
DATA_SET = [(voc_style(shape, seed), seed) for seed, shape in enumerate(SHAPES * 3)]
PAIRS = [(truth, prediction_of(truth, seed + 100)) for truth, seed in DATA_SET]
ENCODED = [(pytarnelis.encode(truth), pytarnelis.encode(guess)) for truth, guess in PAIRS]
# The reference needs predictions within 0..n-1: for 9 classes, these.
PAIRS_OF_9 = [(truth, np.where(guess < 9, guess, 0).astype(np.uint8)) for truth, guess in PAIRS]

# classes given, ignored labels, the pairs: the matrix and the IoUs must be the reference's.
CASES = [
    ("VOC, 21 classes, 255 ignored", 21, VOID, PAIRS),
    ("classes found from the data", None, VOID, PAIRS),
    ("Cityscapes-like set of ignored ids", 21, {0, 3, 7, VOID}, PAIRS),
    ("truth labels from n on left out", 9, VOID, PAIRS_OF_9),
    ("one image", 21, VOID, PAIRS[:1]),
    ("an image with no class left", 21, VOID, [(np.full((4, 4), VOID, np.uint8), np.zeros((4, 4), np.uint8))]),
]


@pytest.mark.parametrize(("classes", "ignore", "pairs"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_confusion_matrix_and_iou_equal_the_bincount_code(classes, ignore, pairs):
    matrix = pytarnelis.ConfusionMatrix(classes, ignore=ignore)
    for truth, guess in pairs:
        matrix.add(pytarnelis.encode(truth), pytarnelis.encode(guess))
    ignored = [ignore] if isinstance(ignore, int) else sorted(ignore)
    if classes is None:  # one more than the largest class at the pixels kept
        classes = (
            max(int(np.concatenate([t[~np.isin(t, ignored)], g[~np.isin(t, ignored)]]).max()) for t, g in pairs) + 1
        )
    hist, iou, mean = numpy_confusion(pairs, classes, ignored)
    assert matrix.num_classes == classes
    assert matrix.matrix.dtype == np.uint64 and np.array_equal(matrix.matrix, hist)
    assert np.array_equal(matrix.iou(), iou, equal_nan=True)
    assert matrix.mean_iou() == pytest.approx(mean, rel=1e-12, nan_ok=True)


def test_predictions_outside_the_classes_count_as_misses_of_the_truth_class():
    truth = np.array([[1, 1, 1, 1]], np.uint8)
    guess = np.array([[1, 1, 200, 0]], np.uint8)
    matrix = pytarnelis.ConfusionMatrix(2)
    matrix.add(pytarnelis.encode(truth), pytarnelis.encode(guess))
    assert matrix.matrix.tolist() == [[0, 0], [1, 2]]
    assert np.array_equal(matrix.iou(), [0.0, 0.5])  # class 1: 2 hits of 4 truth pixels


def test_threads_adding_at_once_give_the_sequential_matrix():
    alone = pytarnelis.ConfusionMatrix(21, ignore=VOID)
    for truth, guess in ENCODED:
        alone.add(truth, guess)
    shared = pytarnelis.ConfusionMatrix(21, ignore=VOID)
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda pair: shared.add(*pair), ENCODED * 4))
    assert np.array_equal(shared.matrix, alone.matrix * 4)
    assert np.array_equal(shared.iou(), alone.iou(), equal_nan=True)


def test_a_matrix_pickles_with_its_counts_and_settings():
    matrix = pytarnelis.ConfusionMatrix(ignore=VOID)
    matrix.add(*ENCODED[0])
    copy = pickle.loads(pickle.dumps(matrix))
    copy.add(*ENCODED[1])  # and counts on, from any thread
    matrix.add(*ENCODED[1])
    assert np.array_equal(copy.matrix, matrix.matrix) and copy.num_classes == matrix.num_classes


def test_tables_counted_elsewhere_add_up_as_pairs_do():
    by_pairs = pytarnelis.ConfusionMatrix(ignore=VOID)
    by_tables = pytarnelis.ConfusionMatrix(ignore=VOID)
    for truth, guess in ENCODED:
        by_pairs.add(truth, guess)
        # A table without ignore: the matrix leaves its own ignored labels out.
        by_tables.add_overlap(pytarnelis.overlap(truth, guess))
    assert np.array_equal(by_pairs.matrix, by_tables.matrix)


def test_overlap_with_ignore_is_the_table_of_the_pixels_kept():
    truth, guess = PAIRS[0]
    table = pytarnelis.overlap(*ENCODED[0], ignore=[VOID, 0])
    kept = ~np.isin(truth, [VOID, 0])
    rows, columns = np.unique(truth[kept]), np.unique(guess[kept])
    counts = [[np.count_nonzero((truth == i) & (guess == j) & kept) for j in columns] for i in rows]
    assert table.labels_a.tolist() == rows.tolist() and table.labels_b.tolist() == columns.tolist()
    assert table.counts.tolist() == counts
    assert table.area_a.tolist() == np.sum(counts, axis=1).tolist()
    assert table.area_b.tolist() == np.sum(counts, axis=0).tolist()


def test_nothing_counted_yet():
    matrix = pytarnelis.ConfusionMatrix(ignore=VOID)
    assert matrix.num_classes == 0 and matrix.matrix.shape == (0, 0)
    assert np.isnan(matrix.mean_iou())


WRONG_ARGUMENTS = [
    ("no classes", lambda: pytarnelis.ConfusionMatrix(0), ValueError, "num_classes must lie in 1..256"),
    ("257 classes", lambda: pytarnelis.ConfusionMatrix(257), ValueError, "num_classes must lie in 1..256"),
    ("classes as a bool", lambda: pytarnelis.ConfusionMatrix(True), TypeError, "num_classes must be an int"),
    ("ignore 256", lambda: pytarnelis.ConfusionMatrix(ignore=256), ValueError, "ignore must lie in 0..255"),
    ("ignore text", lambda: pytarnelis.ConfusionMatrix(ignore="255"), TypeError, "ignore must be an int or"),
    ("overlap ignore -1", lambda: pytarnelis.overlap(*ENCODED[0], ignore=-1), ValueError, "ignore must lie in"),
    ("shapes differ", lambda: pytarnelis.ConfusionMatrix().add(ENCODED[0][0], ENCODED[1][1]), ValueError, "shape"),
]


@pytest.mark.parametrize(
    ("call", "error", "message"), [c[1:] for c in WRONG_ARGUMENTS], ids=[c[0] for c in WRONG_ARGUMENTS]
)
def test_wrong_arguments_are_refused_saying_what_is_taken(call, error, message):
    with pytest.raises(error, match=message):
        call()
