"""Store a real segmentation mask with pytarnelis and read it back.

The mask is a label map that scikit-image computes from one of the
photographs it ships (nobody drew it for this demo): Felzenszwalb's
segmentation of the "coffee" picture, enlarged with nearest-neighbour to the
size of a typical high-resolution segmentation output.
"""

import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np
from skimage import data, segmentation

import pytarnelis


def coffee_label_map(scale: int = 6) -> np.ndarray:
    photo = data.coffee()
    # An int64 label map, as scikit-image returns it; pytarnelis takes it as it
    # is, since its labels lie in 0..255.
    labels = segmentation.felzenszwalb(photo, scale=200, sigma=0.8, min_size=60)
    return np.repeat(np.repeat(labels, scale, axis=0), scale, axis=1)


def main() -> int:
    mask = coffee_label_map()
    print(
        f"mask: {mask.shape[0]} x {mask.shape[1]} {mask.dtype} label map, "
        f"{len(np.unique(mask))} labels, from scikit-image's 'coffee' photograph"
    )

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "coffee_labels.trn"

        start = time.perf_counter()
        pytarnelis.write(path, mask)
        write_seconds = time.perf_counter() - start

        start = time.perf_counter()
        restored = pytarnelis.read(path)
        read_seconds = time.perf_counter() - start

        file_size = path.stat().st_size
        header = pytarnelis.info(path)

    if restored.dtype != np.uint8 or restored.shape != mask.shape or not np.array_equal(restored, mask):
        print("FAILED: the mask read back differs from the mask written", file=sys.stderr)
        return 1
    assert np.array_equal(pytarnelis.decode(pytarnelis.encode(mask)), mask)

    raw_size = mask.shape[0] * mask.shape[1]  # one byte a pixel
    print(
        f"info: shape {header.shape}, {len(header.labels)} labels, field widths "
        f"{header.symbol_bit_width}/{header.count_bit_width}/{header.line_count_bit_width} bits, "
        f"{header.nbytes:,} bytes"
    )
    print(f"raw size:  {raw_size:>10,} bytes (as uint8)")
    print(f"file size: {file_size:>10,} bytes  ({raw_size / file_size:,.0f} x smaller)")
    print(f"zlib -6:   {len(zlib.compress(mask.astype(np.uint8).tobytes(), 6)):>10,} bytes  (for comparison)")
    print(f"write {write_seconds * 1e3:.1f} ms, read {read_seconds * 1e3:.1f} ms")
    print("round trip exact: yes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
