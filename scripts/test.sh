#!/usr/bin/env bash
# Installs what is missing, builds shaperstat three times (release with
# warnings as errors, AddressSanitizer + UndefinedBehaviorSanitizer, and
# ThreadSanitizer) and runs the test suite on each; the real-kernel VM test
# runs on the release build only. After the release tests the Debian package
# is built and checked in the real-kernel guest; last, each fuzz target runs
# for a bounded time.
#
# Builds that only compile run in the background at the lowest CPU priority
# while a test run holds the foreground: tests wait on sockets, the kernel and
# qemu much of the time, and a compile at nice 19 takes only the CPU they
# leave idle. Each background build's output goes to build/logs/ and is shown
# when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
logs=build/logs
builds=""

# stage NAME COMMAND...: runs COMMAND in the foreground, timed.
stage() {
  local name=$1 started=$SECONDS
  shift
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - started)) s"
}

# in_background NAME...: runs build_NAME for each NAME, one after another, in
# the background at nice 19, each one's output in build/logs/NAME.log. Each
# leaves build/logs/NAME.done when it has gone through, or NAME.failed; the
# queue stops at the first that fails. One queue keeps the CPU the tests leave
# busy from the first build to the last.
in_background() {
  rm -f "$logs"/*.done "$logs"/*.failed
  echo "=== built in the background, one after another: $* (logs: $logs/NAME.log)"
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    for name in "$@"; do
      started=$SECONDS
      # Run apart and waited for: inside a condition, set -e would not hold
      # within the build's function.
      "build_$name" >"$logs/$name.log" 2>&1 &
      if ! wait $!; then
        touch "$logs/$name.failed"
        exit 1
      fi
      echo "=== $name build: $((SECONDS - started)) s in the background" >>"$logs/$name.log"
      touch "$logs/$name.done"
    done
  ) &
  builds=$!
}

# built NAME: waits for the background build NAME; fails with its log if it failed.
built() {
  local name=$1 started=$SECONDS
  until [[ -e $logs/$name.done ]]; do
    if [[ -e $logs/$name.failed ]]; then
      cat "$logs/$name.log" >&2
      echo "=== $name build failed" >&2
      exit 1
    fi
    sleep 1
  done
  tail -n 1 "$logs/$name.log"
  echo "=== $name build: waited $((SECONDS - started)) s for it"
}

# stop_tree PID: ends PID and the processes it started.
stop_tree() {
  local child
  for child in $(pgrep -P "$1"); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

# A failing stage ends the run: the builds still in the background end with it.
stop_background() {
  [[ -z $builds ]] || stop_tree "$builds"
}

# The optimised builds carry line tables only (-g1): the sanitizers' and the
# fuzzer's stack traces still name each function and line, and a translation
# unit compiles in about a quarter less time than with full debug information.
export SHAPERSTAT_LINE_TABLES="-O2 -g1 -DNDEBUG"

build_release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHAPERSTAT_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SHAPERSTAT_LINE_TABLES"
  ninja -C build/release -j "$jobs"
}

# Line tables are all the sanitizers' reports need, and much less to compile
# and link than full debug information.
build_sanitize() {
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSHAPERSTAT_WERROR=ON \
    -DSHAPERSTAT_SANITIZE=ON -DSHAPERSTAT_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-g1"
  ninja -C build/sanitize -j "$jobs"
}

# ThreadSanitizer's instrumentation changes what g++ inlines, and with it g++'s
# overread warnings, which are false there: warnings are errors in the two
# builds above. -O1, the least ThreadSanitizer's documentation asks for: its
# reports need no more, and the build takes a quarter less time than at -O2.
build_tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHAPERSTAT_TSAN=ON \
    -DSHAPERSTAT_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  ninja -C build/tsan -j "$jobs"
}

# The Debian package, which the guest check installs.
# The package is built with line tables only (appended, so g++ takes it over
# Debian's -g): debug information does not change the code g++ makes, so the code
# the guest installs is what a full build makes; only the debug symbols'
# package is thinner.
build_package() {
  DEB_CXXFLAGS_APPEND=-g1 scripts/package.sh build/deploy/package
}

build_fuzz() {
  fuzz/run.sh --build-only
}

test_release() {
  scripts/clang-tidy.sh build/release
  ctest --test-dir build/release --output-on-failure -j "$jobs"
}

test_sanitize() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -LE vm
}

# ThreadSanitizer maps its shadow memory at fixed places, which address-space
# randomisation with many bits can collide with: the tests run without it.
test_tsan() {
  local no_aslr=(setarch "$(uname -m)" -R)
  "${no_aslr[@]}" true 2>/dev/null || no_aslr=()  # a sandbox may refuse the personality
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "${no_aslr[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs" -LE vm
}

scripts/install-deps.sh
scripts/check-format.sh
scripts/check-python.sh
mkdir -p "$logs"
trap stop_background EXIT

stage "release build" build_release
in_background package sanitize tsan fuzz
stage "clang-tidy and release tests" test_release
built package
stage "package check in the guest" tests/deploy/run.sh --package-built build/deploy
built sanitize
stage "ASan + UBSan tests" test_sanitize
built tsan
stage "TSan tests" test_tsan
built fuzz
stage "fuzzing" fuzz/run.sh
