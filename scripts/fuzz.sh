#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time, one after another,
# each on a temporary copy of its seeds (the fixture folders are never written to) with its
# dictionary. Fails on any crash, leak, undefined behaviour or broken invariant; the input
# that did it is kept in the artifacts folder. Installs nothing.
#
#   FUZZ_SECONDS   time per target (default 60, or no limit when FUZZ_RUNS is given)
#   FUZZ_RUNS      executions per target instead (a long local run: FUZZ_RUNS=10000000)
#   FUZZ_TARGETS   space-separated subset of the targets (default: all)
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

for target in "${targets[@]}"; do
  seeds_of "$target" >/dev/null
done

echo "Building the fuzz targets in $build"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/halvorine-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

declare -A executions=() speed=() coverage=() results=()
failed=0
for target in "${targets[@]}"; do
  corpus=$work/$target
  mkdir -p "$corpus"
  # Copied under a numbered name: different seed folders reuse file names.
  number=0
  for seed in $(seeds_of "$target"); do
    if [[ -d $seed ]]; then
      for file in "$seed"/*; do
        [[ -f $file ]] && cp "$file" "$corpus/seed-$((number++))-$(basename "$file")"
      done
    elif [[ -f $seed ]]; then
      cp "$seed" "$corpus/seed-$((number++))-$(basename "$seed")"
    else
      # The shared captures sit beside the project in a full checkout only.
      echo "note: no seed at $seed, going on without it" >&2
    fi
  done
  binary=$build/fuzz/$target
  log=$work/$target.log
  echo "Running $target for $bound on $number seeds"
  status=0
  "$binary" "$corpus" -dict="$root/fuzz/$target.dict" -max_len="${max_len[$target]}" \
    "${limits[@]}" -timeout=20 -rss_limit_mb="$rss_limit" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" >"$log" 2>&1 || status=$?
  executions[$target]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed[$target]=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  coverage[$target]=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  if ((status != 0)); then
    failed=1
    results[$target]="FAILED (exit $status)"
    echo "---- $target failed; the end of its log:" >&2
    tail -n 60 "$log" >&2
  else
    results[$target]=ok
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  fi
done

echo
printf '%-22s %12s %8s %9s  %s\n' target executions exec/s coverage result
for target in "${targets[@]}"; do
  printf '%-22s %12s %8s %9s  %s\n' "$target" "${executions[$target]:-?}" "${speed[$target]:-?}" \
    "${coverage[$target]:-?}" "${results[$target]}"
done
if ((failed)); then
  echo "Failing inputs are in $artifacts" >&2
  exit 1
fi
