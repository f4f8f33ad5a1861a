#!/usr/bin/env bash
# The Prometheus rules: syntax and naming (promtool check rules) and the unit
# tests of every alert (promtool test rules). Exit 77 without promtool.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

command -v promtool >/dev/null || { echo "skipped: promtool is missing (prometheus)" >&2; exit 77; }
promtool check rules "$root"/deploy/prometheus/*.rules.yml
promtool test rules "$here"/*.rules.test.yml

