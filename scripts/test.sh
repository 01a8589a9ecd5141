#!/usr/bin/env bash
# The test command, in stages.
#
#   scripts/test.sh                 every stage, in the order below (CI runs this)
#   scripts/test.sh STAGE...        only the named stages, in the order given
#   scripts/test.sh quick           the inner loop after an edit: cpp and python
#   scripts/test.sh --help          the stages, one line each
#
# Works on a fresh machine: each stage installs what it needs first. What the
# stages make (environments, CMake folders, the wheel, corpora) lives in build/
# and is reused by the next run, so a second run compiles only what changed.
# The module is built once per run, as one wheel (build/wheel-cp312) that
# every Python 3.12 environment installs; the Python 3.13, sdist and
# AddressSanitizer stages build their own, as they must.
#
# Environment: FUZZ_SECONDS (default 60), the fuzzing time of each fuzzer;
# HYPOTHESIS_PROFILE=thorough, a longer property search.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

# Every stage in the order of a full run, with what it runs.
STAGES=(style cpp cppsan python types clib sdist stores py313 wheel platforms plugins docs wasm fuzz asan)
declare -A ABOUT=(
    [style]="ruff (lint and format) on the Python sources, clang-format on the C and C++ ones: nothing to change"
    [cpp]="C++ tests of the codec and file layer (GoogleTest through CTest), build/cpp"
    [cppsan]="the same C++ tests under AddressSanitizer, LeakSanitizer and UBSan, build/cpp-asan"
    [python]="module (tests/python) and package (tests/package) tests against the wheel in build/venvs/main"
    [types]="mypy --strict and pyright (strict) on the package and on a user's script (tests/typing); stubtest on the stubs"
    [clib]="the C library installed into a prefix and used from C11, C++ and ctypes, with find_package and pkg-config (tests/c)"
    [sdist]="the sdist builds, and installs both modules and the command into its own environment"
    [stores]="zarr and numcodecs codecs with the oldest and newest zarr 3, zarr 2 and a dask cluster (scripts/test-zarr.sh)"
    [py313]="module, package and store tests on Python 3.13 (scripts/test-python313.sh)"
    [wheel]="the manylinux wheel, repaired and installed without a compiler (scripts/test-wheel.sh)"
    [platforms]="C++ tests on emulated Windows, aarch64 and s390x, and a macOS compile (scripts/test-platforms.sh)"
    [plugins]="Pillow plugin (oldest and newest Pillow), napari plugin through npe2 and in a viewer (scripts/test-plugins.sh)"
    [docs]="the documentation site (warnings as errors, cross-references resolved), its examples, checks of the built HTML and screenshots of every page in headless Chromium (scripts/test-docs.sh)"
    [wasm]="the C library compiled to WebAssembly: in Node and in a page of the site in headless Chromium (scripts/test-wasm.sh)"
    [fuzz]="replays of the fuzz corpora and regressions, then each fuzzer for FUZZ_SECONDS (scripts/fuzz.sh)"
    [asan]="module and package tests against a build of the module with AddressSanitizer (scripts/test-python-asan.sh)"
)
# Stages that install the wheel of this run.
declare -A NEEDS_WHEEL=([python]=1 [types]=1 [clib]=1 [stores]=1 [wheel]=1 [plugins]=1 [docs]=1 [wasm]=1)

usage() {
    echo "usage: scripts/test.sh [STAGE...]   (no stage: every stage, in this order)"
    echo
    printf '  %-10s %s\n' quick "the inner loop after an edit: the stages cpp and python"
    local stage
    for stage in "${STAGES[@]}"; do
        printf '  %-10s %s\n' "$stage" "${ABOUT[$stage]}"
    done
}

# cpp_tests DIR CMAKE_OPTIONS...: configures and builds the C++ tests in DIR
# and runs them; the ASan, LSan and UBSan options apply only to a build with
# TARNELIS_SANITIZE.
cpp_tests() {
    local dir="$1"
    shift
    ensure_apt libgtest-dev clang libclang-rt-14-dev
    make_venv build/venvs/main
    export PATH="$ROOT/build/venvs/main/bin:$PATH"
    cmake -S . -B "$dir" -G Ninja -DTARNELIS_BUILD_TESTS=ON "$@" >/dev/null
    cmake --build "$dir"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
}

stage_cpp() {
    cpp_tests build/cpp -DTARNELIS_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

stage_cppsan() {
    cpp_tests build/cpp-asan -DCMAKE_BUILD_TYPE=Debug -DTARNELIS_SANITIZE=address,undefined
}

stage_python() {
    local venv
    venv="$(main_env)"
    log "Module tests (tests/python)"
    (cd tests/python && "$venv/bin/python" -m pytest -q -p no:cacheprovider)
    log "Package tests (tests/package)"
    (cd tests/package && "$venv/bin/python" -m pytest -q -p no:cacheprovider)
}

stage_types() {
    local venv
    venv="$(main_env)"
    mypy=("$venv/bin/python" -m mypy --strict)
    pyright=("$venv/bin/pyright" --pythonpath "$venv/bin/python")
    "${mypy[@]}" src/pytarnelis
    # From its own folder the script sees the installed package, as a user's would.
    (cd tests/typing && "${mypy[@]}" --config-file "$ROOT/pyproject.toml" uses_every_function.py)
    "${pyright[@]}" src/pytarnelis tests/typing
    (cd tests/typing && PATH="$venv/bin:$PATH" "${pyright[@]}" --verifytypes pytarnelis --ignoreexternal)
    log "stubtest: the stubs against the built modules"
    MYPYPATH=bindings:src "$venv/bin/python" -m mypy.stubtest --allowlist tests/typing/stubtest-allowlist.txt \
        _pytarnelis pytarnelis._native
}

stage_style() {
    local venv="build/venvs/main"
    make_venv "$venv"
    venv_install "$venv" "ruff==0.17.7" "clang-format==18.1.8"
    "$venv/bin/ruff" check .
    "$venv/bin/ruff" format --check .
    git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 "$venv/bin/clang-format" --dry-run --Werror
}

stage_clib() {
    local venv
    venv="$(main_env)"
    ensure_apt pkg-config
    (cd tests/c && "$venv/bin/python" -m pytest -q -p no:cacheprovider)
}

stage_sdist() {
    local venv="build/venvs/main" sdist_venv="build/venvs/sdist"
    make_venv "$venv"
    venv_install "$venv" build
    rm -rf build/sdist
    "$venv/bin/python" -m build --sdist --outdir build/sdist . >/dev/null
    [[ -x "$sdist_venv/bin/python" ]] || "$(python312)" -m venv "$sdist_venv"
    # pip builds an sdist named by its file in its own isolated environment
    # and reinstalls it over the last run's, as a user's pip would build it.
    log "Building the sdist and installing it into $sdist_venv"
    "$sdist_venv/bin/python" -m pip install -q --disable-pip-version-check build/sdist/pytarnelis-*.tar.gz
    # From outside the source tree, so the installed modules are what it sees.
    (cd build && "$ROOT/$sdist_venv/bin/python" -c '
import sys, numpy as np, _pytarnelis, pytarnelis
mask = np.arange(12, dtype=np.int64).reshape(3, 4)
assert np.array_equal(pytarnelis.decode(_pytarnelis.encode(mask.astype(np.uint8))), mask)
for module in (_pytarnelis, pytarnelis):
    assert module.__file__.startswith(sys.prefix), module.__file__
print("sdist install works:", pytarnelis.__version__)
' && "$ROOT/$sdist_venv/bin/tarnelis" --version)
}

stage_stores() { bash scripts/test-zarr.sh; }
stage_py313() { bash scripts/test-python313.sh; }
stage_wheel() { bash scripts/test-wheel.sh; }
stage_platforms() { bash scripts/test-platforms.sh; }
stage_plugins() { bash scripts/test-plugins.sh; }
stage_docs() { bash scripts/test-docs.sh; }
stage_wasm() { bash scripts/test-wasm.sh; }
stage_fuzz() { bash scripts/fuzz.sh all "$FUZZ_SECONDS"; }
stage_asan() { bash scripts/test-python-asan.sh; }

# The stages to run, checked before anything runs.
selected=()
for arg in "$@"; do
    case "$arg" in
        -h | --help | help) usage; exit 0 ;;
        quick) selected+=(cpp python) ;;
        *)
            if [[ -z "${ABOUT[$arg]:-}" ]]; then
                echo "unknown stage: $arg" >&2
                usage >&2
                exit 2
            fi
            selected+=("$arg")
            ;;
    esac
done
((${#selected[@]})) || selected=("${STAGES[@]}")
# Each stage once, where it was first named.
declare -A seen=()
stages=()
for stage in "${selected[@]}"; do
    [[ -n "${seen[$stage]:-}" ]] || stages+=("$stage")
    seen[$stage]=1
done
selected=("${stages[@]}")

# One wheel of this tree for every stage that installs the package.
for stage in "${selected[@]}"; do
    if [[ -n "${NEEDS_WHEEL[$stage]:-}" ]]; then
        TARNELIS_WHEEL="$(package_wheel)"
        export TARNELIS_WHEEL
        break
    fi
done

start=$SECONDS
timings=()
for stage in "${selected[@]}"; do
    log "Stage $stage: ${ABOUT[$stage]}"
    stage_start=$SECONDS
    "stage_$stage"
    timings+=("$(printf '%-10s %5d s' "$stage" $((SECONDS - stage_start)))")
done

log "Passed: ${selected[*]} in $((SECONDS - start)) s"
printf '  %s\n' "${timings[@]}"
