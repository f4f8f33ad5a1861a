#!/usr/bin/env bash
# Runs clang-tidy with the rules of .clang-tidy over every source under src/,
# using the compile_commands.json of a configured and built tree (default:
# build/release). Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "clang-tidy.sh: no $build/compile_commands.json; configure and build first" >&2
  exit 1
fi
mapfile -t files < <(git ls-files 'src/*.cpp')
((${#files[@]})) || exit 0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy --quiet -p "$build" 2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
