"""Helpers shared by the chunked-store codec tests."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

# Every data type the codecs store, in both byte orders where that means anything.
DTYPES = ["bool", "uint8", "int8", "<u2", ">i2", "<i4", ">u4", "<u8", "<i8"]


def label_volume(shape: tuple[int, ...], dtype: str, seed: int = 0) -> npt.NDArray[np.generic]:
    """Blocky labels spanning the dtype's whole range, so every byte plane is exercised."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return rng.integers(0, 2, size=shape).astype(dt)
    info = np.iinfo(dt)
    palette = rng.integers(info.min, info.max, size=6, dtype=dt.newbyteorder("="), endpoint=True)
    palette[0] = 0
    index = np.zeros(shape, dtype=np.intp)
    if index.ndim:
        # rectangles of labels, so rows repeat like in real label maps
        for _ in range(4):
            lo = [int(rng.integers(0, max(s, 1))) for s in shape]
            sl = tuple(slice(a, a + max(1, s // 2)) for a, s in zip(lo, shape))
            index[sl] = rng.integers(1, len(palette))
    else:
        index[()] = 3
    return palette[index].astype(dt)
