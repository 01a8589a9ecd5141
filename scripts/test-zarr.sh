#!/usr/bin/env bash
# Tests of the chunked-store codecs (pytarnelis.zarr, pytarnelis.numcodecs) against the
# store libraries users have: the oldest and the newest supported zarr-python 3 (the
# newest with dask.distributed, for the cluster test) and zarr-python 2 with numcodecs.
# Each environment (kept in build/venvs/ between runs) installs the same wheel, built once.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

WHEEL="$(package_wheel)"

# store_env NAME REQUIREMENTS...: an environment with the wheel and the requirements,
# then the store tests in it, run from outside the source tree so the installed package
# (and its entry points) is what they see.
store_env() {
    local name="$1"
    shift
    log "Store tests with $name: $*"
    local venv
    venv="$(wheel_env "$name" "$@")"
    "$venv/bin/python" -c 'import zarr, numcodecs; print("zarr", zarr.__version__, "numcodecs", numcodecs.__version__)'
    (cd "$ROOT/tests/stores" && "$venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir=. .)
}

store_env zarr-newest "$WHEEL[test,zarr,dask]"
store_env zarr-oldest "$WHEEL[test]" "zarr==3.1.6" "numcodecs==0.15.*"
store_env zarr-2 "$WHEEL[test,zarr2]"
