#!/usr/bin/env bash
# Tests of the Pillow and napari plugins, each in a fresh environment with the wheel:
# Pillow at the oldest supported release (10.1) and the newest; napari with PyQt6 and npe2,
# in a real viewer on an Xvfb display (Mesa's software OpenGL).
# Set TARNELIS_SCREENSHOT_DIR to keep the viewer's screenshots.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Xvfb and what Qt's xcb platform and OpenGL need on a machine with no screen.
ensure_apt xvfb xauth libgl1-mesa-dri libegl1 libglx-mesa0 libxkbcommon-x11-0 libxcb-icccm4 \
    libxcb-image0 libxcb-keysyms1 libxcb-randr0 libxcb-render-util0 libxcb-xinerama0 \
    libxcb-xfixes0 libxcb-shape0 libxcb-cursor0 libdbus-1-3 libfontconfig1

WHEEL="$(package_wheel)"

# plugin_env NAME REQUIREMENTS...: an environment under build/venvs with the
# requirements and the wheel, kept between runs.
plugin_env() {
    wheel_env "$@" >/dev/null
}

log "Pillow plugin with the oldest supported Pillow (10.1)"
plugin_env pillow-oldest "$WHEEL" "pillow==10.1.*" "pytest>=8"
(cd tests/plugins && "$ROOT/build/venvs/pillow-oldest/bin/python" -m pytest -q -p no:cacheprovider test_pillow.py)

log "napari plugin (npe2 and a real viewer under Xvfb) and the Pillow plugin with the newest Pillow"
plugin_env napari "$WHEEL[test,napari,zarr]" "napari>=0.5" "pyqt6>=6.7" "dask[array]>=2024.12" "pillow"
"$ROOT/build/venvs/napari/bin/python" -c 'import napari, PIL, npe2; print("napari", napari.__version__, "Pillow", PIL.__version__, "npe2", npe2.__version__)'
"$ROOT/build/venvs/napari/bin/npe2" validate pytarnelis
# xvfb-run picks a free display and stops the server when the tests end.
(cd tests/plugins && QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 \
    xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
    "$ROOT/build/venvs/napari/bin/python" -m pytest -q -p no:cacheprovider .)
