#!/bin/bash
# The logrotate snippet parses, and rotates the way the daemon needs: the live file is moved
# away, a new one is made for the daemon's user, and the postrotate signal has a running daemon
# (in the background, a copy of the built one so that nothing else is signalled) reopen its
# path: every line is in one of the two files, the reopening first in the new one. Copies are
# compressed one rotation late, eight kept, and an empty log is left alone.
# Usage: check-logrotate.sh SNIPPET DAEMON
set -u
snippet=$1 built=$2
command -v logrotate >/dev/null || { echo "SKIP: logrotate is not installed (logrotate)"; exit 77; }
command -v zcat >/dev/null || { echo "SKIP: zcat is not installed (gzip)"; exit 77; }
command -v start-stop-daemon >/dev/null || { echo "SKIP: start-stop-daemon is not installed (dpkg)"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "SKIP: the new file belongs to nobody, which only root can arrange"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
scratch=$(mktemp -d) || exit 1
pid=
cleanup() {
	[ -n "$pid" ] && kill -INT "$pid" 2>/dev/null
	rm -rf "$scratch"
}
trap cleanup EXIT
# The daemon drops to nobody, which must reach its log folder.
chmod 755 "$scratch"

# The package's own user exists only where the package is installed; the scratch daemon runs as
# nobody, the default user, so the copies checked here make the new file for nobody.
grep -q '^[[:space:]]*create 0640 zelvanproxy adm$' "$snippet" || fail "the new log is not made for the package's user"
sed -e "s|create 0640 zelvanproxy adm|create 0640 nobody adm|" "$snippet" >"$scratch/snippet.conf"
if ! logrotate -d -s "$scratch/state" "$scratch/snippet.conf" >"$scratch/debug.out" 2>&1; then
	fail "logrotate -d rejects $snippet: $(cat "$scratch/debug.out")"
fi
grep -q 'error' "$scratch/debug.out" && fail "logrotate -d reports: $(grep error "$scratch/debug.out")"
grep -q '^rotating pattern: /var/log/zelvanproxy.log .*weekly (8 rotations)' "$scratch/debug.out" ||
	fail "expected a weekly rotation of /var/log/zelvanproxy.log keeping 8: $(grep rotating "$scratch/debug.out")"

# The same rules on a scratch log, signalling a scratch copy of the daemon.
log=$scratch/zelvanproxy.log
daemon=$scratch/zelvanproxy
cp "$built" "$daemon" || exit 1
sed -e "s|^/var/log/zelvanproxy.log |$log |" -e "s|--exec /usr/sbin/zelvanproxy|--exec $daemon|" \
	"$scratch/snippet.conf" >"$scratch/rotate.conf"
grep -q "^$log {" "$scratch/rotate.conf" || fail "the snippet does not start with the log path"
grep -q -- "--exec $daemon\$" "$scratch/rotate.conf" || fail "the postrotate signal does not name /usr/sbin/zelvanproxy"
rotate() { logrotate -f -s "$scratch/state" "$scratch/rotate.conf" 2>&1 || fail "logrotate -f exited with status $?"; }

printf 'ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 9\nLogFile %s\n' "$log" >"$scratch/proxy.conf"
"$daemon" "$scratch/proxy.conf" || fail "the daemon did not start"
for attempt in $(seq 50); do
	grep -q 'Remote Support Proxy started' "$log" 2>/dev/null && break
	sleep 0.1
done
for proc in /proc/[0-9]*; do
	[ "$(readlink "$proc/exe" 2>/dev/null)" = "$daemon" ] && pid=${proc#/proc/}
done
[ -n "$pid" ] || { echo "FAIL: no running daemon; its log: $(cat "$log" 2>/dev/null)"; exit 1; }

rotate
[ "$(stat -c %U "$log" 2>/dev/null)" = nobody ] || fail "the new log does not belong to nobody: $(ls -l "$log" 2>&1)"
for attempt in $(seq 50); do
	grep -q 'Log file reopened' "$log" && break
	sleep 0.1
done
[ "$(sed -n '1s/^[A-Z][a-z][a-z]-[0-9][0-9] [0-9:]* //p' "$log")" = "Info Log file reopened" ] ||
	fail "the daemon did not reopen its log first thing: $(cat "$log")"
grep -q 'Remote Support Proxy started' "$log.1" || fail "the moved log lost its lines: $(cat "$log.1" 2>&1)"
[ -e "$log.1.gz" ] && fail "the moved log was compressed while the daemon may still write to it"

rotate
[ -e "$log.2.gz" ] || fail "the second rotation did not compress the first copy: $(ls "$scratch")"
kill -INT "$pid"
for attempt in $(seq 50); do
	[ -d "/proc/$pid" ] || break
	sleep 0.1
done
pid=
grep -q 'Remote Support Proxy shutting down' "$log" || fail "the daemon's last line is not in the new log: $(cat "$log")"

for round in 1 2 3 4 5 6 7 8 9 10; do
	echo "Dec-14 12:00:0$round Info round $round" >>"$log"
	rotate
done
kept=$(ls "$log".*.gz 2>/dev/null | wc -l)
[ "$kept" -eq 7 ] && [ -e "$log.1" ] || fail "expected 7 compressed copies and one recent, found: $(ls "$scratch")"
[ -e "$log.9.gz" ] && fail "a ninth copy was kept"
before=$(ls "$scratch" | wc -l)
rotate
[ "$(ls "$scratch" | wc -l)" = "$before" ] || fail "an empty log was rotated"

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "logrotate: parsed; move, create for the daemon's user, reopening by SIGUSR1, delaycompress, rotate 8 and notifempty checked"
