"""Whether a call lets other Python threads run while it is in progress.

Shared by the test suites of both modules. The answer comes from what another
thread does, never from how long anything takes, so it holds on a loaded
machine: the switch interval is set far beyond the test's length, so the
interpreter never takes the lock away from the calling thread; the other
thread, woken and waiting for the lock, can then run during the call only if
the call itself releases the lock.
"""

import sys
import threading


def another_thread_runs_during(call, attempts=20):
    """Return True once another thread has run while `call()` was in progress.

    `call` is made up to `attempts` times (the other thread may not be waiting
    for the lock yet at the first call on a busy machine); exceptions from it
    count as its end. Returns False when the other thread could only run
    between calls. Makes no NumPy call of its own, since NumPy releases the
    lock in places.
    """
    state = {"in_call": False}
    seen = []
    go = threading.Event()

    def other():
        go.wait()
        seen.append(state["in_call"])

    thread = threading.Thread(target=other, daemon=True)
    thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        go.set()
        for _ in range(attempts):
            state["in_call"] = True
            try:
                call()
            except Exception:
                pass
            finally:
                state["in_call"] = False
            if seen:
                break
    finally:
        sys.setswitchinterval(interval)
        thread.join()
    return seen == [True]
