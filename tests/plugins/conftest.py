"""Shared set-up of the plugin tests."""

import sys
from pathlib import Path

# The package suite's cost_budget measures a call in a child process; the
# worked examples are shared by every suite.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "package"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
