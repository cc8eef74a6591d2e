#!/bin/sh
# Runs the program fuzzers: builds the clang targets in build-fuzz/, seeds a
# corpus from the script cases (also with a failing allocation, "#@N") and
# from the generator, and runs JOBS workers of fuzz_run and JOBS of
# fuzz_gen_run for SECONDS seconds.
#   tests/fuzz/run.sh [SECONDS] [JOBS]
# Findings land in build-fuzz/findings/ and build-fuzz/findings_gen/
# (crash-*, timeout-*, oom-*); "fuzz_run FILE" replays one, and for
# fuzz_gen_run "fuzz_gen --bytes FILE" prints the program it ran.
set -e
cd "$(dirname "$0")/../.."
seconds=${1:-3600}
jobs=${2:-2}
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKAVRA_FUZZ=ON -DKAVRA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build build-fuzz --target fuzz_run fuzz_gen fuzz_gen_run
mkdir -p build-fuzz/corpus_run build-fuzz/corpus_gen build-fuzz/findings build-fuzz/findings_gen \
  build-fuzz/seeds
i=0
for case in tests/kv/*/*.kv; do
  cp "$case" build-fuzz/seeds/
  { echo "#@$((i * 37 % 1500 + 1))"; cat "$case"; } >build-fuzz/seeds/af_$i.kv
  i=$((i + 1))
done
i=0
while [ $i -lt 200 ]; do
  build-fuzz/tests/fuzz/fuzz_gen --seed $i >build-fuzz/seeds/gen_$i.kv
  i=$((i + 1))
done
# Cycles are not collected, so leaks are not findings in process; the
# generator loop (gen_loop.sh) looks for direct leaks instead.
flags="-timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=2048 -detect_leaks=0 \
  -max_total_time=$seconds -fork=$jobs -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"
export ASAN_OPTIONS=detect_leaks=0
(cd build-fuzz/findings &&
  ../tests/fuzz/fuzz_run -dict=../../tests/fuzz/kavra_run.dict -max_len=4096 $flags \
    ../corpus_run ../seeds >fuzz.log 2>&1) &
(cd build-fuzz/findings_gen &&
  KAVRA_FUZZ_BUDGET_MS=300 ../tests/fuzz/fuzz_gen_run -max_len=2048 $flags ../corpus_gen \
    >fuzz.log 2>&1) &
wait
