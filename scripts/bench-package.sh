#!/usr/bin/env bash
# Benchmarks the pytarnelis package against the low-level module: two-thread
# scaling of encode, read and decode on 4000 x 4000 masks, and the per-call
# overhead on a 1 x 1 mask. Writes docs/benchmark-package.md (about 2 minutes
# on 2 idle cores); --quick is a smoke run whose report goes to build/bench-quick/.
# Shares the benchmark's environment build/venvs/bench.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

make_venv build/venvs/bench
install_module build/venvs/bench bench --config-settings=build-dir=build/bench-module

log "Package benchmark"
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/venvs/bench/bin/python bench/package.py "$@"
