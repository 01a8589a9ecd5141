#!/usr/bin/env bash
# The module's, the package's and the store codecs' Python tests on CPython
# 3.13 (the main test command runs them on 3.12), in build/venvs/py313 with
# the newest zarr 3. Works on a fresh machine: installs what it needs first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

VENV=build/venvs/py313
make_venv "$VENV" "$(python313)"
# The module for 3.13 is a build of its own; without pip's isolation and in a
# kept CMake folder it compiles only what changed since the last run.
install_build_requirements "$VENV"
install_module "$VENV" test,cli,zarr --no-build-isolation --config-settings=build-dir=build/py313-module
"$VENV/bin/python" -c 'import sys, zarr; print("Python", sys.version.split()[0], "zarr", zarr.__version__)'

log "Python tests on 3.13"
(cd tests/python && "$ROOT/$VENV/bin/python" -m pytest -q -p no:cacheprovider)
log "Package tests on 3.13"
(cd tests/package && "$ROOT/$VENV/bin/python" -m pytest -q -p no:cacheprovider)
log "Store codec tests on 3.13 (newest zarr 3)"
(cd tests/stores && "$ROOT/$VENV/bin/python" -m pytest -q -p no:cacheprovider --rootdir=. .)
