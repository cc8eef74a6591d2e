#!/bin/sh
# Runs the program fuzzer: builds the clang targets in build-fuzz/, seeds a
# corpus from the script cases and runs JOBS workers for SECONDS seconds.
#   tests/fuzz/run.sh [SECONDS] [JOBS]
# Findings land in build-fuzz/findings/ (crash-*, timeout-*, oom-*).
set -e
cd "$(dirname "$0")/../.."
seconds=${1:-3600}
jobs=${2:-2}
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKAVRA_FUZZ=ON -DKAVRA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build build-fuzz --target fuzz_run fuzz_gen
corpus=build-fuzz/corpus_run
mkdir -p "$corpus" build-fuzz/findings build-fuzz/seeds
find tests/kv -name '*.kv' -exec cp {} build-fuzz/seeds/ \;
# Generated programs widen the seeds with every construct the generator knows.
i=0
while [ $i -lt 200 ]; do
  build-fuzz/tests/fuzz/fuzz_gen --seed $i >build-fuzz/seeds/gen_$i.kv
  i=$((i + 1))
done
cd build-fuzz/findings
exec ../tests/fuzz/fuzz_run -dict=../../tests/fuzz/kavra_run.dict -timeout=20 -rss_limit_mb=4096 \
  -detect_leaks=0 -max_len=4096 -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
  ../corpus_run ../seeds
