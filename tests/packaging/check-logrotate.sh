#!/bin/bash
# The logrotate snippet parses, and rotates the way a daemon that never reopens its log needs:
# the live file keeps its inode and is emptied in place, so a writer holding it open in append
# mode (as the daemon holds LogFile) goes on at its start; copies are compressed, eight kept,
# and an empty log is left alone.
# Usage: check-logrotate.sh SNIPPET
set -u
snippet=$1
command -v logrotate >/dev/null || { echo "SKIP: logrotate is not installed (logrotate)"; exit 77; }
command -v zcat >/dev/null || { echo "SKIP: zcat is not installed (gzip)"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

if ! logrotate -d -s "$scratch/state" "$snippet" >"$scratch/debug.out" 2>&1; then
	fail "logrotate -d rejects $snippet: $(cat "$scratch/debug.out")"
fi
grep -q 'error' "$scratch/debug.out" && fail "logrotate -d reports: $(grep error "$scratch/debug.out")"
grep -q '^rotating pattern: /var/log/zelvanproxy.log .*weekly (8 rotations)' "$scratch/debug.out" ||
	fail "expected a weekly rotation of /var/log/zelvanproxy.log keeping 8: $(grep rotating "$scratch/debug.out")"

# The same rules on a scratch log.
log=$scratch/zelvanproxy.log
sed "s|^/var/log/zelvanproxy.log |$log |" "$snippet" >"$scratch/rotate.conf"
grep -q "^$log {" "$scratch/rotate.conf" || fail "the snippet does not start with the log path"
rotate() { logrotate -f -s "$scratch/state" "$scratch/rotate.conf" 2>&1 || fail "logrotate -f exited with status $?"; }

exec 3>>"$log"
echo "Dec-14 11:49:07 Info Remote Support Proxy started" >&3
inode=$(stat -c %i "$log")
rotate
[ "$(stat -c %i "$log")" = "$inode" ] || fail "the live log was replaced instead of truncated"
[ -s "$log" ] && fail "the live log was not emptied"
[ "$(zcat "$log.1.gz" 2>/dev/null)" = "Dec-14 11:49:07 Info Remote Support Proxy started" ] ||
	fail "$log.1.gz does not hold the rotated line"

rotate
[ -e "$log.2.gz" ] && fail "an empty log was rotated"

echo "Dec-14 11:50:12 Info New connection from 127.0.0.1:50122" >&3
[ "$(cat "$log")" = "Dec-14 11:50:12 Info New connection from 127.0.0.1:50122" ] ||
	fail "after rotation the writer's line is not alone at the start of the log: $(od -c "$log" | head -3)"

for round in 1 2 3 4 5 6 7 8 9; do
	echo "Dec-14 12:00:0$round Info round $round" >&3
	rotate
done
exec 3>&-
kept=$(ls "$log".*.gz 2>/dev/null | wc -l)
[ "$kept" -eq 8 ] || fail "expected 8 rotated copies, found $kept: $(ls "$scratch")"
[ -e "$log.9.gz" ] && fail "a ninth copy was kept"

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "logrotate: parsed; copytruncate, compress, rotate 8 and notifempty checked"
