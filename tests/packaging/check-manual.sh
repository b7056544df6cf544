#!/bin/bash
# The manual renders without warnings, man and mandb can read it, and it documents the program
# that is built: its version, every option of its usage text, every key of the example
# configuration, and exactly the keys of the settings table.
# Usage: check-manual.sh MANUAL DAEMON SOURCE_DIR EXAMPLE_CONFIG
set -u
manual=$1 daemon=$2 sources=$3 example=$4
for tool in groff man lexgrog; do
	command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (groff-base, man-db)"; exit 77; }
done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# -ww turns on every warning; any of them means a rendering fault.
if ! groff -man -Tutf8 -ww "$manual" >"$scratch/groff.out" 2>"$scratch/groff.err"; then
	fail "groff exited with status $?"
fi
[ -s "$scratch/groff.err" ] && fail "groff warnings: $(cat "$scratch/groff.err")"

if ! MANWIDTH=80 MANPAGER=cat man --warnings -l "$manual" >"$scratch/man.out" 2>"$scratch/man.err"; then
	fail "man -l exited with status $?"
fi
[ -s "$scratch/man.err" ] && fail "man -l warnings: $(cat "$scratch/man.err")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION "LOG FORMAT" "STATUS REPORT" \
	"LOGGER PROGRAM" SIGNALS "EXIT STATUS" PRIVILEGES "LOG ROTATION" FILES "BUILT-IN CA"; do
	grep -qx "$section" "$scratch/man.out" || fail "section $section missing from the rendered page"
done

# mandb builds the whatis entry from the NAME line.
whatis=$(lexgrog "$manual" 2>&1)
[[ $whatis == *'"zelvanproxy - '* ]] || fail "lexgrog cannot read the NAME line: $whatis"

version=$("$daemon" -V) || fail "$daemon -V exited with status $?"
version=${version#Version: }
version=${version%% *}  # a demo build adds " (demo CA: do not deploy)"
grep -q "^\.TH ZELVANPROXY 8 .* \"zelvanproxy $version\"" "$manual" ||
	fail "the .TH line does not name version $version"

# Every option of the usage text has its own entry under OPTIONS, and -h too.
options=$("$daemon" -h | sed -n 's/^ \(-[A-Za-z]\) : .*/\1/p')
[ -n "$options" ] || fail "no options found in the usage text of $daemon"
for option in $options -h; do
	grep -A1 -x '\.TP' "$manual" | grep -qx "\.B \\\\${option}" || fail "option $option has no entry under OPTIONS"
done

# Keys: documented as ".BI Key ..." entries; in the example as "Key value" or "#Key value".
documented=$(sed -n 's/^\.BI \([A-Z][A-Za-z]*\) .*/\1/p' "$manual" | sort -u)
exampled=$(sed -n 's/^#\{0,1\}\([A-Z][A-Za-z]*\)[ \t].*/\1/p' "$example" | sort -u)
[ "$(echo "$documented" | wc -w)" -ge 12 ] || fail "expected the twelve keys in the manual, found: $documented"
for key in $exampled; do
	grep -qx "$key" <<<"$documented" || fail "key $key of the example configuration is not in the manual"
done
# The table holds one row a line, each beginning with its key.
table=$sources/settings/SettingsTable.cpp
known=$(sed -n 's/^ *{"\([A-Z][A-Za-z]*\)", K::.*/\1/p' "$table" | sort -u)
[ "$(echo "$known" | wc -w)" -ge 12 ] || fail "expected the twelve keys in $table, found: $known"
for key in $documented; do
	grep -qx "$key" <<<"$exampled" || fail "key $key of the manual is not in the example configuration"
	grep -qx "$key" <<<"$known" || fail "key $key of the manual is not in the settings table"
done
for key in $known; do
	grep -qx "$key" <<<"$documented" || fail "key $key of the settings table is not in the manual"
done

if [ "$failures" -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "manual: rendering, whatis entry, version $version, options and keys checked"
