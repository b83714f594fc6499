#!/usr/bin/env bash
# Builds everything and runs every test: the plain build with its Debian
# package and .tar.gz (with Valgrind's memcheck of a client session), the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# Windows build and its ZIP package, whose unit tests and end-to-end suites
# run under Wine, then each fuzz target for FUZZ_SECONDS (default 60). First
# the build of scripts/run-client.sh, which has no tests, to see that it still
# builds without them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

echo "=== run build"
cmake --preset run
cmake --build --preset run

for preset in default asan windows; do
  echo "=== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  if [ "$preset" != asan ]; then
    cmake --build --preset "$preset" --target package
  fi
  ctest --preset "$preset"
done

echo "=== fuzz"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
