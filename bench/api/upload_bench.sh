#!/usr/bin/env bash
# Upload throughput and memory of the service client against the curl tool.
#   bench/api/upload_bench.sh [BUILD_DIR] [SIZE_MB] [RUNS]
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target upload_bench >/dev/null
exec "$build/upload_bench" "${2:-200}" "${3:-7}" "$(command -v curl)"
