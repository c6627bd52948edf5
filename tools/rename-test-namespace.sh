#!/bin/sh
# Renames the test support namespace trevalo::testing to trevalo::test_support
# in the C++ sources of src/, bench/ and fuzz/, so that inside namespace
# trevalo "testing::" no longer shadows gtest's ::testing. gtest's names are
# always written "::testing::" here and stay as they are; the folder
# src/testing/ and its include paths keep their name. Safe to run again
# (after a merge brings in code that still uses the old name).
set -eu
cd "$(dirname "$0")/.."
find src bench fuzz \( -name '*.h' -o -name '*.cpp' \) -print0 |
  xargs -0 perl -pi -e 's/\btrevalo::testing\b/trevalo::test_support/g; s/(?<![\w:])testing::/test_support::/g'
