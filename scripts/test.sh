#!/usr/bin/env bash
# Checks the format of the sources (scripts/format.sh --check), builds and runs every
# test twice with warnings as errors: an optimised build, then a Debug build with
# AddressSanitizer and UndefinedBehaviorSanitizer; then each fuzz target for a few
# seconds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-build-deps.sh
scripts/format.sh --check
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFAND_TESTS=ON -DFAND_BENCH=ON -DFAND_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFAND_SANITIZE=ON -DFAND_TESTS=ON -DFAND_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j"$jobs" --output-on-failure
scripts/fuzz.sh 12
