"""Named pipes, sockets and devices: answered at once, never replaced.

Every call runs in a child interpreter with a time limit, so a call that
waits on a pipe fails its test instead of hanging the run. The devices are
nodes made in the test's own folder (as root), so a regression that renamed a
file over a device would replace only that copy, never the system's /dev/null.
"""

import errno
import json
import os
import socket
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pytarnelis

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="POSIX named pipes, sockets and device nodes")

CHILD_TIME_LIMIT = 120
NULL_DEVICE = os.makedev(1, 3)  # /dev/null's major and minor numbers on Linux
FULL_DEVICE = os.makedev(1, 7)  # /dev/full's


@pytest.fixture
def special_files(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "sock"))
    try:
        os.mknod(tmp_path / "null", stat.S_IFCHR | 0o666, NULL_DEVICE)
        os.mknod(tmp_path / "full", stat.S_IFCHR | 0o666, FULL_DEVICE)
    except PermissionError:
        listener.close()
        pytest.skip("making device nodes needs root")
    yield tmp_path
    listener.close()


def run_child(code, cwd):
    """Runs `code` in a fresh interpreter and returns the JSON it prints last."""
    prelude = textwrap.dedent(
        """
        import json
        import numpy as np
        import pytarnelis

        mask = np.array([[1, 1, 2], [1, 3, 2]], dtype=np.uint8)

        def outcome(call):
            try:
                call()
            except Exception as error:
                return [type(error).__name__, getattr(error, "errno", None), getattr(error, "strerror", None)]
            return ["ok", None, None]
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=CHILD_TIME_LIMIT,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


PIPES = ["w.trn", "x.png", "y.tif", "z.npy"]
COMMANDS = [
    (["info", "."], ["./w.trn"], "./a.trn"),
    (["verify", "."], ["./w.trn"], "1 valid, 0 suspect, 1 invalid"),
    (["stats", "."], ["./w.trn"], "./a.trn"),
    (["show", "w.trn", "-o", "../preview.png"], ["w.trn"], ""),
    (["convert", ".", "-o", "../out"], [f"./{name}" for name in PIPES], "1 converted"),
]


@pytest.mark.parametrize(("arguments", "refused", "taken"), COMMANDS, ids=[c[0][0] for c in COMMANDS])
def test_the_command_line_refuses_named_pipes_among_its_inputs_at_once(tmp_path, arguments, refused, taken):
    # Regression: stats and verify (and show and convert) waited in open() on a
    # named pipe called w.trn until killed; info and pytarnelis.read refused it.
    folder = tmp_path / "masks"
    folder.mkdir()
    pytarnelis.write(folder / "a.trn", np.array([[1, 1, 2], [1, 3, 2]], dtype=np.uint8))
    for name in PIPES:
        os.mkfifo(folder / name)
    done = subprocess.run(
        [sys.executable, "-m", "pytarnelis", *arguments],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=CHILD_TIME_LIMIT,
    )
    output = done.stdout + done.stderr
    assert done.returncode == 1
    reports = sorted(line for line in output.splitlines() if "named pipe" in line)
    assert reports == [f"tarnelis: {name}: Is a named pipe, not a regular file" for name in refused]
    assert taken in output


def test_queries_refuse_a_named_pipe_at_once(special_files):
    # The queries read a named file as read does: a pipe is refused, never waited on.
    results = run_child(
        """
        from pytarnelis import coco
        data = pytarnelis.encode(mask)
        calls = [
            lambda: pytarnelis.regions("pipe"),
            lambda: pytarnelis.overlap(data, "pipe"),
            lambda: coco.to_rles("pipe"),
            lambda: pytarnelis.ConfusionMatrix().add("pipe", data),
        ]
        print(json.dumps([outcome(call) for call in calls]))
        """,
        special_files,
    )
    assert results == [["OSError", errno.EINVAL, "Is a named pipe, not a regular file"]] * 4
