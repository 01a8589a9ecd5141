#!/usr/bin/env bash
# Benchmarks decoding with the WebAssembly module in Node and in headless
# Chromium against the native decoder of the Python package, on the
# benchmark's native-size and 4000 x 4000 masks. Writes docs/benchmark-wasm.md
# (a few minutes on 2 idle cores); --quick is a smoke run on the 4000 x 4000
# masks whose report goes to build/bench-quick/. Its own environment,
# build/venvs/bench-wasm.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_apt nodejs chromium
bash scripts/build-wasm.sh >/dev/null
make_venv build/venvs/bench-wasm
install_module build/venvs/bench-wasm bench --config-settings=build-dir=build/bench-wasm-module
build/venvs/bench-wasm/bin/python -m pip install -q --disable-pip-version-check playwright

log "WebAssembly decoding benchmark"
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/venvs/bench-wasm/bin/python bench/wasm.py "$@"
