"""The C library as its users get it: built and installed into a prefix of
its own, found by a separate project with find_package and with pkg-config,
called from C11 (strict, warnings as errors), from C++, from Python's ctypes,
and under AddressSanitizer. Its bytes are the Python package's on the same
masks, its refusals carry the package's words, and it exports nothing but
the tarnelis_ functions."""

import ctypes
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import pytarnelis

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
PIXEL_LIMIT = 22  # TARNELIS_ERROR_PIXEL_LIMIT


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{' '.join(map(str, command))}\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done.stdout


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    """The library built from this tree and installed with cmake --install."""
    build = tmp_path_factory.mktemp("library-build")
    prefix = tmp_path_factory.mktemp("prefix")
    run(
        [
            "cmake",
            "-S",
            ROOT,
            "-B",
            build,
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DCMAKE_INSTALL_PREFIX={prefix}",
        ]
    )
    run(["cmake", "--build", build, "--target", "tarnelis", "tarnelis_static"])
    run(["cmake", "--install", build])
    return prefix


def build_consumer(prefix, tmp_path, name, *options, sanitize=False):
    build = tmp_path / name
    flags = []
    if sanitize:
        flags = [
            "-DCMAKE_C_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer",
            "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer",
            "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined",
        ]
    env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    run(["cmake", "-S", HERE, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={prefix}", *options, *flags], env=env)
    run(["cmake", "--build", build], env=env)
    return build


def masks():
    """Masks like the ones users store, and shapes at the edges."""
    rng = np.random.default_rng(5)
    label_map = np.zeros((240, 320), np.uint8)
    for value in range(1, 40):
        r, c = rng.integers(0, 220), rng.integers(0, 300)
        label_map[r : r + rng.integers(5, 60), c : c + rng.integers(5, 90)] = value
    instance = np.zeros((480, 640), np.uint8)
    instance[100:300, 200:500] = 3
    yield "label_map", label_map
    yield "instance", instance
    yield "noise", rng.integers(0, 6, (64, 97), dtype=np.uint8)
    yield "every_value", np.arange(256, dtype=np.uint8).reshape(16, 16)
    yield "column", rng.integers(0, 3, (300, 1), dtype=np.uint8)
    yield "row", np.repeat(rng.integers(0, 4, (1, 50), dtype=np.uint8), 7, axis=1)
    yield "stripes", np.repeat(np.arange(40, dtype=np.uint8)[:, None] % 2, 1000, axis=1)
    for shape in [(0, 0), (0, 9), (5, 0), (1, 1)]:
        yield f"empty_{shape[0]}x{shape[1]}", np.zeros(shape, np.uint8)


def hostile():
    """Files that break the format, from the fuzzers' regression inputs and by hand."""
    image = pytarnelis.encode(np.array([[0, 0, 7], [0, 5, 7]], np.uint8))
    yield "empty", b""
    yield "short", image[:19]
    yield "misaligned", image[:27]
    yield "foreign", b"\x89PNG" + image[4:]
    yield "version_2", image[:4] + b"\x02" + image[5:]
    yield "cut", image[:20]
    # One row of 2^31 - 1 zeros in 28 bytes: symbol 0, one run of the whole width.
    width = 2**31 - 1
    yield (
        "bomb",
        struct.pack("<4sBBBBIII", b"trnl", 1, 0, 32, 1, 1, 1, width) + ((1 << 8) | (width << 9)).to_bytes(8, "little"),
    )
    for folder in ["decode", "queries"]:
        for path in sorted((ROOT / "fuzz" / "regressions" / folder).glob("*")):
            if path.is_file() and path.name != ".gitkeep":
                yield f"{folder}_{path.name}", path.read_bytes()


def package_refusal(data):
    """The package's error for the data, or None when it decodes."""
    try:
        pytarnelis.decode(data)
    except pytarnelis.TarnelisError as error:
        return error
    return None


@pytest.fixture(scope="session")
def cases(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cases")
    lines = []
    for name, mask in masks():
        (folder / f"{name}.raw").write_bytes(mask.tobytes())
        (folder / f"{name}.trn").write_bytes(pytarnelis.encode(mask))
        (folder / f"{name}.opt.trn").write_bytes(pytarnelis.encode(mask, optimize=True))
        lines.append(f"mask {name} {mask.shape[0]} {mask.shape[1]}")
    refusals = {}
    for name, data in hostile():
        (folder / f"{name}.bad").write_bytes(data)
        lines.append(f"bad {name}")
        refusals[name] = package_refusal(data)
    (folder / "manifest.txt").write_text("\n".join(lines) + "\n")
    return folder, refusals


def check_consumer(executable, cases):
    folder, refusals = cases
    out = run([executable, folder])
    seen = {}
    for line in out.splitlines():
        if line.startswith("bad "):
            _, name, code, message = line.split(" ", 3)
            seen[name] = (int(code), message)
    assert set(seen) == set(refusals)
    for name, expected in refusals.items():
        code, message = seen[name]
        if expected is None:
            assert code == 0, (name, message)
        elif isinstance(expected, pytarnelis.DecompressionBombError):
            assert code == PIXEL_LIMIT, (name, message)
        else:
            # The same words as the package's error (which may add figures).
            assert code != 0 and str(expected).startswith(message), (name, message, expected)


@pytest.mark.parametrize(
    "options",
    [[], ["-DTARNELIS_WITH_PKG_CONFIG=ON"], ["-DTARNELIS_STATIC_LINK=ON"]],
    ids=["find_package", "pkg-config", "static"],
)
def test_a_c_program_and_a_cpp_program_use_the_installed_library(prefix, cases, tmp_path, options):
    build = build_consumer(prefix, tmp_path, "consumer", *options)
    env = dict(os.environ, LD_LIBRARY_PATH=str(prefix / "lib"))
    check_consumer(build / "consumer_c", cases)
    assert "C++ consumer" in run([build / "consumer_cpp"], env=env)


def test_the_c_program_runs_clean_under_address_sanitizer(prefix, cases, tmp_path):
    build = build_consumer(prefix, tmp_path, "asan", "-DTARNELIS_STATIC_LINK=ON", sanitize=True)
    check_consumer(build / "consumer_c", cases)


def test_the_shared_library_exports_only_the_c_interface(prefix):
    library = prefix / "lib" / "libtarnelis.so"
    assert library.is_symlink() and os.readlink(library).startswith("libtarnelis.so.")
    soname = run(["objdump", "-p", library])
    assert f"SONAME               libtarnelis.so.{pytarnelis.__version__.split('.')[0]}" in soname
    symbols = run(["nm", "-D", "--defined-only", library]).split()
    names = [s for s in symbols if not s.startswith("0") and len(s) > 1]
    assert names and all(name.startswith("tarnelis_") for name in names), names


def test_python_reaches_the_library_through_ctypes(prefix):
    library = ctypes.CDLL(str(prefix / "lib" / "libtarnelis.so"))
    library.tarnelis_encode_bound.restype = ctypes.c_size_t
    library.tarnelis_encode_bound.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
    library.tarnelis_error_message.restype = ctypes.c_char_p
    mask = np.zeros((480, 640), np.uint8)
    mask[100:300, 200:500] = 3
    capacity = library.tarnelis_encode_bound(*mask.shape)
    out = (ctypes.c_uint8 * capacity)()
    size = ctypes.c_size_t()
    status = library.tarnelis_encode(
        mask.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)),
        ctypes.c_uint32(480),
        ctypes.c_uint32(640),
        ctypes.c_size_t(640),
        out,
        ctypes.c_size_t(capacity),
        ctypes.byref(size),
    )
    assert status == 0
    assert bytes(out[: size.value]) == pytarnelis.encode(mask)
    assert library.tarnelis_error_message(2) == b"Data is not aligned."


if shutil.which("cmake") is None or sys.platform != "linux":  # pragma: no cover - the stage runs on Linux
    pytestmark = pytest.mark.skip(reason="builds the library with CMake on Linux")
