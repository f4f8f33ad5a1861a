#!/usr/bin/env bash
# Builds the fuzz targets with clang (build/fuzz) and runs them side by side,
# each for a bounded time. Each target starts from its committed corpus,
# fuzz/corpus/<target>/ (the reply target also from the committed kernel
# dumps, tests/data/kernel/*.bin and host/*.bin); findings are written to
# build/fuzz/findings/ and fail the run.
#
#   fuzz/run.sh                  each target for FUZZ_SECONDS (default 60); the
#                                inputs it finds stay in build/fuzz/corpus/
#   fuzz/run.sh --build-only     builds the targets only
#   fuzz/run.sh --long SECONDS   each target for SECONDS; afterwards the inputs
#                                that reach code the committed corpus does not
#                                are merged into fuzz/corpus/<target>/, to be
#                                committed
#
# Target names after the mode (reply, http, web_config, options) run only
# those. FUZZ_RUNS=N ends each target after N executions, if that comes before
# its time is up.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(reply http web_config options)
build=build/fuzz
seconds=${FUZZ_SECONDS:-60}
runs_limit=${FUZZ_RUNS:--1}
mode=short
usage="usage: $0 [--build-only | --long SECONDS] [TARGET...]"
case "${1:-}" in
  --build-only)
    mode=build
    shift
    ;;
  --long)
    mode=long
    seconds=${2:?"--long needs a number of seconds"}
    shift 2
    ;;
esac
if (($# > 0)); then
  for target in "$@"; do
    [[ " ${targets[*]} " == *" $target "* ]] || {
      echo "$usage" >&2
      exit 2
    }
  done
  targets=("$@")
fi

# The test command sets SHAPERSTAT_LINE_TABLES to build with line tables only.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DSHAPERSTAT_FUZZ=ON -DSHAPERSTAT_TESTS=OFF -DSHAPERSTAT_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${SHAPERSTAT_LINE_TABLES:--O2 -g -DNDEBUG}" >/dev/null
ninja -C "$build" "${targets[@]/%/_fuzz}"
[[ $mode == build ]] && exit 0

# The corpus a run works in: the committed one and the seeds, copied, so that a
# short run leaves the tree as it was.
# seed TARGET FILE...: copies what the target's working corpus lacks.
seed() {
  local target=$1 file
  shift
  for file in "$@"; do
    [[ -e "$build/corpus/$target/${file##*/}" ]] || cp "$file" "$build/corpus/$target/"
  done
}
mkdir -p "$build/findings"
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  seed "$target" fuzz/corpus/"$target"/*
done
[[ " ${targets[*]} " != *" reply "* ]] || seed reply tests/data/kernel/*.bin tests/data/kernel/host/*.bin

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets are single-threaded: they run side by side, sharing the CPUs,
# and each one's output is shown once it is done.
pids=()
for target in "${targets[@]}"; do
  echo "fuzzing ${target}_fuzz for ${seconds}s"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -runs="$runs_limit" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/${target}-" \
    "$build/corpus/$target" >"$build/${target}.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  wait "${pids[$i]}" || { status=1; echo "${target}_fuzz failed" >&2; }
  cat "$build/${target}.log"
done
((status == 0)) || exit "$status"
[[ $mode == long ]] || exit 0

for target in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/${target}.log")
  before=$(find "fuzz/corpus/$target" -type f | wc -l)
  "$build/fuzz/${target}_fuzz" -merge=1 -max_len=65536 "fuzz/corpus/$target" \
    "$build/corpus/$target" >"$build/${target}-merge.log" 2>&1
  after=$(find "fuzz/corpus/$target" -type f | wc -l)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$build/${target}.log")
  echo "${target}_fuzz: ${runs} runs in ${took} s, no finding; corpus ${before} -> ${after} inputs"
done
