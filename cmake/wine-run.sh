#!/usr/bin/env bash
# Runs a Windows program under Wine, in the given Wine prefix:
#   wine-run.sh WINE PREFIX PROGRAM [ARGUMENT...]
# The Windows build's emulator: CTest lists and runs the unit tests through it,
# and the end-to-end suites start the .exe files with it. Wine prints no debug
# output and offers to install neither its .NET nor its HTML engine.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 WINE PREFIX PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
wine=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
shift 2

# A test program lists its tests with Windows line ends, which CMake's test
# discovery would keep in the names.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    "$wine" "$@" | tr -d '\r'
    exit
  fi
done
exec "$wine" "$@"
