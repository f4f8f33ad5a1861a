#!/usr/bin/env bash
# Installs what is missing, builds shaperstat three times (release with
# warnings as errors, AddressSanitizer + UndefinedBehaviorSanitizer, and
# ThreadSanitizer) and runs the test suite on each; then runs each fuzz target
# for a bounded time. The real-kernel VM test runs on the release build only. Last, the Debian package
# is built and checked in the real-kernel guest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh
scripts/check-python.sh

jobs=$(nproc)
# The optimised builds carry line tables only (-g1): the sanitizers' and the
# fuzzer's stack traces still name each function and line, and a translation
# unit compiles in about a quarter less time than with full debug information.
export SHAPERSTAT_LINE_TABLES="-O2 -g1 -DNDEBUG"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHAPERSTAT_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SHAPERSTAT_LINE_TABLES"
ninja -C build/release -j "$jobs"
scripts/clang-tidy.sh build/release
ctest --test-dir build/release --output-on-failure -j "$jobs"

# Line tables are all the sanitizers' reports need, and much less to compile
# and link than full debug information.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSHAPERSTAT_WERROR=ON \
  -DSHAPERSTAT_SANITIZE=ON -DSHAPERSTAT_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-g1"
ninja -C build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -LE vm

# ThreadSanitizer maps its shadow memory at fixed places, which address-space
# randomisation with many bits can collide with: the tests run without it. Its
# instrumentation changes what g++ inlines, and with it g++'s overread
# warnings, which are false there: warnings are errors in the two builds above.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHAPERSTAT_TSAN=ON \
  -DSHAPERSTAT_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SHAPERSTAT_LINE_TABLES"
ninja -C build/tsan -j "$jobs"
no_aslr=(setarch "$(uname -m)" -R)
"${no_aslr[@]}" true 2>/dev/null || no_aslr=()  # a sandbox may refuse the personality
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${no_aslr[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs" -LE vm

fuzz/run.sh
tests/deploy/run.sh build/deploy
