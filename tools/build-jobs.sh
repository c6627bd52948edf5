#!/usr/bin/env bash
# Prints the number of parallel build jobs: TREVALO_JOBS when set, else the
# number of cores. Fails on a value that is not a positive whole number.
set -euo pipefail
jobs=${TREVALO_JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]*) valid=no ;;
  *[!0]*) valid=yes ;;
  *) valid=no ;;  # only zeros
esac
if [ "$valid" != yes ]; then
  echo "TREVALO_JOBS must be a positive whole number, not \"$jobs\"" >&2
  exit 1
fi
echo "$jobs"
