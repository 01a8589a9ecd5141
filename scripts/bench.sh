#!/usr/bin/env bash
# Runs the benchmark: builds _pytarnelis from this tree into its own virtual
# environment (build/venvs/bench, with the comparison codecs of the `bench` extra)
# and runs bench/run.py, passing every argument through, e.g.
#   scripts/bench.sh            full run, writes docs/benchmark.md and .png (about 1 min
#                               to build, 3 to 4 min to measure on 2 idle cores)
#   scripts/bench.sh --quick    smoke run on the small masks (~30 s after the build),
#                               report in build/bench-quick/
#   scripts/bench.sh --out DIR  write the report elsewhere
# Works on a fresh machine: installs what it needs first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

make_venv build/venvs/bench
# Own build directory, so this never touches the test command's build.
install_module build/venvs/bench bench --config-settings=build-dir=build/bench-module

log "Benchmark"
# OpenBLAS tuning variables of the surrounding shell are left out, so every
# run sees the library's own defaults.
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/venvs/bench/bin/python bench/run.py "$@"
