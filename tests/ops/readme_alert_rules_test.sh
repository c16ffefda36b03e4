#!/usr/bin/env bash
# The alert rules README.md gives for the metrics, taken from README.md itself
# (the YAML block of the group tavrik-update) so that the tested rules are the
# documented ones: promtool accepts them, and on the sample series of
# readme_alert_rules_test.yml each alert fires for the hosts it is for, after
# its "for:", and for no other.
# Usage: readme_alert_rules_test.sh README
set -euo pipefail
. "$(dirname "$0")/../packaging/lib.sh"

readme=$1
samples="$(dirname "$0")/readme_alert_rules_test.yml"
command -v promtool >/dev/null || fail "promtool is missing (scripts/lib.sh installs prometheus)"

make_scratch work
awk '/^```yaml$/ { grab = 1; block = ""; next }
     /^```$/ { if (grab && block ~ /name: tavrik-update\n/) printf "%s", block; grab = 0; next }
     grab { block = block $0 "\n" }' "$readme" >"$work/rules.yml"
[ -s "$work/rules.yml" ] || fail "$readme has no YAML block of the group tavrik-update"
for alert in SignatureSetOld SignatureUpdateNotSucceeding SignatureUpdateMetricsMissing \
  SignatureUpdateMetricsAbsent; do
  grep -q -x -F "      - alert: $alert" "$work/rules.yml" || fail "README's rules lack $alert"
done
# promtool finds rule_files beside the test file.
cp "$samples" "$work/samples.yml"
promtool check rules "$work/rules.yml" >"$work/check.txt" 2>&1 ||
  fail "promtool check rules:"$'\n'"$(cat "$work/check.txt")"
(cd "$work" && promtool test rules samples.yml) >"$work/test.txt" 2>&1 ||
  fail "promtool test rules:"$'\n'"$(cat "$work/test.txt")"$'\n'"rules:"$'\n'"$(cat "$work/rules.yml")"
echo "README's alert rules fire as documented"
