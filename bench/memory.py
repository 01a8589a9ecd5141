"""Peak extra memory of one _pytarnelis.encode and one decode call, measured
in a fresh process so that no earlier call's freed memory hides the cost.

    python bench/memory.py MASK.npy      prints one JSON object

For each direction it reports:

* ``*_rss``: the rise of the process's peak resident set size during the call
  over its resident size just before it (Linux: the peak is reset through
  /proc/self/clear_refs), which counts every page the call touched: the C++
  heap, the result object and any copies;
* ``*_python``: the peak of Python's own allocations during the call
  (tracemalloc), which holds the result object but not the C++ heap.

Freed memory of the interpreter's start-up can be reused without raising the
resident size, so a figure below a few hundred KiB is not exact; the large
figures are.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import json
import pathlib
import sys
import tracemalloc

import numpy as np


def _status(field: str) -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def _settle() -> None:
    gc.collect()
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL("libc.so.6").malloc_trim(0)


def peak_extra_rss(fn) -> tuple[int, object]:
    _settle()
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    before = _status("VmRSS")
    result = fn()
    return _status("VmHWM") - before, result


def peak_python(fn) -> int:
    _settle()
    tracemalloc.start()
    try:
        result = fn()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del result
    return peak


def main() -> None:
    import _pytarnelis

    mask = np.load(sys.argv[1])
    # Loads the module's lazy parts (NumPy's array interface) before measuring.
    _pytarnelis.decode(_pytarnelis.encode(np.zeros((2, 2), np.uint8)))

    encode_rss, encoded = peak_extra_rss(lambda: _pytarnelis.encode(mask))
    encode_python = peak_python(lambda: _pytarnelis.encode(mask))
    decode_rss, decoded = peak_extra_rss(lambda: _pytarnelis.decode(encoded))
    assert np.array_equal(decoded, mask)
    del decoded
    decode_python = peak_python(lambda: _pytarnelis.decode(encoded))
    print(
        json.dumps(
            {
                "encoded": len(encoded),
                "raw": mask.nbytes,
                "encode_rss": encode_rss,
                "encode_python": encode_python,
                "decode_rss": decode_rss,
                "decode_python": decode_python,
            }
        )
    )


if __name__ == "__main__":
    main()
