#!/bin/bash
# Rehearses the installed unit's start outside systemd, as a journal would see it: its ExecStart
# in the foreground, from /, under its UMask, capability bounding set and NoNewPrivileges, with a
# stream socket as standard output and a notification socket in NOTIFY_SOCKET (Type=notify),
# stopped with its KillSignal. Started as root, the daemon must bind a port below 1024, report
# READY=1 once started, log on its standard output, keep no privileges as the User of the shipped
# configuration (the package's own system user, created from the installed sysusers.d file into
# copies of the user database that only the daemon's mount namespace sees), run the logger
# program, and at the stop report STOPPING=1 and end in order with status 0.
# Usage: check-unit-sandbox.sh CMAKE BUILD_DIR
set -u
cmake=$1 build=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the drop from root needs root"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed (util-linux)"; exit 77; }
command -v socat >/dev/null || { echo "SKIP: socat is not installed (socat)"; exit 77; }
command -v systemd-sysusers >/dev/null || { echo "SKIP: systemd-sysusers is not installed (systemd)"; exit 77; }
command -v unshare >/dev/null || { echo "SKIP: unshare is not installed (util-linux)"; exit 77; }
unshare -m true 2>/dev/null || { echo "SKIP: no mount namespace can be made here"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
scratch=$(mktemp -d) || exit 1
daemonPid= notifyPid= journalPid=
cleanup() {
	[ -n "$daemonPid" ] && kill -KILL "$daemonPid" 2>/dev/null
	[ -n "$journalPid" ] && kill -KILL "$journalPid" 2>/dev/null
	[ -n "$notifyPid" ] && kill -KILL "$notifyPid" 2>/dev/null
	wait 2>/dev/null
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
read -r program option configArg rest <<<"$(setting ExecStart)"
[ "$option" = -d ] && [ "$configArg" = /etc/zelvan/proxy.conf ] && [ -z "$rest" ] ||
	{ echo "FAIL: unexpected ExecStart arguments: $option $configArg $rest"; exit 1; }
[ "$(setting Type)" = notify ] || { echo "FAIL: the rehearsal expects Type=notify"; exit 1; }
killSignal=$(setting KillSignal)
boundingSet=-all
for capability in $(setting CapabilityBoundingSet); do
	capability=${capability#CAP_}
	boundingSet+=,+${capability,,}
done
nnp=()
[ "$(setting NoNewPrivileges)" = yes ] && nnp=(--no-new-privs)
umaskValue=$(setting UMask)

# The package's user, in copies of the host's user database; the host's own stays untouched.
user=$(sed -n 's/^User //p' "$root/etc/zelvan/proxy.conf")
[ "$user" = zelvanproxy ] || { echo "FAIL: the shipped configuration names User '$user'"; exit 1; }
users=$scratch/users
mkdir -p "$users/etc" "$users/usr/lib/sysusers.d"
for database in passwd group shadow gshadow; do
	[ -f "/etc/$database" ] && cp -p "/etc/$database" "$users/etc/$database"
done
cp "$root/usr/lib/sysusers.d/zelvanproxy.conf" "$users/usr/lib/sysusers.d/" ||
	{ echo "FAIL: no sysusers.d file installed"; exit 1; }
systemd-sysusers --root="$users" zelvanproxy.conf >"$scratch/sysusers.out" 2>&1 ||
	{ echo "FAIL: systemd-sysusers: $(cat "$scratch/sysusers.out")"; exit 1; }
IFS=: read -r _ _ userId groupId _ < <(grep "^$user:" "$users/etc/passwd")
[ -n "$userId" ] || { echo "FAIL: the sysusers.d file made no user $user"; exit 1; }
bindUsers="mount --bind $users/etc/passwd /etc/passwd && mount --bind $users/etc/group /etc/group"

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

# The service manager's side: notifications arrive as datagrams on an abstract socket (no file
# permissions, as the daemon sends them after it dropped to User); standard output is one end of
# a stream socket pair, whose other end socat copies into a file, as the journal would keep it.
notifyName=zelvan-notify-$$-$RANDOM
socat -u "ABSTRACT-RECV:$notifyName" "OPEN:$scratch/notify.out,creat,append" &
notifyPid=$!
for tries in $(seq 50); do
	grep -q "@$notifyName\$" /proc/net/unix && break
	sleep 0.1
done
grep -q "@$notifyName\$" /proc/net/unix || { echo "FAIL: no notification socket"; exit 1; }
notified() { grep -q "$1" "$scratch/notify.out" 2>/dev/null; }
journal=$scratch/journal.out

started=
for attempt in 1 2 3; do
	listenPort=$(freePort 600 1000) && statusPort=$(freePort 20000 30000) && targetPort=$(freePort 30000 40000) ||
		{ echo "FAIL: no free loopback ports"; exit 1; }
	conf=$scratch/proxy-$attempt.conf
	printf '%s\n' "ListenInterface 127.0.0.1" "ListenPort $listenPort" "TargetAddress 127.0.0.1" \
		"TargetPort $targetPort" "StatusInterface 127.0.0.1" "StatusPort $statusPort" \
		"Logger $scratch/bin/event" "User $user" >"$conf"
	cat >"$scratch/start" <<SCRIPT
#!/bin/sh
cd / && umask $umaskValue && $bindUsers &&
	NOTIFY_SOCKET=@$notifyName exec timeout 60 setpriv ${nnp[*]} --bounding-set $boundingSet $root$program $option $conf
SCRIPT
	chmod 755 "$scratch/start"
	rm -f "$journal"
	socat -u "EXEC:unshare -m $scratch/start" "OPEN:$journal,creat,append" </dev/null &
	journalPid=$!
	for tries in $(seq 100); do
		notified READY=1 && break
		kill -0 "$journalPid" 2>/dev/null || break
		sleep 0.1
	done
	if notified READY=1; then
		started=yes
		break
	fi
	wait "$journalPid"
	journalPid=
	# Only a port taken since it was picked is worth another try.
	grep -q 'Failed binding' "$journal" 2>/dev/null || break
done
[ -n "$started" ] || { echo "FAIL: no READY=1 from the start: $(cat "$journal" 2>/dev/null)"; exit 1; }
grep -q 'Info Remote Support Proxy started$' "$journal" || fail "no start line on standard output: $(cat "$journal")"

# The daemon is the one process whose program lies in this scratch root.
for tries in $(seq 50); do
	for entry in /proc/[0-9]*; do
		IFS= read -r -d "" argument 2>/dev/null <"$entry/cmdline" && [ "$argument" = "$root$program" ] &&
			daemonPid=${entry#/proc/}
	done
	[ -n "$daemonPid" ] && break
	sleep 0.1
done
[ -n "$daemonPid" ] || { echo "FAIL: no daemon found"; exit 1; }
[ "$(readlink "/proc/$daemonPid/cwd")" = / ] || fail "the daemon runs in $(readlink "/proc/$daemonPid/cwd")"
[[ "$(readlink "/proc/$daemonPid/fd/1")" == socket:* ]] || fail "standard output is $(readlink "/proc/$daemonPid/fd/1")"

statusOf() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$daemonPid/status" | tr -s '[:space:]' ' ' | sed 's/ $//'; }
[ "$(statusOf Uid)" = "$userId $userId $userId $userId" ] || fail "user IDs are $(statusOf Uid)"
[ "$(statusOf Gid)" = "$groupId $groupId $groupId $groupId" ] || fail "group IDs are $(statusOf Gid)"
[ -z "$(statusOf Groups)" ] || fail "supplementary groups left: $(statusOf Groups)"
[ "$(statusOf CapPrm)" = 0000000000000000 ] || fail "permitted capabilities left: $(statusOf CapPrm)"
[ ${#nnp[@]} -eq 0 ] || [ "$(statusOf NoNewPrivs)" = 1 ] || fail "NoNewPrivs is $(statusOf NoNewPrivs)"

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
	expected=("$userId" "$groupId" "PATH=/bin:/sbin:/usr/bin:/usr/sbin" "EVENT=error")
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
	# socat ends with the end of the daemon's standard output.
	wait "$journalPid"
	journalPid=
	notified STOPPING=1 || fail "no STOPPING=1 at $killSignal: $(cat "$scratch/notify.out")"
	tail -n 1 "$journal" | grep -q 'Info Remote Support Proxy shutting down$' ||
		fail "no orderly shutdown after $killSignal"
fi
grep -q 'restrict' "$journal" && fail "privilege errors: $(grep restrict "$journal")"

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed; standard output:"
	cat "$journal"
	exit 1
fi
echo "unit sandbox: privileged port $listenPort, READY=1, log on a socket, drop to $user, logger program," \
	"$killSignal stop with STOPPING=1 checked"
