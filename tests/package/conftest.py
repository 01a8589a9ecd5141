"""Shared masks and data of the pytarnelis package tests, and their hypothesis profile."""

import sys
from pathlib import Path

# tests/lock_release.py, hypothesis_profiles.py and worked_examples.py are shared by the suites.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import struct

import hypothesis_profiles  # noqa: F401  (derandomized; HYPOTHESIS_PROFILE=thorough for a longer search)
import numpy as np
import pytest
from worked_examples import WORKED

# A label map with a few regions, as segmentation tools return them.
LABELS = np.zeros((37, 53), dtype=np.uint8)
LABELS[5:20, 10:40] = 3
LABELS[15:30, 30:50] = 200
LABELS[:, 0] = 1

# The 2 x 3 mask [[0,0,7],[0,5,7]] and its 28-byte image (tests/data/worked_examples.txt).
SMALL = WORKED.mask
SMALL_IMAGE = WORKED.image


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
