#!/usr/bin/env bash
# The project's main job, end to end on a fresh machine: builds and installs
# pytarnelis (and _pytarnelis) with scikit-image into build/venvs/main, then stores a real segmentation
# mask in a tarnelis file, reads it back and checks it is unchanged.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

make_venv build/venvs/main
install_module build/venvs/main demo
log "Demonstration"
build/venvs/main/bin/python examples/demo.py
