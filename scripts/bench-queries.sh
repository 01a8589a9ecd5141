#!/usr/bin/env bash
# Benchmarks the queries on encoded masks (regions, overlap, COCO RLE, crop)
# against decoding and against NumPy, scikit-image, SciPy and pycocotools.
# Writes docs/benchmark-queries.md (a few minutes on 2 idle cores); --quick is
# a smoke run whose report goes to build/bench-quick/. Its own environment,
# build/venvs/bench-queries.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

make_venv build/venvs/bench-queries
install_module build/venvs/bench-queries bench --config-settings=build-dir=build/bench-queries-module

log "Queries benchmark"
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/venvs/bench-queries/bin/python bench/queries.py "$@"
