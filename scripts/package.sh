#!/usr/bin/env bash
# Builds the Debian package from the working tree and checks it with lintian.
#
#   scripts/package.sh [OUTDIR]
#
# The package, its .changes and .buildinfo land in OUTDIR (default
# build/package). dpkg-buildpackage writes its results next to the source
# tree, so the tree is copied to OUTDIR/src first (tracked files and new ones
# not yet ignored, as they are now). Fails when lintian reports an error.
set -euo pipefail
cd "$(dirname "$0")/.."

out="$(realpath -m "${1:-build/package}")"
scripts/install-deps.sh --package

rm -rf "$out"
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' path; do
    [[ -e "$path" ]] && printf '%s\0' "$path"
  done | xargs -0 cp --parents -t "$out/src"

if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
(cd "$out/src" && dpkg-buildpackage -b -us -uc)

changes=("$out"/shaperstat_*.changes)
lintian --fail-on error --info "${changes[@]}"
ls "$out"/shaperstat_*.deb
