#!/usr/bin/env bash
# The operator's files without a running Prometheus: the rules' syntax and
# naming (promtool check rules) and the unit tests of every alert (promtool
# test rules); the dashboard as make-dashboard.py writes it, and every one of
# its queries accepted by promtool. Exit 77 without promtool.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dashboard="$root/deploy/grafana/shaperstat.json"

command -v promtool >/dev/null || { echo "skipped: promtool is missing (prometheus)" >&2; exit 77; }
promtool check rules "$root"/deploy/prometheus/*.rules.yml
promtool test rules "$here"/*.rules.test.yml

python3 "$root/scripts/make-dashboard.py" --check "$dashboard"
queries="$(mktemp --suffix=.yml)"
trap 'rm -f "$queries"' EXIT
python3 "$here/deploy_checks.py" as-rules "$dashboard" >"$queries"
promtool check rules "$queries"
