#!/usr/bin/env bash
# The C library compiled to WebAssembly (scripts/build-wasm.sh), tested:
#   - in Node (node --test tests/wasm/): byte for byte against the Python
#     package on the benchmark's native-size masks and masks at the edges,
#     both encoders, round trips, and the hostile files refused with the
#     status and message the native C library gives (tests/c/consumer.c,
#     built here against tarnelis_static, prints them);
#   - the C, C++ and Rust programs of the guide's page on the C library
#     (examples/), built against the same native library;
#   - in headless Chromium (tests/wasm/test_browser.py): the documentation's
#     mask viewer (docs/guide/browser.md) opens a mask and draws it in the
#     package's palette.
# Works on a fresh machine: installs what it needs first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_apt nodejs chromium
DIST="$(bash scripts/build-wasm.sh | tail -n 1)"
WHEEL="$(package_wheel)"
# One wheel for both environments below, as in the test command.
TARNELIS_WHEEL="$WHEEL"
export TARNELIS_WHEEL
# scikit-image for the benchmark's masks; Playwright (its driver only: the
# browser is Debian's chromium) and Pillow for the browser test.
VENV="$(wheel_env wasm "$WHEEL[test]" scikit-image playwright pillow)"
CASES="$ROOT/build/wasm/cases"

log "WebAssembly: cases from the Python package into $CASES"
"$VENV/bin/python" tests/c/write_cases.py "$CASES" --corpus

log "WebAssembly: the native C consumer on the same cases (build/wasm/native)"
NATIVE=build/wasm/native
cmake -S . -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNELIS_BUILD_LIBRARY=ON >/dev/null
cmake --build "$NATIVE" --target tarnelis_static
cc -std=c11 -O2 -Wall -Wextra -Werror -pedantic -DTARNELIS_STATIC -Icodec/include -c tests/c/consumer.c \
    -o "$NATIVE/consumer.o"
c++ "$NATIVE/consumer.o" "$NATIVE/codec/libtarnelis.a" -o "$NATIVE/consumer_c"
"$NATIVE/consumer_c" "$CASES" >"$CASES/consumer.txt"
tail -n 1 "$CASES/consumer.txt"
"$VENV/bin/python" tests/c/write_cases.py "$CASES" --check "$CASES/consumer.txt"

log "The guide's C, C++ and Rust callers (examples/) against the same native library"
# Rust from rustup where the machine has it, else Debian's.
command -v cargo >/dev/null || [[ -x "$HOME/.cargo/bin/cargo" ]] || ensure_apt cargo
TARNELIS_NATIVE_DIR="$ROOT/$NATIVE" "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests/wasm/test_guide_callers.py

log "WebAssembly: the module in Node $(node --version)"
TARNELIS_WASM_DIST="$DIST" TARNELIS_CASES="$CASES" node --test tests/wasm/

log "WebAssembly: the documentation site with the viewer, into build/wasm/site"
DOCS_VENV="$(wheel_env docs "$WHEEL[docs,cli,zarr,pillow,napari]")"
rm -rf build/wasm/site docs/_generated
"$DOCS_VENV/bin/python" -m sphinx -W --keep-going -q -b html docs build/wasm/site

log "WebAssembly: the documentation's viewer in headless Chromium $(chromium --version 2>/dev/null | awk '{print $2}')"
TARNELIS_SITE="$ROOT/build/wasm/site" "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests/wasm/test_browser.py
