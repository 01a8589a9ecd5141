"""``tarnelis miou``: the IoU of each class and the mean IoU of two folders of masks matched by name."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from collections.abc import Buffer
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Final

import numpy as np

from .._codec import encode
from .._files import read_image
from .._formats import MaskFile, format_of
from .._queries import ConfusionMatrix
from ._common import (
    PROG,
    Command,
    Progress,
    UsageError,
    add_jobs,
    add_pixel_limit,
    error_text,
    explained,
    max_pixels,
    print_table,
    walk,
)

__all__ = ["COMMAND"]

#: The formats a mask of either folder may be in.
_KINDS: Final = ("trn", "png")


def _labels(text: str) -> list[int]:
    if text.lower() == "none":
        return []
    try:
        values = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a label or a list of labels: {text!r}") from None
    for value in values:
        if not 0 <= value <= 255:
            raise argparse.ArgumentTypeError(f"labels lie in 0..255, got {value}")
    return values


def _classes(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 1 <= value <= 256:
        raise argparse.ArgumentTypeError(f"must lie in 1..256, got {value}")
    return value


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("truth", metavar="TRUTH_DIR", help="folder of ground-truth masks (.trn or .png)")
    parser.add_argument("prediction", metavar="PRED_DIR", help="folder of predicted masks, named as in TRUTH_DIR")
    parser.add_argument(
        "--classes",
        type=_classes,
        metavar="N",
        help="class ids are 0..N-1; truth labels from N on are left out (default: one more than the largest seen)",
    )
    parser.add_argument(
        "--ignore",
        type=_labels,
        default=[255],
        metavar="L[,L...]|none",
        help="truth labels whose pixels are left out (default 255, PASCAL VOC's void; none counts every label)",
    )
    parser.add_argument("--json", action="store_true", help="print the result as a JSON object")
    add_jobs(parser)
    add_pixel_limit(parser)


def _masks_by_name(folder: str) -> tuple[dict[str, list[str]], int]:
    """The masks below `folder` by their path relative to it without extension, and how many files."""
    found: dict[str, list[str]] = {}
    count = 0
    for path in walk(folder):
        if format_of(path) in _KINDS:
            key = os.path.splitext(os.path.relpath(path, folder))[0]
            found.setdefault(key, []).append(path)
            count += 1
    return found, count


def _image(path: str, limit: int | None) -> Buffer:
    """The tarnelis image of the mask file `path`: a .trn file as it is, a PNG encoded."""
    if format_of(path) == "trn":
        return read_image(path)
    with MaskFile(path, "png", limit) as opened:
        return encode(opened.read())


def _pairs(arguments: argparse.Namespace) -> tuple[list[tuple[str, str | None, str | None]], int]:
    """(truth, prediction, why there is none) for every truth mask, and the predictions left unmatched."""
    for folder in (arguments.truth, arguments.prediction):
        if not os.path.isdir(folder):
            raise UsageError(f"{folder}: not a directory")
    truths, _ = _masks_by_name(arguments.truth)
    predictions, _ = _masks_by_name(arguments.prediction)
    if not truths:
        raise UsageError(f"{arguments.truth}: no .trn or .png mask below this directory")
    pairs: list[tuple[str, str | None, str | None]] = []
    for key in sorted(truths):
        if len(truths[key]) > 1:
            pairs.append((truths[key][0], None, f"two ground truths: {' and '.join(truths[key])}"))
            continue
        (truth,) = truths[key]
        found = predictions.get(key, [])
        if not found:
            pairs.append((truth, None, f"no prediction {os.path.join(arguments.prediction, key)}.trn or .png"))
        elif len(found) > 1:
            pairs.append((truth, None, f"two predictions: {' and '.join(found)}"))
        else:
            pairs.append((truth, found[0], None))
    return pairs, len(set(predictions) - set(truths))


def _json_number(value: float) -> float | None:
    return None if math.isnan(value) else value


def _print(arguments: argparse.Namespace, matrix: ConfusionMatrix, images: int, failures: list[dict[str, str]]) -> None:
    """Print each class's IoU and pixels, and the mean, as a table or as JSON."""
    iou = matrix.iou()
    counts = matrix.matrix
    truth_pixels = counts.sum(axis=1)
    predicted = counts.sum(axis=0)
    mean = matrix.mean_iou()
    present = int(np.count_nonzero(~np.isnan(iou)))
    if arguments.json:
        result: dict[str, Any] = {
            "mean_iou": _json_number(mean),
            "classes": matrix.num_classes,
            "classes_present": present,
            "ignored": arguments.ignore,
            "images": images,
            "iou": [_json_number(float(value)) for value in iou],
            "truth_pixels": truth_pixels.tolist(),
            "predicted_pixels": predicted.tolist(),
            "confusion_matrix": counts.tolist(),
            "errors": failures,
        }
        json.dump(result, sys.stdout, indent=2)
        print()
        return
    table = [("CLASS", "IOU", "TRUTH_PIXELS", "PREDICTED_PIXELS")]
    for label in range(matrix.num_classes):
        if truth_pixels[label] or predicted[label]:
            table.append((str(label), f"{iou[label]:.4f}", str(truth_pixels[label]), str(predicted[label])))
    print_table(table, left=frozenset())
    ignored = ",".join(map(str, arguments.ignore)) or "none"
    shown = "n/a" if math.isnan(mean) else f"{mean:.4f}"
    print(f"mean IoU {shown} over {present} classes present, {images} images (ignored: {ignored})")


def _run(arguments: argparse.Namespace) -> int:
    limit = max_pixels(arguments)
    pairs, unmatched = _pairs(arguments)
    matrix = ConfusionMatrix(arguments.classes, ignore=arguments.ignore)
    failures: list[dict[str, str]] = []
    with Progress(len(pairs)) as progress:

        def count(pair: tuple[str, str | None, str | None]) -> bool:
            truth, prediction, missing = pair
            path = truth
            failure: BaseException | str | None = missing
            if prediction is not None:
                try:
                    first = _image(truth, limit)
                    path = prediction
                    second = _image(prediction, limit)
                    path = truth
                    matrix.add(first, second, max_pixels=limit)
                except Exception as error:  # every failure of one pair is reported, never fatal
                    failure = explained(path, error)
            if failure is None:
                progress.done(truth)
                return True
            failures.append({"file": path, "error": error_text(failure)})
            progress.done(path, failure)
            return False

        with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
            counted = sum(pool.map(count, pairs))
    if unmatched:
        what = "prediction" if unmatched == 1 else "predictions"
        print(f"{PROG}: note: {unmatched} {what} without a ground truth, left out", file=sys.stderr)
    _print(arguments, matrix, counted, failures)
    return 1 if failures else 0


COMMAND: Final = Command(
    name="miou",
    help="IoU of each class and mean IoU of predicted masks against ground truth",
    description="Count every pixel of the ground-truth masks below TRUTH_DIR against the "
    "predicted mask of the same name below PRED_DIR (the same relative path, .trn or .png "
    "either side) into one confusion matrix, and print each class's IoU, diag / (row sum + "
    "column sum - diag), and their mean over the classes present. Pixels whose truth is "
    "ignored (--ignore, default 255) or from --classes on are left out, as the usual "
    "np.bincount code leaves them out; a predicted label outside the classes counts as a "
    "miss. .trn files are compared from their runs, without decoding; PNGs (as convert "
    "reads them) are encoded first. A pair that fails (no prediction, another shape, an "
    "invalid file) is reported and left out of the mean. Exit status 1 if any failed.",
    epilog="example:\n  tarnelis miou VOC/SegmentationClass predictions/ -j 2\n"
    "  tarnelis miou gt/ pred/ --classes 19 --ignore 255 --json > miou.json",
    add_arguments=_add_arguments,
    run=_run,
)
