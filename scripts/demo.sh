#!/usr/bin/env bash
# A short tour of the daemon: builds ./build, then shows the version, the status address of the
# example configuration and a start-up of it in the foreground, stopped with SIGINT.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

"$ROOT/scripts/setup.sh" "$ROOT/build" -DPROXY_WERROR=ON

daemon=$ROOT/build/zelvanproxy
config=etc/proxy.conf

echo
echo "\$ zelvanproxy -V"
"$daemon" -V

echo
echo "\$ zelvanproxy -s $config"
"$daemon" -s "$config"

echo
echo "\$ zelvanproxy -d $config    (settings check: start in the foreground, then SIGINT)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The log goes through a pipe: the daemon reopens /dev/stdout, which would empty a plain file.
mkfifo "$work/log"
cat "$work/log" >"$work/output" &
reader=$!
"$daemon" -d "$config" >"$work/log" 2>&1 &
pid=$!

# Up to 10 s for the daemon to report that it runs, or to end on its own.
for _ in $(seq 1 100); do
  if grep -q "Remote Support Proxy started" "$work/output" || ! kill -0 "$pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -INT "$pid"
  # An orderly stop takes well under a second; SIGKILL after 5 s so the demo always ends.
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
fi
status=0
wait "$pid" || status=$?
wait "$reader" || true
cat "$work/output"
if ((status != 0)); then
  echo "demo: the daemon ended with status $status" >&2
  exit "$status"
fi
echo "demo: the example configuration starts and stops cleanly"
