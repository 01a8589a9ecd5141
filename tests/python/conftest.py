"""Shared fixtures of the _pytarnelis tests, and their hypothesis profile."""

import sys
from pathlib import Path

# tests/lock_release.py, hypothesis_profiles.py and worked_examples.py are shared by the suites.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import hypothesis_profiles  # noqa: F401  (derandomized; HYPOTHESIS_PROFILE=thorough for a longer search)
import pytest
import support


@pytest.fixture
def write_file(tmp_path):
    """Writes bytes to a fresh file under tmp_path and returns its name as str."""
    counter = iter(range(1_000_000))

    def write(data, name=None):
        path = tmp_path / (name or f"data-{next(counter)}.trnl")
        path.write_bytes(bytes(data))
        return str(path)

    return write


@pytest.fixture(params=support.EXAMPLES, ids=repr)
def example(request):
    """Each hand-checked image with its mask."""
    return request.param


@pytest.fixture(params=support.ENCODER_EXAMPLES, ids=repr)
def encoder_example(request):
    """Each hand-checked image that the encoder writes byte for byte."""
    return request.param
