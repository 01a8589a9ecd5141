"""Shared masks and data of the pytarnelis package tests."""

import sys
from pathlib import Path

# tests/lock_release.py is shared by the suites of both modules.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import struct

import numpy as np
import pytest

# A label map with a few regions, as segmentation tools return them.
LABELS = np.zeros((37, 53), dtype=np.uint8)
LABELS[5:20, 10:40] = 3
LABELS[15:30, 30:50] = 200
LABELS[:, 0] = 1

# The 2 x 3 mask [[0,0,7],[0,5,7]] and its 28-byte image.
SMALL = np.array([[0, 0, 7], [0, 5, 7]], dtype=np.uint8)
SMALL_IMAGE = bytes.fromhex(
    "74726E6C"  # signature "trnl"
    "01"  # version 1
    "02 02 02"  # symbol, count and run-count widths
    "03000000"  # 3 symbols
    "02000000"  # height 2
    "03000000"  # width 3
    "00 05 07 A2 55 01 00 00"  # symbol table 0 5 7, the two row records, zero fill
)


def bomb_image(height, width):
    """A 28-byte image of a height x width mask of zeros, every row one run.

    Valid only for height 1: later rows would need their own run counts.
    """
    assert height == 1
    header = struct.pack(
        "<4sBBBBIII",
        b"trnl",  # signature
        1,  # version
        0,  # symbol width: one symbol needs no index bits
        32,  # count width: room for the width
        1,  # run-count width
        1,  # one symbol
        height,
        width,
    )
    # Payload bits: symbol 0 (8 bits), run count 1 (1 bit), run length (32 bits).
    payload = (0 | (1 << 8) | (width << 9)).to_bytes(8, "little")
    return header + payload


@pytest.fixture
def labels():
    return LABELS.copy()
