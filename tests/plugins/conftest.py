"""Shared set-up of the plugin tests."""

import sys
from pathlib import Path

# The package suite's cost_budget measures a call in a child process.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "package"))
