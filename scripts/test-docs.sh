#!/usr/bin/env bash
# Builds the documentation site into build/docs with warnings as errors (its pictures are
# drawn at build time by docs/figures.py) and runs every code example of its pages.
# The API pages are made from the docstrings of the installed wheel.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

WHEEL_DIR="$ROOT/build/docs-wheel"
VENV="$ROOT/build/venvs/docs"
rm -rf "$WHEEL_DIR"
make_venv build/venvs/main
log "Building the pytarnelis wheel for the documentation"
"$ROOT/build/venvs/main/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps . -w "$WHEEL_DIR"
WHEEL="$(ls "$WHEEL_DIR"/pytarnelis-*.whl)"
rm -rf "$VENV"
"$(python312)" -m venv "$VENV"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check "$WHEEL[docs,cli,zarr,pillow,napari]"

log "Documentation: sphinx-build, warnings as errors, into build/docs"
rm -rf build/docs docs/_generated
"$VENV/bin/python" -m sphinx -W --keep-going -q -b html docs build/docs
echo "built $ROOT/build/docs/index.html"

log "Documentation: the examples of its pages"
# The benchmark reports are generated and hold no examples; every other page is run.
"$VENV/bin/python" -m pytest -q -p no:cacheprovider --rootdir=docs --doctest-glob='*.md' \
    -o doctest_optionflags="NORMALIZE_WHITESPACE ELLIPSIS" \
    docs/index.md docs/getting-started.md docs/format.md docs/benchmarks.md docs/development.md docs/api.md docs/guide
