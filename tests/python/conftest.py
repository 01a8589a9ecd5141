"""Shared fixtures and the hypothesis profiles of the _pytarnelis tests."""

import sys
from pathlib import Path

# tests/lock_release.py is shared by the suites of both modules.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import os

import pytest
import support
from hypothesis import HealthCheck, settings

# Derandomized so that every run explores the same inputs; no example
# database, so the test run writes nothing into the source tree. Set
# HYPOTHESIS_PROFILE=thorough for a longer, still reproducible search.
settings.register_profile(
    "tarnelis",
    derandomize=True,
    database=None,
    deadline=None,
    max_examples=150,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile("thorough", parent=settings.get_profile("tarnelis"), max_examples=3000)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "tarnelis"))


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
