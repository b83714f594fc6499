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

# Debian's Wine comes without its preloader, which reserves the addresses that
# Wine needs before anything else is mapped. With address randomisation a
# start now and then finds one of them taken ("failed to map the shared user
# data") and the program never runs. Without randomisation the layout is the
# same at every start. Where the personality cannot be set, Wine runs as is.
run=("$wine")
if setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R "$wine")
fi

# A test program lists its tests with Windows line ends, which CMake's test
# discovery would keep in the names.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    "${run[@]}" "$@" | tr -d '\r'
    exit
  fi
done
exec "${run[@]}" "$@"
