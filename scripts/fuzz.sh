#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs them side by side, each for the
# given seconds (default 10), from the checked-in seeds of fuzz/corpus/<target>.
# What a run adds to the corpus stays in build-fuzz/corpus/<target>, so that the next
# run goes on from there. Fails on the first crash, leak, hang or sanitizer report;
# the input that caused it is in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh                 # the short run of the test command
#   scripts/fuzz.sh 3600            # an hour per target
#   scripts/fuzz.sh 600 csv reply   # chosen targets only
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request reply csv database import)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFAND_FUZZ=ON -DFAND_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/artifacts build-fuzz/logs
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="build-fuzz/artifacts/$t-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  "build-fuzz/bin/fuzz_$t" "${args[@]}" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
    >"build-fuzz/logs/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$t.log")
    echo "fuzz_$t: ${runs:-?} executions in ${seconds} s, no failure"
  else
    failed=1
    echo "fuzz_$t FAILED; the end of build-fuzz/logs/$t.log:"
    grep -v '^#[0-9]' "build-fuzz/logs/$t.log" | tail -40
  fi
done
exit "$failed"
