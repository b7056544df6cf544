#!/usr/bin/env bash
# The benchmark suite in one command: installs the peers that are missing (Debian packages),
# builds zelvanproxy and the bench tools in a Release folder of their own, runs every scenario
# and, in the default (full) mode, rewrites the results in bench/README.md and bench/ratios.png.
#
#   bench/run.sh            full run, about 20 minutes
#   bench/run.sh --quick    small sizes and fewer rounds, under 5 minutes; results only printed
#   bench/run.sh --help     the suite's other options (--reps, --only, --keep, --report, ...)
#
# Environment: BENCH_BUILD_DIR (default ./build-bench), JOBS (build parallelism, default 2).
# Runs as root (apt-get, taskset); all traffic stays on 127.0.0.1.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}

# The project's packages, plus the suite, its chart, taskset, the peers and the CONNECT proxy.
ZELVAN_EXTRA_PACKAGES="python3 gnuplot-nox util-linux haproxy stunnel4 nginx libnginx-mod-stream socat" \
  "$ROOT/scripts/setup.sh"

if [[ ${1:-} != --help && ${1:-} != -h ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j "${JOBS:-2}" --target bench_tools
fi

# Thousands of idle connections need descriptors; the suite raises the soft limit to this.
ulimit -n "$(ulimit -Hn)"
exec python3 "$ROOT/bench/suite/suite.py" --build "$BUILD" "$@"
