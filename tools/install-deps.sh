#!/usr/bin/env bash
# Installs every Debian package Trevalo needs to build, run and test. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  liblua5.1-0-dev libsqlite3-dev libbz2-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium python3 python3-websocket
  clang libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
