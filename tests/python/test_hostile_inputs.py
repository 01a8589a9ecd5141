"""Inputs from strangers: file names, special files, tiny images that claim
huge masks, and huge views. Each gets a prompt, clear answer, touches only
the file it names, and costs no more than its size."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import support
from support import BAD_SIGNATURE, MASK_NOT_2D, header

import _pytarnelis

MASK = np.array([[1, 1, 2], [1, 3, 2]], dtype=np.uint8)
IMAGE = _pytarnelis.encode(MASK)

# A call that blocks or copies must fail its test, not hang the run: the
# special-file and memory checks run in a child interpreter with this limit.
CHILD_TIME_LIMIT = 120


def run_child(code, cwd):
    """Runs `code` in a fresh interpreter (so its peak RSS is its own) and
    returns the JSON object it prints last."""
    prelude = textwrap.dedent(
        """
        import errno, json, os, resource, sys
        import numpy as np
        import _pytarnelis

        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

        def outcome(call):
            try:
                result = call()
            except Exception as error:
                return [type(error).__name__, str(error), getattr(error, "errno", None)]
            return ["ok", None if result is None else type(result).__name__, None]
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


# --- file names ----------------------------------------------------------------------------


NUL_NAMES = ["nul.trn\0.png", b"nul.trn\0.png", bytearray(b"nul.trn\0.png"), "\0"]
CALLS = {
    "write": lambda name: _pytarnelis.write(name, MASK),
    "read": _pytarnelis.read,
    "info": _pytarnelis.info,
}


@pytest.mark.parametrize("function", CALLS)
@pytest.mark.parametrize("name", NUL_NAMES, ids=repr)
def test_names_with_a_nul_character_touch_no_file(function, name, tmp_path, monkeypatch):
    # Regression: write("nul.trn\0.png", m) created nul.trn.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "nul.trn").write_bytes(b"old contents")
    with pytest.raises(ValueError) as caught:
        CALLS[function](name)
    assert str(caught.value) == "embedded null byte"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nul.trn"]
    assert (tmp_path / "nul.trn").read_bytes() == b"old contents"


NON_UTF8_NAMES = [b"\xff.trn", b"caf\xe9.trn", b"\xed\xa0\x80.trn", "été ✓.trn".encode()]


@pytest.mark.parametrize("raw", NON_UTF8_NAMES, ids=repr)
def test_any_name_the_system_can_represent_names_its_own_file(raw, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = os.fsdecode(raw)  # surrogate escapes for bytes that are not UTF-8
    _pytarnelis.write(name, MASK)
    assert os.listdir(b".") == [raw]
    assert open(raw, "rb").read() == IMAGE
    assert np.array_equal(_pytarnelis.read(name), MASK)
    assert _pytarnelis.info(name) == _pytarnelis.info_buffer(IMAGE)
    # The bytes of the name reach the same file.
    assert np.array_equal(_pytarnelis.read(raw), MASK)


@pytest.mark.parametrize("raw", NON_UTF8_NAMES, ids=repr)
@pytest.mark.parametrize("function", ["read", "info"])
def test_messages_carry_a_non_utf8_name_as_passed(raw, function, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = os.fsdecode(raw)
    call = getattr(_pytarnelis, function)
    with pytest.raises(ValueError) as caught:
        call(name)
    assert str(caught.value) == f"Error while reading file {name}: No such file or directory"
    open(raw, "wb").write(b"\x00" * 28)
    with pytest.raises(ValueError) as caught:
        call(name)
    assert str(caught.value) == f"Error while reading file {name}: {BAD_SIGNATURE}"


def test_write_failures_carry_a_non_utf8_name_as_passed(tmp_path):
    name = os.fsdecode(bytes(tmp_path) + b"/absent\xff/x.trn")
    with pytest.raises(FileNotFoundError) as caught:
        _pytarnelis.write(name, MASK)
    assert caught.value.filename == name


@pytest.mark.parametrize("function", CALLS)
def test_names_the_system_cannot_represent_are_refused_as_open_refuses_them(function, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = "\ud800.trn"  # a lone surrogate that no byte decodes to
    with pytest.raises(UnicodeEncodeError):
        open(name, "wb")
    with pytest.raises(UnicodeEncodeError):
        CALLS[function](name)
    assert list(tmp_path.iterdir()) == []


# --- files that are not regular files ------------------------------------------------------


# --- tiny images that claim a lot ----------------------------------------------------------

# Images that pass the size and header checks but whose row 0 cannot be
# covered by its fields; each is refused before any loop over runs.
TINY_CLAIMS = [
    # Regression: both run-field widths 0, width 2^32 - 1, a run count of
    # 2^32 - 1 runs of nothing (seconds of CPU with the lock held).
    pytest.param(bytes.fromhex("74726e6c010000200100000001000000ffffffff00ffffffff000000"), id="run fields of width 0"),
    # One-bit run lengths: 2^32 - 1 runs needed, a 32-bit count says so, 24 bits left.
    pytest.param(
        header(0, 1, 32, 1, 1, 2**32 - 1) + bytes([0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]), id="one-bit runs"
    ),
    # 64-bit fields: one run could cover the row, but the count claims 2^64 - 1.
    pytest.param(header(64, 64, 64, 1, 1, 2**32 - 1) + bytes([7]) + b"\xff" * 23, id="64-bit fields"),
]


@pytest.mark.parametrize("data", TINY_CLAIMS)
def test_tiny_images_claiming_endless_rows_are_refused(data, tmp_path):
    path = tmp_path / "tiny.trnl"
    path.write_bytes(data)
    assert _pytarnelis.info_buffer(data)["shape"] == support.header_shape(data)
    with pytest.raises(ValueError) as from_buffer:
        _pytarnelis.decode(data)
    with pytest.raises(ValueError) as from_file:
        _pytarnelis.read(str(path))
    assert str(from_file.value) == str(from_buffer.value)


def test_a_mask_too_large_to_allocate_is_a_memory_error():
    # A valid image of 2^20 rows of 2^31 - 1 pixels (2 PiB): one run in row 0,
    # every later row unchanged.
    height, width = 2**20, 2**31 - 1
    bits = [0] * 8 + [1] + [1] * 31 + [0] * (height - 1)  # table 0; count 1, run of width; counts 0
    payload = np.packbits(np.array(bits, dtype=np.uint8), bitorder="little").tobytes()
    payload += bytes(-len(payload) % 8)
    data = header(0, 31, 1, 1, height, width) + payload
    if support.runs_under_a_sanitizer():
        pytest.skip("AddressSanitizer reports every allocation it cannot serve")
    with pytest.raises(MemoryError):
        _pytarnelis.decode(data)


# --- checks before copies ------------------------------------------------------------------

# Each case runs in a child interpreter: (code, expected outcome). The
# child's peak memory must stay far below the size of the data involved.
COPY_CASES = {
    # A 1 GiB file that is not tarnelis data: only its size and first 20
    # bytes are read. Sparse, so it takes no disk space.
    "read of a large foreign file": (
        "open('big', 'wb').truncate(2**30 + 4)\nresult = outcome(lambda: _pytarnelis.read('big'))",
        ["ValueError", "Error while reading file big: " + BAD_SIGNATURE, None],
    ),
    # A large file whose valid header calls for run lengths of no bits: its
    # payload is never read.
    "read of a large file with an impossible header": (
        "f = open('big', 'wb'); f.write(bytes.fromhex('74726e6c01000001010000000100000001000000')); f.truncate(2**30 + 4); f.close()\n"
        "result = outcome(lambda: _pytarnelis.read('big'))",
        ["ValueError", "Invalid tarnelis data: the run-length width is 0, so no run can cover a pixel.", None],
    ),
    "encode of a zero-stride view too wide for the format": (
        "result = outcome(lambda: _pytarnelis.encode(np.broadcast_to(np.uint8(1), (1, 2**31 + 8))))",
        [
            "ValueError",
            "Mask of 1 x 2147483656 pixels exceeds the tarnelis limits (fewer than 2^32 rows and 2^31 columns).",
            None,
        ],
    ),
    "write of a zero-stride 3-D view": (
        "result = outcome(lambda: _pytarnelis.write('out', np.broadcast_to(np.uint8(1), (4, 2**15, 2**15))))\n"
        "assert not os.path.exists('out')",
        ["ValueError", MASK_NOT_2D, None],
    ),
    "encode of a zero-stride view of wide elements": (
        "result = outcome(lambda: _pytarnelis.encode(np.broadcast_to(np.uint32(1), (2**15, 2**15))))",
        ["ValueError", "Mask elements must be 1 byte wide (uint8, int8 or bool), got 4-byte elements.", None],
    ),
    "info_buffer of a zero-stride view": (
        "header = np.frombuffer(bytes.fromhex('74726e6c0100010101000000ffffffff07000000'), np.uint8)\n"
        "rows = np.broadcast_to(header, (2**25 + 1, 20))  # 640 MiB as bytes\n"
        "result = outcome(lambda: _pytarnelis.info_buffer(rows))",
        ["ok", "dict", None],
    ),
    "decode of a zero-stride view that is not tarnelis data": (
        "result = outcome(lambda: _pytarnelis.decode(np.broadcast_to(np.uint8(0x74), (2**30 + 4,))))",
        ["ValueError", BAD_SIGNATURE, None],
    ),
    "decode of a zero-stride view with an impossible header": (
        "header = np.frombuffer(bytes.fromhex('74726e6c01000001010000000100000001000000'), np.uint8)\n"
        "rows = np.broadcast_to(header, (2**25 + 1, 20))\n"
        "result = outcome(lambda: _pytarnelis.decode(rows))",
        ["ValueError", "Invalid tarnelis data: the run-length width is 0, so no run can cover a pixel.", None],
    ),
}


@pytest.mark.parametrize("case", COPY_CASES)
def test_checks_come_before_copies(case, tmp_path):
    code, expected = COPY_CASES[case]
    child = run_child(
        "before = peak()\n" + code + "\nprint(json.dumps({'result': result, 'growth': peak() - before}))",
        cwd=tmp_path,
    )
    assert child["result"] == expected
    assert child["growth"] < 64 << 20
