#!/bin/sh
# Runs generated programs through an interpreter built with the sanitizers
# (default build-test/kavra), one process per program, so that start-up and
# shut-down are checked too.  A program whose run ends in a sanitizer report,
# a signal, a fatal error, an internal fault or a direct leak (a block that
# nothing, not even another leaked block, points to: a lost reference rather
# than a cycle) is kept in OUT.
#   tests/fuzz/gen_loop.sh FIRST_SEED COUNT [PARALLEL] [OUT]
cd "$(dirname "$0")/../.."
first=${1:-0}
count=${2:-1000}
parallel=${3:-2}
out=${4:-build-fuzz/findings_loop}
interp=${KAVRA_INTERP:-build-test/kavra}
gen=${KAVRA_GEN:-build-fuzz/tests/fuzz/fuzz_gen}
mkdir -p "$out"
export out interp gen
seq "$first" $((first + count - 1)) | xargs -P "$parallel" -I{} sh -c '
  dir=$(mktemp -d)
  "$gen" --seed {} >"$dir/p.kv"
  ASAN_OPTIONS=detect_leaks=1:exitcode=23 timeout -k 5 60 "$interp" -S "$dir/p.kv" >/dev/null 2>"$dir/err" </dev/null
  rc=$?
  if [ $rc -eq 126 ] || [ $rc -eq 127 ] || [ ! -s "$dir/p.kv" ]; then
    : # the tools were being rebuilt
  elif [ $rc -gt 1 ] && [ $rc -ne 124 ] && [ $rc -ne 23 ] || grep -q "ERROR: AddressSanitizer\|runtime error:\|Fatal Kavra error\|internal fault\|Direct leak" "$dir/err"; then
    cp "$dir/p.kv" "$out/seed-{}.kv"
    cp "$dir/err" "$out/seed-{}.err"
    echo "finding: seed {} status $rc"
  elif [ $rc -eq 124 ]; then
    cp "$dir/p.kv" "$out/slow-{}.kv"
  fi
  rm -rf "$dir"'
