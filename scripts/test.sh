#!/usr/bin/env bash
# The test command: builds the plain tree (./build, warnings as errors) and the sanitizer tree
# (./build-asan, AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both.
# Exits non-zero when anything fails to build or any test fails. Extra arguments go to ctest
# (for example -L integration, or -E Packaging).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

"$ROOT/scripts/setup.sh" || exit 1

failed=0
summaries=()

# run_tree NAME BUILD_DIR CMAKE_ARGS...
run_tree() {
  local name=$1 build=$2
  shift 2
  echo "=== $name: build $build"
  if ! "$ROOT/scripts/setup.sh" "$build" -DPROXY_WERROR=ON "$@"; then
    summaries+=("$name: build failed")
    failed=1
    return
  fi
  echo "=== $name: ctest"
  local log="$build/ctest-output.txt"
  (cd "$build" && ctest --output-on-failure "${CTEST_EXTRA[@]}") 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  summaries+=("$name: ${summary:-no test summary (ctest status $status)}")
  if ((status != 0)) || [[ -z $summary ]]; then
    failed=1
  fi
}

CTEST_EXTRA=("$@")
run_tree plain "$ROOT/build"
run_tree sanitizers "$ROOT/build-asan" -DPROXY_SANITIZE=ON

echo "=== summary"
for summary in "${summaries[@]}"; do
  echo "$summary"
done
exit "$failed"
