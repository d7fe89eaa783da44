#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/, replays every seed corpus, then fuzzes each target
# for the given number of seconds (default 60; 0: replay only).
#   scripts/fuzz.sh [seconds]
# New inputs the fuzzer finds go to build-fuzz/found/<target>/, not into the tree; with
# FUZZ_KEEP=1 they are merged into tests/fuzz/corpus/<target>/ (only those that add coverage).
# A crash leaves its input in build-fuzz/crashes/<target>/ and makes the script exit 1.
# FUZZ_JOBS (default 2) targets run at once; FUZZ_TARGETS="a b" picks some.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${FUZZ_JOBS:-2}
out=build-fuzz

cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j "$jobs"

targets=${FUZZ_TARGETS:-$(cd tests/fuzz/corpus && ls)}
# Our own leaks are what LeakSanitizer reports; a hung input is one that takes over 10 s.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local name=$1 seed=tests/fuzz/corpus/$1 found=$out/found/$1 crashes=$out/crashes/$1
  mkdir -p "$found" "$crashes"
  local log=$out/logs/$name.log
  mkdir -p "$out/logs"
  # Every seed once: a seed that crashes fails at once, without any fuzzing.
  if ! "$out/fuzz_$name" -runs=0 -timeout=10 -rss_limit_mb=2048 "$seed" >"$log" 2>&1; then
    echo "fuzz_$name: a seed input fails (see $log)"
    return 1
  fi
  if ((seconds > 0)); then
    if ! "$out/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -artifact_prefix="$crashes/" -print_final_stats=1 "$found" "$seed" \
        >>"$log" 2>&1; then
      echo "fuzz_$name: FAILED; input in $crashes/ (see $log)"
      return 1
    fi
    if [[ ${FUZZ_KEEP:-0} == 1 ]]; then
      "$out/fuzz_$name" -merge=1 "$seed" "$found" >>"$log" 2>&1
    fi
  fi
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  echo "fuzz_$name: ok ($(ls "$seed" | wc -l) seeds${runs:+, $runs runs})"
}

export out seconds
export -f run_one
# xargs exits non-zero when any target failed.
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
