#!/usr/bin/env bash
# Captures filter and action dumps of this machine's own kernel into
# tests/data/kernel/host (raw dumps and tc's readings, no exporter): two
# network namespaces of their own, a sender "a" and its peer "b", joined by a
# veth pair, each with a veth pair of its own that mirred sends packets to,
# and a bounded UDP burst from a to b. Needs root, and a kernel with htb,
# ingress, clsact, u32, bpf and mirred (no flower, police or gact: those come
# from the qemu rig, capture-fixtures.sh).
#
#   capture-host-fixtures.sh
#
# The filters:
#   a, fx-a, htb root 1:   u32: a node of table 800: linking the burst's
#                          address to hash table 2:, whose node steers UDP
#                          into 1:10; bpf into 1:20 (the eBPF object of
#                          classifier.bpf.c where clang and the kernel allow,
#                          else a classic program)
#   a, fx-a, clsact egress u32 on UDP, mirred egress mirror to fx-m
#   a, fx-a, clsact ingress
#                          u32 on everything, nothing steered
#   b, fx-b, ingress       u32 on the burst's address, mirred ingress redirect
#                          to fx-n
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
export PYTHONPATH="$here/../pylib" PYTHONDONTWRITEBYTECODE=1
dest="$(cd "$here/../data" && pwd)/kernel/host"
readonly ADDRESS_A=198.18.201.1 ADDRESS_B=198.18.201.2
# 200 datagrams of 1000 bytes in 0.5 s: far below the 100 Mbit/s classes.
readonly BURST=(200 1000 0.5)

[[ $EUID -eq 0 ]] || {
  echo "capture-host-fixtures: needs root" >&2
  exit 77
}
ns_a="shaperstat-fx-a-$$"
ns_b="shaperstat-fx-b-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/shaperstat-host-fixtures.XXXXXX")"
cleanup() {
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

no_ipv6=(sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1)
for ns in "$ns_a" "$ns_b"; do
  ip netns add "$ns"
  ip netns exec "$ns" "${no_ipv6[@]}"
  ip -n "$ns" link set lo up
done
ip -n "$ns_a" link add fx-a address 02:00:00:00:c9:01 type veth peer name fx-b netns "$ns_b" \
  address 02:00:00:00:c9:02
ip -n "$ns_a" link add fx-m type veth peer name fx-mp
ip -n "$ns_b" link add fx-n type veth peer name fx-np
ip -n "$ns_a" addr add "$ADDRESS_A/24" dev fx-a
ip -n "$ns_b" addr add "$ADDRESS_B/24" dev fx-b
ip -n "$ns_a" neigh replace "$ADDRESS_B" lladdr 02:00:00:00:c9:02 dev fx-a nud permanent
ip -n "$ns_b" neigh replace "$ADDRESS_A" lladdr 02:00:00:00:c9:01 dev fx-b nud permanent
for dev in fx-a fx-m fx-mp; do ip -n "$ns_a" link set "$dev" up; done
for dev in fx-b fx-n fx-np; do ip -n "$ns_b" link set "$dev" up; done

tc -n "$ns_a" -batch - <<EOF_A
qdisc add dev fx-a root handle 1: htb default 20
class add dev fx-a parent 1: classid 1:1 htb rate 100mbit
class add dev fx-a parent 1:1 classid 1:10 htb rate 50mbit ceil 100mbit
class add dev fx-a parent 1:1 classid 1:20 htb rate 50mbit ceil 100mbit
filter add dev fx-a parent 1: protocol ip prio 2 handle 2: u32 divisor 1
filter add dev fx-a parent 1: protocol ip prio 2 u32 ht 2: match ip protocol 17 0xff flowid 1:10
filter add dev fx-a parent 1: protocol ip prio 2 u32 ht 800: match ip dst $ADDRESS_B/32 link 2:
qdisc add dev fx-a clsact
filter add dev fx-a egress protocol ip prio 1 u32 match ip protocol 17 0xff action mirred egress mirror dev fx-m continue
filter add dev fx-a ingress protocol all prio 1 u32 match u32 0 0
qdisc add dev fx-m root handle 1: tbf rate 10mbit burst 10k latency 50ms
EOF_A
tc -n "$ns_b" -batch - <<EOF_B
qdisc add dev fx-b ingress
filter add dev fx-b parent ffff: protocol ip prio 1 u32 match ip dst $ADDRESS_B/32 action mirred ingress redirect dev fx-n
EOF_B

bpf=(filter add dev fx-a parent 1: protocol all prio 5 bpf)
if clang -O2 -target bpf -c "$here/classifier.bpf.c" -o "$work/classifier.bpf.o" &&
  tc -n "$ns_a" "${bpf[@]}" obj "$work/classifier.bpf.o" sec classifier da classid 1:20; then
  bpf_form=ebpf
else
  echo "capture-host-fixtures: no eBPF classifier: a classic one instead" >&2
  tc -n "$ns_a" "${bpf[@]}" bytecode '1,6 0 0 4294967295,' classid 1:20
  bpf_form=classic
fi

python3 -m shaperstat_test.traffic "${BURST[@]}" "$ns_a/$ADDRESS_B" >&2
# Let the mirrored and redirected copies leave their queues.
sleep 1
python3 "$here/capture-dumps.py" "$work/out" "$ns_a=host-a" "$ns_b=host-b"

rm -rf "$dest"
mkdir -p "$dest"
cp "$work"/out/qdisc-*.bin "$work"/out/links-*.json "$work"/out/filter-* "$dest/"
cat >"$dest/README.md" <<EOF_README
Filter and action dumps from Linux $(uname -r -v), captured on a build machine by tests/vm/capture-host-fixtures.sh (namespaces host-a and host-b; the filters are listed at the top of that script; the bpf filter is the $bpf_form form). Files as in ../README.md: qdisc-<ns>.bin and links-<ns>.json (the qdisc dump shows where filters hang), and for every parent whose dump lists a filter, filter-<ns>-<dev>-<parent>.bin with tc's readings beside it (.json from \`tc -s -d -j\`, .txt from \`tc -s -d -raw\`, iproute2 $(tc -V | sed -n 's/.*iproute2-\([0-9.]*\).*/\1/p')). This kernel lacks CONFIG_CLS_U32_PERF: its u32 filters carry no hit counters.
EOF_README
echo "fixtures written to $dest"
