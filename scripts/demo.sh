#!/usr/bin/env bash
# The quick start: builds the daemon, starts a local TLS target on loopback whose certificate is
# signed by the build's CA, starts zelvanproxy in the foreground in front of it, sends a line
# through it, shows the answer and the status report, and keeps relaying until Ctrl-C.
#
#   scripts/demo.sh           interactive: runs until Ctrl-C
#   scripts/demo.sh --once    stops by itself after the first exchange (for scripts and CI)
#
# Environment: ZELVAN_BUILD_DIR (default ./build), ZELVAN_DEMO_SKIP_BUILD=1 to use that build
# as it is, LISTEN_PORT / STATUS_PORT / TARGET_PORT to choose the ports. A build made with
# -DZELVAN_CA_CERT=... has no demo CA key, so the target's certificate and key must then be
# given as DEMO_TARGET_CERT and DEMO_TARGET_KEY (signed by that CA).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD=${ZELVAN_BUILD_DIR:-$ROOT/build}
ONCE=0
[[ ${1:-} == --once ]] && ONCE=1

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

if [[ ${ZELVAN_DEMO_SKIP_BUILD:-0} != 1 ]]; then
  say "Installing what is missing and building the daemon in $BUILD"
  # The daemon alone: the tests are built by the test command.
  ZELVAN_BUILD_TARGET=zelvanproxy "$ROOT/scripts/setup.sh" "$BUILD" -DPROXY_WERROR=ON
fi
daemon=$BUILD/zelvanproxy

work=$(mktemp -d /tmp/zelvan-demo-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port that nothing answers on, starting from a preferred one.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$((port + 1))
  done
  echo "$port"
}
listen_port=${LISTEN_PORT:-$(free_port 7100)}
status_port=${STATUS_PORT:-$(free_port $((listen_port + 1)))}
target_port=${TARGET_PORT:-$(free_port $((status_port + 1)))}

say "A TLS target on 127.0.0.1:$target_port (openssl s_server, answers each line reversed)"
if [[ -n ${DEMO_TARGET_CERT:-} ]]; then
  cert=$DEMO_TARGET_CERT
  key=$DEMO_TARGET_KEY
elif [[ -f $BUILD/builtin-ca/demo-ca.key ]]; then
  cert=$work/target.pem
  key=$work/target.key
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$key" -out "$work/target.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
  openssl x509 -req -in "$work/target.csr" -CA "$BUILD/builtin-ca/demo-ca.pem" -CAkey "$BUILD/builtin-ca/demo-ca.key" \
    -CAcreateserial -out "$cert" -days 1 2>/dev/null
  echo "its certificate is signed by the build's demo CA, which is compiled into $daemon"
else
  echo "this build compiles in a deployment CA (ZELVAN_CA_CERT): set DEMO_TARGET_CERT and DEMO_TARGET_KEY" >&2
  exit 1
fi
openssl s_server -accept "127.0.0.1:$target_port" -cert "$cert" -key "$key" -rev -quiet >"$work/target.log" 2>&1 &
pids+=($!)

cat >"$work/proxy.conf" <<EOF
ListenInterface 127.0.0.1
ListenPort $listen_port
TargetAddress 127.0.0.1
TargetPort $target_port
StatusInterface 127.0.0.1
StatusPort $status_port
EOF
say "Configuration $work/proxy.conf"
cat "$work/proxy.conf"

# Wait for the target first (up to 10 s), so the relay's first client finds it.
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$target_port") 2>/dev/null && break
  sleep 0.1
done

say "zelvanproxy -d $work/proxy.conf   (foreground; its log follows)"
"$daemon" -d "$work/proxy.conf" &
daemon_pid=$!
pids+=("$daemon_pid")

# Up to 10 s for the relay to serve; probing the status port counts no relay connection.
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$status_port") 2>/dev/null && break
  kill -0 "$daemon_pid" 2>/dev/null || { echo "demo: the daemon did not start" >&2; exit 1; }
  sleep 0.1
done

say "Sending \"hello through the relay\" to 127.0.0.1:$listen_port"
exec 3<>"/dev/tcp/127.0.0.1/$listen_port"
printf 'hello through the relay\n' >&3
answer=$(timeout 10 head -n 1 <&3 || true)
exec 3>&-
echo "answer: $answer"
if [[ $answer != "yaler eht hguorht olleh" ]]; then
  echo "demo: unexpected answer" >&2
  exit 1
fi

sleep 0.2
say "Status report from 127.0.0.1:$status_port"
exec 3<>"/dev/tcp/127.0.0.1/$status_port"
timeout 5 cat <&3 || true
exec 3>&-

stop_daemon() {
  kill -INT "$daemon_pid" 2>/dev/null || true
  local status=0
  wait "$daemon_pid" || status=$?
  echo "zelvanproxy ended with status $status"
  exit "$status"
}

if ((ONCE)); then
  say "Stopping the relay with SIGINT"
  stop_daemon
fi

say "The relay keeps running. Try it from another terminal:"
echo "   nc 127.0.0.1 $listen_port        (type a line; the target answers it reversed)"
echo "   nc 127.0.0.1 $status_port        (the status report)"
echo "Press Ctrl-C to stop it."
trap stop_daemon INT
wait "$daemon_pid" || true
