#!/usr/bin/env bash
# The package builds bit for bit the same twice: from two clones of the last
# commit in directories of different names and depths, as deb_build.sh
# builds it, the second with its clock three days ahead (faketime), another
# umask, time zone and locale. On a difference diffoscope shows what
# differs. Uncommitted changes are not part of either build.
# Usage: deb_reproducible_test.sh SOURCE_DIR WORK_DIR PORT CXX_COMPILER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

source=$1
work=$2
port=$3
cxx=$4
for tool in git faketime diffoscope cmp sha256sum; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/lib.sh installs it)"
done
commit=$(git -C "$source" rev-parse --verify -q HEAD) ||
  skip "$source is no git checkout: there is no commit to clone"
if [ -n "$(git -C "$source" status --porcelain --untracked-files=no)" ]; then
  echo "note: $source has uncommitted changes; both builds are of $commit"
fi
rm -rf -- "$work"
mkdir -p "$work"

clone() {  # clone DIR: a clone of the commit
  git clone -q "$source" "$1" && git -C "$1" checkout -q --detach "$commit" ||
    fail "cannot clone $source into $1"
}
(
  umask 022
  clone "$work/a/tavrik-update"
  TZ=UTC LC_ALL=C.UTF-8 bash "$here/deb_build.sh" "$work/a/tavrik-update" "$work/a/build" \
    "$work/a/out" "$port" "$cxx"
)
(
  umask 077
  clone "$work/second/clone-b"
  TZ=Pacific/Kiritimati LC_ALL=C faketime -f +3d bash "$here/deb_build.sh" "$work/second/clone-b" \
    "$work/second/b-build" "$work/second/out" "$port" "$cxx"
)

first=$(find "$work/a/out" -maxdepth 1 -name '*.deb')
second=$(find "$work/second/out" -maxdepth 1 -name '*.deb')
if cmp -s "$first" "$second"; then
  echo "both builds: $(sha256sum <"$first" | cut -d' ' -f1) $(basename "$first")"
  exit 0
fi
diffoscope --text - "$first" "$second" >"$work/diffoscope.txt" 2>&1 || true
fail "the two builds of $commit differ; diffoscope says:"$'\n'"$(head -n 400 "$work/diffoscope.txt")"
