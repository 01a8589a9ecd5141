#!/usr/bin/env bash
# Runs every test: the codec's C++ tests (plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer), the Python tests of _pytarnelis and of the
# pytarnelis package, the store codecs against zarr 3 (oldest and newest), zarr 2
# and a dask cluster, the same on Python 3.13, the repaired manylinux wheel,
# the C++ tests on emulated Windows, aarch64 and s390x and a macOS compile,
# the Pillow and napari plugins, the documentation site, the C library
# compiled to WebAssembly in Node and headless Chromium,
# each fuzzer for a short run,
# and the Python tests again against an AddressSanitizer build of the module.
# Works on a fresh machine: installs what it needs first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

ensure_apt libgtest-dev clang libclang-rt-14-dev
make_venv build/venvs/main
install_module build/venvs/main test,cli,typing,zarr
export PATH="$ROOT/build/venvs/main/bin:$PATH"

# One wheel of this tree for every stage that installs the package into an environment of its own.
TARNELIS_WHEEL="$(package_wheel)"
export TARNELIS_WHEEL

log "C++ codec tests"
cmake -S . -B build/cpp -G Ninja -DTARNELIS_BUILD_TESTS=ON -DTARNELIS_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

log "C++ codec tests under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/cpp-asan -G Ninja -DTARNELIS_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
    -DTARNELIS_SANITIZE=address,undefined >/dev/null
cmake --build build/cpp-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/cpp-asan --output-on-failure

log "Python tests"
(cd tests/python && "$ROOT/build/venvs/main/bin/python" -m pytest -q -p no:cacheprovider)

log "Package tests (pytarnelis)"
(cd tests/package && "$ROOT/build/venvs/main/bin/python" -m pytest -q -p no:cacheprovider)

log "Type checks: mypy --strict and pyright in strict mode, on the package and on a user's script"
mypy --strict src/pytarnelis
# From its own folder the script sees the installed package, as a user's would.
(cd tests/typing && mypy --strict --config-file "$ROOT/pyproject.toml" uses_every_function.py)
pyright --pythonpath "$ROOT/build/venvs/main/bin/python" src/pytarnelis tests/typing
(cd tests/typing && pyright --pythonpath "$ROOT/build/venvs/main/bin/python" --verifytypes pytarnelis --ignoreexternal)

log "Stubs against the built modules: mypy's stubtest"
# The stubs as written in the tree, checked against the installed modules.
MYPYPATH=bindings:src python -m mypy.stubtest --allowlist tests/typing/stubtest-allowlist.txt _pytarnelis pytarnelis._native

log "The sdist builds, and installs both modules and the command into a fresh environment"
rm -rf build/sdist build/sdist-venv
python -m build --sdist --outdir build/sdist . >/dev/null
"$(python312)" -m venv build/sdist-venv
build/sdist-venv/bin/python -m pip install -q --disable-pip-version-check build/sdist/pytarnelis-*.tar.gz
(cd build && sdist-venv/bin/python -c '
import numpy as np, _pytarnelis, pytarnelis
mask = np.arange(12, dtype=np.int64).reshape(3, 4)
assert np.array_equal(pytarnelis.decode(_pytarnelis.encode(mask.astype(np.uint8))), mask)
print("sdist install works:", pytarnelis.__version__)
' && sdist-venv/bin/tarnelis --version)

log "Store codec tests (zarr 3 oldest and newest, zarr 2, dask cluster)"
bash scripts/test-zarr.sh

log "Python 3.13: module, package and store codec tests"
bash scripts/test-python313.sh

log "The manylinux wheel, repaired and installed without a compiler"
bash scripts/test-wheel.sh

log "Windows x86-64 (wine), Linux aarch64 and s390x (qemu-user): C++ tests and fuzz replays; macOS compile"
bash scripts/test-platforms.sh

log "Plugin tests (Pillow oldest and newest, napari through npe2 and in a viewer under Xvfb)"
bash scripts/test-plugins.sh

log "Documentation site (built with warnings as errors, examples run)"
bash scripts/test-docs.sh

log "WebAssembly: the C library in Node and headless Chromium, against the package and the native library"
bash scripts/test-wasm.sh

if [[ -x scripts/fuzz.sh ]]; then
    log "Fuzzers, ${FUZZ_SECONDS} s each"
    scripts/fuzz.sh all "$FUZZ_SECONDS"
fi

if [[ -x scripts/test-python-asan.sh ]]; then
    log "Python tests against the module built with AddressSanitizer"
    scripts/test-python-asan.sh
fi

log "All tests passed"
