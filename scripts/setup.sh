#!/usr/bin/env bash
# Installs what building and testing need (Debian packages) and, when a build folder is given,
# configures and builds it.
#
#   scripts/setup.sh                          packages only
#   scripts/setup.sh BUILD_DIR [CMAKE_ARGS]   packages, then configure and build BUILD_DIR
#
# apt-get runs only when a package is missing, through sudo when not root. JOBS sets the build
# parallelism (default 2); ZELVAN_BUILD_TARGET builds one target instead of all.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

PACKAGES=(
  build-essential cmake pkg-config   # compiler and build system
  libssl-dev openssl                 # TLS library; the command line makes the test CAs
  libsystemd-dev                     # readiness and stop notices to the service manager
  libgtest-dev                       # unit and integration tests
  tinyproxy-bin netcat-openbsd       # HTTP CONNECT proxy and TCP peer for the tests
  socat                              # notification socket and socket stdout of the unit rehearsal
  systemd                            # systemd-sysusers: the package's user in the unit rehearsal
  python3-prometheus-client logrotate  # a real parser of the metrics; the log rotation check
  libc-ares-dev                      # name look-ups inside the event loop
  dnsmasq-base                       # a DNS server of its own for the resolution tests
  clang libclang-rt-14-dev           # fuzzing
)
# Callers with needs of their own (the benchmark suite's peers) name them here.
read -r -a extra <<<"${ZELVAN_EXTRA_PACKAGES:-}"
PACKAGES+=("${extra[@]}")

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if (($# > 0)); then
  build=$1
  shift
  cmake -S "$ROOT" -B "$build" "$@"
  # ZELVAN_BUILD_TARGET builds one target (the demo needs only the daemon); default: all.
  cmake --build "$build" -j "${JOBS:-2}" ${ZELVAN_BUILD_TARGET:+--target "$ZELVAN_BUILD_TARGET"}
fi
