"""What one call costs, measured in a child process: CPU seconds and the
growth of the resident set at its peak, for tests that bound a reader's cost
by its input and its output. Budgets are meant to sit 10x or more above the
sound cost, so a test fails only when a call is wildly off, never because the
machine is slow."""

import json
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

# Runs in the child: `setup` builds the inputs, then `call` is measured.
_CHILD = """
import json, resource, sys
sys.path.insert(0, {tests!r})

def _cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

def _resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def _peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

{setup}

# The peak so far belongs to the setup: start it again from here (Linux
# resets it on "5"; elsewhere the setup's peak stays in the figure).
try:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
except OSError:
    pass
_before_kib = _resident_kib()
_start = _cpu()
_outcome = "returned"
try:
{call}
except Exception as error:
    _outcome = type(error).__name__ + ": " + str(error)
_cpu_seconds = _cpu() - _start
print(json.dumps({{"cpu": _cpu_seconds, "peak_mib": (_peak_kib() - _before_kib) / 1024, "outcome": _outcome}}))
"""


@dataclass(frozen=True)
class Cost:
    cpu: float  # seconds
    peak_mib: float  # growth of the resident set at its peak
    outcome: str  # "returned", or "ExceptionName: message"


def measure(setup: str, call: str, *, kill_after_cpu: float = 120.0) -> Cost:
    """Runs `setup`, then measures `call` (Python source) in a new interpreter.

    The child is killed after `kill_after_cpu` CPU seconds (a runaway call
    then fails the test instead of hanging it).
    """
    source = _CHILD.format(
        tests=str(Path(__file__).resolve().parent),
        setup=textwrap.dedent(setup),
        call=textwrap.indent(textwrap.dedent(call), "    "),
    )
    limit = (
        f"import resource; resource.setrlimit(resource.RLIMIT_CPU, ({int(kill_after_cpu)}, {int(kill_after_cpu) + 5}))"
    )
    done = subprocess.run(
        [sys.executable, "-c", limit + "\n" + source],
        capture_output=True,
        text=True,
        timeout=4 * kill_after_cpu + 60,
    )
    if done.returncode != 0:
        raise AssertionError(f"the child failed ({done.returncode}):\n{done.stderr[-3000:]}")
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    return Cost(figures["cpu"], figures["peak_mib"], figures["outcome"])
