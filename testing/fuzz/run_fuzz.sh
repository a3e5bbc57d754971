#!/bin/sh
# run_fuzz.sh BUILD SECONDS JOBS TARGET...
#
# Runs each fuzz target of the build tree for SECONDS, JOBS targets at a
# time.  A target's working corpus starts from its committed seeds
# (testing/fuzz/<target>/seeds) and grows in BUILD/fuzz/<target>/corpus;
# crashes, leaks and time-outs are written to BUILD/fuzz/<target>/artifacts
# and its output to BUILD/fuzz/<target>/log.  Extra libFuzzer flags come
# from FUZZ_ARGS.  Exits 1 when any target found a fault.
set -eu

[ $# -ge 4 ] || [ "${VUD_FUZZ_ONE:-}" = 1 ] || { echo "usage: run_fuzz.sh BUILD SECONDS JOBS TARGET..." >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=$2
jobs=$3
shift 3
src=$(cd "$(dirname "$0")" && pwd)

run_one() {
    t=$1
    dir="$build/fuzz/$t"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    # The targets' own files (they sync what they write) go to memory when
    # there is a tmpfs, else into the build tree.
    # A run that ends on a fault leaves its files behind: each run gets a
    # directory of its own, removed afterwards.
    base=/dev/shm
    if [ ! -d "$base" ] || [ ! -w "$base" ]; then
        base="$dir"
    fi
    scratch=$(mktemp -d "$base/vudfuzz-$t.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    if [ -d "$src/$t/seeds" ]; then
        cp -n "$src/$t/seeds/"* "$dir/corpus/" 2>/dev/null || true
    fi
    # shellcheck disable=SC2086
    if VUD_FUZZ_SCRATCH="$scratch" "$build/testing/fuzz/fuzz_$t" \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -close_fd_mask=1 \
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/" ${FUZZ_ARGS:-} \
        "$dir/corpus" >"$dir/log" 2>&1; then
        echo "fuzz $t: no fault in ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') runs)"
    else
        echo "fuzz $t: FAULT, see $dir/log and $dir/artifacts/"
        tail -n 40 "$dir/log" | sed "s/^/  $t: /"
        return 1
    fi
}

if [ "${VUD_FUZZ_ONE:-}" = 1 ]; then
    run_one "$1"
    exit $?
fi
# One process per target, at most JOBS at a time; xargs fails when any did.
printf '%s\n' "$@" | VUD_FUZZ_ONE=1 xargs -n 1 -P "$jobs" "$0" "$build" "$seconds" "$jobs"
