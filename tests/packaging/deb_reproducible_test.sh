#!/usr/bin/env bash
# The package builds bit for bit the same twice: from two clones of the last
# commit in directories of different names and depths, as deb_build.sh
# builds it, the second with its clock three days ahead (faketime), another
# umask, time zone and locale. On a difference diffoscope shows what
# differs. It checks the committed HEAD, not the working tree: uncommitted
# changes are part of neither build. Where the working tree is that commit
# unchanged, the package the other tests use (FIXTURE_OUT_DIR, built by
# deb_build.sh from SOURCE_DIR itself) stands for the first clone's build.
# Usage: deb_reproducible_test.sh SOURCE_DIR WORK_DIR PORT CXX_COMPILER [FIXTURE_OUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

source=$1
work=$2
port=$3
cxx=$4
fixture=${5:-}
for tool in git faketime diffoscope cmp sha256sum; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/lib.sh installs it)"
done
commit=$(git -C "$source" rev-parse --verify -q HEAD) ||
  skip "$source is no git checkout: there is no commit to clone"
changed=$(git -C "$source" status --porcelain --untracked-files=no)
echo "this checks the committed HEAD $commit, not the working tree"
[ -z "$changed" ] || echo "note: $source has uncommitted changes, which neither build holds"
rm -rf -- "$work"
mkdir -p "$work"

clone() {  # clone DIR: a clone of the commit
  git clone -q "$source" "$1" && git -C "$1" checkout -q --detach "$commit" ||
    fail "cannot clone $source into $1"
}
first=
if [ -n "$fixture" ] && [ -z "$changed" ]; then
  first=$(find "$fixture" -maxdepth 1 -name '*.deb')
  [ "$(printf '%s' "$first" | grep -c .)" -eq 1 ] || first=
fi
if [ -n "$first" ]; then
  echo "first build: the tests' package $first, of $source at $commit"
else
  (
    umask 022
    clone "$work/a/tavrik-update"
    TZ=UTC LC_ALL=C.UTF-8 bash "$here/deb_build.sh" "$work/a/tavrik-update" "$work/a/build" \
      "$work/a/out" "$port" "$cxx"
  )
  first=$(find "$work/a/out" -maxdepth 1 -name '*.deb')
fi
(
  umask 077
  clone "$work/second/clone-b"
  TZ=Pacific/Kiritimati LC_ALL=C faketime -f +3d bash "$here/deb_build.sh" "$work/second/clone-b" \
    "$work/second/b-build" "$work/second/out" "$port" "$cxx"
)

second=$(find "$work/second/out" -maxdepth 1 -name '*.deb')
if cmp -s "$first" "$second"; then
  echo "both builds: $(sha256sum <"$first" | cut -d' ' -f1) $(basename "$first")"
  exit 0
fi
diffoscope --text - "$first" "$second" >"$work/diffoscope.txt" 2>&1 || true
fail "the two builds of $commit differ; diffoscope says:"$'\n'"$(head -n 400 "$work/diffoscope.txt")"
