"""write() replaces a named file as a whole or not at all."""

import errno
import io
import os
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import LABELS, SMALL

import pytarnelis

OLD = b"the old contents, which a failed write must keep"


@pytest.fixture
def old_file(tmp_path):
    path = tmp_path / "mask.trn"
    path.write_bytes(OLD)
    return path


def os_write_failing_after(limit, error):
    """os.write that writes at most `limit` bytes in all, then raises `error`."""
    real_write = os.write
    written = 0

    def write(fd, data):
        nonlocal written
        if written >= limit:
            raise error
        count = real_write(fd, bytes(data)[: limit - written])
        written += count
        return count

    return write


FAILURES = [
    (
        "disk full half-way",
        lambda: os_write_failing_after(10, OSError(errno.ENOSPC, "No space left on device")),
        OSError,
    ),
    ("quota before any byte", lambda: os_write_failing_after(0, OSError(errno.EDQUOT, "Disk quota exceeded")), OSError),
    ("interrupted half-way", lambda: os_write_failing_after(10, KeyboardInterrupt()), KeyboardInterrupt),
]


@pytest.mark.parametrize("durable", [True, False], ids=["durable", "not durable"])
@pytest.mark.parametrize("make_write, raised", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_a_write_failing_half_way_leaves_the_old_file_and_no_temporary(
    monkeypatch, old_file, make_write, raised, durable
):
    monkeypatch.setattr(os, "write", make_write())
    with pytest.raises(raised) as failure:
        pytarnelis.write(old_file, LABELS, durable=durable)
    monkeypatch.undo()
    assert old_file.read_bytes() == OLD
    assert os.listdir(old_file.parent) == [old_file.name]
    if isinstance(failure.value, OSError):
        assert failure.value.filename == str(old_file)  # the target, not the temporary file
        assert failure.value.errno in (errno.ENOSPC, errno.EDQUOT)


@pytest.mark.skipif(sys.platform == "win32", reason="file-size limits are POSIX resource limits")
def test_a_write_the_kernel_refuses_half_way_leaves_the_old_file(old_file):
    # A real failing write: in a child process whose file-size limit is 100
    # bytes, write() stops with EFBIG after the first 100 bytes of the image.
    script = textwrap.dedent(
        """
        import errno, resource, signal, sys
        import numpy as np
        import pytarnelis
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
        mask = np.random.default_rng(0).integers(0, 200, size=(50, 50), dtype=np.uint8)
        try:
            pytarnelis.write(sys.argv[1], mask)
        except OSError as error:
            assert error.errno == errno.EFBIG and error.filename == sys.argv[1], error
            print("refused")
        """
    )
    result = subprocess.run([sys.executable, "-c", script, str(old_file)], capture_output=True, text=True)
    assert result.stdout.strip() == "refused", result.stderr
    assert old_file.read_bytes() == OLD
    assert os.listdir(old_file.parent) == [old_file.name]


@pytest.mark.parametrize(("durable", "steps"), [(True, ["write", "fsync", "rename"]), (False, ["write", "rename"])])
def test_the_new_file_is_flushed_before_the_rename_only_when_durable(monkeypatch, old_file, durable, steps):
    done = []
    for name, step in (("write", "write"), ("fsync", "fsync"), ("replace", "rename")):
        real = getattr(os, name)
        monkeypatch.setattr(os, name, lambda *args, real=real, step=step: done.append(step) or real(*args))
    pytarnelis.write(old_file, LABELS, durable=durable)
    monkeypatch.undo()
    assert [step for i, step in enumerate(done) if step != "write" or i == 0] == steps
    assert np.array_equal(pytarnelis.read(old_file), LABELS)
    assert os.listdir(old_file.parent) == [old_file.name]


def test_a_failing_rename_leaves_the_old_file_and_no_temporary(monkeypatch, old_file):
    def refuse(source, target):
        raise PermissionError(errno.EPERM, "Operation not permitted", source)

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(PermissionError) as failure:
        pytarnelis.write(old_file, LABELS)
    monkeypatch.undo()
    assert failure.value.filename == str(old_file)
    assert old_file.read_bytes() == OLD
    assert os.listdir(old_file.parent) == [old_file.name]


def test_a_file_object_that_raises_passes_the_error_on():
    class Full(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            raise OSError(errno.ENOSPC, "No space left on device")

    with pytest.raises(OSError) as failure:
        pytarnelis.write(Full(), LABELS)
    assert failure.value.errno == errno.ENOSPC


def test_an_existing_file_keeps_its_permission_bits(old_file):
    old_file.chmod(0o640)
    pytarnelis.write(old_file, LABELS)
    assert stat.S_IMODE(old_file.stat().st_mode) == 0o640
    assert np.array_equal(pytarnelis.read(old_file), LABELS)


def test_a_new_file_gets_the_permissions_open_gives(tmp_path):
    previous = os.umask(0o027)
    try:
        pytarnelis.write(tmp_path / "new.trn", SMALL)
        with open(tmp_path / "by-open.trn", "wb"):
            pass
    finally:
        os.umask(previous)
    assert (
        stat.S_IMODE((tmp_path / "new.trn").stat().st_mode)
        == stat.S_IMODE((tmp_path / "by-open.trn").stat().st_mode)
        == 0o640
    )


def test_a_symbolic_link_is_written_through(tmp_path, old_file):
    link = tmp_path / "link.trn"
    link.symlink_to(old_file.name)
    pytarnelis.write(link, SMALL)
    assert link.is_symlink()
    assert np.array_equal(pytarnelis.read(old_file), SMALL)


def test_a_longer_old_file_is_replaced_entirely(old_file):
    old_file.write_bytes(OLD * 100)
    pytarnelis.write(old_file, SMALL)
    assert old_file.read_bytes() == pytarnelis.encode(SMALL)
