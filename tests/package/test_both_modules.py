"""What both extension modules promise alike, each in its own words, as one
table over the two surfaces: the low-level module ``_pytarnelis`` (ValueError
with the file name in front, writes in place) and the package (OSError,
TarnelisError, safe writes).

- Named pipes, sockets and devices are answered at once, never waited on and
  never replaced. Every call runs in a child interpreter with a time limit,
  so a call that waits on a pipe fails its test instead of hanging the run.
  The devices are nodes made in the test's own folder (as root), so a
  regression that renamed a file over a device would replace only that copy.
- Decoding, and the checks before it, let other threads run.
- Masks without pixels keep their shape.
"""

import errno
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from lock_release import another_thread_runs_during

import _pytarnelis
import pytarnelis

CHILD_TIME_LIMIT = 120
NULL_DEVICE = os.makedev(1, 3)  # /dev/null's major and minor numbers on Linux
FULL_DEVICE = os.makedev(1, 7)  # /dev/full's
NODES = ["pipe", "sock", "null", "full"]


@pytest.fixture
def special_files(tmp_path):
    if not hasattr(os, "mkfifo"):
        pytest.skip("POSIX named pipes, sockets and device nodes")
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
        import json, os
        import numpy as np
        import _pytarnelis, pytarnelis

        mask = np.array([[1, 1, 2], [1, 3, 2]], dtype=np.uint8)
        modules = {"low-level": _pytarnelis, "package": pytarnelis}

        def outcome(call):
            try:
                call()
            except Exception as error:
                return [type(error).__name__, str(error), getattr(error, "errno", None)]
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


def _reading_error(name, reason):
    return ["ValueError", f"Error while reading file {name}: {reason}", None]


def _os_error(name, code, reason=None):
    reason = os.strerror(code) if reason is None else reason
    return ["OSError", f"[Errno {code}] {reason}: '{name}'", code]


PIPE = "Is a named pipe, not a regular file"
DEVICE = "Is a character device, not a regular file"

# (surface, call) -> what it gives, for each node. The low-level module
# reports a file it cannot read as ValueError after the file name, and writes
# in place (a device is written, a pipe without a reader is ENXIO when opened
# without waiting); the package raises OSError and writes through a
# temporary file, so it refuses to put one over a pipe or a socket.
SPECIAL_FILES = {
    ("low-level", "read"): {
        "pipe": _reading_error("pipe", PIPE),
        "sock": _reading_error("sock", os.strerror(errno.ENXIO)),
        "null": _reading_error("null", DEVICE),
    },
    ("low-level", "info"): {
        "pipe": _reading_error("pipe", PIPE),
        "sock": _reading_error("sock", os.strerror(errno.ENXIO)),
        "null": _reading_error("null", DEVICE),
    },
    ("low-level", "write"): {
        "pipe": _os_error("pipe", errno.ENXIO),
        "null": ["ok", None, None],
        "full": _os_error("full", errno.ENOSPC),
    },
    ("package", "read"): {
        "pipe": _os_error("pipe", errno.EINVAL, PIPE),
        "sock": _os_error("sock", errno.ENXIO),
        "null": _os_error("null", errno.EINVAL, DEVICE),
    },
    ("package", "info"): {
        "pipe": _os_error("pipe", errno.EINVAL, PIPE),
        "sock": _os_error("sock", errno.ENXIO),
        "null": _os_error("null", errno.EINVAL, DEVICE),
    },
    ("package", "write"): {
        "pipe": _os_error("pipe", errno.EINVAL, PIPE),
        "sock": _os_error("sock", errno.EINVAL, "Is a socket, not a regular file"),
        "null": ["ok", None, None],
        "full": _os_error("full", errno.ENOSPC),
    },
}


def test_special_files_are_answered_at_once_and_never_replaced(special_files):
    cases = {f"{surface} {function}": sorted(nodes) for (surface, function), nodes in SPECIAL_FILES.items()}
    results = run_child(
        f"""
        results = {{}}
        for case, nodes in {cases!r}.items():
            surface, function = case.split()
            call = getattr(modules[surface], function)
            for name in nodes:
                args = (name, mask) if function == "write" else (name,)
                results[f"{{case}} {{name}}"] = outcome(lambda: call(*args))
        # With a reader on the pipe, the low-level module's write still refuses it
        # (it writes regular files and devices only) and delivers nothing.
        reader = os.open("pipe", os.O_RDONLY | os.O_NONBLOCK)
        results["low-level write pipe with a reader"] = outcome(lambda: _pytarnelis.write("pipe", mask))
        try:
            results["pipe delivered"] = len(os.read(reader, 100))
        except BlockingIOError:
            results["pipe delivered"] = 0
        results["low-level write sock"] = outcome(lambda: _pytarnelis.write("sock", mask))
        print(json.dumps(results))
        """,
        cwd=special_files,
    )
    for (surface, function), nodes in SPECIAL_FILES.items():
        for name, expected in nodes.items():
            assert results[f"{surface} {function} {name}"] == expected, (surface, function, name)
    assert results["low-level write pipe with a reader"] == _os_error("pipe", errno.EINVAL, PIPE)
    assert results["pipe delivered"] == 0
    assert results["low-level write sock"][2] == errno.ENXIO
    # Each is still what it was: nothing was renamed over it.
    modes = {name: os.stat(special_files / name).st_mode for name in NODES}
    assert stat.S_ISFIFO(modes["pipe"]) and stat.S_ISSOCK(modes["sock"])
    assert stat.S_ISCHR(modes["null"]) and stat.S_ISCHR(modes["full"])
    assert sorted(os.listdir(special_files)) == sorted(NODES)


# --- the lock ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def large_mask():
    # 6000 x 6000 pixels in short runs of six values: one encode or decode takes
    # long compared with the interpreter's switch interval.
    rng = np.random.default_rng(11)
    return np.repeat(rng.integers(0, 6, size=(6000, 1500), dtype=np.uint8), 4, axis=1)


@pytest.fixture(scope="module")
def wide_row_refused_at_its_last_run():
    # A wide single row of many runs whose header claims one column less than
    # they cover: the check of row 0 walks every run before anything is
    # allocated, refuses the image at the last one, and nothing is decoded, so
    # only the check can leave the lock.
    rng = np.random.default_rng(7)
    mask = rng.integers(0, 6, size=(1, 2**23), dtype=np.uint8)
    image = bytearray(_pytarnelis.encode(mask))
    image[16:20] = struct.pack("<I", mask.shape[1] - 1)  # mask_width
    return bytes(image)


LOCK_CASES = [
    ("low-level decode of bytes", lambda image, path: _pytarnelis.decode(image)),
    ("low-level decode of a memoryview", lambda image, path: _pytarnelis.decode(memoryview(image))),
    ("low-level read", lambda image, path: _pytarnelis.read(str(path))),
    ("package decode of bytes", lambda image, path: pytarnelis.decode(image)),
    ("package decode of a memoryview", lambda image, path: pytarnelis.decode(memoryview(image))),
    ("package read", lambda image, path: pytarnelis.read(path)),
]


@pytest.mark.parametrize("call", [c[1] for c in LOCK_CASES], ids=[c[0] for c in LOCK_CASES])
def test_other_threads_run_while_a_large_mask_is_decoded(large_mask, tmp_path, call):
    image = pytarnelis.encode(large_mask)
    path = tmp_path / "large.trn"
    path.write_bytes(image)
    results = []
    assert another_thread_runs_during(lambda: results.append(call(image, path)))
    assert all(np.array_equal(result, large_mask) for result in results)


@pytest.mark.parametrize(
    "call",
    [lambda image: _pytarnelis.decode(image), lambda image: pytarnelis.decode(image)],
    ids=["low-level", "package"],
)
def test_the_check_before_decoding_runs_without_the_lock(wide_row_refused_at_its_last_run, call):
    with pytest.raises(ValueError, match="longer than the mask is wide"):
        call(wide_row_refused_at_its_last_run)
    assert another_thread_runs_during(lambda: call(wide_row_refused_at_its_last_run))


def test_the_package_encodes_without_the_lock_and_the_low_level_module_keeps_it(large_mask, tmp_path):
    # The low-level module holds the lock throughout encoding by design; it
    # also shows that the lock test tells a call that keeps the lock.
    assert another_thread_runs_during(lambda: pytarnelis.encode(large_mask))
    assert another_thread_runs_during(lambda: pytarnelis.write(tmp_path / "large.trn", large_mask))
    assert pytarnelis.read(tmp_path / "large.trn").tobytes() == large_mask.tobytes()
    assert not another_thread_runs_during(lambda: _pytarnelis.encode(large_mask), attempts=3)


# --- masks without pixels ------------------------------------------------------------------

EMPTY_SHAPES = [(0, 7), (3, 0), (0, 0), (1, 0), (0, 1)]


@pytest.mark.parametrize("shape", EMPTY_SHAPES)
@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.bool_])
@pytest.mark.parametrize("module", [_pytarnelis, pytarnelis], ids=["low-level", "package"])
def test_masks_without_pixels_keep_their_shape(module, shape, dtype, tmp_path):
    mask = np.zeros(shape, dtype=dtype)
    image = module.encode(mask)
    # The header alone: every width 0, no symbols, the shape as given.
    assert image == struct.pack("<4sBBBBIII", b"trnl", 1, 0, 0, 0, 0, *shape)
    if module is _pytarnelis:
        assert module.info_buffer(image) == {
            "symbol_bit_width": 0,
            "count_bit_width": 0,
            "unique_symbols_count": 0,
            "line_count_bit_width": 0,
            "shape": shape,
        }
    else:
        assert module.info_buffer(image).shape == shape
    path = tmp_path / "empty.trn"
    module.write(str(path), mask)
    results = [module.decode(image), module.read(str(path))]
    if module is pytarnelis:
        results.append(pytarnelis.decode(image, out=np.empty(shape, np.uint8)))
    for result in results:
        assert result.shape == shape and result.dtype == np.uint8
