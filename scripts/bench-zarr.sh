#!/usr/bin/env bash
# Runs the zarr benchmark: builds pytarnelis from this tree into its own virtual
# environment (build/venvs/bench-zarr, with the newest zarr, numcodecs and scikit-image) and
# runs bench/zarr_bench.py, passing every argument through, e.g.
#   scripts/bench-zarr.sh            full run, writes docs/zarr-benchmark.md (about 3 min)
#   scripts/bench-zarr.sh --quick    smoke run on small stacks, report in build/bench-zarr-quick/
# Works on a fresh machine: installs what it needs first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

make_venv build/venvs/bench-zarr
# Own build directory, so this never touches the test command's build.
install_module build/venvs/bench-zarr zarr,demo --config-settings=build-dir=build/bench-zarr-module

log "zarr benchmark"
exec build/venvs/bench-zarr/bin/python bench/zarr_bench.py "$@"
