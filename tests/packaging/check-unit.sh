#!/bin/bash
# The systemd unit, as installed under a prefix other than the packaged one, names the installed
# program and configuration, passes systemd-analyze verify (its Documentation= resolves through
# the installed manual) and keeps its sandbox: an offline exposure of at most 3.0. Its reload,
# run by hand as systemd runs it, fails on a broken file without touching the daemon.
# Usage: check-unit.sh CMAKE BUILD_DIR
set -u
cmake=$1 build=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed (systemd)"; exit 77; }
command -v man >/dev/null || { echo "SKIP: man is not installed (man-db)"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

root=$scratch/root prefix=/opt/zelvan
if ! DESTDIR=$root "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.out" 2>&1; then
	cat "$scratch/install.out"
	echo "FAIL: cmake --install exited with an error"
	exit 1
fi
unit=$root$prefix/lib/systemd/system/zelvanproxy.service
[ -f "$unit" ] || { echo "FAIL: no unit at $unit"; exit 1; }
execStart=$(sed -n 's/^ExecStart=//p' "$unit")
read -r program option config rest <<<"$execStart"
[ "$option" = -d ] && [ -z "$rest" ] || fail "ExecStart does not run the daemon in the foreground: $execStart"
[ "$program" = "$prefix/sbin/zelvanproxy" ] || fail "ExecStart names $program, not the installed $prefix/sbin/zelvanproxy"
[ -x "$root$program" ] || fail "ExecStart's program $program was not installed"
[ -f "$root$config" ] || fail "ExecStart's configuration $config was not installed"

# The template unit is the same unit for one instance's configuration.
template=${unit%.service}@.service
diff <(sed 's|%i\.conf|proxy.conf|; s|^\(Description=.*\) %i$|\1|' "$template") "$unit" >"$scratch/template.diff" ||
	fail "the template unit differs from the unit otherwise than in its configuration: $(cat "$scratch/template.diff")"
grep -qx "ExecStart=$prefix/sbin/zelvanproxy -d $config" "$unit" &&
	grep -qx "ExecStart=$prefix/sbin/zelvanproxy -d ${config%/proxy.conf}/%i.conf" "$template" ||
	fail "the template unit does not read the instance's configuration: $(grep ExecStart "$template")"
grep -qx 'WatchdogSec=30' "$unit" || fail "the unit has no watchdog of 30 s"

# A copy whose commands run the program in the scratch root, so that verify checks a real one.
mkdir "$scratch/units"
sed "s|=$prefix/sbin/zelvanproxy |=$root$prefix/sbin/zelvanproxy |" "$unit" >"$scratch/units/zelvanproxy.service"
# The socket unit, not enabled by the package, hands its socket to the service of its name.
socket=${unit%.service}.socket
[ -f "$socket" ] || fail "no socket unit at $socket"
cp "$socket" "$scratch/units/"
MANPATH=$root$prefix/share/man SYSTEMD_COLORS=0 systemd-analyze verify "$scratch/units/zelvanproxy.service" \
	"$scratch/units/zelvanproxy.socket" >"$scratch/verify.out" 2>&1 ||
	fail "systemd-analyze verify exited with status $?"
[ -s "$scratch/verify.out" ] && fail "systemd-analyze verify: $(cat "$scratch/verify.out")"

# The threshold is in tenths of the exposure level.
if ! SYSTEMD_COLORS=0 systemd-analyze security --offline=true --threshold=30 --no-pager "$scratch/units/zelvanproxy.service" \
	>"$scratch/security.out" 2>&1; then
	fail "exposure above 3.0: $(grep -a 'Overall exposure' "$scratch/security.out")"
fi

# "systemctl reload" runs the ExecReload lines in order and fails at the first that fails: the
# file is checked before the daemon is signalled. Run by hand here against a daemon in the
# foreground, with its configuration in the scratch folder and every wait bounded.
reload() {
	local line command
	while IFS= read -r line; do
		command=${line//\$MAINPID/$daemon}
		command=${command//$config/$scratch/proxy.conf}
		command=${command//$prefix\/sbin\/zelvanproxy/$root$prefix/sbin/zelvanproxy}
		sh -c "$command" >>"$scratch/reload.out" 2>&1 || return 1
	done < <(sed -n 's/^ExecReload=//p' "$unit")
}
waitFor() {
	local tries=0
	until grep -q "$1" "$scratch/daemon.out" 2>/dev/null; do
		tries=$((tries + 1))
		[ "$tries" -le 200 ] || return 1
		sleep 0.05
	done
}
printf 'ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 9\n' >"$scratch/proxy.conf"
# Started as root, the daemon reads the file again as its user.
chmod 755 "$scratch"
chmod 644 "$scratch/proxy.conf"
"$root$prefix/sbin/zelvanproxy" -d "$scratch/proxy.conf" >"$scratch/daemon.out" 2>&1 &
daemon=$!
if waitFor "Remote Support Proxy started"; then
	sed -i 's/^ListenPort 0$/ListenPort 80 # http/' "$scratch/proxy.conf"
	reload && fail "the reload of a broken file succeeded: $(cat "$scratch/reload.out")"
	grep -q 'Invalid value for ListenPort: "80 # http" on line 2' "$scratch/reload.out" ||
		fail "the reload did not say why: $(cat "$scratch/reload.out")"
	grep -q 'Configuration' "$scratch/daemon.out" && fail "the daemon was signalled: $(cat "$scratch/daemon.out")"
	kill -0 "$daemon" 2>/dev/null || fail "the daemon ended"
	printf 'ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 9\n' >"$scratch/proxy.conf"
	reload || fail "the reload of a valid file failed: $(cat "$scratch/reload.out")"
	waitFor "Info Configuration reloaded" || fail "a valid file was not reloaded: $(cat "$scratch/daemon.out")"
else
	fail "the installed daemon did not start: $(cat "$scratch/daemon.out")"
fi
kill -INT "$daemon" 2>/dev/null
wait "$daemon"

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "unit: installed paths, a reload that checks first, systemd-analyze verify and $(grep -a 'Overall exposure' "$scratch/security.out")"
