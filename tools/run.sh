#!/usr/bin/env bash
# Installs the dependencies, builds the proxy and runs it in the current directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install-deps.sh"
build=${TREVALO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target trevalo
exec "$build/trevalo"
