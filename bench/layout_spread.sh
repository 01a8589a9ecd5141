#!/usr/bin/env bash
# How much a build's speed depends on where the codec's code lands rather than
# on its source: the profiling driver is linked eight times with a filler of
# 0, 16, ..., 112 bytes ahead of the same compiled codec, once with the codec's
# code alignment (cmake/code_layout.cmake) and once without, and each copy
# times encode and decode of every mask given, pinned to one core, in
# alternating rounds. Prints per mask the best time of each copy and the
# spread (slowest copy's time / fastest copy's): near 1.00 when the hot loops'
# speed does not depend on their addresses.
#   bench/layout_spread.sh MASK_<H>x<W>.u8 ...   (python bench/corpus.py --write DIR)
# Run it on an otherwise idle machine. Output under build/layout/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/lib.sh
(($#)) || { echo "usage: bench/layout_spread.sh MASK_<H>x<W>.u8 ..." >&2; exit 2; }

PADS="0;16;32;48;64;80;96;112"
ROUNDS=${ROUNDS:-3}
CORE=${CORE:-1}
for align in OFF ON; do
    dir="build/layout/align-$align"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNELIS_BUILD_BENCH=ON -DTARNELIS_BUILD_LIBRARY=OFF \
        -DTARNELIS_ALIGN_CODE="$align" -DTARNELIS_LAYOUT_PADS="$PADS" >/dev/null
    cmake --build "$dir" --target $(printf "profile_codec_pad%s " ${PADS//;/ }) >/dev/null
done

best() {  # best of the "best ... us" figures of the driver's runs on stdin
    awk '{for (i = 1; i < NF; i++) if ($i == "best") print $(i + 1)}' | sort -g | head -n 1
}
for mask in "$@"; do
    for mode in encode decode; do
        declare -A times=()
        for ((round = 0; round < ROUNDS; round++)); do
            for align in OFF ON; do
                for pad in ${PADS//;/ }; do
                    out=$(taskset -c "$CORE" "build/layout/align-$align/bench/profile_codec_pad$pad" "$mask" \
                        --mode "$mode" --seconds 0.3)
                    times[$align/$pad]+="$out"$'\n'
                done
            done
        done
        for align in OFF ON; do
            row=()
            for pad in ${PADS//;/ }; do row+=("$(best <<<"${times[$align/$pad]}")"); done
            printf '%-40s %-6s align %-3s ' "$(basename "$mask")" "$mode" "$align"
            printf '%s\n' "${row[@]}" | awk '{t[NR] = $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1}
                END {for (i = 1; i <= NR; i++) printf "%9.1f", t[i]; printf "   spread %.2f\n", hi / lo}'
        done
        unset times
    done
done
