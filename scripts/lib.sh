# Shared set-up steps for the project's scripts. Source it; do not run it.
# Every step is idempotent, so each script can run first on a fresh machine.

set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

log() { printf '\n==> %s\n' "$*"; }

# Installs Debian packages that are missing (needs root, as on our machines).
ensure_apt() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        log "Installing Debian packages: ${missing[*]}"
        local sudo=""
        [[ $(id -u) -eq 0 ]] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# Finds a CPython 3.12 interpreter (pyenv's shim resolves through .python-version).
python312() {
    if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
        echo python3.12
    elif [[ -x "$HOME/.pyenv/shims/python3.12" ]]; then
        echo "$HOME/.pyenv/shims/python3.12"
    else
        echo "CPython 3.12 is required (python3.12 not found)" >&2
        return 1
    fi
}

# Finds a CPython 3.13 interpreter (pyenv's, as on our machines).
python313() {
    local candidate
    for candidate in python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
    echo "CPython 3.13 is required (python3.13 not found)" >&2
    return 1
}

# venv_install VENV REQUIREMENT...: pip-installs the requirements into VENV,
# unless the same requirements, with the same pyproject.toml (which names the
# package's dependencies and extras), were installed there before: an
# environment kept between runs is not resolved again on every run.
# `rm -rf VENV` starts it afresh.
venv_install() {
    local venv="$1"
    shift
    local key
    key="$({ printf '%s\n' "$@"; cat "$ROOT/pyproject.toml"; } | sha256sum | cut -c1-16)"
    local stamp="$venv/.tarnelis-installed/$key"
    [[ -f "$stamp" ]] && return 0
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"
    mkdir -p "${stamp%/*}"
    printf '%s\n' "$@" >"$stamp"
}

# make_venv DIR [PYTHON]: creates a virtual environment, kept between runs,
# with pip, cmake and ninja, with Python 3.12 unless PYTHON names another
# interpreter.
make_venv() {
    local dir="$1" python="${2:-}"
    if [[ ! -x "$dir/bin/python" ]]; then
        [[ -n "$python" ]] || python="$(python312)"
        log "Creating virtual environment $dir"
        "$python" -m venv "$dir"
        "$dir/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
    fi
    venv_install "$dir" cmake ninja
}

# install_build_requirements VENV: the build backend and pybind11 of
# pyproject.toml, for builds without pip's isolation: the include paths then
# stay the same from run to run and CMake rebuilds only what changed in a
# persistent build folder.
install_build_requirements() {
    local venv="$1" requirements
    mapfile -t requirements < <("$venv/bin/python" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
    venv_install "$venv" "${requirements[@]}"
}

# install_module VENV EXTRAS [pip options...]: builds and installs the module
# from this tree (with pip's build isolation unless the options turn it off).
install_module() {
    local venv="$1" extras="$2"
    shift 2
    log "Building and installing _pytarnelis into $venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@" ".[$extras]"
}

# package_wheel: prints the path of the pytarnelis wheel for Python 3.12 built
# from this tree, building it unless this run already has (test.sh builds it
# once and exports TARNELIS_WHEEL for every stage). The build runs in
# build/venvs/main without pip's isolation and keeps its CMake folder,
# build/wheel-cp312-module, so after an edit only what changed is compiled.
package_wheel() {
    if [[ -n "${TARNELIS_WHEEL:-}" && -f "$TARNELIS_WHEEL" ]]; then
        echo "$TARNELIS_WHEEL"
        return
    fi
    local out="$ROOT/build/wheel-cp312" venv="$ROOT/build/venvs/main"
    make_venv "$venv" >&2
    install_build_requirements "$venv" >&2
    log "Building the pytarnelis wheel" >&2
    rm -f "$out"/pytarnelis-*.whl
    "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation "$ROOT" -w "$out" \
        --config-settings=build-dir=build/wheel-cp312-module >&2
    ls "$out"/pytarnelis-*.whl
}

# wheel_env NAME REQUIREMENT...: prints the path of the environment
# build/venvs/NAME, kept between runs, after installing the requirements (once,
# see venv_install) and then the wheel of package_wheel over whatever
# pytarnelis it held before. Name the wheel with extras as "WHEEL[extras]"
# among the requirements.
wheel_env() {
    local name="$1"
    shift
    local venv="$ROOT/build/venvs/$name"
    [[ -x "$venv/bin/python" ]] || "$(python312)" -m venv "$venv" >&2
    venv_install "$venv" "$@" >&2
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$(package_wheel)" >&2
    echo "$venv"
}

# main_env: build/venvs/main, the environment of the C++ build tools, the
# wheel build, the type checkers and the module and package tests, with the
# wheel of package_wheel installed; prints its path.
main_env() {
    wheel_env main "$(package_wheel)[test,cli,typing,zarr]"
}
