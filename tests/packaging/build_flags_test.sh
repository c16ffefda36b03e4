#!/usr/bin/env bash
# The build honours the flags a Debian build passes in the environment:
# CPPFLAGS (which CMake itself ignores) and CXXFLAGS on every compilation,
# LDFLAGS on every link, all kept in the cache for later runs; a FORTIFY
# level from the environment replaces the project's own rather than clashing
# with it, and an unoptimised build gets none. With the flags dpkg-buildflags
# gives, a part of the program compiles without a warning.
# Usage: build_flags_test.sh SOURCE_DIR CXX_COMPILER
set -euo pipefail
. "$(dirname "$0")/lib.sh"

source=$1
cxx=$2
make_scratch work

# configure DIR BUILD_TYPE [VAR=VALUE...]: a fresh configuration with exactly
# those environment flags; prints the compile command of one source file.
configure() {
  local dir=$1 type=$2
  shift 2
  env -u CPPFLAGS -u CXXFLAGS -u LDFLAGS "$@" cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE="$type" \
    -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    >"$dir.log" 2>&1 || fail "configuring $dir failed:"$'\n'"$(cat "$dir.log")"
  grep -F '"command"' "$dir/compile_commands.json" | grep -F 'common/errors.cpp' | head -n 1
}
has() { grep -q -F -e "$2" <<<"$1"; }

command=$(configure "$work/marked" Release CPPFLAGS="-DTAVRIK_FROM_CPPFLAGS=1 -D_FORTIFY_SOURCE=3" \
  CXXFLAGS="-DTAVRIK_FROM_CXXFLAGS=1" LDFLAGS="-Wl,-z,defs")
echo "$command"
has "$command" -DTAVRIK_FROM_CPPFLAGS=1 || fail "CPPFLAGS are not used: $command"
has "$command" -DTAVRIK_FROM_CXXFLAGS=1 || fail "CXXFLAGS are not used: $command"
has "$command" -D_FORTIFY_SOURCE=3 || fail "the environment's FORTIFY level is not used: $command"
! has "$command" -D_FORTIFY_SOURCE=2 || fail "a second FORTIFY level was added: $command"
has "$command" -fstack-protector-strong || fail "no stack protector: $command"
grep -q -x 'CMAKE_EXE_LINKER_FLAGS:STRING=-Wl,-z,defs' "$work/marked/CMakeCache.txt" ||
  fail "LDFLAGS are not used: $(grep CMAKE_EXE_LINKER_FLAGS: "$work/marked/CMakeCache.txt")"

# A later configure without the environment keeps them.
env -u CPPFLAGS -u CXXFLAGS -u LDFLAGS cmake "$work/marked" >>"$work/marked.log" 2>&1 ||
  fail "reconfiguring failed:"$'\n'"$(cat "$work/marked.log")"
# Flags appear on the "command" lines only. No pipe into grep -q here: under
# pipefail, the first grep's SIGPIPE after an early match would fail the test.
grep -q -F -- -DTAVRIK_FROM_CPPFLAGS=1 "$work/marked/compile_commands.json" ||
  fail "CPPFLAGS were lost when configuring again"

command=$(configure "$work/plain" Release)
has "$command" -D_FORTIFY_SOURCE=2 || fail "a Release build has no FORTIFY: $command"
command=$(configure "$work/debug" Debug)
! has "$command" _FORTIFY_SOURCE || fail "an unoptimised build has FORTIFY: $command"

# Debian's own flags, with warnings as errors, on the library every part uses.
eval "$(dpkg-buildflags --export=sh)"
env CPPFLAGS="$CPPFLAGS" CXXFLAGS="$CXXFLAGS" LDFLAGS="$LDFLAGS" cmake -S "$source" -B "$work/debian" \
  -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$work/debian.log" 2>&1 ||
  fail "configuring with dpkg-buildflags failed:"$'\n'"$(cat "$work/debian.log")"
cmake --build "$work/debian" --target common -j 4 >>"$work/debian.log" 2>&1 ||
  fail "building with dpkg-buildflags failed:"$'\n'"$(cat "$work/debian.log")"
echo "the build honours CPPFLAGS, CXXFLAGS and LDFLAGS"
