#!/usr/bin/env bash
# Regenerates the raw kernel dumps under tests/data/kernel from one guest run
# of guest-scenario.sh (no exporter involved).
#
#   capture-fixtures.sh [WORKDIR]
#
# WORKDIR keeps the kernel image cache and the run (default: a temporary
# directory, removed afterwards).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
export PYTHONPATH="$here/../pylib" PYTHONDONTWRITEBYTECODE=1
dest="$(cd "$here/../data" && pwd)/kernel"
if (($#)); then
  work="$(realpath "$1")"
  mkdir -p "$work"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/shaperstat-fixtures.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi
rm -rf "$work/out"
mkdir -p "$work/out"

"$here/boot.sh" --cache "$work/cache" --share "$work/out" --log "$work/console.log" \
  --timeout 780 -- "$here/guest-scenario.sh \$VM_SHARE/run"

run="$work/out/run"
# The raw dumps must agree with tc's readings before they become fixtures.
if ! python3 "$here/compare.py" --dumps-only "$run" >"$work/check.txt"; then
  cat "$work/check.txt" >&2
  echo "capture-fixtures: the dumps disagree with tc; fixtures left unchanged" >&2
  exit 1
fi
mkdir -p "$dest"
rm -f "$dest"/*.bin "$dest"/*.json "$dest"/*.txt
# A filter dump's files end in its parent, eight hex digits (the scenario's
# own filter-parents-<ns>.txt are no fixtures).
hex='[0-9a-f]'
parent="$hex$hex$hex$hex$hex$hex$hex$hex"
cp "$run"/qdisc-*.bin "$run"/class-*.bin "$run"/qdisc-*.json "$run"/class-*.txt \
  "$run"/filter-*-$parent.bin "$run"/filter-*-$parent.json "$run"/filter-*-$parent.txt \
  "$run"/links-*.json "$dest/"
cat >"$dest/README.md" <<EOF
Raw traffic-control dumps from Linux $(cat "$run/kernel.txt"), captured in a qemu guest by tests/vm/capture-fixtures.sh (tests/vm/guest-scenario.sh: namespaces default, vm-a and vm-b; veth links with htb, hfsc, drr, qfq, mq, fq_codel, fq, codel, pie, red, choke, sfb, sfq, cake, fq_pie, hhf, pfifo, tbf, ingress and clsact after a bounded UDP burst, queues drained). qdisc-<ns>.bin is the reply to RTM_GETQDISC (zero struct tcmsg, flags 0x301) in namespace <ns>; class-<ns>-<dev>.bin the reply to RTM_GETTCLASS for that link (tcm_ifindex = the link, tcm_handle 0xFFFFFFFF). Each .bin holds the netlink messages exactly as received (struct nlmsghdr, struct tcmsg, attributes; messages padded to 4 bytes, host byte order = little-endian), all datagrams of the dump concatenated, ending with NLMSG_DONE. Beside them: links-<ns>.json (index, name, loopback of each link), qdisc-<ns>.json (\`tc -s -d -j qdisc show\`, iproute2 6.1: hfsc writes its options as bare text and fq repeats the key "throttled") and class-<ns>-<dev>.txt (\`tc -s -d class show dev <dev>\`: iproute2 6.1 prints no JSON for classes), all read right after the dumps. The filters and actions (tests/vm/README.md, setup_filters): filter-<ns>-<dev>-<parent>.bin is the reply to RTM_GETTFILTER for one parent of one link (tcm_ifindex = the link, tcm_parent = the parent, written as eight hex digits: a qdisc's handle, or the hook ffff:fff2 or ffff:fff3; zero tcm_handle and tcm_info), one for every parent that the qdisc dump shows and whose dump lists a filter; beside it filter-<ns>-<dev>-<parent>.json (\`tc -s -d -j filter show dev <dev> parent <parent>\`: iproute2 6.1 writes fw's options as bare text, repeats u32's keys "match" and "success" within one object, and leaves a policer's rate, burst and mtu out) and filter-<ns>-<dev>-<parent>.txt (\`tc -s -d -raw filter show ...\`, where those are printed), both read right after that dump. host/ holds filter dumps of a build machine's own kernel (host/README.md).
EOF
echo "fixtures written to $dest"
