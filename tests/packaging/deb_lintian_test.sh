#!/usr/bin/env bash
# lintian, as pedantic as it gets, finds neither an error nor a warning in the
# package (the package carries no overrides).
# Usage: deb_lintian_test.sh DEB_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"

command -v lintian >/dev/null || fail "lintian is missing (scripts/lib.sh installs it)"
deb=$(find "$1" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || fail "no package in $1"
status=0
output=$(lintian -i --pedantic --display-info "$deb" 2>&1) || status=$?
echo "$output"
bad=$(grep -E '^[EW]: ' <<<"$output" || true)
[ -z "$bad" ] || fail "lintian reports:"$'\n'"$bad"
[ "$status" -eq 0 ] || fail "lintian ended with $status"
echo "lintian accepts the package"
