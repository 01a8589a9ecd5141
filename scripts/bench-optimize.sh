#!/usr/bin/env bash
# Measures the optimizing encoder against the default one, PNG, zstd and zlib
# on the benchmark corpus and writes docs/benchmark-optimize.md; arguments go
# to bench/optimize.py (--no-large skips the 4000 x 4000 masks, --out FILE).
# Uses the benchmark's environment (build/venvs/bench), set up as scripts/bench.sh does.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

make_venv build/venvs/bench
install_module build/venvs/bench bench --config-settings=build-dir=build/bench-module

log "Optimizing encoder benchmark"
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/venvs/bench/bin/python bench/optimize.py "$@"
