#!/usr/bin/env bash
# Installs the dependencies, builds the proxy and runs it in its working
# directory, which lies outside the checkout: TREVALO_WORK_DIRECTORY, else
# "work" below the base directory (TREVALO_DIRECTORY, else ~/.trevalo). The
# shipped scripts are copied there when missing, never over the player's own
# (tools/prepare-workdir.sh). TREVALO_JOBS sets the number of build jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install-deps.sh"
jobs=$("$root/tools/build-jobs.sh")
build=${TREVALO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs" --target trevalo
build=$(cd "$build" && pwd)

# The proxy runs in the working directory: relative settings are made
# absolute first, so they keep meaning what they meant here.
if [ -n "${TREVALO_DIRECTORY:-}" ]; then
  mkdir -p "$TREVALO_DIRECTORY"
  TREVALO_DIRECTORY=$(cd "$TREVALO_DIRECTORY" && pwd)
  export TREVALO_DIRECTORY
fi
work=${TREVALO_WORK_DIRECTORY:-${TREVALO_DIRECTORY:-${HOME:?HOME is not set}/.trevalo}/work}
"$root/tools/prepare-workdir.sh" "$work"
work=$(cd "$work" && pwd)
echo "run: working directory $work (scripts, text logs, game-data cache)"
cd "$work"
exec "$build/trevalo"
