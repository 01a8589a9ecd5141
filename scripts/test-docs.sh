#!/usr/bin/env bash
# Builds the documentation site into build/docs with warnings as errors (its pictures are
# drawn at build time by docs/figures.py) and runs every code example of its pages; checks
# the built HTML (tests/docs: ids, empty entries, navigation, links within the site, every
# public module documented) and takes a screenshot of every page in headless Chromium at
# 1,280 px into build/docs-screenshots, failing on content cut off at the right edge.
# The API pages are made from the docstrings of the installed wheel.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

WHEEL="$(package_wheel)"
VENV="$(wheel_env docs "$WHEEL[docs,cli,zarr,pillow,napari]")"

# The mask viewer's page serves the WebAssembly module.
bash scripts/build-wasm.sh >/dev/null

log "Documentation: sphinx-build, warnings as errors, every cross-reference resolved, into build/docs"
rm -rf build/docs docs/_generated
"$VENV/bin/python" -m sphinx -W --keep-going -q -b html docs build/docs
echo "built $ROOT/build/docs/index.html"

log "Documentation: the examples of its pages"
# The benchmark reports are generated and hold no examples; every other page is run.
"$VENV/bin/python" -m pytest -q -p no:cacheprovider --rootdir=docs --doctest-glob='*.md' \
    -o doctest_optionflags="NORMALIZE_WHITESPACE ELLIPSIS" \
    docs/index.md docs/getting-started.md docs/format.md docs/benchmarks.md docs/development.md docs/api.md docs/guide

log "Documentation: the built site (tests/docs)"
TARNELIS_SITE="$ROOT/build/docs" "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests/docs

log "Documentation: every page in headless Chromium at 1,280 px, into build/docs-screenshots"
# Debian's chromium, driven by Playwright (its driver only), as the wasm stage does.
ensure_apt chromium
SHOTS_VENV=build/venvs/docs-screenshots
make_venv "$SHOTS_VENV"
venv_install "$SHOTS_VENV" playwright
"$SHOTS_VENV/bin/python" tests/docs/screenshots.py build/docs build/docs-screenshots
