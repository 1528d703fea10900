#!/usr/bin/env bash
# Builds and runs the whole test suite: every test in the default build, again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# and then every fuzz target briefly (FUZZ_SECONDS each, default 20, as many at once as there
# are processors). Ends with each stage's wall time, so a slowdown shows where it starts.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
print_stages() {
  echo
  printf '%-28s %8s  %s\n' stage seconds result
  printf '%s\n' "${stages[@]}"
}

# Runs one stage and notes its time; the first failing stage ends the run, after the table.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  local result=ok
  ((status == 0)) || result="FAILED (status $status)"
  stages+=("$(printf '%-28s %8d  %s' "$name" $((SECONDS - start)) "$result")")
  if ((status != 0)); then
    print_stages
    exit "$status"
  fi
}

started=$SECONDS
stage "packages and default build" bash scripts/setup.sh default
stage "asan build" bash scripts/setup.sh asan
stage "tsan build" bash scripts/setup.sh tsan
stage "default tests" ctest --preset default
stage "asan tests" ctest --preset asan
stage "tsan tests (threaded)" ctest --preset tsan -L threaded
stage "fuzz build and runs" env FUZZ_SECONDS="${FUZZ_SECONDS:-20}" bash scripts/fuzz.sh
stages+=("$(printf '%-28s %8d' total $((SECONDS - started)))")
print_stages
