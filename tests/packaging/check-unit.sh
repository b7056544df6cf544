#!/bin/bash
# The systemd unit, as installed under a prefix other than the packaged one, names the installed
# program and configuration, passes systemd-analyze verify (its Documentation= resolves through
# the installed manual) and keeps its sandbox: an offline exposure of at most 3.0.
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

# A copy whose ExecStart points into the scratch root, so that verify checks a real program.
mkdir "$scratch/units"
sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$scratch/units/zelvanproxy.service"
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

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "unit: installed paths, systemd-analyze verify and $(grep -a 'Overall exposure' "$scratch/security.out")"
