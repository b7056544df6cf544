#!/usr/bin/env bash
# The test command: builds the plain tree (./build, warnings as errors) and the sanitizer tree
# (./build-asan, AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both;
# runs the daemon's leak checks once more with LeakSanitizer forced on; builds the fuzz tree
# (./build-fuzz, clang) and runs each fuzz target for FUZZ_SECONDS (default 30, 0 skips).
# Exits non-zero when anything fails to build, any test fails or a fuzz target finds a crash.
# Extra arguments go to ctest (for example -L integration, or -E Packaging).
#
#   scripts/test.sh --quick [CTEST_ARGS]   the plain tree only, for a quick answer while working;
#                                          CI runs the whole command

set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

"$ROOT/scripts/setup.sh" || exit 1

failed=0
summaries=()
total_passed=0
total_failed=0
total_skipped=0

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
  # A test that skipped itself (GTEST_SKIP: the leak checks outside the sanitizer tree, a check
  # whose tool is missing) is counted by ctest among the total, not as passed.
  local skipped
  skipped=$(grep -cE '\*\*\*Skipped' "$log")
  summaries+=("$name: $skipped skipped")
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1] - skipped))
    total_skipped=$((total_skipped + skipped))
  fi
}

# The daemons that the integration tests start report leaks at exit; the fixture fails a test
# on any report. The daemon frees the pairs still open at SIGINT, so a pair open at the end is
# covered as well.
run_leak_checks() {
  local build=$1
  echo "=== leaks: ctest $build"
  local log="$build/ctest-leaks-output.txt"
  (cd "$build" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" \
    ctest --output-on-failure -R "$LEAK_TESTS") 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  summaries+=("leaks: ${summary:-no test summary (ctest status $status)}")
  if ((status != 0)) || [[ -z $summary ]]; then
    failed=1
  fi
}
LEAK_TESTS='DaemonLeaks|FaultResets|FaultHandshakes'

# run_fuzzers BUILD_DIR: each fuzz target for FUZZ_SECONDS on a copy of its seed corpus inside
# the build tree, so that what the fuzzer adds never lands in the repository.
run_fuzzers() {
  local build=$1 seconds=${FUZZ_SECONDS:-30}
  if ((seconds == 0)); then
    summaries+=("fuzz: skipped (FUZZ_SECONDS=0)")
    return
  fi
  echo "=== fuzz: build $build"
  if ! CC=clang CXX=clang++ "$ROOT/scripts/setup.sh" "$build" -DPROXY_WERROR=ON -DPROXY_FUZZ=ON \
    -DPROXY_SANITIZE=ON -DPROXY_TESTS=OFF; then
    summaries+=("fuzz: build failed")
    failed=1
    return
  fi
  local crashed=() corpus name
  for corpus in "$ROOT"/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    echo "=== fuzz: fuzz_$name for $seconds s"
    mkdir -p "$build/fuzz-corpus/$name" "$build/fuzz-artifacts"
    cp -n "$corpus"* "$build/fuzz-corpus/$name/"
    if ! "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -artifact_prefix="$build/fuzz-artifacts/$name-" "$build/fuzz-corpus/$name" \
      >"$build/fuzz-$name.log" 2>&1; then
      tail -n 40 "$build/fuzz-$name.log"
      crashed+=("$name")
    fi
  done
  if ((${#crashed[@]} > 0)); then
    summaries+=("fuzz: crashes in ${crashed[*]} (inputs in $build/fuzz-artifacts)")
    failed=1
  else
    summaries+=("fuzz: no crash, $seconds s per target")
  fi
}

quick=0
if [[ ${1:-} == --quick ]]; then
  quick=1
  shift
fi
CTEST_EXTRA=("$@")
run_tree plain "$ROOT/build"
if ((quick == 0)); then
  run_tree sanitizers "$ROOT/build-asan" -DPROXY_SANITIZE=ON
  run_leak_checks "$ROOT/build-asan"
  run_fuzzers "$ROOT/build-fuzz"
fi

echo "=== summary"
for summary in "${summaries[@]}"; do
  echo "$summary"
done
# Every tree run together, as the last line.
echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit "$failed"
