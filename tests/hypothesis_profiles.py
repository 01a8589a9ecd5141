"""The hypothesis profiles of the suites that use hypothesis (tests/python and
tests/package); each suite's conftest imports this module.

"tarnelis", the default, is derandomized, so every run explores the same
inputs and a failure found once is found again; there is no example database,
so a test run writes nothing into the source tree. HYPOTHESIS_PROFILE=thorough
runs a longer search that is just as reproducible.
"""

import os

from hypothesis import HealthCheck, settings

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
