#!/usr/bin/env bash
# Builds the fuzz targets (clang-16, libFuzzer, ASan + UBSan) in build-fuzz/
# and runs each for SECONDS (default 20) from its seeds and dictionary, as many
# at once as the machine has cores. Fails when any target finds anything; the
# finding's log and input are kept in build-fuzz/findings/, a passing run's
# log in build-fuzz/fuzz/<target>.log.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# The seeds in fuzz/corpus/ are copied to a scratch corpus first, so a run
# never changes the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
build=build-fuzz

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DKASMO_FUZZ=ON -DKASMO_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kasmo_fuzzers

if (($#)); then
  targets=("$@")
else
  targets=()
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/findings"

run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  rm -rf "${findings:?}/$name"
  cp fuzz/corpus/"$name"/* "$dir/corpus/"
  # A target's scratch folders go under its own TMPDIR, removed with $work.
  # A single input slower than 30 s is a finding too.
  if TMPDIR="$dir/tmp" "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -dict="fuzz/dict/$name.dict" -artifact_prefix="$dir/artifacts/" -print_final_stats=1 \
    "$dir/corpus" >"$dir/log" 2>&1; then
    cp "$dir/log" "$build/fuzz/$name.log"
    echo "$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') runs," \
      "$(grep -m1 -o 'stat::average_exec_per_sec: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') exec/s"
  else
    mkdir -p "$findings/$name"
    cp "$dir/log" "$findings/$name/"
    cp -r "$dir/artifacts/." "$findings/$name/" 2>/dev/null || true
    echo "$name: FINDING (see $findings/$name/)"
    tail -n 40 "$dir/log" | sed "s/^/  $name| /"
    touch "$work/failed"
  fi
}

echo "fuzzing ${targets[*]} for ${seconds} s each"
slots=$(nproc)
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
  run_one "$name" &
done
wait
[[ ! -e "$work/failed" ]]
