#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time, as many at once as
# there are processors (FUZZ_JOBS), each on a temporary copy of its seeds (the fixture folders are never written to) with its
# dictionary. Fails on any crash, leak, undefined behaviour or broken invariant; the input
# that did it is kept in the artifacts folder. Installs nothing.
#
#   FUZZ_SECONDS   time per target (default 60, or no limit when FUZZ_RUNS is given)
#   FUZZ_RUNS      executions per target instead (a long local run: FUZZ_RUNS=10000000)
#   FUZZ_TARGETS   space-separated subset of the targets (default: all)
#   FUZZ_JOBS      targets run at once (default: the number of processors)
#   FUZZ_BUILD_DIR build folder (default: the preset's, build/fuzz)
#   FUZZ_ARTIFACTS where failing inputs go (default: $FUZZ_BUILD_DIR/fuzz-artifacts)
#
# A long local run: FUZZ_RUNS=10000000 scripts/fuzz.sh (or FUZZ_TARGETS=... for some only).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
shared=$(cd .. && pwd)/shared/fixtures

runs=${FUZZ_RUNS:-}
if [[ -n $runs ]]; then seconds=${FUZZ_SECONDS:-0}; else seconds=${FUZZ_SECONDS:-60}; fi
if ! [[ $seconds =~ ^[0-9]+$ ]] || { [[ -z $runs ]] && ((seconds == 0)); }; then
  echo "FUZZ_SECONDS must be a positive whole number of seconds, got '$seconds'" >&2
  exit 2
fi
if [[ -n $runs ]] && ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_RUNS must be a positive whole number, got '$runs'" >&2
  exit 2
fi
limits=(-max_total_time="$seconds")
bound="${seconds}s"
# Once peak memory passes half this limit, libFuzzer purges the allocator every second, which
# slows a long run tenfold; a long run gets the room it needs (still a finding when exceeded).
rss_limit=2048
if [[ -n $runs ]]; then
  rss_limit=8192
  limits+=(-runs="$runs")
  bound="$runs runs"
  if ((seconds > 0)); then bound+=" or ${seconds}s"; fi
fi
jobs=${FUZZ_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_JOBS must be a positive whole number, got '$jobs'" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ is missing: the fuzz targets need clang with libFuzzer (packages clang and libclang-rt-14-dev)" >&2
  exit 2
fi

all_targets=(fuzz_reply_reader fuzz_property_lists fuzz_listeners fuzz_neighbors fuzz_job_state fuzz_markers
  fuzz_frames fuzz_requirement fuzz_identity_records)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
artifacts=${FUZZ_ARTIFACTS:-$build/fuzz-artifacts}

# Largest input per target. A few lines or frames are enough to reach every rule, so inputs
# stay short and the fuzzer spends its time on shapes rather than on length (longer seeds are
# cut to this).
declare -A max_len=(
  [fuzz_reply_reader]=4096 [fuzz_property_lists]=4096 [fuzz_listeners]=2048 [fuzz_neighbors]=2048
  [fuzz_job_state]=1024 [fuzz_markers]=512 [fuzz_frames]=512 [fuzz_requirement]=1024
  [fuzz_identity_records]=4096
)

# Seed files per target (folders mean every file in them).
seeds_of() {
  case $1 in
    fuzz_reply_reader) echo "$root/tests/e2e/expected $shared/json-test-suite/test_parsing" ;;
    fuzz_property_lists)
      echo "$root/tests/fixtures/macos14/com.apple.SoftwareUpdate.plist $root/tests/fixtures/macos15/com.apple.SoftwareUpdate.plist"
      echo "$root/tests/fixtures/macos26/com.apple.SoftwareUpdate.plist $shared/macos/softwareupdate-plist"
      echo "$root/fuzz/seeds/property_lists" ;;
    fuzz_listeners) echo "$root"/tests/fixtures/macos*/netstat_-anv_-p_tcp.txt "$shared/macos/netstat" ;;
    fuzz_neighbors) echo "$root"/tests/fixtures/macos*/arp_-an.txt "$shared/macos/arp" ;;
    fuzz_job_state) echo "$root/fuzz/seeds/job_state" ;;
    fuzz_markers)
      echo "$root"/tests/fixtures/macos*/socketfilterfw_*.txt "$root"/tests/fixtures/macos*/fdesetup_status.txt
      echo "$root"/tests/fixtures/macos*/csrutil_status.txt "$root"/tests/fixtures/macos*/spctl_--status.txt ;;
    fuzz_frames) echo "$root/fuzz/seeds/frames" ;;
    fuzz_requirement) echo "$root/fuzz/seeds/requirement" ;;
    fuzz_identity_records)
      echo "$root/fuzz/seeds/identity_records $root/tests/fixtures/macos14/com.apple.SoftwareUpdate.plist"
      echo "$shared/macos/softwareupdate-plist" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

# The shared captures sit beside the project in a full checkout only; elsewhere a target goes
# on without them, but under CI (CI=true) nothing may be missing.
missing=0
for target in "${targets[@]}"; do
  for seed in $(seeds_of "$target"); do
    [[ -e $seed ]] && continue
    if [[ ${CI:-} == true ]]; then
      echo "missing under CI: the seeds at $seed" >&2
      missing=1
    fi
  done
done
((missing == 0)) || exit 2

echo "Building the fuzz targets in $build"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/halvorine-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

# One target: its seeds copied, the fuzzer run, and its figures left in $work/$target.figures.
run_target() {
  local target=$1 corpus=$work/$1 number=0 status=0
  mkdir -p "$corpus"
  # Copied under a numbered name: different seed folders reuse file names.
  for seed in $(seeds_of "$target"); do
    if [[ -d $seed ]]; then
      for file in "$seed"/*; do
        [[ -f $file ]] && cp "$file" "$corpus/seed-$((number++))-$(basename "$file")"
      done
    elif [[ -f $seed ]]; then
      cp "$seed" "$corpus/seed-$((number++))-$(basename "$seed")"
    else
      echo "note: no seed at $seed (no shared folder beside the checkout), going on without it" >&2
    fi
  done
  local log=$work/$target.log
  echo "Running $target for $bound on $number seeds"
  "$build/fuzz/$target" "$corpus" -dict="$root/fuzz/$target.dict" -max_len="${max_len[$target]}" \
    "${limits[@]}" -timeout=20 -rss_limit_mb="$rss_limit" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" >"$log" 2>&1 || status=$?
  local result=ok
  if ((status != 0)); then
    result="FAILED (exit $status)"
    { echo "---- $target failed; the end of its log:"; tail -n 60 "$log"; } >&2
  fi
  printf '%s\t%s\t%s\t%s\n' "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)" \
    "$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)" \
    "$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)" "$result" >"$work/$target.figures"
}

# Each fuzzer uses one processor; the targets share them.
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=0
echo
printf '%-22s %12s %8s %9s  %s\n' target executions exec/s coverage result
for target in "${targets[@]}"; do
  executions=? speed=? coverage=? result="FAILED (no figures)"
  if [[ -f $work/$target.figures ]]; then
    IFS=$'\t' read -r executions speed coverage result <"$work/$target.figures"
  fi
  [[ $result == ok ]] || failed=1
  printf '%-22s %12s %8s %9s  %s\n' "$target" "${executions:-?}" "${speed:-?}" "${coverage:-?}" "$result"
done
if ((failed)); then
  echo "Failing inputs are in $artifacts" >&2
  exit 1
fi
