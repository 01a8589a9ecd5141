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

# make_venv DIR [PYTHON]: creates a virtual environment with the build tools,
# with Python 3.12 unless PYTHON names another interpreter.
make_venv() {
    local dir="$1" python="${2:-}"
    [[ -n "$python" ]] || python="$(python312)"
    if [[ ! -x "$dir/bin/python" ]]; then
        log "Creating virtual environment $dir"
        "$python" -m venv "$dir"
    fi
    "$dir/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
    "$dir/bin/python" -m pip install -q --disable-pip-version-check cmake ninja
}

# install_module VENV EXTRAS [pip options...]: builds and installs the module.
install_module() {
    local venv="$1" extras="$2"
    shift 2
    log "Building and installing _pytarnelis into $venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@" ".[$extras]"
}

# package_wheel: prints the path of the pytarnelis wheel for Python 3.12 built
# from this tree, building it into build/wheel-cp312 unless this run already
# has (test.sh builds it once and exports TARNELIS_WHEEL for every stage).
package_wheel() {
    if [[ -n "${TARNELIS_WHEEL:-}" && -f "$TARNELIS_WHEEL" ]]; then
        echo "$TARNELIS_WHEEL"
        return
    fi
    local out="$ROOT/build/wheel-cp312"
    rm -rf "$out"
    make_venv "$ROOT/build/venvs/main" >&2
    log "Building the pytarnelis wheel" >&2
    "$ROOT/build/venvs/main/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps "$ROOT" -w "$out" \
        --config-settings=build-dir=build/wheel-cp312-module >&2
    ls "$out"/pytarnelis-*.whl
}

# wheel_env NAME REQUIREMENT...: prints the path of the environment
# build/venvs/NAME, kept between runs, after installing the requirements and
# then the wheel of package_wheel over whatever pytarnelis it held before.
# Name the wheel with extras as "WHEEL[extras]" among the requirements.
wheel_env() {
    local name="$1"
    shift
    local venv="$ROOT/build/venvs/$name"
    [[ -x "$venv/bin/python" ]] || "$(python312)" -m venv "$venv" >&2
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@" >&2
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$(package_wheel)" >&2
    echo "$venv"
}
