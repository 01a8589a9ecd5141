"""The module without NumPy: importing it and encode, write, info and
info_buffer work on plain bytes-like masks; read and decode raise the
ImportError of the failed NumPy import, and work once NumPy can be found."""

import subprocess
import sys
import textwrap

import pytest
import support

BLOCKERS = {
    # A finder in front of all others that refuses numpy and its submodules,
    # as if NumPy were not installed.
    "meta path finder": """
        class NoNumPy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        blocker = NoNumPy()
        sys.meta_path.insert(0, blocker)

        def unblock():
            sys.meta_path.remove(blocker)
    """,
    # A None entry in sys.modules makes every import of the name fail.
    "None in sys.modules": """
        sys.modules["numpy"] = None

        def unblock():
            del sys.modules["numpy"]
    """,
}

EXAMPLE = next(e for e in support.EXAMPLES if e.name == "2x3 1 1 2 / 1 3 2")

CHECKS = f"""
    import os
    import _pytarnelis as t

    assert not any(n == "numpy" or n.startswith("numpy.") for n in sys.modules if sys.modules[n] is not None)

    IMAGE = bytes.fromhex("{EXAMPLE.image.hex()}")
    PIXELS = bytes({EXAMPLE.mask.ravel().tolist()})
    INFO = {{"symbol_bit_width": 2, "count_bit_width": 2, "unique_symbols_count": 3,
             "line_count_bit_width": 2, "shape": (2, 3)}}

    mask = memoryview(PIXELS).cast("B", (2, 3))
    assert t.encode(mask) == IMAGE
    assert t.encode(mask=memoryview(bytearray(PIXELS)).cast("B", (3, 2))) == t.encode(
        memoryview(PIXELS).cast("B", (3, 2)))

    try:
        t.encode(PIXELS)
        raise AssertionError("a 1-D mask was encoded")
    except ValueError as error:
        assert str(error) == "Mask must be 2D"

    name = os.path.join(sys.argv[1], "mask.trnl")
    assert t.write(name, mask) is None
    with open(name, "rb") as f:
        assert f.read() == IMAGE

    info = t.info(name)
    assert info == INFO and list(info) == list(INFO)
    assert t.info_buffer(IMAGE) == INFO
    assert t.info_buffer(bytearray(IMAGE)) == INFO

    # The size and header checks need no NumPy.
    for data, message in [(IMAGE[:10], "{support.HEADER_MISSING}"), (IMAGE[:21], "{support.NOT_ALIGNED}")]:
        try:
            t.decode(data)
            raise AssertionError("short data was decoded")
        except ValueError as error:
            assert str(error) == message

    for attempt in range(2):
        for call in (lambda: t.decode(IMAGE), lambda: t.read(name)):
            try:
                call()
                raise AssertionError("decoded without NumPy")
            except ImportError:
                pass

    assert not any(n == "numpy" or n.startswith("numpy.") for n in sys.modules if sys.modules[n] is not None)

    # A failed attempt leaves nothing behind: once NumPy can be imported,
    # decoding works in the same process.
    unblock()
    result = t.decode(IMAGE)
    assert result.tolist() == {EXAMPLE.mask.tolist()}, result
    assert t.read(name).tolist() == {EXAMPLE.mask.tolist()}
    print("all checks passed")
"""


@pytest.mark.parametrize("blocker", list(BLOCKERS.values()), ids=list(BLOCKERS))
def test_module_works_without_numpy_until_an_array_is_built(blocker, tmp_path):
    script = "import sys\n" + textwrap.dedent(blocker) + textwrap.dedent(CHECKS)
    run = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, cwd=tmp_path, timeout=120
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "all checks passed"
