#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then every benchmark once on a
# tiny workload, so that one that stops working fails here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# Unity builds (the sources of a target compiled a few at a time as one) parse the heavy headers
# once per group instead of once per file: both builds take about a third less time. A warning in
# our own code fails both builds.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVANIK_BUILD_TESTS=ON -DTREVANIK_SKIP="" \
  -DCMAKE_UNITY_BUILD=ON -DTREVANIK_WARNINGS_AS_ERRORS=ON
cmake --build build -j "$jobs" --target all benchmarks
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Concurrency-heavy tests once more under ThreadSanitizer (only the targets labelled "tsan").
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVANIK_SANITIZE=thread -DCMAKE_UNITY_BUILD=ON \
  -DTREVANIK_WARNINGS_AS_ERRORS=ON
cmake --build build-tsan -j "$jobs" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L tsan --output-on-failure -j "$jobs"

# The fuzz targets (libFuzzer with ASan and UBSan, built with clang): every seed input once, then
# a few seconds of fuzzing each, so that a parser that crashes on what a client sends fails here.
FUZZ_JOBS=$jobs scripts/fuzz.sh 10

# Every benchmark once on a tiny workload: one that stops working fails here.
scripts/bench.sh --quick build
