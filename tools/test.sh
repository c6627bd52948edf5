#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs all tests.
# TREVALO_JOBS sets the number of build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh
jobs=$(./tools/build-jobs.sh)
build=${TREVALO_BUILD_DIR:-build}
# The includes of src/ run down the layers, without cycles.
python3 tools/check-layers.py
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake -S . -B "$build" -G Ninja -DTREVALO_WERROR=$werror >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
# Fuzz every target for a while when clang is there (TREVALO_FUZZ_SECONDS=0 skips it).
if [ "${TREVALO_FUZZ_SECONDS:-30}" != "0" ]; then
  ./tools/fuzz.sh
fi
