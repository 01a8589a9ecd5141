#!/usr/bin/env bash
# Writes every benchmark report in docs/ in one run, so that their figures come
# from one machine in one state: the codec (scripts/bench.sh), the queries, the
# package, the optimizing encoder, zarr and WebAssembly, in that order.
#
#   scripts/bench-all.sh             every report, about 20 minutes after the set-up
#   BENCH_CORES=2,3 scripts/bench-all.sh
#
# Meant for an otherwise idle machine: the reports say the load they saw. Each
# benchmark runs on two cores (BENCH_CORES, default 0,1, through taskset), as on
# the project's 2-core machines, also where the machine has more. The
# environments are set up first on every core, so the pinned part only measures.
# Works on a fresh machine: installs what it needs first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cores="${BENCH_CORES:-0,1}"
scripts=(bench.sh bench-queries.sh bench-package.sh bench-optimize.sh bench-zarr.sh bench-wasm.sh)

mkdir -p build/bench-quick
# Set-up: each script's --quick run builds its environment and module and
# writes its smoke report into build/, out of the way of docs/.
for script in "${scripts[@]}"; do
    args=(--quick)
    [[ $script == bench-optimize.sh ]] && args=(--no-large --budget 0.05 --out build/bench-quick/optimize.md)
    log "Set-up: $script ${args[*]}"
    bash "scripts/$script" "${args[@]}" >"build/bench-all-setup-${script%.sh}.log" 2>&1 ||
        { tail -30 "build/bench-all-setup-${script%.sh}.log"; exit 1; }
done

# Waits (at most three minutes) for the 1-minute load average to fall below
# 1, so that no benchmark starts in the wake of the set-up or of the one before.
settle() {
    local waited=0
    while (($(cut -d. -f1 /proc/loadavg) >= 1 && waited < 180)); do
        sleep 10
        waited=$((waited + 10))
    done
}

started=$SECONDS
for script in "${scripts[@]}"; do
    settle
    log "Measuring: $script on cores $cores (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    taskset -c "$cores" bash "scripts/$script"
done
log "Every report written in $((SECONDS - started)) s"
