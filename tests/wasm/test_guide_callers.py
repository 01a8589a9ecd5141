"""The callers that the guide's page on the C library shows
(docs/guide/c-library.md includes them from examples/): the C program, the
C++ one and the Rust one (cargo, offline, no crates) built against the
native static library, each printing the shape and the label counts of a
mask as the package counts them, and refusing a hostile file with the
library's message and status.

TARNELIS_NATIVE_DIR is a native CMake build with tarnelis_static built
(scripts/test-wasm.sh makes build/wasm/native).
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import pytarnelis

ROOT = Path(__file__).resolve().parents[2]
NATIVE = Path(os.environ.get("TARNELIS_NATIVE_DIR", ROOT / "build" / "wasm" / "native"))
LIBRARY = NATIVE / "codec" / "libtarnelis.a"


def run(command: list[str], **kwargs: object) -> str:
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)  # type: ignore[call-overload]
    assert done.returncode == 0, f"{command}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return str(done.stdout)


@pytest.fixture(scope="module")
def programs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    assert LIBRARY.is_file(), f"build tarnelis_static into {NATIVE} first"
    out = tmp_path_factory.mktemp("callers")
    include = f"-I{ROOT / 'codec' / 'include'}"
    run(
        [
            "cc",
            "-std=c11",
            "-O2",
            "-Wall",
            "-Wextra",
            "-Werror",
            "-pedantic",
            "-DTARNELIS_STATIC",
            include,
            "-c",
            str(ROOT / "examples/c/trn_labels.c"),
            "-o",
            str(out / "c.o"),
        ]
    )
    run(["c++", str(out / "c.o"), str(LIBRARY), "-o", str(out / "c")])
    run(
        [
            "c++",
            "-std=c++17",
            "-O2",
            "-Wall",
            "-Wextra",
            "-Werror",
            "-pedantic",
            "-DTARNELIS_STATIC",
            include,
            str(ROOT / "examples/c/trn_labels.cpp"),
            str(LIBRARY),
            "-o",
            str(out / "cpp"),
        ]
    )
    cargo = shutil.which("cargo") or str(Path.home() / ".cargo" / "bin" / "cargo")
    target = ROOT / "build" / "wasm" / "rust-target"
    env = dict(os.environ, TARNELIS_LIB_DIR=str(LIBRARY.parent), CARGO_TARGET_DIR=str(target))
    run(
        [
            cargo,
            "build",
            "--offline",
            "--release",
            "--quiet",
            "--manifest-path",
            str(ROOT / "examples/rust/Cargo.toml"),
        ],
        env=env,
    )
    return {"c": out / "c", "cpp": out / "cpp", "rust": target / "release" / "trn_labels"}


def counted(mask: np.ndarray) -> str:
    labels, counts = np.unique(mask, return_counts=True)
    listed = ", ".join(f"{label} x {count}" for label, count in zip(labels, counts))
    return f"{mask.shape[0]} x {mask.shape[1]}:" + (f" {listed}" if listed else "") + "\n"


MASKS = {
    "instance": np.pad(np.full((200, 300), 3, np.uint8), ((100, 180), (200, 140))),
    "every_value": np.arange(256, dtype=np.uint8).reshape(16, 16),
    "empty": np.zeros((0, 9), np.uint8),
}
REFUSED = {
    "misaligned": (pytarnelis.encode(np.ones((2, 3), np.uint8))[:27], "Data is not aligned. (status 2)"),
    "bomb": (
        bytes.fromhex("74726e6c010020010100000001000000ffffff7f")
        + ((1 << 8) | ((2**31 - 1) << 9)).to_bytes(8, "little"),
        "Mask exceeds the pixel limit and could be a decompression bomb. (status 22)",
    ),
}


@pytest.mark.parametrize("language", ["c", "cpp", "rust"])
def test_each_caller_counts_the_labels_as_the_package_does_and_refuses_with_the_library_words(
    programs, tmp_path, language
):
    program = str(programs[language])
    for name, mask in MASKS.items():
        path = tmp_path / f"{name}.trn"
        pytarnelis.write(path, mask)
        assert run([program, str(path)]) == counted(mask), name
    for name, (data, words) in REFUSED.items():
        path = tmp_path / f"{name}.trn"
        path.write_bytes(data)
        done = subprocess.run([program, str(path)], capture_output=True, text=True)
        assert (done.returncode, done.stdout, done.stderr) == (1, "", f"{path}: {words}\n"), name
