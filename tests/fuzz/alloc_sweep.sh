#!/bin/sh
# Allocation-failure sweep: runs script cases through an interpreter built
# with the sanitizers (default build-test/kavra, whose debug hooks read
# KAVRA_FAIL_ALLOCATION), once for every allocation N that the case makes
# after start-up, failing that one allocation.  Each run is a process of its
# own in a private copy of the case's folder, with the case's options,
# arguments, standard input and environment, like the case runner gives it.
#
#   tests/fuzz/alloc_sweep.sh [CASE.kv | FOLDER]...   (default: tests/kv)
#   tests/fuzz/alloc_sweep.sh --startup              (start-up allocations)
#   tests/fuzz/alloc_sweep.sh --leaks [CASE...]      (one plain run each)
#
# A run is a finding when its standard error holds a sanitizer report, an
# undefined-behaviour report, a "Fatal Kavra error", an internal SystemError
# (in a case that never mentions SystemError) or a direct leak (a block that
# nothing, not even another leaked block, points to: a lost reference, not a
# cycle), or when it ends by a signal or outlives the timeout.  After start-up
# no fatal error is expected at all; during start-up (--startup) only the
# fatal errors that report a failed start-up step are.
#
# When a case makes more than SWEEP_MAX allocations, every N up to SWEEP_MAX/2
# is tried and the other half of the runs are spread evenly over the rest
# (SWEEP_OFFSET shifts that sample, so that reruns can cover other N).
#
# Environment: KAVRA_INTERP, SWEEP_JOBS (default: the processor count),
# SWEEP_MAX (default 4000), SWEEP_OFFSET (default 0), SWEEP_TIMEOUT (seconds,
# default 60), SWEEP_OUT (default build-test/alloc_sweep).  Findings are
# OUT/<case>@<N>.err with the command that replays them on their first line;
# OUT/summary has one line per case.
set -u
cd "$(dirname "$0")/../.."
root=$(pwd)
interp=${KAVRA_INTERP:-build-test/kavra}
case $interp in /*) ;; *) interp=$root/$interp ;; esac
jobs=${SWEEP_JOBS:-$(nproc 2>/dev/null || echo 2)}
max=${SWEEP_MAX:-4000}
offset=${SWEEP_OFFSET:-0}
limit=${SWEEP_TIMEOUT:-60}
out=${SWEEP_OUT:-build-test/alloc_sweep}
case $out in /*) ;; *) out=$root/$out ;; esac
export interp limit out root

# The fatal errors of a failed start-up step.
startup_fatal='Fatal Kavra error: \(Kv_Initialize: \|Cannot create string-based exceptions\|Could not initialize built-in string exceptions\|can.t create __main__ module\|can.t add __builtins__ to __main__\|can.t create sys.path\|can.t assign sys\|no mem for sys\|sys.path.insert(0) failed\|not enough memory to copy -c argument\)'
export startup_fatal

# The value of a directive of a case ("# NAME: value" beginning a line).
directive() {
    sed -n "s/^# $1: \{0,1\}//p" "$2"
}

# Runs CASE in a fresh copy of its folder with $run_env (NAME=VALUE words)
# added to its environment; standard error goes to $run_err, the status to
# $run_status.
run_case() {
    file=$1
    dir=$(dirname "$file")
    work=$(mktemp -d)
    find "$dir" -maxdepth 1 -type f -exec cp {} "$work" \;
    name=$(basename "$file")
    options=$(directive options "$file" | tr '\n' ' ')
    args=$(directive args "$file" | tr '\n' ' ')
    stdin=$(directive stdin "$file" | head -n 1)
    envs=$(directive env "$file" | tr '\n' ' ')
    input=/dev/null
    [ -n "$stdin" ] && input=$work/$stdin
    (
        cd "$work" || exit 99
        for v in $(env | sed -n 's/^\(KAVRA[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done
        export LC_ALL=C
        for assignment in $envs $run_env; do export "$assignment"; done
        eval "set -- $options \"\$name\" $args"
        exec timeout -k 5 "$limit" "$interp" "$@" <"$input" >/dev/null 2>"$run_err"
    )
    run_status=$?
    rm -rf "$work"
}

# Classifies the run just made: prints a reason when it is a finding.
classify() {
    file=$1
    allow_startup_fatal=$2
    if grep -q "ERROR: AddressSanitizer\|runtime error:\|^Direct leak" "$run_err"; then
        grep -m 1 "ERROR: AddressSanitizer\|runtime error:\|^Direct leak" "$run_err"
    elif grep -q "Fatal Kavra error" "$run_err"; then
        if [ "$allow_startup_fatal" = 0 ] || ! grep -q "$startup_fatal" "$run_err"; then
            grep -m 1 "Fatal Kavra error" "$run_err"
        fi
    elif ! grep -q SystemError "$file" && grep -q "SystemError" "$run_err"; then
        grep -m 1 SystemError "$run_err"
    elif [ "$run_status" -eq 124 ] || [ "$run_status" -eq 137 ]; then
        echo "timed out"
    elif [ "$run_status" -ge 125 ]; then
        echo "status $run_status"
    fi
}

# Keeps the run just made as OUT/TAG.err: keep TAG REASON REPLAY...
keep() {
    tag=$1
    reason=$2
    shift 2
    { echo "replay: $*"; echo "finding: $reason"; cat "$run_err"; } >"$out/$tag.err"
    echo "finding: $tag: $reason"
}

export ASAN_OPTIONS=detect_leaks=1:exitcode=23:abort_on_error=0:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1

if [ "${1:-}" = "--one" ]; then
    # Worker: --one CASE N
    file=$2
    n=$3
    run_err=$(mktemp)
    run_env="KAVRA_FAIL_ALLOCATION=$n"
    run_case "$file"
    reason=$(classify "$file" 0)
    tag=$(echo "$file" | sed 's|^tests/kv/||; s|/|_|g')@$n
    [ -n "$reason" ] && keep "$tag" "$reason" "KAVRA_FAIL_ALLOCATION=$n" "$file"
    rm -f "$run_err"
    exit 0
fi

if [ "${1:-}" = "--one-startup" ]; then
    # Worker: --one-startup CASE N
    file=$2
    n=$3
    run_err=$(mktemp)
    run_env="KAVRA_FAIL_STARTUP_ALLOCATION=$n"
    run_case "$file"
    reason=$(classify "$file" 1)
    tag=startup_$(basename "$file" .kv)@$n
    [ -n "$reason" ] && keep "$tag" "$reason" "KAVRA_FAIL_STARTUP_ALLOCATION=$n" "$file"
    rm -f "$run_err"
    exit 0
fi

mkdir -p "$out"
self=$root/tests/fuzz/alloc_sweep.sh

# The allocations CASE makes, as "START AFTER".
count() {
    run_err=$(mktemp)
    run_env="KAVRA_COUNT_ALLOCATIONS=1"
    run_case "$1"
    sed -n 's/^kavra: allocations: \([0-9]*\) start-up, \([0-9]*\) after$/\1 \2/p' "$run_err" | tail -n 1
    rm -f "$run_err"
}

# The N to try for a case that makes TOTAL allocations.
choose() {
    total=$1
    if [ "$total" -le "$max" ]; then
        seq 1 "$total"
    else
        half=$((max / 2))
        seq 1 "$half"
        step=$(((total - half) / half))
        [ "$step" -lt 1 ] && step=1
        seq $((half + 1 + offset % step)) "$step" "$total"
    fi
}

cases() {
    if [ $# -eq 0 ]; then set -- tests/kv; fi
    for p in "$@"; do
        if [ -d "$p" ]; then find "$p" -name '*.kv' -type f | sort; else echo "$p"; fi
    done
}

if [ "${1:-}" = "--startup" ]; then
    # A plain script, one without "site" and a -c command.
    progs=$(mktemp -d)
    printf 'import sys\nprint sys.argv\n' >"$progs/plain.kv"
    printf '# options: -S\nimport sys\nprint sys.argv\n' >"$progs/nosite.kv"
    printf '# options: -c "import sys; print sys.argv"\n' >"$progs/command.kv"
    for prog in "$progs"/*.kv; do
        counts=$(count "$prog")
        total=${counts%% *}
        echo "$prog: $total start-up allocations" | tee -a "$out/summary"
        seq 1 $((total + 20)) | sed "s|^|$prog |" |
            xargs -P "$jobs" -n 2 sh -c "$self --one-startup \"\$0\" \"\$1\""
    done
    rm -rf "$progs"
    exit 0
fi

if [ "${1:-}" = "--leaks" ]; then
    shift
    cases "$@" | while read -r file; do
        run_err=$(mktemp)
        run_env=""
        run_case "$file"
        if grep -q "^Direct leak" "$run_err"; then
            tag=leak_$(echo "$file" | sed 's|^tests/kv/||; s|/|_|g')
            keep "$tag" "$(grep -m 1 '^Direct leak' "$run_err")" "$file"
        fi
        rm -f "$run_err"
    done
    exit 0
fi

cases "$@" | while read -r file; do
    counts=$(count "$file")
    total=${counts#* }
    if [ -z "$counts" ]; then
        echo "$file: no allocation count (the run did not end normally)" | tee -a "$out/summary"
        continue
    fi
    runs=$(choose "$total" | wc -l)
    before=$(ls "$out" | grep -c '\.err$')
    choose "$total" | sed "s|^|$file |" |
        xargs -P "$jobs" -n 2 sh -c "$self --one \"\$0\" \"\$1\""
    after=$(ls "$out" | grep -c '\.err$')
    echo "$file: $total allocations, $runs runs, $((after - before)) findings" | tee -a "$out/summary"
done
