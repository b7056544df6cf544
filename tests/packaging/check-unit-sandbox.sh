#!/bin/bash
# Rehearses the installed unit's start outside systemd: its ExecStart, from /, under its UMask,
# capability bounding set and NoNewPrivileges, stopped with its KillSignal. Started as root, the
# daemon must bind a port below 1024, fork into the background with exit status 0 (Type=forking),
# keep no privileges as User, run the logger program, and stop in order.
# Usage: check-unit-sandbox.sh CMAKE BUILD_DIR
set -u
cmake=$1 build=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the drop from root needs root"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed (util-linux)"; exit 77; }
getent passwd nobody >/dev/null || { echo "SKIP: no user nobody"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
scratch=$(mktemp -d) || exit 1
daemonPid=
cleanup() {
	[ -n "$daemonPid" ] && kill -KILL "$daemonPid" 2>/dev/null
	rm -rf "$scratch"
}
trap cleanup EXIT
chmod 755 "$scratch"

root=$scratch/root
if ! DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$scratch/install.out" 2>&1; then
	cat "$scratch/install.out"
	echo "FAIL: cmake --install exited with an error"
	exit 1
fi
unit=$root/usr/lib/systemd/system/zelvanproxy.service
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
read -r program configArg rest <<<"$(setting ExecStart)"
[ "$configArg" = /etc/zelvan/proxy.conf ] && [ -z "$rest" ] ||
	{ echo "FAIL: unexpected ExecStart arguments: $configArg $rest"; exit 1; }
[ "$(setting Type)" = forking ] || { echo "FAIL: the rehearsal expects Type=forking"; exit 1; }
killSignal=$(setting KillSignal)
boundingSet=-all
for capability in $(setting CapabilityBoundingSet); do
	capability=${capability#CAP_}
	boundingSet+=,+${capability,,}
done
nnp=()
[ "$(setting NoNewPrivileges)" = yes ] && nnp=(--no-new-privs)
umaskValue=$(setting UMask)

# Ports: one below 1024 for clients, any for the status service, and one where nothing listens
# for a target, so that each client ends in an "error" event.
listening() {
	local slot local_ remote state rest
	while read -r slot local_ remote state rest; do
		[ "$state" = 0A ] && echo $((16#${local_#*:}))
	done < <(tail -n +2 /proc/net/tcp)
}
freePort() {
	local low=$1 high=$2 port tries
	for tries in $(seq 50); do
		port=$((low + RANDOM % (high - low)))
		listening | grep -qx "$port" || { echo "$port"; return 0; }
	done
	return 1
}

mkdir -m 755 "$scratch/bin"
mkdir -m 1777 "$scratch/events"
cat >"$scratch/bin/event" <<SCRIPT
#!/bin/sh
tmp=$scratch/events/tmp.\$\$
{ id -u; id -G; tr '\0' '\n' </proc/\$\$/environ; } >"\$tmp" && mv "\$tmp" "$scratch/events/\$EVENT.\$\$"
SCRIPT
chmod 755 "$scratch/bin/event"

started=
for attempt in 1 2 3; do
	listenPort=$(freePort 600 1000) && statusPort=$(freePort 20000 30000) && targetPort=$(freePort 30000 40000) ||
		{ echo "FAIL: no free loopback ports"; exit 1; }
	conf=$scratch/proxy-$attempt.conf
	printf '%s\n' "ListenInterface 127.0.0.1" "ListenPort $listenPort" "TargetAddress 127.0.0.1" \
		"TargetPort $targetPort" "StatusInterface 127.0.0.1" "StatusPort $statusPort" \
		"Logger $scratch/bin/event" "User nobody" "LogFile $scratch/zelvanproxy.log" >"$conf"
	rm -f "$scratch/zelvanproxy.log"
	(cd / && umask "$umaskValue" &&
		exec timeout 20 setpriv "${nnp[@]}" --bounding-set "$boundingSet" "$root$program" "$conf" </dev/null)
	status=$?
	if [ "$status" -eq 0 ]; then
		started=yes
		break
	fi
	# Only a port taken since it was picked is worth another try.
	grep -q 'Failed binding' "$scratch/zelvanproxy.log" 2>/dev/null || break
done
[ -n "$started" ] || { echo "FAIL: the start exited with status $status: $(cat "$scratch/zelvanproxy.log" 2>/dev/null)"; exit 1; }

# The detached daemon is the one process whose program lies in this scratch root.
for tries in $(seq 50); do
	for entry in /proc/[0-9]*; do
		IFS= read -r -d "" argument 2>/dev/null <"$entry/cmdline" && [ "$argument" = "$root$program" ] &&
			daemonPid=${entry#/proc/}
	done
	[ -n "$daemonPid" ] && break
	sleep 0.1
done
[ -n "$daemonPid" ] || { echo "FAIL: no detached daemon found"; exit 1; }

nobody=$(id -u nobody) nogroup=$(id -g nobody)
statusOf() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$daemonPid/status" | tr -s '[:space:]' ' ' | sed 's/ $//'; }
[ "$(statusOf Uid)" = "$nobody $nobody $nobody $nobody" ] || fail "user IDs are $(statusOf Uid)"
[ "$(statusOf Gid)" = "$nogroup $nogroup $nogroup $nogroup" ] || fail "group IDs are $(statusOf Gid)"
[ -z "$(statusOf Groups)" ] || fail "supplementary groups left: $(statusOf Groups)"
[ "$(statusOf CapPrm)" = 0000000000000000 ] || fail "permitted capabilities left: $(statusOf CapPrm)"
[ ${#nnp[@]} -eq 0 ] || [ "$(statusOf NoNewPrivs)" = 1 ] || fail "NoNewPrivs is $(statusOf NoNewPrivs)"
# Client addresses are nobody else's business.
mode=$(stat -c %a "$scratch/zelvanproxy.log")
[ $((0$mode & 07)) -eq 0 ] || fail "other users may access the log file (mode $mode, UMask=$umaskValue)"

report=$(timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$statusPort && cat <&3") || fail "no status report on port $statusPort"
grep -qx "Listen address    : 127.0.0.1:$listenPort" <<<"$report" || fail "unexpected status report: $report"

timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$listenPort" || fail "no client connection on port $listenPort"
for tries in $(seq 100); do
	event=$(ls "$scratch/events"/error.* 2>/dev/null | head -n 1)
	[ -n "$event" ] && break
	sleep 0.1
done
if [ -z "$event" ]; then
	fail "the logger program reported no error event"
else
	expected=("$nobody" "$nogroup" "PATH=/bin:/sbin:/usr/bin:/usr/sbin" "EVENT=error")
	got=()
	mapfile -t got <"$event"
	[ "${got[*]:0:4}" = "${expected[*]}" ] || fail "logger program saw: ${got[*]}"
	[ "${#got[@]}" -eq 7 ] || fail "logger program environment is not exactly five entries: ${got[*]:2}"
fi

kill "-$killSignal" "$daemonPid"
for tries in $(seq 100); do
	[ -d "/proc/$daemonPid" ] || break
	sleep 0.1
done
if [ -d "/proc/$daemonPid" ]; then
	fail "the daemon ignored $killSignal"
else
	daemonPid=
	grep -q 'Info Remote Support Proxy shutting down$' "$scratch/zelvanproxy.log" || fail "no orderly shutdown after $killSignal"
fi
grep -q 'restrict' "$scratch/zelvanproxy.log" && fail "privilege errors: $(grep restrict "$scratch/zelvanproxy.log")"

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed; log:"
	cat "$scratch/zelvanproxy.log"
	exit 1
fi
echo "unit sandbox: privileged port $listenPort, drop to nobody, logger program, $killSignal stop checked"
