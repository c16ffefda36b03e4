#!/usr/bin/env bash
# The manual pages of the run wrapper and the health check (section 8), as
# the build fills them in, pass the lint of the program's page
# (lint_man_page), have the sections man-pages(7) gives in its order, and
# name every long option the tool's own --help lists, its --version and its
# exit statuses.
# Usage: admin_man_pages_test.sh DOCS_DIR VERSION RUN_WRAPPER HEALTH_CHECK
set -euo pipefail
. "$(dirname "$0")/lib.sh"

docs=$1
version=$2
wrapper=$3
health_check=$4
make_scratch work

# check_page NAME TITLE TOOL HELP_STATUS STATUS...: the page NAME.8 of TOOL,
# whose --help ends with HELP_STATUS; STATUS... its exit statuses.
check_page() {
  local name=$1 title=$2 tool=$3 help_status=$4 text option status usage=0
  shift 4
  local page="$docs/$name.8"
  lint_man_page "$page" "$page.gz" "$title" 8 "$version" "$work/$name.txt"
  local expected sections
  expected=$(printf '%s\n' NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO")
  sections=$(grep -E '^[A-Z][A-Z -]+$' "$work/$name.txt" | grep -v -E '^[A-Z_-]+\(8\)')
  [ "$sections" = "$expected" ] ||
    fail "$name.8: sections differ:"$'\n'"$(diff <(echo "$expected") <(echo "$sections"))"
  text=$(tr -s ' \n' ' ' <"$work/$name.txt")
  "$tool" --help >"$work/$name.help" || usage=$?
  [ "$usage" -eq "$help_status" ] || fail "$tool --help ended with $usage"
  for option in $(grep -o -E -- '--[a-z][a-z-]*' "$work/$name.help" | sort -u) --version; do
    [[ $text == *"$option"* ]] || fail "$name.8 does not name $option"
  done
  for status in "$@"; do
    grep -q -E "^ +$status( |$)" "$work/$name.txt" || fail "$name.8 does not list the exit status $status"
  done
  echo "$name.8 renders cleanly and names the tool's options"
}

check_page tavrik-update-run 'TAVRIK\-UPDATE\-RUN' "$wrapper" 0 0 75 73 64
check_page check_tavrik_update CHECK_TAVRIK_UPDATE "$health_check" 3 0 1 2 3
