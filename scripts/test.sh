#!/usr/bin/env bash
# Builds everything and runs every test: the plain build with its Debian
# package and .tar.gz (with Valgrind's memcheck of a client session), the
# build of scripts/run-client.sh, which has no tests, to see that it still
# builds without them, the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build and its ZIP package, whose
# unit tests and end-to-end suites run under Wine, and every fuzz target.
#
# The builds come first. The fuzz targets then run beside the suites at the
# lowest scheduling priority (SCHED_IDLE): they take only the processor time
# that the suites leave, while those wait on sockets, timers and each other,
# and the suites that need the machine to themselves still have it whenever
# they ask. Each target runs for the executions fuzz/CMakeLists.txt declares
# (scripts/fuzz.sh), or with FUZZ_SECONDS set for that long. At the end, a
# table says how long each stage took (tests/README.md gives each stage's
# budget).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

stages=()
started=$SECONDS
report() {
  local status=$?
  if [ -n "${fuzz_pid:-}" ] && kill -0 "$fuzz_pid" 2>/dev/null; then
    kill -- -"$fuzz_pid" 2>/dev/null || kill "$fuzz_pid" 2>/dev/null || true
  fi
  echo
  echo "=== where the time went"
  echo "| stage | wall time |"
  echo "|---|---|"
  local line
  for line in "${stages[@]}"; do echo "$line"; done
  printf '| all | %dm%02ds |\n' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60))
  return "$status"
}
trap report EXIT

# stage NAME COMMAND...: runs COMMAND and notes its wall time under NAME;
# a stage that fails ends the run.
stage() {
  local name=$1 begun=$SECONDS status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  [ "$status" -eq 0 ] || name="$name (failed)"
  stages+=("$(printf '| %s | %dm%02ds |' "$name" $(((SECONDS - begun) / 60)) $(((SECONDS - begun) % 60)))")
  return "$status"
}
build() {
  cmake --preset "$1"
  cmake --build --preset "$1"
}
package() {
  cmake --build --preset default --target package
  cmake --build --preset windows --target package
}

stage "plain build" build default
stage "run build" build run
stage "sanitizer build" build asan
stage "Windows build" build windows
stage "fuzz build" build fuzz
stage "packages" package

# The fuzz stage in the background while the suites run, in its own process
# group so that it can be stopped whole; its output waits in a log until the
# end. A target held back by the suites takes longer in wall time for an
# input: an input is called hung after 60 s rather than 10.
fuzz_log=build-fuzz/fuzz-stage.log
fuzz_begun=$SECONDS
set -m
FUZZ_TIMEOUT=60 chrt --idle 0 scripts/fuzz.sh ${FUZZ_SECONDS:+"$FUZZ_SECONDS"} \
  >"$fuzz_log" 2>&1 </dev/null &
fuzz_pid=$!
set +m

stage "plain tests" ctest --preset default
stage "sanitizer tests" ctest --preset asan
stage "Windows tests" ctest --preset windows

echo "=== fuzz (log: $fuzz_log)"
waited=$SECONDS
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
fuzz_pid=
cat "$fuzz_log"
stages+=("$(printf '| fuzz, beside the suites | %dm%02ds, of which %dm%02ds after the Windows tests |' \
  $(((SECONDS - fuzz_begun) / 60)) $(((SECONDS - fuzz_begun) % 60)) \
  $(((SECONDS - waited) / 60)) $(((SECONDS - waited) % 60)))")
exit "$fuzz_status"
