#!/usr/bin/env bash
# The benchmark in one command: builds the exporter and the floor program,
# then for each topology builds it, measures the exporter against the floor and
# removes it; finally writes the results table into bench/README.md.
#
# Environment:
#   BUILD_DIR     build directory (default: <repo>/build-bench)
#   REPETITIONS   scrapes and floor repetitions per measurement (default 15)
#   LONG_SCRAPES  scrapes of the memory-growth run at 1,000 pairs (default 1000)
#   CASES         which topologies, as "NAMESPACESxPAIRS" words, "f" after a
#                 word for the topology with filters on every pair
#                 (default "1x10 1x100 1x1000 1x1000f 10x100 100x10 1x10000";
#                 with QUICK=1, the same without 1x10000)
#   CONTENTION    the topology ("NAMESPACESxPAIRS") of the run that scrapes while
#                 `tc -batch` changes the tree in a loop (default 1x1000; 0: not
#                 measured)
#   SCAN_HOLDERS  processes holding a namespace each, read as process-held
#                 namespaces by one exporter and as files by another, the two
#                 scraped in turn (default 500; 0: not measured)
#   PROBE_ROUNDS  pairs of UDP floods (kernel probes off, then on, or the other
#                 way round) per case of the probes' overhead (default 15; 0:
#                 not measured)
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$bench_dir/.." && pwd)
export PYTHONPATH="$repo/tests/pylib" PYTHONDONTWRITEBYTECODE=1
build_dir=${BUILD_DIR:-$repo/build-bench}
repetitions=${REPETITIONS:-15}
long_scrapes=${LONG_SCRAPES:-1000}
standard_cases="1x10 1x100 1x1000 1x1000f 10x100 100x10"
[[ ${QUICK:-0} == 1 ]] || standard_cases+=" 1x10000"
cases=${CASES:-$standard_cases}
scan_holders=${SCAN_HOLDERS:-500}
probe_rounds=${PROBE_ROUNDS:-15}
contention=${CONTENTION:-1x1000}

if [[ $(id -u) -ne 0 ]]; then
  echo "$0: needs root (network namespaces and qdiscs)" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/sbench-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

configure_args=(-S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHAPERSTAT_BENCH=ON)
cmake "${configure_args[@]}" >"$scratch/cmake.log" || { cat "$scratch/cmake.log" >&2; exit 1; }
ninja -C "$build_dir" -j2 shaperstat shaperstat_floor shaperstat_udp_flood
exporter="$build_dir/src/shaperstat"
floor="$build_dir/bench/shaperstat_floor"

results="$scratch/results.jsonl"
for case in $cases; do
  filters=0
  [[ $case == *f ]] && filters=1
  case=${case%f}
  namespaces=${case%x*}
  pairs=${case#*x}
  label="$pairs pairs"
  [[ $namespaces -gt 1 ]] && label="$namespaces namespaces x $pairs pairs"
  extra=()
  if ((filters)); then
    label+=" with filters"
    extra=(--filters)
  elif [[ $namespaces -eq 1 && $pairs -eq 1000 ]]; then
    extra=(--long-scrapes "$long_scrapes" --info-run --malloc-run --with-filters-run --tree-run)
  fi
  echo "=== $label" >&2
  BENCH_FILTERS=$filters "$bench_dir/topology.sh" "$namespaces" "$pairs" \
    python3 "$bench_dir/measure.py" measure --exporter "$exporter" --floor "$floor" \
    --case "$label" --namespaces "$namespaces" --pairs "$pairs" --out "$results" \
    --repetitions "$repetitions" "${extra[@]}"
done

if [[ $contention != 0 ]]; then
  echo "=== scrapes while tc changes the tree ($contention)" >&2
  "$bench_dir/topology.sh" "${contention%x*}" "${contention#*x}" \
    python3 "$bench_dir/measure.py" contention --exporter "$exporter" \
    --case "${contention%x*} x ${contention#*x} pairs" --pairs "${contention#*x}" --out "$results"
fi

if ((scan_holders > 0)); then
  echo "=== $scan_holders namespaces held by processes only" >&2
  python3 "$bench_dir/measure.py" scan --exporter "$exporter" --holders "$scan_holders" \
    --out "$results" --repetitions "$repetitions"
fi

if ((probe_rounds > 0)); then
  echo "=== kernel probes' overhead" >&2
  python3 "$bench_dir/measure.py" probes --exporter "$exporter" \
    --flood "$build_dir/bench/shaperstat_udp_flood" --out "$results" --rounds "$probe_rounds"
fi

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
meta=$(printf '{"date": "%s", "kernel": "%s", "cpus": %d, "cpu_model": "%s", "build_type": "%s"}' \
  "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(uname -r)" "$(nproc)" "$cpu_model" "$build_type")
python3 "$bench_dir/measure.py" render "$results" "$bench_dir/README.md" --meta "$meta"
cp "$results" "$bench_dir/results.jsonl"
echo "results written to $bench_dir/README.md" >&2
