#!/usr/bin/env bash
# Runs the Python tests against _pytarnelis built with AddressSanitizer, so a
# bad read or write in the module or the codec fails the run even when the
# Python-level result happens to look right.
#
# The module goes into its own virtual environment, build/venvs/asan (the normal
# build/venvs/main is left alone), built with g++ in build/asan-<wheel tag>. The
# interpreter itself is not instrumented, so gcc's ASan runtime (and
# libstdc++) is preloaded; leak detection is off because CPython keeps memory
# until exit by design.
# Reports are written to build/asan-logs/ (subprocesses included) and any
# report fails the run.
#
# Environment:
#   HYPOTHESIS_PROFILE   hypothesis profile of tests/python/conftest.py to use
#                        (default: the suite's own default)
#   PYTEST_ARGS          extra pytest arguments, e.g. "-x -k decode"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

VENV=build/venvs/asan
LOG_DIR="$ROOT/build/asan-logs"

ensure_apt g++ libasan8
make_venv "$VENV"

# The build requirements live in the venv and the build runs without pip's
# isolation, so the include paths stay the same from run to run and CMake
# rebuilds only what changed in build/asan-<wheel tag>.
install_build_requirements "$VENV"

# The module must be built by the compiler whose ASan runtime is preloaded.
export CC=gcc CXX=g++
install_module "$VENV" test,cli --no-build-isolation \
    --config-settings=cmake.define.TARNELIS_SANITIZE=address \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir=build/asan-{wheel_tag}

# The interpreter is not linked with libstdc++, which the module loads later:
# preloaded with the ASan runtime it is there when ASan starts, so ASan can
# intercept C++ throws (otherwise the first throw fails an ASan CHECK).
libasan="$(gcc -print-file-name=libasan.so)"
libstdcxx="$(g++ -print-file-name=libstdc++.so.6)"
for lib in "$libasan" "$libstdcxx"; do
    if [[ ! -e "$lib" ]]; then
        echo "gcc runtime library not found: $lib" >&2
        exit 1
    fi
done
module_file="$("$VENV/bin/python" -c 'import importlib.util as u; print(u.find_spec("_pytarnelis").origin)')"
if [[ "$(ldd "$module_file")" != *libasan* ]]; then
    echo "_pytarnelis in $VENV is not linked with AddressSanitizer" >&2
    exit 1
fi

rm -rf "$LOG_DIR"
mkdir -p "$LOG_DIR"

# run_asan CMD...: runs CMD with the ASan runtime preloaded. An allocation
# that cannot be served returns null (so the module raises MemoryError, as
# without ASan) instead of ending the process; the tests that claim huge masks
# then run here too.
run_asan() {
    LD_PRELOAD="$libasan $libstdcxx" \
        ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=0:log_path=$LOG_DIR/asan" \
        "$@"
}

# check_reports: fails when any process wrote a report.
check_reports() {
    local reports
    reports=$(find "$LOG_DIR" -type f | sort)
    if [[ -n "$reports" ]]; then
        echo "AddressSanitizer reports:" >&2
        for f in $reports; do
            echo "--- $f" >&2
            cat "$f" >&2
        done
        exit 1
    fi
}

status=0

log "Smoke test of the ASan build: encode, decode and info on good and malformed data"
run_asan "$VENV/bin/python" - <<'EOF' || status=$?
import sys

import numpy as np
import _pytarnelis as t

sys.path.insert(0, "tests")
from worked_examples import EXAMPLES

# The hand-checked masks and images of tests/data/worked_examples.txt.
for example in EXAMPLES:
    assert not example.encoder_made or t.encode(example.mask) == example.image, example.name
    assert np.array_equal(t.decode(example.image), example.mask), example.name
    assert t.info_buffer(example.image)["shape"] == example.shape, example.name

rng = np.random.default_rng(0)
for shape in [(0, 0), (0, 5), (4, 0), (1, 1), (7, 300), (300, 7)]:
    m = rng.integers(0, 3, size=shape, dtype=np.uint8)
    assert np.array_equal(t.decode(t.encode(m)), m)

# Every truncation and every single-byte corruption must be refused or decoded
# without touching memory outside the data.
big = t.encode(rng.integers(0, 4, size=(20, 33), dtype=np.uint8))
for n in range(len(big)):
    try:
        t.decode(big[:n])
    except ValueError:
        pass
for i in range(len(big)):
    for v in (0x00, 0xFF, big[i] ^ 0x01):
        data = bytearray(big)
        data[i] = v
        try:
            t.decode(bytes(data))
            t.info_buffer(bytes(data))
        except ValueError:
            pass
print("smoke test passed")
EOF
check_reports
if ((status != 0)); then
    echo "smoke test failed (exit status $status)" >&2
    exit "$status"
fi

for suite in python package; do
    log "${suite^} tests under AddressSanitizer"
    # shellcheck disable=SC2086
    (cd "tests/$suite" && run_asan "$ROOT/$VENV/bin/python" -m pytest -q -p no:cacheprovider ${PYTEST_ARGS:-}) \
        || status=$?
    check_reports
    if ((status != 0)); then
        echo "${suite^} tests failed under AddressSanitizer (pytest exit status $status)" >&2
        exit "$status"
    fi
done
log "No AddressSanitizer reports"
