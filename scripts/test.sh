#!/usr/bin/env bash
# Builds and runs the whole test suite: every test in the default build, again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# and then every fuzz target briefly (FUZZ_SECONDS each, default 15, as many at once as there
# are processors). Each preset's tests run while the next preset builds, the builds at a lower
# priority so that the tests keep the processor time their bounds assume. Ends with each
# stage's wall time, so a slowdown shows where it starts.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=$(mktemp -d "${TMPDIR:-/tmp}/halvorine-test.XXXXXX")
trap 'rm -rf "$logs"' EXIT
stages=()
failed=0

note() {
  local name=$1 seconds=$2 status=$3 result=ok
  ((status == 0)) || { result="FAILED (status $status)"; failed=1; }
  stages+=("$(printf '%-28s %8d  %s' "$name" "$seconds" "$result")")
}

print_stages() {
  echo
  printf '%-28s %8s  %s\n' stage seconds result
  printf '%s\n' "${stages[@]}"
}

end_if_failed() {
  if ((failed)); then
    print_stages
    exit 1
  fi
}

# Runs one stage in the foreground.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  note "$name" $((SECONDS - start)) "$status"
}

# Starts a stage in the background, its output kept until it ends; `finish` waits for it.
background_name="" background_pid=0
begin() {
  background_name=$1
  shift
  (
    start=$SECONDS status=0
    "$@" >"$logs/background" 2>&1 || status=$?
    echo "$status $((SECONDS - start))" >"$logs/background.result"
  ) &
  background_pid=$!
}

finish() {
  wait "$background_pid" || true
  cat "$logs/background"
  local status=1 seconds=0
  [[ -f $logs/background.result ]] && read -r status seconds <"$logs/background.result"
  rm -f "$logs/background" "$logs/background.result"
  note "$background_name" "$seconds" "$status"
}

build() { nice -n 10 bash scripts/setup.sh "$@"; }

started=$SECONDS
stage "packages and default build" bash scripts/setup.sh default
end_if_failed
begin "default tests" ctest --preset default
stage "asan build (beside them)" build asan
finish
end_if_failed
begin "asan tests" ctest --preset asan
stage "tsan build (beside them)" build tsan
finish
end_if_failed
begin "tsan tests (threaded)" ctest --preset tsan -L threaded
stage "fuzz build (beside them)" nice -n 10 env FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh
finish
end_if_failed
stage "fuzz runs" env FUZZ_SECONDS="${FUZZ_SECONDS:-15}" bash scripts/fuzz.sh
stages+=("$(printf '%-28s %8d' total $((SECONDS - started)))")
print_stages
((failed == 0))
