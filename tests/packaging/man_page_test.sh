#!/usr/bin/env bash
# The manual page renders without a warning, fits 80 columns, has the
# standard sections and names the lines, files and settings a user meets;
# the compressed copy that is installed is the same page.
# Usage: man_page_test.sh PAGE COMPRESSED_PAGE
set -euo pipefail
. "$(dirname "$0")/lib.sh"

page=$1
compressed=$2
command -v groff >/dev/null || fail "groff is missing (scripts/lib.sh installs it)"
command -v man >/dev/null || fail "man is missing (scripts/lib.sh installs man-db)"

warnings=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff -ww warns:"$'\n'"$warnings"

make_scratch work
MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/stderr.txt" ||
  fail "man -l failed: $(cat "$work/stderr.txt")"
[ ! -s "$work/stderr.txt" ] || fail "man -l warns:"$'\n'"$(cat "$work/stderr.txt")"
# The same with standard error folded in, as a reader sees it.
MANWIDTH=80 man -l "$page" 2>&1 | grep -i -E 'warning|error:' && fail "man -l output has warning lines"

long=$(awk 'length > 80' "$work/page.txt")
[ -z "$long" ] || fail "lines longer than 80 columns:"$'\n'"$long"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES \
  "BUILD-TIME SETTINGS"; do
  grep -q -x -F "$section" "$work/page.txt" || fail "section '$section' is missing"
done

# The page is read as one text here, since man fills and breaks lines.
text=$(tr -s ' \n' ' ' <"$work/page.txt")
for phrase in "Update checked!" "An update is available, downloading, please be patient" \
  "Update downloaded" "Unpacking ok" "Exception at ADDRESS: CLASS:" "Usage: path -h" \
  "avvdat.ini" "tavrik.conf" "[AVV-ZIP]" "./FileName" "TEMP, TMP, TMPDIR" \
  "SSL_CERT_FILE, SSL_CERT_DIR" "TAVRIK_UPDATE_BASE_URL" \
  "https://update.invalid/products/commonupdater2" "RandomizedDelaySec" "217"; do
  case $text in
    *"$phrase"*) ;;
    *) fail "the page does not mention '$phrase'" ;;
  esac
done

gzip -d -c "$compressed" | cmp -s - "$page" || fail "$compressed is not the page $page"
echo "man page renders cleanly"
