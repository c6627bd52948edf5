#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and fuzzes each one, all at once, for TREVALO_FUZZ_SECONDS seconds
# (default 30), starting from its committed seeds and fault inputs.
# Fails when any target finds a crash or a broken property; the input that
# found it is left in build-fuzz/findings/. Without clang it says so and ends.
# TREVALO_JOBS sets the number of build jobs (default: all cores).
#   tools/fuzz.sh                 every target
#   tools/fuzz.sh uri_fuzz 600    one target, ten minutes
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, fuzzing skipped (the seeds are replayed by the tests)"
  exit 0
fi
build=${TREVALO_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${2:-${TREVALO_FUZZ_SECONDS:-30}}
jobs=$(./tools/build-jobs.sh)
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTREVALO_FUZZ=ON >/dev/null
targets=()
if [ $# -ge 1 ]; then
  targets=("$1")
else
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
mkdir -p "$build/findings"
pids=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  inputs=("fuzz/corpus/$t")
  [ -d "fuzz/faults/$t" ] && inputs+=("fuzz/faults/$t")
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" "$work" "${inputs[@]}" >"$build/$t.log" 2>&1 &
  pids+=("$!")
done
failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${targets[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/${targets[$i]}.log" | grep -o '[0-9]*$') runs, no finding"
  else
    failed=1
    echo "fuzz: ${targets[$i]}: FINDING, see $build/${targets[$i]}.log"
    tail -n 30 "$build/${targets[$i]}.log"
  fi
done
exit $failed
