#!/usr/bin/env bash
# The fast commands' answer times, threads and memory next to requests that never get an answer.
#   bench/api/hung_requests.sh [BUILD_DIR] [N] [ROUNDS]
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target hung_requests_bench kasmo-invoke >/dev/null
exec "$build/hung_requests_bench" "$build/kasmo-invoke" "${2:-2000}" "${3:-200}"
