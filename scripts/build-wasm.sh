#!/usr/bin/env bash
# Builds the C library for browsers and Node with Debian's emscripten:
# tarnelis_static from the codec's CMake (emcmake, in build/wasm/cmake),
# linked into tarnelis.wasm and emscripten's loader tarnelis-core.mjs, beside
# the hand-written module wasm/tarnelis.mjs and its palette, in
# build/wasm/dist (what a page serves: four files, no other dependency).
#
#   scripts/build-wasm.sh          prints the dist folder's path last
#
# C++ exceptions are WebAssembly's own (-fwasm-exceptions), so the codec's
# refusals cost nothing until thrown; the decoder's SSE2 code runs as
# WebAssembly SIMD (-msimd128 -msse2) and rows are copied with bulk memory
# instructions, without which the scalar code and emscripten's memcpy
# decode several times slower (bench/wasm.py measures it). Together they
# need Chrome 95, Firefox 100, Safari 16.4 or Node 17 and later. uint64
# arguments are BigInts; memory grows to 4 GiB.
# Works on a fresh machine: installs what it needs first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_apt emscripten
make_venv build/venvs/main >/dev/null
export PATH="$ROOT/build/venvs/main/bin:$PATH"
# emscripten's JavaScript tools need Debian's acorn, which a Node.js not from
# Debian does not look for.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"

BUILD=build/wasm
DIST="$BUILD/dist"
FLAGS=(-O3 -fwasm-exceptions -msimd128 -msse2 -mbulk-memory)

log "WebAssembly: tarnelis_static with emcmake into $BUILD/cmake"
emcmake cmake -S . -B "$BUILD/cmake" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="${FLAGS[*]}" -DTARNELIS_BUILD_LIBRARY=ON -DTARNELIS_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$BUILD/cmake" --target tarnelis_static

EXPORTS=(tarnelis_version_string tarnelis_format_version tarnelis_error_message tarnelis_read_info
    tarnelis_decode_alloc tarnelis_encode_alloc tarnelis_free malloc free)
log "WebAssembly: linking tarnelis.wasm and its loader into $DIST"
rm -rf "$DIST"
mkdir -p "$DIST"
em++ "${FLAGS[@]}" "$BUILD/cmake/codec/libtarnelis_static.a" -o "$DIST/tarnelis-core.mjs" \
    -sMODULARIZE -sEXPORT_ES6 -sEXPORT_NAME=createTarnelisCore -sENVIRONMENT=web \
    -sFILESYSTEM=0 -sDYNAMIC_EXECUTION=0 -sWASM_BIGINT -sALLOW_MEMORY_GROWTH -sMAXIMUM_MEMORY=4GB \
    -sEXPORTED_FUNCTIONS="$(printf '_%s,' "${EXPORTS[@]}" | sed 's/,$//')" --no-entry
# The loader is only ever handed the compiled module (tarnelis.mjs fetches
# it), so the file can take the library's name.
mv "$DIST/tarnelis-core.wasm" "$DIST/tarnelis.wasm"
cp wasm/tarnelis.mjs wasm/palette.mjs "$DIST/"
ls -l "$DIST" | tail -n +2
echo "$ROOT/$DIST"
