#!/usr/bin/env bash
# Fails when a Python script of the project has a finding of flake8 (.flake8).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.py')
((${#files[@]})) || exit 0
flake8 "${files[@]}"
