#!/usr/bin/env bash
# Runs clang-tidy with the rules of .clang-tidy over every source under src/,
# using the compile_commands.json of a configured and built tree (default:
# build/release). Fails on any finding.
#
# g++'s precompiled headers are not clang's: the commands are given to
# clang-tidy without them, so each source is read with its own includes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "clang-tidy.sh: no $build/compile_commands.json; configure and build first" >&2
  exit 1
fi
mapfile -t files < <(git ls-files 'src/*.cpp')
((${#files[@]})) || exit 0
commands=$(mktemp -d)
trap 'rm -rf "$commands"' EXIT
python3 - "$build/compile_commands.json" "$commands/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for entry in entries:
    entry["command"] = re.sub(r" -include \S*/cmake_pch\.hxx| -W(error=)?invalid-pch", "",
                              entry["command"])
json.dump(entries, open(sys.argv[2], "w"))
PY
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy --quiet -p "$commands" 2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
