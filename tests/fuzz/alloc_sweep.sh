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
# cycle), or when it ends by a signal or outlives the timeout, or (unless
# SWEEP_PREFIX=0) when what it printed is not the beginning of what the
# ordinary run prints: a failed allocation may end a run early, but must not
# change what it printed before (a case that catches the MemoryError and goes
# on is a false finding there, to be judged from the report).  After start-up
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
# OUT/<case>@<N>.err with the variable that replays them on their first line;
# OUT/summary has one line per case.
set -u
# The sweep runs from a copy of this file, so that editing it does not change
# a sweep under way.
if [ -z "${SWEEP_ROOT:-}" ]; then
    SWEEP_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
    SWEEP_SELF=$(mktemp)
    cp "$0" "$SWEEP_SELF"
    export SWEEP_ROOT SWEEP_SELF
    sh "$SWEEP_SELF" "$@"
    status=$?
    rm -f "$SWEEP_SELF"
    exit $status
fi
cd "$SWEEP_ROOT"
root=$SWEEP_ROOT
interp=${KAVRA_INTERP:-build-test/kavra}
case $interp in /*) ;; *) interp=$root/$interp ;; esac
jobs=${SWEEP_JOBS:-$(nproc 2>/dev/null || echo 2)}
max=${SWEEP_MAX:-4000}
offset=${SWEEP_OFFSET:-0}
limit=${SWEEP_TIMEOUT:-60}
prefix=${SWEEP_PREFIX:-1}
case_reference=${case_reference:-}
out=${SWEEP_OUT:-build-test/alloc_sweep}
case $out in /*) ;; *) out=$root/$out ;; esac
self=$SWEEP_SELF
export interp limit out

# The fatal errors of a failed start-up step.
startup_fatal='Fatal Kavra error: \(Kv_Initialize: \|Cannot create string-based exceptions\|Could not initialize built-in string exceptions\|can.t create __main__ module\|can.t add __builtins__ to __main__\|can.t create sys.path\|can.t assign sys\|no mem for sys\|sys.path.insert(0) failed\|not enough memory to copy -c argument\)'

export ASAN_OPTIONS=detect_leaks=1:exitcode=23
export UBSAN_OPTIONS=print_stacktrace=1
# The caller's KAVRA* variables must not reach the cases.
for v in $(env | sed -n 's/^\(KAVRA[A-Za-z0-9_]*\)=.*/\1/p'); do
    [ "$v" = KAVRA_INTERP ] || unset "$v"
done
export LC_ALL=C

# The value of a directive of a case ("# NAME: value" beginning a line).
directive() {
    sed -n "s/^# $1: \{0,1\}//p" "$2"
}

# Reads the case's directives and copies its folder's files to a template
# folder, into exported variables that run_case uses.
prepare() {
    case_file=$1
    case_name=$(basename "$1")
    case_template=$(mktemp -d)
    find "$(dirname "$1")" -maxdepth 1 -type f -exec cp {} "$case_template" \;
    case_options=$(directive options "$1" | tr '\n' ' ')
    case_args=$(directive args "$1" | tr '\n' ' ')
    case_stdin=$(directive stdin "$1" | head -n 1)
    case_envs=$(directive env "$1" | tr '\n' ' ')
    case_tag=$(echo "$1" | sed 's|^tests/kv/||; s|/|_|g; s|\.kv$||')
    # An interactive session goes on after an error, so what it prints after a
    # failure differs by design.
    case_interactive=0
    case " $case_options " in *" -i "*) case_interactive=1 ;; esac
    case_system_error=0
    grep -q SystemError "$1" && case_system_error=1
    export case_file case_name case_template case_options case_args case_stdin case_envs \
        case_tag case_system_error
}

# Runs the prepared case in a fresh copy of its folder with the NAME=VALUE
# words given added to its environment; standard error goes to $run_err, the
# status to $run_status.
run_case() {
    work=$(mktemp -d)
    cp -R "$case_template/." "$work"
    input=/dev/null
    [ -n "$case_stdin" ] && input=$work/$case_stdin
    {
        (
            cd "$work" || exit 99
            for assignment in $case_envs "$@"; do export "$assignment"; done
            eval "set -- $case_options \"\$case_name\" $case_args"
            exec timeout -k 5 "$limit" "$interp" "$@" <"$input" >"$run_out" 2>"$run_err"
        )
    } 2>/dev/null
    run_status=$?
    rm -rf "$work"
}

# Whether the run's standard output is where the ordinary run's begins: a
# failure may end a run early, but what it printed must be what the ordinary
# run printed (a program that catches MemoryError and prints something else is
# the exception, to be judged from the report; one that prints the MemoryError
# it caught is not flagged).  The newline that shut-down
# writes to end a pending soft line may come last.
prefix_of_reference() {
    size=$(wc -c <"$run_out")
    cmp -s -n "$size" "$case_reference" "$run_out" && return 0
    [ "$size" -gt 0 ] && [ -z "$(tail -c 1 "$run_out")" ] &&
        cmp -s -n $((size - 1)) "$case_reference" "$run_out"
}

# Classifies the run just made: prints a reason when it is a finding.
classify() {
    allow_startup_fatal=$1
    line=$(grep -m 1 "ERROR: AddressSanitizer\|runtime error:\|^Direct leak\|Fatal Kavra error\|SystemError" "$run_err")
    case $line in
    *"Fatal Kavra error"*)
        if [ "$allow_startup_fatal" = 0 ] || ! grep -q "$startup_fatal" "$run_err"; then
            echo "$line"
        fi
        return ;;
    *SystemError*)
        if [ "$case_system_error" = 0 ]; then echo "$line"; return; fi ;;
    ?*)
        echo "$line"
        return ;;
    esac
    if [ "$run_status" -eq 124 ] || [ "$run_status" -eq 137 ]; then
        echo "timed out"
    elif [ "$run_status" -ge 125 ]; then
        echo "status $run_status"
    fi
}

# Keeps the run just made as OUT/TAG.err: keep TAG REASON REPLAY
keep() {
    { echo "replay: $3 $case_file"; echo "finding: $2"; cat "$run_err"; echo "---- standard output:"; cat "$run_out"; } >"$out/$1.err"
    echo "finding: $1: $2"
}

# Worker: --one VARIABLE ALLOW_STARTUP_FATAL N..., for the prepared case.
if [ "${1:-}" = "--one" ]; then
    variable=$2
    allow=$3
    shift 3
    run_err=$(mktemp)
    run_out=$(mktemp)
    for n in "$@"; do
        run_case "$variable=$n"
        reason=$(classify "$allow")
        if [ -z "$reason" ] && [ -n "$case_reference" ] && ! grep -q MemoryError "$run_out" &&
            ! prefix_of_reference; then
            reason="standard output is not a prefix of the ordinary run's"
        fi
        [ -n "$reason" ] && keep "$case_tag@$n" "$reason" "$variable=$n"
    done
    rm -f "$run_err" "$run_out"
    exit 0
fi

mkdir -p "$out"
run_out=/dev/null

# The allocations of the prepared case, as "START AFTER".
count() {
    run_err=$(mktemp)
    run_out=${case_reference:-/dev/null}
    run_case KAVRA_COUNT_ALLOCATIONS=1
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

# Runs the workers over the N on standard input, a few N per process.
spread() {
    xargs -P "$jobs" -n 8 sh "$self" --one "$1" "$2"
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
        prepare "$prog"
        case_tag=startup_$(basename "$prog" .kv)
        counts=$(count)
        total=${counts%% *}
        echo "$prog: $total start-up allocations" | tee -a "$out/summary"
        seq 1 $((total + 20)) | spread KAVRA_FAIL_STARTUP_ALLOCATION 1
        rm -rf "$case_template"
    done
    rm -rf "$progs"
    exit 0
fi

if [ "${1:-}" = "--leaks" ]; then
    shift
    cases "$@" | while read -r file; do
        prepare "$file"
        run_err=$(mktemp)
        run_case
        if grep -q "^Direct leak" "$run_err"; then
            keep "leak_$case_tag" "$(grep -m 1 '^Direct leak' "$run_err")" ""
        fi
        rm -f "$run_err"
        rm -rf "$case_template"
    done
    exit 0
fi

cases "$@" | while read -r file; do
    prepare "$file"
    case_reference=
    [ "$prefix" = 1 ] && [ "$case_interactive" = 0 ] && case_reference=$(mktemp)
    export case_reference
    counts=$(count)
    if [ -z "$counts" ]; then
        echo "$file: no allocation count (the run did not end normally)" | tee -a "$out/summary"
    else
        total=${counts#* }
        runs=$(choose "$total" | wc -l)
        before=$(ls "$out" | grep -c '\.err$')
        choose "$total" | spread KAVRA_FAIL_ALLOCATION 0
        after=$(ls "$out" | grep -c '\.err$')
        echo "$file: $total allocations, $runs runs, $((after - before)) findings" |
            tee -a "$out/summary"
    fi
    rm -rf "$case_template"
    [ -n "$case_reference" ] && rm -f "$case_reference"
done
