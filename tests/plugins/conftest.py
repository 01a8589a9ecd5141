"""Shared set-up of the plugin tests."""

import sys
from pathlib import Path

# tests/child_cost.py is shared by the test suites.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
