#!/usr/bin/env bash
# Builds the Debian package as a packager does, in a Release configuration of
# its own in BUILD_DIR, with no flags from the environment so that only the
# project's own defaults harden it, and `cpack -G DEB` into OUT_DIR, which then
# holds exactly one .deb for the tests that inspect, unpack and install it.
# Its program talks to https://localhost:PORT, the end-to-end tests' server.
# Usage: deb_build.sh SOURCE_DIR BUILD_DIR OUT_DIR PORT CXX_COMPILER
set -euo pipefail
. "$(dirname "$0")/lib.sh"

source=$1
build=$2
out=$3
port=$4
cxx=$5
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is missing (scripts/lib.sh installs dpkg-dev)"
rm -rf -- "$out"
mkdir -p "$out"
log="$out/build.log"
build_env=(env -u CPPFLAGS -u CXXFLAGS -u LDFLAGS)
"${build_env[@]}" cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DTAVRIK_UPDATE_BASE_URL="https://localhost:$port/products/commonupdater2" >"$log" 2>&1 ||
  fail "configuring the package build failed:"$'\n'"$(cat "$log")"
"${build_env[@]}" cmake --build "$build" -j 8 >>"$log" 2>&1 ||
  fail "building the package's program failed:"$'\n'"$(cat "$log")"
# cpack makes the staging directories and the package's own members with
# the modes its umask leaves; Debian's tools build with this one.
umask 022
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$out/cpack.log")"
! grep -E 'CMake (Warning|Error)' "$out/cpack.log" >/dev/null ||
  fail "cpack warns:"$'\n'"$(cat "$out/cpack.log")"
count=$(find "$out" -maxdepth 1 -name '*.deb' | wc -l)
[ "$count" -eq 1 ] || fail "expected one .deb in $out, found $count"
echo "built $(find "$out" -maxdepth 1 -name '*.deb')"
