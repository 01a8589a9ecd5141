"""Thousands of calls, succeeding and failing, leave the process's resident
memory flat: every call frees its buffers and releases its buffer views."""

import os
from pathlib import Path

import numpy as np
import pytest
import support

import _pytarnelis

pytestmark = [
    pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="needs /proc/self/statm"),
    # AddressSanitizer keeps freed memory in quarantine, so resident memory
    # grows without any leak.
    pytest.mark.skipif(support.runs_under_a_sanitizer(), reason="resident memory is not flat under a sanitizer"),
]

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
ALLOWED_GROWTH = 30 << 20


def resident_bytes():
    return int(Path("/proc/self/statm").read_text().split()[1]) * PAGE_SIZE


def expect(error_type, call, *args):
    try:
        call(*args)
    except error_type:
        return
    raise AssertionError(f"{call.__name__}{args!r} did not raise {error_type.__name__}")


@pytest.fixture(scope="module")
def workload(tmp_path_factory):
    """One round of calls: each success and each failure path at least once,
    with inputs large enough (tens of kilobytes) that a buffer, view or array
    kept by any call adds up to far more than the allowed growth."""
    tmp = tmp_path_factory.mktemp("leaks")
    # Blocky masks: 40 to 60 kB of pixels but few runs, so rounds are quick.
    masks = [support.label_map(200 + 50 * s, 200, 12, seed=s) for s in range(3)] + [support.noise(20, 30, 5, seed=3)]
    images = [_pytarnelis.encode(m) for m in masks]
    good_file, bad_file, missing = str(tmp / "good.trnl"), str(tmp / "bad.trnl"), str(tmp / "absent.trnl")
    Path(bad_file).write_bytes(b"\x00" * 40_004)
    planes = np.zeros((3, 100, 200), dtype=np.uint8)[:, :, ::2]  # 3-D and not contiguous: copied first
    wide = np.zeros((100, 400), dtype=np.uint16)[:, ::2]  # wide elements, not contiguous
    malformed = support.with_field(images[0], "mask_width", 199)  # row 0's runs overrun the width
    truncated = images[0][:28]  # the payload ends before row 0 does

    def one_round(i):
        mask, image = masks[i % len(masks)], images[i % len(images)]
        fresh = bytes(bytearray(image))  # a new exporter every round
        assert _pytarnelis.decode(fresh).shape == mask.shape
        _pytarnelis.decode(np.frombuffer(fresh, dtype=np.uint8)[::-1][::-1])
        _pytarnelis.encode(mask)
        _pytarnelis.encode(mask.T)
        _pytarnelis.write(good_file, mask)
        _pytarnelis.read(good_file)
        _pytarnelis.info(good_file)
        _pytarnelis.info_buffer(fresh)

        expect(ValueError, _pytarnelis.decode, b"\x00" * 40_001)
        expect(ValueError, _pytarnelis.decode, b"TRNL" + bytes(40_004))
        expect(ValueError, _pytarnelis.decode, malformed)
        expect(ValueError, _pytarnelis.decode, truncated)
        expect(ValueError, _pytarnelis.read, bad_file)
        expect(ValueError, _pytarnelis.read, missing)
        expect(ValueError, _pytarnelis.info, missing)
        expect(ValueError, _pytarnelis.info_buffer, bytes(40_001))
        expect(ValueError, _pytarnelis.encode, planes)
        expect(ValueError, _pytarnelis.write, good_file, planes)
        expect(ValueError, _pytarnelis.encode, wide)
        expect(OSError, _pytarnelis.write, str(tmp), mask)
        expect(OSError, _pytarnelis.write, missing + "/x", mask)
        expect(TypeError, _pytarnelis.encode, 1)
        expect(TypeError, _pytarnelis.decode, "not a buffer")

    return one_round


def test_resident_memory_stays_flat(workload):
    for i in range(200):  # warm-up: allocator pools, NumPy, caches
        workload(i)
    before = resident_bytes()
    for i in range(1500):
        workload(i)
    growth = resident_bytes() - before
    assert growth < ALLOWED_GROWTH, f"resident memory grew by {growth / 2**20:.1f} MiB"
