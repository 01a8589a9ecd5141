#!/usr/bin/env bash
# Builds the codec's libFuzzer harnesses with clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build/fuzz) and runs them.
#
#   scripts/fuzz.sh TARGET|all SECONDS   replay the regression inputs and the
#                                        seed corpus, then fuzz each target for
#                                        SECONDS (all targets side by side)
#   scripts/fuzz.sh replay               only replay regressions and corpus
#
# Targets: decode, round_trip, queries, c_api (fuzz/<target>_fuzzer.cpp). Fuzzing starts from
# the committed seeds in fuzz/corpus/<target>/ but grows a copy of them under
# build/fuzz/work/<target>/corpus/, which is kept between runs; the committed
# corpus is never written. Exits non-zero on any finding: a crash, a failed
# check, a sanitizer report, a leak, a timeout or running out of memory. The
# input that caused it is left in build/fuzz/work/<target>/artifacts/.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TARGETS=(decode round_trip queries c_api)
BUILD=build/fuzz
# Per-input limits: any input slower or larger than this is a finding. Every
# input is small (libFuzzer's default length limit), and the checks before
# decoding cost no more than the input's length, so a few seconds are ample
# even under the sanitizers on a busy machine; replays use the same limit.
INPUT_TIMEOUT=5
RSS_LIMIT_MB=2048

usage() {
    echo "usage: $0 {decode|round_trip|queries|c_api|all} SECONDS | $0 replay" >&2
    exit 2
}

mode="${1:-}"
seconds="${2:-}"
case "$mode" in
    replay) targets=("${TARGETS[@]}") ;;
    all) targets=("${TARGETS[@]}") ;;
    decode | round_trip | queries | c_api) targets=("$mode") ;;
    *) usage ;;
esac
if [[ "$mode" != replay ]] && ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    usage
fi

ensure_apt clang-14 libclang-rt-14-dev llvm-14
make_venv build/venvs/main
export PATH="$ROOT/build/venvs/main/bin:$PATH"

# Sanitizer reports stop the process; stack traces get file and line numbers.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer

log "Building the fuzzers with clang-14, ASan and UBSan in $BUILD"
cmake -S . -B "$BUILD" -G Ninja \
    -DCMAKE_CXX_COMPILER="$(command -v clang++-14)" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNELIS_BUILD_FUZZERS=ON \
    -DTARNELIS_SANITIZE=address,undefined >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_replay"); done
[[ "$mode" == replay ]] || for t in "${targets[@]}"; do build_targets+=("${t}_fuzzer"); done
cmake --build "$BUILD" --target "${build_targets[@]}"

log "Replaying regression inputs and seed corpus"
for t in "${targets[@]}"; do
    inputs=("fuzz/corpus/$t")
    [[ -d "fuzz/regressions/$t" ]] && inputs=("fuzz/regressions/$t" "${inputs[@]}")
    "$BUILD/fuzz/${t}_replay" -timeout="$INPUT_TIMEOUT" "${inputs[@]}"
done
[[ "$mode" == replay ]] && exit 0

# run_fuzzer TARGET: fuzzes TARGET for $seconds in its work directory; its
# output goes to the work directory's fuzz.log.
run_fuzzer() {
    local t="$1" work="$BUILD/work/$1"
    mkdir -p "$work/corpus"
    rm -rf "$work/artifacts"
    mkdir -p "$work/artifacts"
    local seed
    for seed in "fuzz/corpus/$t"/* "fuzz/regressions/$t"/*; do
        [[ -f "$seed" ]] || continue
        [[ -e "$work/corpus/${seed##*/}" ]] || cp "$seed" "$work/corpus/"
    done
    (
        cd "$work"
        exec "$ROOT/$BUILD/fuzz/${t}_fuzzer" \
            -max_total_time="$seconds" \
            -timeout="$INPUT_TIMEOUT" \
            -rss_limit_mb="$RSS_LIMIT_MB" \
            -print_final_stats=1 \
            -artifact_prefix=artifacts/ \
            corpus
    ) >"$work/fuzz.log" 2>&1
}

log "Fuzzing ${targets[*]} for $seconds s each"
declare -A pids
for t in "${targets[@]}"; do
    run_fuzzer "$t" &
    pids[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
    work="$BUILD/work/$t"
    status=0
    wait "${pids[$t]}" || status=$?
    findings=$(find "$work/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) | sort)
    echo
    echo "--- $t ($work/fuzz.log)"
    grep -E '^#[0-9]+' "$work/fuzz.log" | tail -n 1 || true
    grep -E '^stat::' "$work/fuzz.log" || true
    if ((status != 0)) || [[ -n "$findings" ]]; then
        failed+=("$t")
        echo "FINDING in $t (libFuzzer exit status $status):"
        tail -n 80 "$work/fuzz.log"
        for f in $findings; do
            echo "  input: $f"
            echo "  minimise: $BUILD/fuzz/${t}_fuzzer -minimize_crash=1 -runs=100000 $f"
            echo "  then save it as fuzz/regressions/$t/<what-it-breaks> and fix the bug"
        done
    fi
done

if ((${#failed[@]})); then
    echo
    echo "Fuzzing found problems in: ${failed[*]}" >&2
    exit 1
fi
log "Fuzzing found nothing"
