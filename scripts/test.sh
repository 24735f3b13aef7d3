#!/usr/bin/env bash
# Sets up, builds and runs every test. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
# The libraries and their unit tests under AddressSanitizer + UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -G Ninja -DKASMO_SANITIZE=ON -DKASMO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 300 -j "$jobs"

# Every reader of outside input under libFuzzer for 20 s (fuzz/run.sh 600 for a long run).
./fuzz/run.sh 20

cmake -S . -B build -G Ninja -DKASMO_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"
