#!/usr/bin/env bash
# The manual page, as the build fills it in, renders without a warning from
# groff, man or mandoc's lint, fits 80 columns, has the standard sections in
# the order man-pages(7) gives, carries the project's version and names the
# lines, files and settings a user meets; the compressed copy that is
# installed is the same page.
# Usage: man_page_test.sh PAGE COMPRESSED_PAGE VERSION
set -euo pipefail
. "$(dirname "$0")/lib.sh"

page=$1
compressed=$2
version=$3
make_scratch work
lint_man_page "$page" "$compressed" 'TAVRIK\-UPDATE' 1 "$version" "$work/page.txt"

# The sections man-pages(7) lists, in its order, with the page's own one in
# between; no others.
expected=$(printf '%s\n' NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" DIAGNOSTICS ENVIRONMENT \
  FILES "BUILD-TIME SETTINGS" NOTES EXAMPLES "SEE ALSO")
sections=$(grep -E '^[A-Z][A-Z -]+$' "$work/page.txt" | grep -v -x -F "TAVRIK-UPDATE(1)")
[ "$sections" = "$expected" ] ||
  fail "sections differ:"$'\n'"$(diff <(echo "$expected") <(echo "$sections"))"

# The page is read as one text here, since man fills and breaks lines.
text=$(tr -s ' \n' ' ' <"$work/page.txt")
for phrase in "Update checked!" "An update is available, downloading, please be patient" \
  "Update downloaded" "Unpacking ok" "Exception at ADDRESS: CLASS:" "Usage: path -h" \
  "avvdat.ini" "tavrik.conf" "[AVV-ZIP]" "./FileName" "TEMP, TMP, TMPDIR" \
  "SSL_CERT_FILE, SSL_CERT_DIR" "TAVRIK_UPDATE_BASE_URL" "TAVRIK_UPDATE_PROXY" \
  "TAVRIK_UPDATE_PROXY_CREDENTIALS" "LoadCredential=" "TAVRIK_UPDATE_VERIFY_MD5" \
  "/etc/default/tavrik-update" \
  "https://update.invalid/products/commonupdater2" "RandomizedDelaySec" "217" \
  "No archive filename for examine operation." "noexec" "setpriv(1)" "runuser(1)" \
  "systemd.timer(5)" "systemd.exec(5)" "crontab(5)" "openssl-env(7)" "dpkg-statoverride(1)" \
  "mode 1775" "must run as the service user tavrik-update" "tavrik-update-run(8)" \
  "check_tavrik_update(8)" "--version"; do
  case $text in
    *"$phrase"*) ;;
    *) fail "the page does not mention '$phrase'" ;;
  esac
done

echo "man page renders cleanly"
