"""What a piece of code costs, measured in a fresh interpreter: CPU seconds and peak memory.

Shared by the test suites. A test runs a reproducer that could spend far too
much (a small input that claims a huge output) in a child process, so that a
regression costs the child rather than the test run, and compares the cost
with a bound 10x or more above what the work should cost. Nothing here
measures wall-clock time: the child's CPU-time limit and the wall-clock
timeout only stop a run that spins or hangs, and fail its test.

    from child_cost import cost_of

    cost = cost_of(
        "result = refused(lambda: pytarnelis.decode(bomb))",
        setup="import pytarnelis; bomb = ...",
    )
    assert cost.result == "DecompressionBombError"
    assert cost.peak_growth < 64 * 2**20 and cost.cpu_seconds < 1
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

__all__ = ["Cost", "cost_of"]

# Runs in the child: setup, then the measured code, in one namespace. The
# helper `refused(call)` returns the name of the exception a call raises, or
# "ok". ru_maxrss is in KiB on Linux and in bytes on macOS.
_CHILD = """
import json, resource, sys

def _usage():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    scale = 1 if sys.platform == "darwin" else 1024
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss * scale

def refused(call):
    try:
        call()
    except Exception as error:
        return type(error).__name__
    return "ok"

_limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_CPU, (_limit, _limit))
_namespace = {"refused": refused}
exec(compile(sys.argv[2], "<setup>", "exec"), _namespace)
_cpu, _peak = _usage()
_namespace["result"] = None
exec(compile(sys.argv[3], "<measured>", "exec"), _namespace)
_cpu_after, _peak_after = _usage()
print(json.dumps({"cpu": _cpu_after - _cpu, "peak": _peak_after - _peak, "result": _namespace["result"]}))
"""


@dataclass(frozen=True)
class Cost:
    """What the measured code cost, and what it left in ``result``."""

    cpu_seconds: float  # user and system CPU time, all threads
    peak_growth: int  # bytes by which the peak resident memory rose above the setup's peak
    result: object  # the variable ``result`` the code set, through JSON


def cost_of(
    code: str,
    *,
    setup: str = "",
    cwd: str | Path | None = None,
    cpu_limit: int = 60,
    timeout: float = 300,
) -> Cost:
    """Run `setup`, then `code`, in a fresh interpreter and return what `code` cost.

    Both are Python source (dedented here) run in one namespace, which also
    holds ``refused(call)``: the name of the exception ``call()`` raises, or
    ``"ok"``. `code` reports its outcome by setting ``result`` to anything
    JSON can carry. Imports and inputs belong in `setup`, so that their cost
    is not counted. The child is killed after `cpu_limit` CPU seconds; a
    child that fails (an exception, the CPU limit) or outlives `timeout`
    fails the calling test with its standard error.
    """
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, str(cpu_limit), textwrap.dedent(setup), textwrap.dedent(code)],
        cwd=cwd, capture_output=True, text=True, timeout=timeout, check=False,
    )
    assert done.returncode == 0, f"the child failed (status {done.returncode}):\n{done.stderr}"
    report = json.loads(done.stdout.strip().splitlines()[-1])
    return Cost(cpu_seconds=report["cpu"], peak_growth=report["peak"], result=report["result"])
