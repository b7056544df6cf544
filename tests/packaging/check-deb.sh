#!/bin/bash
# cpack builds zelvanproxy_<version>_<arch>.deb from the build tree; the package carries the
# daemon, manual, unit and logrotate snippet where Debian expects them, marks the configuration
# as a conffile, depends on libssl3 and libsystemd0, its daemon runs from an extracted copy, and dpkg installs
# it (creating the system user zelvanproxy), reinstalls, removes and purges it (the user too). A
# demo build's version ends in "~demo", and its -V says so.
# Usage: check-deb.sh CPACK BUILD_DIR VERSION
set -u
cpack=$1 build=$2 version=$3
for tool in dpkg-deb dpkg; do
	command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (dpkg)"; exit 77; }
done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.out" 2>&1; then
	cat "$scratch/cpack.out"
	echo "FAIL: cpack exited with an error"
	exit 1
fi
arch=$(dpkg --print-architecture)
deb=$scratch/out/zelvanproxy_${version}_${arch}.deb
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb"); cpack made: $(ls "$scratch/out")"; exit 1; }

dpkg-deb -I "$deb" >"$scratch/info" || fail "dpkg-deb -I cannot read the package"
field() { sed -n "s/^ $1: //p" "$scratch/info"; }
[ "$(field Package)" = zelvanproxy ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
for library in libssl3 libsystemd0 systemd-sysusers passwd; do
	[[ ", $(field Depends)," == *", $library "* || ", $(field Depends)," == *", $library,"* ]] ||
		fail "Depends lacks $library: $(field Depends)"
done

# A build without ZELVAN_CA_CERT trusts a CA whose key lies in its build tree: its package must say so.
description=$(sed -n '/^ Description:/,/^ [A-Z][A-Za-z-]*:/p' "$scratch/info")
if grep -qx 'ZELVAN_CA_CERT:FILEPATH=' "$build/CMakeCache.txt"; then
	grep -q 'DEMO BUILD' <<<"$description" || fail "a demo CA build's description does not warn: $description"
	[[ "$version" == *~demo ]] || fail "a demo CA build's version does not say demo: $version"
	versionLine="Version: ${version%~demo} (demo CA: do not deploy)"
else
	grep -q 'DEMO BUILD' <<<"$description" && fail "a build with ZELVAN_CA_CERT is described as a demo"
	[[ "$version" == *demo* ]] && fail "a build with ZELVAN_CA_CERT has a demo version: $version"
	versionLine="Version: $version"
fi

dpkg-deb -c "$deb" | awk '{ print $1, $6 }' >"$scratch/contents" || fail "dpkg-deb -c cannot list the package"
for entry in "-rwxr-xr-x ./usr/sbin/zelvanproxy" \
	"-rw-r--r-- ./usr/share/man/man8/zelvanproxy.8.gz" \
	"-rw-r--r-- ./usr/lib/systemd/system/zelvanproxy.service" \
	"-rw-r--r-- ./usr/lib/systemd/system/zelvanproxy@.service" \
	"-rw-r--r-- ./usr/lib/systemd/system/zelvanproxy.socket" \
	"-rw-r--r-- ./etc/logrotate.d/zelvanproxy" \
	"-rw-r--r-- ./usr/lib/sysusers.d/zelvanproxy.conf" \
	"-rw-r--r-- ./usr/share/doc/zelvanproxy/copyright" \
	"-rw-r----- ./etc/zelvan/proxy.conf"; do
	grep -qxF -- "$entry" "$scratch/contents" || fail "missing or with other permissions: $entry"
done
grep -q '\./usr/local\|\./usr/etc' "$scratch/contents" && fail "files outside the Debian layout: $(grep '\./usr/local\|\./usr/etc' "$scratch/contents")"
awk '$1 !~ /^d/ && $1 ~ /w.*w/ { print }' "$scratch/contents" | grep . && fail "group- or world-writable files"

dpkg-deb -e "$deb" "$scratch/control" || fail "dpkg-deb -e cannot extract the control files"
for conffile in /etc/zelvan/proxy.conf /etc/logrotate.d/zelvanproxy; do
	grep -qxF "$conffile" "$scratch/control/conffiles" 2>/dev/null || fail "$conffile is not a conffile"
done
for script in postinst prerm postrm; do
	[ -x "$scratch/control/$script" ] || { fail "no executable $script"; continue; }
	sh -n "$scratch/control/$script" || fail "$script does not parse"
done

dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x cannot extract the package"
output=$("$scratch/root/usr/sbin/zelvanproxy" -V 2>&1)
[ "$output" = "$versionLine" ] || fail "the extracted daemon's -V printed: $output"
unit=$scratch/root/usr/lib/systemd/system/zelvanproxy.service
grep -qx 'ExecStart=/usr/sbin/zelvanproxy -d /etc/zelvan/proxy.conf' "$unit" ||
	fail "the packaged unit does not start the packaged daemon: $(grep ExecStart "$unit")"
grep -qx 'ExecStart=/usr/sbin/zelvanproxy -d /etc/zelvan/%i.conf' "${unit%.service}@.service" ||
	fail "the template unit does not start an instance's configuration: $(grep ExecStart "${unit%.service}@.service")"
cmp -s "$scratch/root/etc/zelvan/proxy.conf" "$(dirname "$0")/../../etc/proxy.conf" ||
	fail "the packaged configuration differs from etc/proxy.conf"
copyright=$scratch/root/usr/share/doc/zelvanproxy/copyright
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" &&
	grep -q '^Files: \*$' "$copyright" && grep -q '^License: [^ ]' "$copyright" ||
	fail "the copyright file is not in the machine-readable format: $(cat "$copyright" 2>&1)"
grep -q '@[A-Z_]*@' "$copyright" && fail "the copyright file has unfilled fields: $(cat "$copyright")"

# The package's life in a scratch root: an operator's edit of the configuration survives a
# reinstall, removal keeps it, purge takes it and the logs. Maintainer scripts run outside a
# chroot with DPKG_ROOT set; the host's libraries satisfy the dependencies.
droot=$scratch/dpkg-root
mkdir -p "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/info" "$droot/var/log"
touch "$droot/var/lib/dpkg/status"
dpkgIn() {
	local force=--force-script-chrootless,depends,confdef,confold
	[ "$(id -u)" -eq 0 ] || force+=,not-root
	dpkg --root="$droot" --log=/dev/null "$force" "$@" </dev/null >>"$scratch/dpkg.out" 2>&1 ||
		fail "dpkg $* exited with status $?: $(tail -n 5 "$scratch/dpkg.out")"
}
state() { dpkg-query --admindir="$droot/var/lib/dpkg" -W -f='${Status}' zelvanproxy 2>/dev/null; }
dpkgIn -i "$deb"
[ "$(state)" = "install ok installed" ] || fail "after dpkg -i the package is: $(state)"
userEntry=$(grep '^zelvanproxy:' "$droot/etc/passwd" 2>/dev/null)
IFS=: read -r _ _ userId groupId _ userHome userShell <<<"$userEntry"
[ -n "$userEntry" ] && [ "$userId" -lt 1000 ] && [ "$userHome" = /nonexistent ] && [ "$userShell" = /usr/sbin/nologin ] ||
	fail "dpkg -i did not create a system user zelvanproxy without home and shell: $userEntry"
grep -q "^zelvanproxy:x:$groupId:" "$droot/etc/group" || fail "no group zelvanproxy with the user's group ID"
grep -qx 'User zelvanproxy' "$droot/etc/zelvan/proxy.conf" || fail "the shipped configuration does not use zelvanproxy"
if [ "$(id -u)" -eq 0 ]; then
	[ "$(stat -c %g "$droot/etc/zelvan/proxy.conf")" = "$groupId" ] ||
		fail "the daemon's user cannot read the configuration again: group $(stat -c %g "$droot/etc/zelvan/proxy.conf")"
fi
# The log for a daemon in the background: its user's, 0640, readable by adm where that group
# exists; the scratch root has none, so the user's own group reads it.
if [ "$(id -u)" -eq 0 ]; then
	[ "$(stat -c '%u %g %a' "$droot/var/log/zelvanproxy.log" 2>&1)" = "$userId $groupId 640" ] ||
		fail "the log file is not the daemon's to write: $(stat -c '%u %g %a' "$droot/var/log/zelvanproxy.log" 2>&1)"
fi
echo "TargetAddress 192.0.2.10" >>"$droot/etc/zelvan/proxy.conf"
echo "Dec-14 11:49:07 Info Remote Support Proxy started" >"$droot/var/log/zelvanproxy.log"
touch "$droot/var/log/zelvanproxy.log.1.gz"
dpkgIn -i "$deb"
[ "$(tail -n 1 "$droot/etc/zelvan/proxy.conf")" = "TargetAddress 192.0.2.10" ] ||
	fail "a reinstall overwrote the operator's /etc/zelvan/proxy.conf"

# An upgrade of a running service: SIGUSR2 to its main process, and a restart only when no new
# main process took over within the wait. systemctl and sleep are stand-ins that keep a log and
# a main PID; the stand-in's SIGUSR2 changes the PID only while takeover is set.
mkdir -p "$droot/run/systemd/system" "$scratch/bin"
cat >"$scratch/bin/systemctl" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$STANDIN_DIR/calls"
case "$1" in
show) cat "$STANDIN_DIR/mainpid" ;;
kill) [ -e "$STANDIN_DIR/takeover" ] && echo 2000 >"$STANDIN_DIR/mainpid" ;;
esac
exit 0
STANDIN
printf '#!/bin/sh\necho sleep >>"$STANDIN_DIR/calls"\n' >"$scratch/bin/sleep"
chmod +x "$scratch/bin/systemctl" "$scratch/bin/sleep"
for takeover in yes no; do
	rm -f "$scratch/calls"
	echo 1000 >"$scratch/mainpid"
	if [ "$takeover" = yes ]; then touch "$scratch/takeover"; else rm -f "$scratch/takeover"; fi
	PATH="$scratch/bin:$PATH" STANDIN_DIR=$scratch dpkgIn -i "$deb"
	grep -qx 'kill --kill-whom=main -s SIGUSR2 zelvanproxy.service' "$scratch/calls" ||
		fail "an upgrade (takeover $takeover) sent no SIGUSR2: $(cat "$scratch/calls")"
	restarts=$(grep -c 'try-restart' "$scratch/calls")
	if [ "$takeover" = yes ]; then expected=0; else expected=1; fi
	[ "$restarts" = "$expected" ] || fail "an upgrade (takeover $takeover) restarted $restarts times: $(cat "$scratch/calls")"
done
[ "$(grep -c sleep "$scratch/calls")" = 30 ] || fail "the upgrade did not wait 30 s for a takeover that failed"
rm -rf "$droot/run/systemd"

dpkgIn -r zelvanproxy
[ -e "$droot/usr/sbin/zelvanproxy" ] && fail "dpkg -r left the daemon"
[ -f "$droot/etc/zelvan/proxy.conf" ] || fail "dpkg -r removed the configuration"
[ "$(state)" = "deinstall ok config-files" ] || fail "after dpkg -r the package is: $(state)"
grep -q "^zelvanproxy:" "$droot/etc/passwd" || fail "dpkg -r removed the user, which only a purge takes"
mkdir -p "$droot/run"
: >"$droot/run/zelvanproxy.pid"
dpkgIn -P zelvanproxy
[ -e "$droot/run/zelvanproxy.pid" ] && fail "dpkg -P left the PID file"
[ -e "$droot/etc/zelvan/proxy.conf" ] && fail "dpkg -P left the configuration"
grep -q '^zelvanproxy:' "$droot/etc/passwd" "$droot/etc/group" && fail "dpkg -P left the user or its group"
ls "$droot/var/log" | grep -q zelvanproxy && fail "dpkg -P left the logs: $(ls "$droot/var/log")"
[ -z "$(state)" ] || fail "after dpkg -P the package is: $(state)"

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "deb: $(basename "$deb") with Depends: $(field Depends)"
