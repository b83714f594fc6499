#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them, FUZZ_JOBS at a time
# (default: one per core):
#   scripts/fuzz.sh            each target for the executions fuzz/CMakeLists.txt
#                              declares (a minute of one core, on CI's machine)
#   scripts/fuzz.sh SECONDS    each target for SECONDS instead
# Fails on the first finding, and on a target that stopped short of its
# executions; the input that caused a finding is left in build-fuzz/findings/.
# An input that runs longer than FUZZ_TIMEOUT seconds (default 10) is a
# finding: a hang.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-}"
jobs="${FUZZ_JOBS:-$(nproc)}"
timeout="${FUZZ_TIMEOUT:-10}"
# A run by executions still ends, short of them, after this long.
cap=1800
scripts/install-deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The targets as the build declared them: "NAME CORPUS RUNS PROGRAM" a line.
targets=build-fuzz/fuzz_targets.txt
if [ ! -s "$targets" ]; then
  echo "fuzz: no fuzz targets listed in $targets" >&2
  exit 1
fi

# One target; its status is the verdict. What it prints comes all at once,
# so that targets running side by side do not mix their lines.
run() {
  local fuzzer=$1 corpus=$2 runs=$3 program=$4
  local work="build-fuzz/corpus/$corpus" findings="build-fuzz/findings/$fuzzer"
  local log="build-fuzz/$fuzzer.log" bound
  mkdir -p "$work" "$findings"
  if [ -n "$seconds" ]; then
    bound=(-max_total_time="$seconds")
  else
    bound=(-runs="$runs" -max_total_time="$cap")
  fi
  # New inputs go to the work corpus; the seeds and saved findings are read too.
  if ! "$program" "${bound[@]}" -timeout="$timeout" -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" -print_final_stats=1 \
      "$work" "fuzz/corpus/$corpus" "fuzz/regressions/$corpus" >"$log" 2>&1; then
    { tail -n 60 "$log"
      echo "FINDING in $fuzzer: see $findings/; save the input under fuzz/regressions/$corpus/"; } >&2
    return 1
  fi
  local done
  done=$(awk '/^stat::number_of_executed_units/ {print $2}' "$log")
  echo "=== $fuzzer: ${done:-?} executions (log: $log)"
  grep -E '^(Done|stat::peak_rss_mb)' "$log" || true
  if [ -z "$seconds" ] && [ "${done:-0}" -lt "$runs" ]; then
    echo "fuzz: $fuzzer stopped after $cap s with ${done:-0} of its $runs executions" >&2
    return 1
  fi
}

if [ -n "$seconds" ]; then
  echo "fuzz: each target for ${seconds}s, $jobs at a time"
else
  echo "fuzz: each target for its executions, $jobs at a time"
fi
passed=0
failed=0
running=0
settle() {
  if wait -n; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  running=$((running - 1))
}
while read -r fuzzer corpus runs program; do
  [ "$running" -lt "$jobs" ] || settle
  run "$fuzzer" "$corpus" "$runs" "$program" </dev/null &
  running=$((running + 1))
done <"$targets"
while [ "$running" -gt 0 ]; do settle; done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
