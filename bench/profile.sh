#!/usr/bin/env bash
# Profiles encode_mask and decode_mask on 4000 x 4000 benchmark masks with
# perf (sampling, wall-clock events, since this machine has no hardware
# counters) and prints the hottest functions and source lines.
#   bench/profile.sh [MASK ...]     default: astronaut_slic horse noise
# Needs the benchmark environment (scripts/bench.sh --quick makes it) for the
# masks, and perf (Debian package linux-perf). Output under build/bench/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/lib.sh
ensure_apt linux-perf

OUT=build/bench
export PATH="$ROOT/build/venvs/bench/bin:$PATH"  # cmake and ninja from make_venv
masks=("$@")
((${#masks[@]})) || masks=(astronaut_slic horse noise)

# Same optimisation level as the Python module's Release build, plus symbols.
cmake -S . -B "$OUT" -G Ninja -DTARNELIS_BUILD_BENCH=ON -DTARNELIS_BUILD_LIBRARY=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" >/dev/null
cmake --build "$OUT" --target profile_codec >/dev/null

if ! compgen -G "$OUT/masks/*_4000x4000.u8" >/dev/null; then
    build/venvs/bench/bin/python bench/corpus.py --write "$OUT/masks" --large
fi

# perf starts with sampling off; the driver turns it on after its set-up
# round trip, so the profile holds only the loop over one function.
ctl="$OUT/perf-ctl.fifo" ack="$OUT/perf-ack.fifo"
rm -f "$ctl" "$ack" && mkfifo "$ctl" "$ack"
trap 'rm -f "$ctl" "$ack"' EXIT

for name in "${masks[@]}"; do
    file="$OUT/masks/${name}_4000x4000.u8"
    for mode in encode decode; do
        data="$OUT/perf-${name}-${mode}.data"
        log "$name: $mode"
        perf record -q -e cpu-clock -F 2000 -D -1 --control "fifo:$ctl,$ack" -o "$data" \
            "$OUT/profile_codec" "$file" --mode "$mode" --seconds 4 --perf-control "$ctl,$ack" 2>/dev/null
        report=(perf report -i "$data" --stdio --percent-limit 1.5)
        echo "-- functions (self time; inlined code counts in the function it is inlined into)"
        "${report[@]}" --sort symbol 2>/dev/null | grep -E "^ +[0-9]" | sed -E "s/ +- +- *$//" | head -12
        echo "-- source lines"
        "${report[@]}" --sort srcline 2>/dev/null | grep -E "^ +[0-9]" | sed -E "s/ +- +- *$//" | head -15
    done
done
