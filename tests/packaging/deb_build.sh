#!/usr/bin/env bash
# Builds the Debian package with `cpack -G DEB` into OUT_DIR, which then holds
# exactly one .deb for the tests that inspect and unpack it.
# Usage: deb_build.sh BUILD_DIR OUT_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$1
out=$2
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is missing (scripts/lib.sh installs dpkg-dev)"
rm -rf -- "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$out/cpack.log")"
! grep -E 'CMake (Warning|Error)' "$out/cpack.log" >/dev/null ||
  fail "cpack warns:"$'\n'"$(cat "$out/cpack.log")"
count=$(find "$out" -maxdepth 1 -name '*.deb' | wc -l)
[ "$count" -eq 1 ] || fail "expected one .deb in $out, found $count"
echo "built $(find "$out" -maxdepth 1 -name '*.deb')"
