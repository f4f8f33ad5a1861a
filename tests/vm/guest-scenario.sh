#!/usr/bin/env bash
# Runs inside the test guest (see boot.sh): builds namespaces, veth links and
# one qdisc of every kind under test, pushes a bounded burst of traffic through
# them, waits for the queues to drain, then records the kernel's view:
#
#   guest-scenario.sh OUTDIR [EXPORTER]
#
# OUTDIR receives the raw netlink dumps (capture-dumps.py), the `tc -s -d -j`
# qdisc list of every namespace and tc's filter lists of every qdisc and hook
# (both once before and once after the scrape, the latter under OUTDIR/after/),
# the `tc -s -d` class list of every link, the guest's kernel identity, and,
# when EXPORTER is given, its text and protobuf scrapes, its log, the guest's
# clock around the scrape, and the kernel probes' run (OUTDIR/probes, see
# exercise_probes).
set -euo pipefail

out="$1"
exporter="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
# The shared test library; the guest's root is read-only, so no byte code.
export PYTHONPATH="$here/../pylib" PYTHONDONTWRITEBYTECODE=1

readonly SENDER_NAMESPACES=(vm-a)
readonly PEER_NS=vm-b
readonly LISTEN=127.0.0.1:9062
readonly PROTO_ACCEPT='application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited'

# Links whose qdisc sits below a 2 Mbit/s HTB class, so that the burst builds a
# queue in it: namespace, device, leaf qdisc.
readonly SHAPED_LINKS=(
  "default|sq-fq_codel|fq_codel limit 40 target 2ms interval 20ms ecn"
  "default|sq-fq|fq limit 60 flow_limit 12 maxrate 300kbit"
  "default|sq-sfq|sfq limit 30 perturb 0"
  "default|sq-hhf|hhf limit 40"
  "vm-a|sq-codel|codel limit 40 target 2ms interval 20ms ecn"
  "vm-a|sq-pie|pie limit 40 target 5ms tupdate 300ms ecn"
  "vm-a|sq-red|red limit 60000 min 4000 max 12000 avpkt 1000 burst 6 probability 0.2 bandwidth 2mbit ecn"
  "vm-a|sq-choke|choke limit 60 min 4 max 12 avpkt 1000 burst 6 probability 0.2 bandwidth 2mbit ecn"
  "vm-a|sq-sfb|sfb limit 40"
  "vm-a|sq-fq_pie|fq_pie limit 40 target 5ms ecn"
)
# Links set up by a function of their own: namespace, device, function.
readonly OTHER_LINKS=(
  "default|tc-htb|setup_shape"
  "default|tc-hfsc|setup_hfsc"
  "default|tc-cake|setup_cake"
  "vm-a|tc-cake4|setup_cake_diffserv4"
  "vm-a|tc-cakebe|setup_cake_besteffort"
  "vm-a|tc-mq|setup_mq"
  "default|tc-htbdirect|setup_htb_direct"
  "vm-a|tc-drr|setup_drr"
  "vm-a|tc-qfq|setup_qfq"
  "vm-a|tc-mirror|setup_mirror_target"
  "vm-a|tc-filter|setup_filters"
)
# Links whose burst carries an skb priority, which drr and qfq (like htb) take
# as the class id when no filter decides: device, priority.
readonly PRIORITY_LINKS=("tc-drr|0x10001" "tc-qfq|0x10002")
# Loaded in one go: on-demand loading starts one modprobe per kind, which is
# slow in the emulated guest.
readonly MODULES=(veth sch_htb sch_hfsc sch_cake sch_fq sch_codel sch_pie sch_red sch_choke
  sch_sfb sch_sfq sch_fq_pie sch_hhf sch_ingress sch_drr sch_qfq sch_netem sch_tbf
  cls_u32 cls_flower cls_matchall cls_fw cls_basic cls_bpf act_police act_mirred act_gact act_skbedit)
# 500 datagrams of 1000 bytes in 1.5 s per link: a third more than the 2 Mbit/s
# shaper passes, so queues build up and stay full for about a second.
readonly BURST_PACKETS=500
readonly BURST_SIZE=1000
readonly BURST_SECONDS=1.5

log() { echo "scenario: $*" >&2; }

# Commands are collected per namespace and run through `ip -batch` and
# `tc -batch`: starting a program is slow in the emulated guest.
declare -A ip_batch=() tc_batch=()
targets=()

# tc_in NS ARGS...: tc inside namespace NS.
tc_in() {
  local ns="$1"
  shift
  if [[ "$ns" == default ]]; then tc "$@"; else tc -n "$ns" "$@"; fi
}

ip_cmd() { ip_batch[$1]+="${*:2}"$'\n'; }
tc_cmd() { tc_batch[$1]+="${*:2}"$'\n'; }

# make_link NS DEV INDEX [QUEUES]: a veth pair DEV (in NS) <-> p-DEV (in the
# peer namespace), 198.18.INDEX.1 and .2, with fixed addresses and permanent
# neighbour entries so that no ARP packet crosses the link after the burst.
make_link() {
  local ns="$1" dev="$2" index="$3" queues="${4:-1}" peer="p-${2#*-}"
  local mac peer_mac place=()
  [[ "$ns" == default ]] || place=(netns "$ns")
  mac="$(printf '02:00:00:00:%02x:01' "$index")"
  peer_mac="$(printf '02:00:00:00:%02x:02' "$index")"
  ip_cmd default link add "$dev" "${place[@]}" address "$mac" \
    numtxqueues "$queues" numrxqueues "$queues" type veth peer name "$peer" netns "$PEER_NS" \
    address "$peer_mac" numtxqueues "$queues" numrxqueues "$queues"
  ip_cmd "$ns" addr add "198.18.$index.1/24" dev "$dev"
  ip_cmd "$ns" link set "$dev" up
  ip_cmd "$ns" neigh replace "198.18.$index.2" lladdr "$peer_mac" dev "$dev" nud permanent
  ip_cmd "$PEER_NS" addr add "198.18.$index.2/24" dev "$peer"
  ip_cmd "$PEER_NS" link set "$peer" up
  ip_cmd "$PEER_NS" neigh replace "198.18.$index.1" lladdr "$mac" dev "$peer" nud permanent
  targets+=("$ns/198.18.$index.2")
}

shape_with_leaf() {
  local ns="$1" dev="$2"
  shift 2
  tc_cmd "$ns" qdisc add dev "$dev" root handle 1: htb default 1
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:1 htb rate 2mbit ceil 2mbit burst 4k
  tc_cmd "$ns" qdisc add dev "$dev" parent 1:1 handle 10: "$@"
}

# The shared test shape (HTB tree, TBF, ingress) of the test library, its
# end "b" on the peer.
setup_shape() {
  local ns="$1" dev="$2" end command
  while read -r end command; do
    if [[ "$end" == a ]]; then tc_cmd "$ns" "$command"; else tc_cmd "$PEER_NS" "$command"; fi
  done <<<"$(python3 -m shaperstat_test.topology commands "$dev" "p-${dev#*-}")"
}

setup_hfsc() {
  local ns="$1" dev="$2"
  tc_cmd "$ns" qdisc add dev "$dev" root handle 1: hfsc default 10
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:1 hfsc sc rate 2mbit ul rate 2mbit
  tc_cmd "$ns" class add dev "$dev" parent 1:1 classid 1:10 hfsc ls rate 1mbit
  tc_cmd "$ns" class add dev "$dev" parent 1:1 classid 1:20 hfsc rt m1 2mbit d 10ms m2 500kbit ls rate 1mbit
  tc_cmd "$ns" qdisc add dev "$dev" parent 1:10 handle 10: pfifo limit 30
}

setup_cake() {
  tc_cmd "$1" qdisc add dev "$2" root handle 1: cake bandwidth 2mbit
}

# HTB without a default class: the burst matches no class and goes out
# directly (direct_pkts). Buckets of sizes that tc prints exactly, and a class
# whose rate and ceil need the kernel's 64-bit attributes (above 4 GB/s).
setup_htb_direct() {
  local ns="$1" dev="$2"
  tc_cmd "$ns" qdisc add dev "$dev" root handle 1: htb
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:1 htb rate 2mbit ceil 3mbit burst 3000 cburst 2500
  tc_cmd "$ns" class add dev "$dev" parent 1:1 classid 1:10 htb rate 700kbit ceil 2mbit burst 2200 cburst 1700
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:2 htb rate 40gbit ceil 50gbit
}

# DRR and QFQ classes, chosen by the skb priority of the burst (see
# PRIORITY_LINKS), each with the default fifo below it.
setup_drr() {
  local ns="$1" dev="$2"
  tc_cmd "$ns" qdisc add dev "$dev" root handle 1: drr
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:1 drr quantum 1500
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:2 drr quantum 3000
}

setup_qfq() {
  local ns="$1" dev="$2"
  tc_cmd "$ns" qdisc add dev "$dev" root handle 1: qfq
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:1 qfq weight 10 maxpkt 1514
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:2 qfq weight 20 maxpkt 2000
}

# Four tins; a second burst to the same peer with skb priority 1:4, which cake
# puts in its fourth tin (Voice), so that two tins carry traffic.
setup_cake_diffserv4() {
  tc_cmd "$1" qdisc add dev "$2" root handle 1: cake bandwidth 2mbit diffserv4
  targets+=("${targets[-1]}/0x10004")
}

setup_cake_besteffort() {
  tc_cmd "$1" qdisc add dev "$2" root handle 1: cake bandwidth 2mbit besteffort
}

# A root mq on a four-queue link, one child discipline per transmit queue, and
# the peer's side watched by clsact.
setup_mq() {
  local ns="$1" dev="$2"
  tc_cmd "$ns" qdisc add dev "$dev" root handle 1: mq
  tc_cmd "$ns" qdisc replace dev "$dev" parent 1:1 handle 11: fq_codel
  tc_cmd "$ns" qdisc replace dev "$dev" parent 1:2 handle 12: sfq perturb 0
  tc_cmd "$ns" qdisc replace dev "$dev" parent 1:3 handle 13: pie dq_rate_estimator
  tc_cmd "$ns" qdisc replace dev "$dev" parent 1:4 handle 14: fq
  tc_cmd "$PEER_NS" qdisc add dev "p-${dev#*-}" clsact
}

# The link that setup_filters mirrors and redirects packets to (its peer
# likewise): no burst of its own.
setup_mirror_target() {
  unset 'targets[-1]'
}

# Filters and actions of the kinds the exporter describes, on a sender link
# of 100 Mbit/s HTB classes and on its peer, so that the burst passes through
# most of them (an action that ends in "continue" hands the packet on to the
# next filter):
# - the htb root: fw (the mark set below) into 1:20; u32, a node of the root
#   table linking the burst's address to hash table 2:, whose node steers UDP
#   into 1:10; flower and matchall that the burst never reaches; and a filter
#   on class 1:1, which the exporter does not read;
# - clsact egress: skbedit marks the ECN-capable half of the burst, matchall
#   mirrors it all to tc-mirror, then flower polices it to 1 Mbit/s with a
#   10 KB bucket, which the burst (2.7 Mbit/s) overruns;
# - clsact ingress: the peer's ICMP replies redirected into tc-mirror, then
#   matchall with the same policer, by its index;
# - the peer's ingress qdisc: gact, u32 redirecting the ECN-capable half out
#   of p-mirror, matchall mirroring the rest into p-mirror's ingress, and
#   flower with a policer of 20 packets per second;
# - and, added apart (add_bpf_filter), a bpf filter on the htb root.
readonly SHARED_POLICER=7
setup_filters() {
  local ns="$1" dev="$2" peer="p-${2#*-}" address="${targets[-1]#*/}"
  local root=(filter add dev "$dev" parent 1:) egress=(filter add dev "$dev" egress)
  local ingress=(filter add dev "$dev" ingress) peer_ingress=(filter add dev "$peer" parent ffff:)
  tc_cmd "$ns" qdisc add dev "$dev" root handle 1: htb default 20
  tc_cmd "$ns" class add dev "$dev" parent 1: classid 1:1 htb rate 100mbit
  tc_cmd "$ns" class add dev "$dev" parent 1:1 classid 1:10 htb rate 50mbit ceil 100mbit
  tc_cmd "$ns" class add dev "$dev" parent 1:1 classid 1:20 htb rate 50mbit ceil 100mbit
  tc_cmd "$ns" "${root[@]}" protocol ip prio 1 handle 0x10/0xff fw classid 1:20
  tc_cmd "$ns" "${root[@]}" protocol ip prio 2 handle 2: u32 divisor 1
  tc_cmd "$ns" "${root[@]}" protocol ip prio 2 u32 ht 2: match ip protocol 17 0xff flowid 1:10
  tc_cmd "$ns" "${root[@]}" protocol ip prio 2 u32 ht 800: match ip dst "$address/32" link 2:
  tc_cmd "$ns" "${root[@]}" protocol ip prio 3 flower ip_proto udp src_ip 10.0.0.0/8 dst_port 9 \
    classid 1:20
  tc_cmd "$ns" "${root[@]}" protocol all prio 4 matchall classid 1:20
  tc_cmd "$ns" filter add dev "$dev" parent 1:1 protocol all prio 1 matchall classid 1:10
  tc_cmd "$ns" qdisc add dev "$dev" clsact
  tc_cmd "$ns" "${egress[@]}" protocol ip prio 1 u32 match ip tos 0x02 0x03 \
    action skbedit mark 0x10 continue
  tc_cmd "$ns" "${egress[@]}" protocol ip prio 2 matchall \
    action mirred egress mirror dev tc-mirror continue
  tc_cmd "$ns" "${egress[@]}" protocol ip prio 3 flower ip_proto udp dst_ip "$address" \
    src_ip "${address%.*}.0/24" dst_port 9 \
    action police rate 1mbit burst 10k drop index "$SHARED_POLICER"
  tc_cmd "$ns" "${ingress[@]}" protocol ip prio 1 flower ip_proto icmp \
    action mirred ingress redirect dev tc-mirror
  tc_cmd "$ns" "${ingress[@]}" protocol all prio 2 matchall action police index "$SHARED_POLICER"
  tc_cmd "$PEER_NS" qdisc add dev "$peer" ingress
  tc_cmd "$PEER_NS" "${peer_ingress[@]}" protocol all prio 1 basic action gact continue
  tc_cmd "$PEER_NS" "${peer_ingress[@]}" protocol ip prio 2 u32 match ip tos 0x02 0x03 \
    action mirred egress redirect dev p-mirror
  tc_cmd "$PEER_NS" "${peer_ingress[@]}" protocol ip prio 3 matchall \
    action mirred ingress mirror dev p-mirror continue
  tc_cmd "$PEER_NS" "${peer_ingress[@]}" protocol ip prio 4 flower ip_proto udp \
    action police pkts_rate 20 pkts_burst 5 drop
}

# A bpf filter on tc-filter's htb root into 1:20: the eBPF object of
# classifier.bpf.c, built here, where the guest can build and load it; else a
# classic program that matches every packet (tc needs no compiler for it).
# Added outside the batch, whose first failing command would end it; the form
# used is written to OUTDIR/bpf-form.txt.
add_bpf_filter() {
  local add=(filter add dev tc-filter parent 1: protocol all prio 5 bpf)
  local object="$out/classifier.bpf.o"
  if clang -O2 -target bpf -c "$here/classifier.bpf.c" -o "$object" &&
    tc -n vm-a "${add[@]}" obj "$object" sec classifier da classid 1:20; then
    echo ebpf >"$out/bpf-form.txt"
  else
    log "no eBPF classifier: a classic one instead"
    tc -n vm-a "${add[@]}" bytecode '1,6 0 0 4294967295,' classid 1:20
    echo classic >"$out/bpf-form.txt"
  fi
}

build_topology() {
  # No IPv6 on the links to come: router solicitations and MLD reports would
  # add packets after the burst.
  local ns no_ipv6=(sysctl -qw net.ipv6.conf.all.disable_ipv6=1
    net.ipv6.conf.default.disable_ipv6=1)
  "${no_ipv6[@]}"
  modprobe -a "${MODULES[@]}"
  for ns in "${SENDER_NAMESPACES[@]}" "$PEER_NS"; do
    ip netns add "$ns"
    ip netns exec "$ns" "${no_ipv6[@]}"
    # Up, lo gets its noqueue qdisc, which write_class_text relies on.
    ip_cmd "$ns" link set lo up
  done
  local index=1 entry fields
  for entry in "${SHAPED_LINKS[@]}"; do
    IFS='|' read -r -a fields <<<"$entry"
    make_link "${fields[0]}" "${fields[1]}" "$index"
    # shellcheck disable=SC2086 # the qdisc's words
    shape_with_leaf "${fields[0]}" "${fields[1]}" ${fields[2]}
    index=$((index + 1))
  done
  for entry in "${OTHER_LINKS[@]}"; do
    IFS='|' read -r -a fields <<<"$entry"
    local queues=1
    [[ "${fields[2]}" != setup_mq ]] || queues=4
    make_link "${fields[0]}" "${fields[1]}" "$index" "$queues"
    "${fields[2]}" "${fields[0]}" "${fields[1]}"
    local with_priority
    for with_priority in "${PRIORITY_LINKS[@]}"; do
      [[ "${with_priority%|*}" != "${fields[1]}" ]] || targets[-1]+="/${with_priority#*|}"
    done
    index=$((index + 1))
  done
  # An ingress qdisc on the peer of the first shaped link counts what arrives.
  local first="${SHAPED_LINKS[0]#*|}"
  first="${first%%|*}"
  tc_cmd "$PEER_NS" qdisc add dev "p-${first#*-}" ingress

  ip -batch - <<<"${ip_batch[default]}"
  for ns in default "${SENDER_NAMESPACES[@]}" "$PEER_NS"; do
    [[ "$ns" == default ]] || ip -n "$ns" -batch - <<<"${ip_batch[$ns]:-}"
  done
  for ns in "${!tc_batch[@]}"; do
    tc_in "$ns" -batch - <<<"${tc_batch[$ns]}"
  done
  add_bpf_filter
}

all_namespaces() {
  ls /var/run/netns
  echo default
}

# Waits until no qdisc of any namespace holds a packet (at most ~10 s).
wait_for_drain() {
  local ns tries
  for ((tries = 0; tries < 50; tries++)); do
    local busy=0
    for ns in $(all_namespaces); do
      if tc_in "$ns" -s -j qdisc show | grep -qE '"qlen":[1-9]'; then busy=1; fi
    done
    ((busy)) || return 0
    sleep 0.2
  done
  log "queues still hold packets after 10 s"
  return 1
}

link_names() {
  if [[ "$1" == default ]]; then ip -o link show; else ip -n "$1" -o link show; fi |
    awk -F': ' '{ sub(/@.*/, "", $2); print $2 }'
}

# write_tc_json DIR [qdisc]: the qdisc list (JSON) of every namespace and,
# unless told otherwise, the class list of every link.
write_tc_json() {
  local dir="$1" what="${2:-all}" ns
  mkdir -p "$dir"
  for ns in $(all_namespaces); do
    tc_in "$ns" -s -d -j qdisc show >"$dir/qdisc-$ns.json"
    [[ "$what" == all ]] || continue
    write_class_text "$dir" "$ns"
  done
}

# The `tc -s -d class show dev X` text of every link of a namespace (tc prints
# no JSON for classes in iproute2 6.1) from one tc process. In the batch, a
# `qdisc show dev lo` (one "qdisc noqueue ..." line: lo is up) before each
# link's class list marks where the next link's classes begin.
write_class_text() {
  local dir="$1" ns="$2" dev devs=() batch=""
  for dev in $(link_names "$ns"); do
    [[ "$dev" != lo ]] || continue
    devs+=("$dev")
    batch+="qdisc show dev lo"$'\n'"class show dev $dev"$'\n'
    : >"$dir/class-$ns-$dev.txt"
  done
  tc_in "$ns" -s -d -batch - <<<"$batch" |
    awk -v prefix="$dir/class-$ns-" -v devs="${devs[*]}" '
      BEGIN { split(devs, dev, " ") }
      /^qdisc / { link++; in_class = 0; next }
      /^class / { in_class = 1 }
      in_class { print > (prefix dev[link] ".txt") }'
}

# The parents whose filters the exporter reads, as "DEV PARENT" in the array
# `parents`, from a namespace's qdisc list (tc's JSON, FILE): the handle of
# every qdisc but those without one (noqueue), and the hooks of ingress and
# clsact. Qdiscs without a filter block list no filter. Read by bash alone:
# each program started costs a fifth of a second in the emulated guest.
filter_parents() {
  local json="" pattern='"kind":"([^"]*)","handle":"([^"]*)","dev":"([^"]*)"'
  parents=()
  IFS= read -r -d '' json <"$1" || true
  while [[ "$json" =~ $pattern ]]; do
    json="${json#*"${BASH_REMATCH[0]}"}"
    local kind="${BASH_REMATCH[1]}" handle="${BASH_REMATCH[2]}" dev="${BASH_REMATCH[3]}"
    [[ "$dev" != lo ]] || continue
    case "$kind" in
      ingress) parents+=("$dev ffff:fff2") ;;
      clsact) parents+=("$dev ffff:fff2" "$dev ffff:fff3") ;;
      *) [[ "$handle" == 0: ]] || parents+=("$dev $handle") ;;
    esac
  done
}

# write_filter_readings DIR: tc's filter lists of every parent the exporter
# reads, after DIR/qdisc-NS.json (write_tc_json), two tc processes per
# namespace:
#   filter-parents-NS.txt  the parents, "DEV PARENT" a line, in the order read
#   filters-NS.txt         `tc -s -raw filter show dev DEV parent PARENT` of
#                          each (-raw adds u32's handles and a policer's bucket
#                          in ticks), each list after a `qdisc show dev lo`
#                          that marks where it begins (as in write_class_text)
#   filters-NS.json        `tc -s -j filter show ...` of each, a JSON list a line
write_filter_readings() {
  local dir="$1" ns entry text_batch json_batch parents
  for ns in $(all_namespaces); do
    filter_parents "$dir/qdisc-$ns.json"
    printf '%s\n' "${parents[@]}" >"$dir/filter-parents-$ns.txt"
    ((${#parents[@]})) || continue
    text_batch="" json_batch=""
    for entry in "${parents[@]}"; do
      text_batch+="qdisc show dev lo"$'\n'"filter show dev ${entry% *} parent ${entry#* }"$'\n'
      json_batch+="filter show dev ${entry% *} parent ${entry#* }"$'\n'
    done
    tc_in "$ns" -s -raw -force -batch - <<<"$text_batch" >"$dir/filters-$ns.txt"
    tc_in "$ns" -s -j -force -batch - <<<"$json_batch" >"$dir/filters-$ns.json"
  done
}

# cake's class walk skips flows when a class dump goes on in a second message,
# and the kernel fills the first message of a dump on a fresh socket with one
# page only. A cake qdisc with more flow classes than a page holds, on the only
# link of a namespace of its own (so that its class dump is the first of the
# namespace), after the main scrape: tc's class list and a second scrape go to
# OUTDIR/cake-flows.
readonly CAKE_FLOWS=40 CAKE_NS=vm-cake
check_cake_flows() {
  local dir="$out/cake-flows" dev=tc-cakeflows
  mkdir -p "$dir"
  ip netns add "$CAKE_NS"
  # No IPv6 neighbour or router messages: they would start flows of their own
  # between tc's listing and the scrape.
  ip netns exec "$CAKE_NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
  ip_batch=()
  make_link "$CAKE_NS" "$dev" 99
  ip -batch - <<<"${ip_batch[default]}"
  ip -n "$CAKE_NS" -batch - <<<"${ip_batch[$CAKE_NS]}"
  ip -n "$PEER_NS" -batch - <<<"${ip_batch[$PEER_NS]}"
  tc -n "$CAKE_NS" qdisc add dev "$dev" root handle 1: cake bandwidth 1mbit
  # Eight datagrams on each of CAKE_FLOWS sockets (flows), all at once.
  ip netns exec "$CAKE_NS" python3 -c 'import socket, sys
flows = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(int(sys.argv[2]))]
for flow in flows: flow.connect((sys.argv[1], 9))
for _ in range(8):
    for flow in flows: flow.send(bytes(1000))' 198.18.99.2 "$CAKE_FLOWS"
  wait_for_drain
  tc -n "$CAKE_NS" -s -d class show dev "$dev" >"$dir/class.txt"
  out="$dir" scrape_exporter
}

# The kernel probes (the exporter's qdisc_latency and qdisc_drop_reasons
# collectors), while the exporter that loaded them runs, on links of a
# namespace of their own, removed afterwards: a root netem that delays every
# packet by 20 ms, and a 2-packet pfifo below a 1 Mbit/s tbf that a burst
# overruns. tc's qdisc list after the traffic and a scrape go to OUTDIR/probes
# (check-probes.py judges them).
readonly PROBE_NS=vm-probe PROBE_PACKETS=300 PROBE_SIZE=1000 PROBE_SECONDS=1
exercise_probes() {
  local dir="$out/probes" status=0
  mkdir -p "$dir"
  ip netns add "$PROBE_NS"
  ip netns exec "$PROBE_NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
  ip_batch=()
  targets=()
  make_link "$PROBE_NS" tc-netem 97
  make_link "$PROBE_NS" tc-tbfdrop 98
  ip -batch - <<<"${ip_batch[default]}"
  ip -n "$PROBE_NS" -batch - <<<"${ip_batch[$PROBE_NS]}"
  ip -n "$PEER_NS" -batch - <<<"${ip_batch[$PEER_NS]}"
  tc -n "$PROBE_NS" -batch - <<<"qdisc add dev tc-netem root handle 1: netem delay 20ms
qdisc add dev tc-tbfdrop root handle 1: tbf rate 1mbit burst 2000 limit 10000
qdisc add dev tc-tbfdrop parent 1:1 handle 10: pfifo limit 2"
  python3 -m shaperstat_test.traffic "$PROBE_PACKETS" "$PROBE_SIZE" "$PROBE_SECONDS" \
    "${targets[@]}" >&2
  wait_for_drain || status=1
  tc -n "$PROBE_NS" -s -j qdisc show >"$dir/qdisc.json"
  curl -sS -f -o "$dir/metrics.txt" "http://$LISTEN/metrics" || status=1
  # Its links (and their peers) go with it.
  ip netns del "$PROBE_NS"
  return "$status"
}

monotonic_ns() {
  local up
  read -r up _ </proc/uptime
  echo "${up/./}0000000"
}

# scrape_exporter [COMMAND...]: starts the exporter, takes its text and
# protobuf scrapes, runs COMMAND (if any) while it still runs, then stops it.
scrape_exporter() {
  local pid
  # The guest sees the host's /var/log through its overlay: start the guest's
  # own log afresh (this removes it from the overlay only).
  rm -f /var/log/shaperstat.log
  # Filters, actions and the kernel probes are read only when switched on;
  # the filters of classes stay off, so the one on class 1:1 must not show.
  "$exporter" --config /nonexistent --collector.filters --collector.actions \
    --collector.qdisc_latency --collector.qdisc_drop_reasons >"$out/shaperstat.stdout" 2>&1 &
  pid=$!
  local ok=0 tries
  for ((tries = 0; tries < 100; tries++)); do
    # Any HTTP answer will do: the server is up.
    if curl -s -o /dev/null "http://$LISTEN/"; then ok=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ((ok)); then
    monotonic_ns >"$out/clock-before"
    curl -sS -f -D "$out/metrics.txt.headers" -o "$out/metrics.txt" "http://$LISTEN/metrics" || ok=0
    curl -sS -f -H "Accept: $PROTO_ACCEPT" -D "$out/metrics.pb.headers" -o "$out/metrics.pb" \
      "http://$LISTEN/metrics" || ok=0
    monotonic_ns >"$out/clock-after"
    if ((ok && $#)); then "$@" || ok=0; fi
  else
    log "exporter did not answer on $LISTEN"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" || true
  cp /var/log/shaperstat.log "$out/shaperstat.log" 2>/dev/null || true
  ((ok))
}

# While the exporter of the main scrape still runs: tc's readings after the
# scrape, then the kernel probes' run.
after_main_scrape() {
  local status=0
  log "exporter scraped at $((SECONDS - started)) s"
  write_tc_json "$out/after" qdisc
  write_filter_readings "$out/after"
  log "tc readings after the scrape taken at $((SECONDS - started)) s"
  exercise_probes || status=1
  log "probes exercised at $((SECONDS - started)) s"
  return "$status"
}

main() {
  mkdir -p "$out"
  uname -r -v >"$out/kernel.txt"
  local started=$SECONDS up
  read -r up _ </proc/uptime
  log "started ${up} s after the guest kernel booted"
  build_topology
  log "topology ready in $((SECONDS - started)) s"
  python3 -m shaperstat_test.traffic "$BURST_PACKETS" "$BURST_SIZE" "$BURST_SECONDS" "${targets[@]}" >&2
  wait_for_drain
  log "traffic done at $((SECONDS - started)) s"
  python3 "$here/capture-dumps.py" "$out"
  log "raw dumps captured at $((SECONDS - started)) s"
  write_tc_json "$out"
  log "tc readings taken at $((SECONDS - started)) s"
  write_filter_readings "$out"
  log "tc filter readings taken at $((SECONDS - started)) s"
  local status=0
  if [[ -n "$exporter" ]]; then
    scrape_exporter after_main_scrape || status=1
    check_cake_flows || status=1
    log "cake flows read at $((SECONDS - started)) s"
  fi
  log "scenario done in $((SECONDS - started)) s"
  return "$status"
}

main
