#!/bin/bash
# The logrotate snippet parses, and rotates the way the daemon needs, whatever user it runs as:
# the daemon gives the log file it makes to that user, the live file is moved away, a new one is
# made with the old one's owner, and the postrotate signal has a running daemon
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
# The daemon drops to its user, which must reach its log folder.
chmod 755 "$scratch"

# The new file takes the old one's owner and group, whatever user the daemon runs as.
grep -q '^[[:space:]]*create 0640$' "$snippet" || fail "the new log is not made with the old one's owner and group"
if ! logrotate -d -s "$scratch/state" "$snippet" >"$scratch/debug.out" 2>&1; then
	fail "logrotate -d rejects $snippet: $(cat "$scratch/debug.out")"
fi
grep -q 'error' "$scratch/debug.out" && fail "logrotate -d reports: $(grep error "$scratch/debug.out")"
grep -q '^rotating pattern: /var/log/zelvanproxy.log .*weekly (8 rotations)' "$scratch/debug.out" ||
	fail "expected a weekly rotation of /var/log/zelvanproxy.log keeping 8: $(grep rotating "$scratch/debug.out")"

# The same rules on a scratch log, signalling a scratch copy of the daemon that runs as user
# (started as root, it makes its log file and gives it to that user). Sets log, conf and pid.
daemon=$scratch/zelvanproxy
cp "$built" "$daemon" || exit 1
start_as() {
	local user=$1 folder=$scratch/$1
	mkdir -p "$folder" && chmod 755 "$folder"
	log=$folder/zelvanproxy.log conf=$folder/rotate.conf pid=
	sed -e "s|^/var/log/zelvanproxy.log |$log |" -e "s|--exec /usr/sbin/zelvanproxy|--exec $daemon|" \
		"$snippet" >"$conf"
	grep -q "^$log {" "$conf" || fail "the snippet does not start with the log path"
	grep -q -- "--exec $daemon\$" "$conf" || fail "the postrotate signal does not name /usr/sbin/zelvanproxy"
	printf 'ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 9\nLogFile %s\nUser %s\n' \
		"$log" "$user" >"$folder/proxy.conf"
	"$daemon" "$folder/proxy.conf" || fail "the daemon did not start as $user"
	for attempt in $(seq 50); do
		grep -q 'Remote Support Proxy started' "$log" 2>/dev/null && break
		sleep 0.1
	done
	for proc in /proc/[0-9]*; do
		[ "$(readlink "$proc/exe" 2>/dev/null)" = "$daemon" ] && pid=${proc#/proc/}
	done
	[ -n "$pid" ] || { echo "FAIL: no running daemon as $user; its log: $(cat "$log" 2>/dev/null)"; exit 1; }
}
stop() {
	kill -INT "$pid"
	for attempt in $(seq 50); do
		[ -d "/proc/$pid" ] || break
		sleep 0.1
	done
	pid=
}
rotate() { logrotate -f -s "$scratch/state" "$conf" 2>&1 || fail "logrotate -f exited with status $?"; }

# nobody is the default user; another system user stands for the package's (zelvanproxy, which
# exists only where the package is installed, and is taken too where it does).
users=nobody
for other in daemon zelvanproxy; do
	getent passwd "$other" >/dev/null && users="$users $other"
done
for user in $users; do
	start_as "$user"
	[ "$(stat -c %U "$log" 2>/dev/null)" = "$user" ] || fail "the log the daemon made is not $user's: $(ls -l "$log" 2>&1)"
	rotate
	[ "$(stat -c %U "$log" 2>/dev/null)" = "$user" ] || fail "the new log does not belong to $user: $(ls -l "$log" 2>&1)"
	for attempt in $(seq 50); do
		grep -q 'Log file reopened' "$log" && break
		sleep 0.1
	done
	[ "$(sed -n '1s/^[A-Z][a-z][a-z]-[0-9][0-9] [0-9:]* //p' "$log")" = "Info Log file reopened" ] ||
		fail "the daemon as $user did not reopen its log first thing: $(cat "$log")"
	grep -q "Can't reopen" "$log" "$log.1" && fail "the daemon as $user could not reopen its log: $(cat "$log.1")"
	grep -q 'Remote Support Proxy started' "$log.1" || fail "the moved log lost its lines: $(cat "$log.1" 2>&1)"
	[ -e "$log.1.gz" ] && fail "the moved log was compressed while the daemon may still write to it"
	rotate
	[ -e "$log.2.gz" ] || fail "the second rotation did not compress the first copy: $(ls "$scratch/$user")"
	stop
	grep -q 'Remote Support Proxy shutting down' "$log" || fail "the daemon's last line is not in the new log: $(cat "$log")"
done

# Copies kept and empty logs, on nobody's.
log=$scratch/nobody/zelvanproxy.log conf=$scratch/nobody/rotate.conf
for round in 1 2 3 4 5 6 7 8 9 10; do
	echo "Dec-14 12:00:0$round Info round $round" >>"$log"
	rotate
done
kept=$(ls "$log".*.gz 2>/dev/null | wc -l)
[ "$kept" -eq 7 ] && [ -e "$log.1" ] || fail "expected 7 compressed copies and one recent, found: $(ls "$scratch/nobody")"
[ -e "$log.9.gz" ] && fail "a ninth copy was kept"
before=$(ls "$scratch/nobody" | wc -l)
rotate
[ "$(ls "$scratch/nobody" | wc -l)" = "$before" ] || fail "an empty log was rotated"

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "logrotate: parsed; move, create with the old owner ($users), reopening by SIGUSR1, delaycompress, rotate 8 and notifempty checked"
