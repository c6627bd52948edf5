#!/usr/bin/env bash
# Makes DIR ready as the proxy's working directory: creates DIR/scripts and
# DIR/cache/data, and copies each script of the repository's scripts/ that
# DIR/scripts lacks. A script already there is the player's own and is never
# replaced. The text logs and the game-data cache of the proxy go to DIR.
#   tools/prepare-workdir.sh DIR
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
dir=$1
mkdir -p "$dir/scripts" "$dir/cache/data"
for shipped in "$root"/scripts/*.lua; do
  target="$dir/scripts/$(basename "$shipped")"
  # -L too: a link the player made stays, even one that points nowhere.
  if [ ! -e "$target" ] && [ ! -L "$target" ]; then
    cp "$shipped" "$target"
    echo "prepare-workdir: copied the shipped scripts/$(basename "$shipped")"
  fi
done
