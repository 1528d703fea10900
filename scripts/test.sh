#!/usr/bin/env bash
# Builds and runs the whole test suite: every test in the default build, again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# and then every fuzz target for about a minute (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh default asan tsan
ctest --preset default
ctest --preset asan
ctest --preset tsan -L threaded
bash scripts/fuzz.sh
