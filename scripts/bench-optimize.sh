#!/usr/bin/env bash
# Measures the optimizing encoder against the default one, PNG, zstd and zlib
# on the benchmark corpus and writes docs/benchmark-optimize.md; arguments go
# to bench/optimize.py (--no-large skips the 4000 x 4000 masks, --out FILE).
# Uses the benchmark's environment (.venv-bench), set up as scripts/bench.sh does.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

make_venv .venv-bench
install_module .venv-bench bench --config-settings=build-dir=build/bench-module

log "Optimizing encoder benchmark"
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE .venv-bench/bin/python bench/optimize.py "$@"
