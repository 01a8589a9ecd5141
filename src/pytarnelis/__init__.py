# DEV SHIM ONLY -- not committed; replaced by issue 11's package on merge.
from __future__ import annotations
from dataclasses import dataclass
from typing import Any
import numpy as np
import _pytarnelis

class TarnelisError(ValueError):
    pass

@dataclass(frozen=True)
class Info:
    shape: tuple[int, int]
    labels: int
    nbytes: int

def encode(mask: Any) -> bytes:
    try:
        return _pytarnelis.encode(mask)
    except ValueError as e:
        raise TarnelisError(str(e)) from None

def info_buffer(data: Any) -> Info:
    try:
        d = _pytarnelis.info_buffer(data)
    except ValueError as e:
        raise TarnelisError(str(e)) from None
    return Info(d["shape"], d["unique_symbols_count"], d["shape"][0] * d["shape"][1])

def decode(data: Any, *, out: Any = None, max_pixels: int = 1 << 31) -> Any:
    info = info_buffer(data)
    if out is not None:
        if out.shape != info.shape or out.dtype.itemsize != 1 or not out.flags.c_contiguous:
            raise ValueError("bad out")
    try:
        r = _pytarnelis.decode(data)
    except ValueError as e:
        raise TarnelisError(str(e)) from None
    if out is None:
        return r
    out.view(np.uint8)[...] = r
    return out
