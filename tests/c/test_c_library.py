"""The C library as its users get it: built and installed into a prefix of
its own, found by a separate project with find_package and with pkg-config,
called from C11 (strict, warnings as errors), from C++, from Python's ctypes,
and under AddressSanitizer. Its bytes are the Python package's on the same
masks, its refusals carry the package's words, and it exports nothing but
the tarnelis_ functions."""

import ctypes
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import pytarnelis

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import write_cases  # noqa: E402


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


@pytest.fixture(scope="session")
def cases(tmp_path_factory):
    """The masks and hostile files of write_cases.py, with the package's verdicts."""
    folder = tmp_path_factory.mktemp("cases") / "cases"
    write_cases.write(folder, corpus=False)
    return folder


def check_consumer(executable, cases, tmp_path):
    output = tmp_path / f"{Path(executable).name}.out"
    output.write_text(run([executable, cases]))
    assert write_cases.check(cases, output) == []


@pytest.mark.parametrize(
    "options",
    [[], ["-DTARNELIS_WITH_PKG_CONFIG=ON"], ["-DTARNELIS_STATIC_LINK=ON"]],
    ids=["find_package", "pkg-config", "static"],
)
def test_a_c_program_and_a_cpp_program_use_the_installed_library(prefix, cases, tmp_path, options):
    build = build_consumer(prefix, tmp_path, "consumer", *options)
    env = dict(os.environ, LD_LIBRARY_PATH=str(prefix / "lib"))
    check_consumer(build / "consumer_c", cases, tmp_path)
    assert "C++ consumer" in run([build / "consumer_cpp"], env=env)


def test_the_c_program_runs_clean_under_address_sanitizer(prefix, cases, tmp_path):
    build = build_consumer(prefix, tmp_path, "asan", "-DTARNELIS_STATIC_LINK=ON", sanitize=True)
    check_consumer(build / "consumer_c", cases, tmp_path)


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
