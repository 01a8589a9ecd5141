#!/usr/bin/env bash
# The codec's and file layer's C++ tests and the fuzz regression replays on
# the platforms this machine can only emulate, with the C library's consumer
# (tests/c) run on the Python package's masks and hostile files, and a
# compile for macOS:
#   windows-x86_64  mingw-w64 build, run under wine
#   linux-aarch64   cross build, run under qemu-user
#   linux-s390x     cross build (big-endian), run under qemu-user
#   macos-arm64, macos-x86_64   compiled with zig c++ (from PyPI), warnings as errors
#
#   scripts/test-platforms.sh [TARGET...]   all targets when none is named
#
# GoogleTest is built from Debian's sources once per target and kept in
# build/platforms/<target>/googletest. Works on a fresh machine: installs
# what it needs first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ALL_TARGETS=(windows-x86_64 linux-aarch64 linux-s390x macos-arm64 macos-x86_64)
targets=("$@")
((${#targets[@]})) || targets=("${ALL_TARGETS[@]}")

ensure_apt googletest g++-mingw-w64-x86-64-posix wine wine64 g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user
VENV=build/venvs/platforms
make_venv "$VENV"
venv_install "$VENV" ziglang
export PATH="$ROOT/$VENV/bin:$PATH"

# wine: a private prefix under build/, no debug chatter, and no offer to
# install Mono or Gecko (nothing here needs .NET or HTML).
export WINEPREFIX="$ROOT/build/platforms/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# cross_test TARGET TOOLCHAIN: builds GoogleTest (once), the C++ tests and the
# replay binaries for TARGET, then runs them through the toolchain's emulator.
cross_test() {
    local target="$1" toolchain="$ROOT/cmake/toolchains/$2.cmake" dir="build/platforms/$1"
    if [[ ! -f "$dir/googletest/lib/cmake/GTest/GTestConfig.cmake" ]]; then
        log "$target: building GoogleTest from /usr/src/googletest"
        rm -rf "$dir/googletest-build"
        cmake -S /usr/src/googletest -B "$dir/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
            -DCMAKE_INSTALL_PREFIX="$ROOT/$dir/googletest" -Wno-dev -Wno-deprecated >/dev/null
        cmake --build "$dir/googletest-build" -j2 >/dev/null
        cmake --install "$dir/googletest-build" >/dev/null
    fi
    log "$target: C++ tests and fuzz regression replays, built with $2.cmake"
    cmake -S . -B "$dir/tests" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DTARNELIS_BUILD_TESTS=ON -DTARNELIS_BUILD_FUZZERS=ON -DTARNELIS_WARNINGS_AS_ERRORS=ON \
        -DGTest_DIR="$ROOT/$dir/googletest/lib/cmake/GTest" >/dev/null
    cmake --build "$dir/tests" -j2
    ctest --test-dir "$dir/tests" --output-on-failure --timeout 600
}

# macos_compile TARGET ZIG_TARGET: compiles the codec, the file layer, the
# fuzz harnesses and the file layer's tests (against Debian's GoogleTest
# headers) for macOS, warnings as errors (nothing can run them here).
macos_compile() {
    local target="$1" zig_target="$2" dir="build/platforms/$1"
    log "$target: compiling the codec, the file layer, its tests and the fuzz harnesses with zig c++ -target $zig_target"
    mkdir -p "$dir"
    local sources=(codec/src/*.cpp files/file_error.cpp files/posix.cpp fuzz/*_fuzzer.cpp fuzz/replay_main.cpp
        tests/cpp/files_test.cpp tests/cpp/builtins_test.cpp)
    # The C interface (c_api.cpp, and the c_api fuzzer that includes it) is
    # compiled as the static library is: its version from the package.
    local version major minor patch
    version="$(sed -n 's/^__version__[^=]*= *"\([0-9]*\.[0-9]*\.[0-9]*\)".*/\1/p' src/pytarnelis/__init__.py)"
    IFS=. read -r major minor patch <<<"$version"
    local library=(-DTARNELIS_STATIC "-DTARNELIS_LIBRARY_VERSION=\"$version\"" "-DTARNELIS_LIBRARY_VERSION_MAJOR=$major"
        "-DTARNELIS_LIBRARY_VERSION_MINOR=$minor" "-DTARNELIS_LIBRARY_VERSION_PATCH=$patch")
    local source
    for source in "${sources[@]}"; do
        python -m ziglang c++ -target "$zig_target" -std=c++17 -O2 -Wall -Wextra -Werror "${library[@]}" \
            -Icodec/include -Icodec/src -Ifiles -Itests/cpp -isystem /usr/src/googletest/googletest/include -c "$source" -o "$dir/$(basename "${source%.cpp}").o"
    done
    echo "$target: ${#sources[@]} sources compiled"
}

# --- The C library's consumer on the emulated platforms ----------------------
# The cases (masks with the package's images, hostile files with its
# verdicts) are written by Python on this machine, once a run.
CASES="$ROOT/build/platforms/cases"
CASES_PYTHON=""
write_cases() {
    [[ -z "$CASES_PYTHON" ]] || return 0
    TARNELIS_WHEEL="$(package_wheel)"
    export TARNELIS_WHEEL
    CASES_PYTHON="$(wheel_env platform-cases "$TARNELIS_WHEEL" scikit-image)/bin/python"
    "$CASES_PYTHON" tests/c/write_cases.py "$CASES" --corpus
}

# c_consumer TARGET TOOLCHAIN EMULATOR...: installs the library of TARGET's
# cross build into a prefix, builds the consumer project (tests/c: the C11
# and C++ programs, linked with tarnelis_static found by find_package) with
# the same toolchain, and runs the C one under the emulator on the cases;
# its bytes must be the package's and its refusals the package's; then the
# C++ one, a round trip and a refusal through a small C++ wrapper.
c_consumer() {
    local target="$1" toolchain="$ROOT/cmake/toolchains/$2.cmake" dir="build/platforms/$1"
    shift 2
    log "$target: the C library's consumer (tests/c/consumer.c) on the package's masks and hostile files"
    write_cases
    rm -rf "$dir/prefix"
    cmake --install "$dir/tests" --prefix "$ROOT/$dir/prefix" >/dev/null
    local config
    config="$(dirname "$(find "$dir/prefix" -name tarnelisConfig.cmake | head -n 1)")"
    cmake -S tests/c -B "$dir/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DTARNELIS_STATIC_LINK=ON -Dtarnelis_DIR="$ROOT/$config" >/dev/null
    cmake --build "$dir/consumer"
    local exe=""
    [[ ! -f "$dir/consumer/consumer_c.exe" ]] || exe=".exe"
    if ! "$@" "$dir/consumer/consumer_c$exe" "$CASES" >"$dir/consumer.txt"; then
        cat "$dir/consumer.txt"
        return 1
    fi
    tail -n 1 "$dir/consumer.txt"
    "$CASES_PYTHON" tests/c/write_cases.py "$CASES" --check "$dir/consumer.txt"
    "$@" "$dir/consumer/consumer_cpp$exe" | tail -n 1
}
# --- end of the C library's consumer ------------------------------------------

for target in "${targets[@]}"; do
    case "$target" in
        windows-x86_64)
            cross_test "$target" windows-x86_64-mingw
            c_consumer "$target" windows-x86_64-mingw wine
            ;;
        linux-aarch64)
            cross_test "$target" linux-aarch64
            c_consumer "$target" linux-aarch64 qemu-aarch64 -L /usr/aarch64-linux-gnu
            ;;
        linux-s390x)
            cross_test "$target" linux-s390x
            c_consumer "$target" linux-s390x qemu-s390x -L /usr/s390x-linux-gnu
            ;;
        macos-arm64) macos_compile "$target" aarch64-macos ;;
        macos-x86_64) macos_compile "$target" x86_64-macos ;;
        *) echo "unknown target: $target (known: ${ALL_TARGETS[*]})" >&2; exit 2 ;;
    esac
done
