#!/usr/bin/env bash
# Shows that fuzz_pump catches the faults the pair's loop must never have: each patch in
# fuzz/planted/ puts one back into a copy of the sources (the tree itself is never changed), the
# copy's fuzz_pump runs on an empty corpus for at most SECONDS (default 60), and the fault must be
# found. Prints the time each one took; exits non-zero when one was missed.
#   stale-writability     a write that must wait leaves the socket remembered as writable
#   read-waits-for-write  a side is not read while a write of its waits for the socket
#   zero-length-read      a read as long as the readable count, taking 0 for the end of the stream
#   close-without-lingering  a side that ends in order is closed at once, with its peer's bytes unread
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_EACH=${1:-60}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
missed=0
for patch in "$ROOT"/fuzz/planted/*.patch; do
  name=$(basename "$patch" .patch)
  copy="$WORK/$name"
  mkdir -p "$copy"
  tar -C "$ROOT" --exclude="./build*" --exclude=./.git -cf - . | tar -C "$copy" -xf -
  if ! patch -s -d "$copy" -p1 <"$patch"; then
    echo "$name: the patch no longer applies"
    missed=1
    continue
  fi
  if ! CC=clang CXX=clang++ cmake -S "$copy" -B "$copy/build" -DPROXY_FUZZ=ON -DPROXY_SANITIZE=ON \
    -DPROXY_TESTS=OFF >"$copy/configure.log" 2>&1 ||
    ! cmake --build "$copy/build" -j2 --target fuzz_pump >"$copy/build.log" 2>&1; then
    echo "$name: build failed (see $copy/build.log)"
    missed=1
    continue
  fi
  mkdir -p "$copy/corpus"
  start=$(date +%s)
  (cd "$copy" && build/fuzz/fuzz_pump -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 corpus >fuzz.log 2>&1)
  status=$?
  took=$(($(date +%s) - start))
  finding=$(grep -m1 'check failed' "$copy/fuzz.log" || grep -m1 'ERROR:' "$copy/fuzz.log")
  if ((status != 0)) && [[ -n $finding ]]; then
    echo "$name: found after ${took} s: $finding"
  else
    echo "$name: MISSED in ${took} s"
    missed=1
  fi
done
exit "$missed"
