#!/usr/bin/env bash
# Builds the documentation site into build/docs with warnings as errors (its pictures are
# drawn at build time by docs/figures.py) and runs every code example of its pages.
# The API pages are made from the docstrings of the installed wheel.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

WHEEL="$(package_wheel)"
VENV="$(wheel_env docs "$WHEEL[docs,cli,zarr,pillow,napari]")"

# The mask viewer's page serves the WebAssembly module.
bash scripts/build-wasm.sh >/dev/null

log "Documentation: sphinx-build, warnings as errors, into build/docs"
rm -rf build/docs docs/_generated
"$VENV/bin/python" -m sphinx -W --keep-going -q -b html docs build/docs
echo "built $ROOT/build/docs/index.html"

log "Documentation: the examples of its pages"
# The benchmark reports are generated and hold no examples; every other page is run.
"$VENV/bin/python" -m pytest -q -p no:cacheprovider --rootdir=docs --doctest-glob='*.md' \
    -o doctest_optionflags="NORMALIZE_WHITESPACE ELLIPSIS" \
    docs/index.md docs/getting-started.md docs/format.md docs/benchmarks.md docs/development.md docs/api.md docs/guide
