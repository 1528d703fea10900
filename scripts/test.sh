#!/usr/bin/env bash
# Builds and runs the whole test suite: every test in the default build, again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# and then every fuzz target briefly (FUZZ_SECONDS each, default 10, as many at once as there
# are processors).
#
# Each preset's tests run as soon as its build is done, while the next builds go on beside
# them at the lowest priority: the tests keep the processor time their bounds assume and the
# builds take what the tests leave idle. Ends with each stage's start and wall time, so a
# slowdown shows where it starts.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=$(mktemp -d "${TMPDIR:-/tmp}/halvorine-test.XXXXXX")
builds_pid=0
cleanup() {
  if ((builds_pid)); then kill -TERM -- "-$builds_pid" 2>/dev/null || true; wait "$builds_pid" 2>/dev/null || true; fi
  rm -rf "$logs"
}
trap cleanup EXIT

started=$SECONDS
stages=()
note() {
  local name=$1 start=$2 seconds=$3 status=$4 result=ok
  ((status == 0)) || result="FAILED (status $status)"
  stages+=("$(printf '%-30s %6d %8d  %s' "$name" "$start" "$seconds" "$result")")
}

print_stages() {
  echo
  printf '%-30s %6s %8s  %s\n' stage start seconds result
  printf '%s\n' "${stages[@]}"
  printf '%-30s %6s %8d\n' total "" $((SECONDS - started))
}

end_if_failed() {
  local status=$1
  if ((status != 0)); then
    print_stages
    exit "$status"
  fi
}

# Runs one stage in the foreground at full priority.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  note "$name" $((start - started)) $((SECONDS - start)) "$status"
  end_if_failed "$status"
}

# The builds after the first, one after another at the lowest priority. Each leaves its
# output and "status start seconds" in the logs folder; the first failure ends the lane.
build_lane() {
  local preset start status
  for preset in "$@"; do
    start=$SECONDS status=0
    nice -n 19 bash scripts/setup.sh "$preset" >"$logs/$preset.log" 2>&1 || status=$?
    echo "$status $((start - started)) $((SECONDS - start))" >"$logs/$preset.result.part"
    mv "$logs/$preset.result.part" "$logs/$preset.result"
    ((status == 0)) || return "$status"
  done
}

# Waits for a preset's build in the lane, shows its output and notes its stage.
built() {
  local preset=$1 status start seconds
  until [[ -f $logs/$preset.result ]]; do
    if ! kill -0 "$builds_pid" 2>/dev/null && [[ ! -f $logs/$preset.result ]]; then
      echo "the build lane ended before building $preset" >&2
      end_if_failed 1
    fi
    sleep 1
  done
  read -r status start seconds <"$logs/$preset.result"
  cat "$logs/$preset.log"
  note "$preset build (beside tests)" "$start" "$seconds" "$status"
  end_if_failed "$status"
}

stage "packages and default build" bash scripts/setup.sh default
# Its own process group, so that an early end stops the compilers too.
set -m
build_lane asan tsan fuzz </dev/null &
builds_pid=$!
set +m
stage "default tests" ctest --preset default
built asan
stage "asan tests" ctest --preset asan
built tsan
stage "tsan tests (threaded)" ctest --preset tsan -L threaded
built fuzz
stage "fuzz runs" env FUZZ_SECONDS="${FUZZ_SECONDS:-10}" bash scripts/fuzz.sh
wait "$builds_pid"
builds_pid=0
print_stages
