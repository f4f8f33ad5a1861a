#!/usr/bin/env bash
# Installs what is missing, builds shaperstat and starts it with its defaults
# (http://127.0.0.1:9062/metrics). Extra arguments go to shaperstat.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build-only
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHAPERSTAT_TESTS=OFF
ninja -C build/release shaperstat
exec build/release/src/shaperstat "$@"
