#!/usr/bin/env bash
# hardening-check finds the packaged executable built as a position-independent
# executable with stack protector, FORTIFY, read-only relocations and
# immediate binding. Stack clash and control-flow protection are compiled in
# too but not asserted: the first shows only in functions with large frames
# (hardening-check then says "unknown"), the second only when every object
# linked in carries the mark, which the C library's start files here do not.
# Usage: deb_hardening_test.sh DEB_DIR DATA_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"

command -v hardening-check >/dev/null || fail "hardening-check is missing (scripts/lib.sh installs devscripts)"
deb=$(find "$1" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || fail "no package in $1"
make_scratch work
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x failed"
program="$work/root$2/tavrik-update"
status=0
report=$(hardening-check --nocfprotection "$program" 2>&1) || status=$?
echo "$report"
for line in "Position Independent Executable: yes" "Stack protected: yes" \
  "Fortify Source functions: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
  grep -q -F " $line" <<<"$report" || fail "hardening-check does not report '$line'"
done
[ "$status" -eq 0 ] || fail "hardening-check ended with $status"
# Debian's strip drops the compiler's notes; lintian flags them otherwise.
sections=$(readelf -S -W "$program") || fail "readelf failed"
for section in .comment .note .symtab .debug_info; do
  ! grep -q -E "[[:space:]]\\$section[[:space:]]" <<<"$sections" || fail "the executable has a $section section"
done
echo "the packaged program is hardened"
