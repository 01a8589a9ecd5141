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
