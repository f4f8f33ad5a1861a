#!/usr/bin/env bash
# Builds a traffic-control topology for benchmarks, runs a command while it
# exists, and removes it again whatever happens.
#
#   topology.sh NAMESPACES PAIRS [COMMAND [ARGS...]]
#
# Makes NAMESPACES network namespaces (named sbench-<pid>-<i>), each holding
# PAIRS veth pairs a<i>/b<i> with both ends inside it, so that every namespace
# has 2*PAIRS+1 links (loopback included). Each pair carries the shape of the
# shared test library (tests/pylib/shaperstat_test/topology.py):
#   a<i>: HTB root 1: with classes 1:1 (parent), 1:10 and 1:20, a pfifo leaf
#         under each of 1:10 and 1:20
#   b<i>: TBF root and an ingress qdisc
# With BENCH_FILTERS=1 in the environment, each pair also carries two filters:
#   a<i>: a u32 filter of the HTB root into class 1:10
#   b<i>: an ingress u32 filter with a mirred action
# Links are made with `ip -batch` and qdiscs/classes with `tc -batch`.
#
# With a COMMAND, it runs with BENCH_NAMESPACES (the names, space separated) in
# its environment; the topology is removed when it ends and its status is the
# script's. Without one, the topology is built, summarised and removed.
# The summary goes to standard error, one line per namespace and a total.
set -euo pipefail

usage() {
  echo "usage: $0 NAMESPACES PAIRS [COMMAND [ARGS...]]" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
namespaces=$1
pairs=$2
shift 2
[[ $namespaces =~ ^[1-9][0-9]*$ && $pairs =~ ^[1-9][0-9]*$ ]] || usage
if [[ $(id -u) -ne 0 ]]; then
  echo "$0: needs root (network namespaces and qdiscs)" >&2
  exit 1
fi

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PYTHONPATH="$bench_dir/../tests/pylib" PYTHONDONTWRITEBYTECODE=1

prefix="sbench-$$"
workdir=$(mktemp -d "${TMPDIR:-/tmp}/sbench-topology.XXXXXX")
made=()

teardown() {
  local ns
  for ns in "${made[@]}"; do
    ip netns delete "$ns" 2>/dev/null || echo "$0: could not delete netns $ns" >&2
  done
  rm -rf "$workdir"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

write_link_batch() {
  local i
  for ((i = 0; i < pairs; i++)); do
    echo "link add a$i type veth peer name b$i"
  done
  for ((i = 0; i < pairs; i++)); do
    echo "link set a$i up"
    echo "link set b$i up"
  done
}

write_class_show_batch() {
  local i
  for ((i = 0; i < pairs; i++)); do
    echo "class show dev a$i"
    echo "class show dev b$i"
  done
}

write_link_batch >"$workdir/links.batch"
filters=()
[[ ${BENCH_FILTERS:-0} == 1 ]] && filters=(--filters)
python3 -m shaperstat_test.topology tc-batch "$pairs" "${filters[@]}" >"$workdir/tc.batch"
write_class_show_batch >"$workdir/class-show.batch"

started=$(date +%s.%N)
names=()
for ((n = 0; n < namespaces; n++)); do
  ns="$prefix-$n"
  ip netns add "$ns"
  made+=("$ns")
  names+=("$ns")
  # Without this, every new link starts IPv6 (duplicate address detection,
  # router solicitations, MLD reports, answered by its peer): thousands of
  # ICMPv6 messages that keep the kernel busy for half a minute and slow
  # whichever measurement runs meanwhile.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" link set lo up
  ip -n "$ns" -batch "$workdir/links.batch"
  tc -n "$ns" -batch "$workdir/tc.batch"
done
built=$(date +%s.%N)

total_links=0
total_qdiscs=0
total_classes=0
for ns in "${names[@]}"; do
  links=$(ip -n "$ns" -o link show | wc -l)
  qdiscs=$(tc -n "$ns" qdisc show | grep -c '^qdisc' || true)
  classes=$(tc -n "$ns" -batch "$workdir/class-show.batch" | grep -c '^class' || true)
  echo "topology: $ns links=$links qdiscs=$qdiscs classes=$classes" >&2
  total_links=$((total_links + links))
  total_qdiscs=$((total_qdiscs + qdiscs))
  total_classes=$((total_classes + classes))
done
printf 'topology: total namespaces=%d links=%d qdiscs=%d classes=%d (built in %.1f s)\n' \
  "$namespaces" "$total_links" "$total_qdiscs" "$total_classes" \
  "$(echo "$built - $started" | bc)" >&2

if [[ $# -gt 0 ]]; then
  BENCH_NAMESPACES="${names[*]}" "$@"
fi
