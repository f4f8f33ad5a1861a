#!/usr/bin/env bash
# Runs inside the test guest (tests/vm/boot.sh): installs the Debian package,
# checks its unit, starts the installed exporter the way its unit does, lets a
# real Prometheus scrape it over a live topology with traffic, evaluates every
# query of the packaged dashboard and the packaged rules there, and finally
# purges the package and checks that nothing of it is left.
#
#   guest-package.sh DEB OUTDIR
#
# OUTDIR receives the unit's security report, a scrape, the exporter's log,
# the query results and a trace of every command (trace.log).
set -euo pipefail

deb="$1"
out="$2"
here="$(cd "$(dirname "$0")" && pwd)"
pylib="$here/../pylib"

readonly UNIT=/lib/systemd/system/shaperstat.service
readonly EXAMPLES=/usr/share/doc/shaperstat/examples
readonly PEER_NS="pkgchk-$$"
readonly PROM_LISTEN=127.0.0.1:9090
# What dpkg and its maintainer scripts may touch; compared before install and
# after purge. dpkg's own records and logs are left out.
readonly WATCHED=(/etc /var /lib/systemd /usr/bin /usr/sbin /usr/share/doc /usr/share/man)
readonly MODULES=(veth sch_htb sch_fq_codel sch_fq sch_tbf sch_ingress cls_u32 act_police)
# A user id from systemd's range for DynamicUser=.
readonly DYNAMIC_UID=61999

exporter_pid=""
prometheus_pid=""
traffic_pid=""

log() { echo "package: $*" >&2; }
fail() { echo "package: FAIL: $*" >&2; exit 1; }

cleanup() {
  local pid
  for pid in "$traffic_pid" "$prometheus_pid" "$exporter_pid"; do
    [[ -z "$pid" ]] || kill "$pid" 2>/dev/null || true
  done
  ip link del pk-htb 2>/dev/null || true
  ip link del pk-tbf 2>/dev/null || true
  ip netns del "$PEER_NS" 2>/dev/null || true
}
trap cleanup EXIT

# The guest's root is the host's: the container store is left out, as the
# host's image check writes there while the guest runs.
snapshot() {
  find "${WATCHED[@]}" -xdev \
    \( -path /var/lib/dpkg -o -path /var/cache -o -path /var/log/dpkg.log \
       -o -path /var/log/apt -o -path /var/tmp -o -path /var/lib/containers \) -prune -o -print |
    sort
}

# A directive's value from the installed unit.
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -1; }

install_package() {
  # Without this file man-db's trigger skips re-indexing every manual page,
  # which takes minutes in the emulated guest; the check of the page itself
  # below does not need the index.
  rm -f /var/lib/man-db/auto-update
  # systemd makes /var/log/private once for every service with DynamicUser=;
  # it is not the package's.
  mkdir -p /var/log/private
  chmod 0700 /var/log/private
  snapshot >"$out/before.list"
  dpkg -i "$deb" >"$out/dpkg-install.log" 2>&1 || { cat "$out/dpkg-install.log" >&2; fail "dpkg -i"; }
  dpkg-query -W -f='${Status}\n' shaperstat | grep -qx "install ok installed" || fail "not installed"
  [[ -f /etc/tarvik-exporter/shaperstat.yaml ]] || fail "no configuration at the default path"
  grep -qx /etc/tarvik-exporter/shaperstat.yaml /var/lib/dpkg/info/shaperstat.conffiles \
    || fail "the configuration is not a conffile"
  man -l /usr/share/man/man1/shaperstat.1.gz 2>&1 >/dev/null | { ! grep .; } \
    || fail "the manual page has errors"
  systemd-analyze verify "$UNIT" || fail "systemd-analyze verify"
  systemd-analyze security --offline=true --no-pager "$UNIT" >"$out/security.txt" 2>&1 || true
  grep -F "Overall exposure level" "$out/security.txt" >&2 || fail "no security report"
}

# The service as its unit starts it: the unit's command line, as a user of
# DynamicUser='s range with only the unit's ambient capabilities, no new
# privileges, its umask, and the log directory that LogsDirectory= makes:
# /var/log/private/NAME, linked from /var/log/NAME. /var/log/private stays
# closed to other users; in the service's own mount namespace systemd opens a
# view of it, as the private mounts below do.
start_exporter() {
  local -a command
  local caps logs_dir umask
  read -r -a command <<<"$(unit_value ExecStart)"
  # The dashboard's policer panels need the collectors of filters and
  # actions, its kernel probe panels the probe collectors: all off unless
  # switched on. (The unit's CAP_SYS_ADMIN lets the probes load; the drop-in
  # of deploy/README.md grants CAP_BPF and CAP_PERFMON and the bpf() call
  # under systemd.)
  command+=(--collector.filters --collector.actions --collector.qdisc_latency
    --collector.qdisc_drop_reasons)
  caps="$(unit_value AmbientCapabilities | tr 'A-Z ' 'a-z,' | sed 's/cap_//g')"
  logs_dir="$(unit_value LogsDirectory)"
  umask="$(unit_value UMask)"
  [[ ${#command[@]} -gt 0 && -n "$caps" && -n "$logs_dir" ]] || fail "unit lacks ExecStart, caps or logs"
  install -d -o "$DYNAMIC_UID" -g "$DYNAMIC_UID" -m 0755 "/var/log/private/$logs_dir"
  ln -sfn "private/$logs_dir" "/var/log/$logs_dir"
  local own="/run/pkgchk-logs"
  mkdir -p "$own"
  # shellcheck disable=SC2016 # expanded by the inner shell
  (umask "$umask" && exec unshare --mount --propagation slave -- /bin/sh -c '
    mount --bind "/var/log/private/$1" "$2" &&
    mount -t tmpfs -o mode=0755 tmpfs /var/log/private &&
    mkdir "/var/log/private/$1" && mount --bind "$2" "/var/log/private/$1" &&
    shift 2 && exec "$@"' sh "$logs_dir" "$own" \
    setpriv --reuid="$DYNAMIC_UID" --regid="$DYNAMIC_UID" --clear-groups \
    --bounding-set="-all,+$caps" --inh-caps="-all,+$caps" --ambient-caps="-all,+$caps" \
    --no-new-privs -- "${command[@]}") >"$out/exporter.out" 2>&1 &
  exporter_pid=$!
  wait_for_http "http://127.0.0.1:9062/metrics" exporter
}

wait_for_http() {
  local url="$1" what="$2" i
  for ((i = 0; i < 240; i++)); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
    sleep 0.5
  done
  cat "$out/$what.out" >&2 || true
  fail "$what does not answer at $url"
}

# HTB with two leaves (fq_codel, fq) and a tbf link, each towards a peer
# namespace whose ends carry ingress qdiscs; a policer on what comes back into
# the HTB link.
build_topology() {
  modprobe -a "${MODULES[@]}"
  ip netns add "$PEER_NS"
  local dev index
  for dev in htb tbf; do
    index=$([[ $dev == htb ]] && echo 201 || echo 202)
    ip link add "pk-$dev" type veth peer name "pp-$dev" netns "$PEER_NS"
    ip addr add "198.18.$index.1/24" dev "pk-$dev"
    ip link set "pk-$dev" up
    ip -n "$PEER_NS" addr add "198.18.$index.2/24" dev "pp-$dev"
    ip -n "$PEER_NS" addr add "198.18.$index.3/24" dev "pp-$dev"
    ip -n "$PEER_NS" link set "pp-$dev" up
    tc -n "$PEER_NS" qdisc add dev "pp-$dev" ingress
  done
  tc -batch - <<'EOF'
qdisc add dev pk-htb root handle 1: htb default 10
class add dev pk-htb parent 1: classid 1:1 htb rate 800kbit ceil 800kbit
class add dev pk-htb parent 1:1 classid 1:10 htb rate 300kbit ceil 600kbit
class add dev pk-htb parent 1:1 classid 1:20 htb rate 300kbit ceil 600kbit
qdisc add dev pk-htb parent 1:10 handle 10: fq_codel limit 40 target 2ms interval 20ms ecn
qdisc add dev pk-htb parent 1:20 handle 20: fq limit 60 flow_limit 12
filter add dev pk-htb parent 1: protocol ip prio 1 u32 match ip dst 198.18.201.3/32 flowid 1:20
qdisc add dev pk-tbf root handle 1: tbf rate 500kbit burst 5kb latency 50ms
qdisc add dev pk-htb ingress
filter add dev pk-htb parent ffff: protocol ip prio 1 u32 match ip src 198.18.201.0/24 action police rate 1mbit burst 10k drop
EOF
}

start_prometheus() {
  mkdir -p "$out/prometheus"
  local dir
  dir="$(mktemp -d /tmp/pkgchk-prometheus.XXXXXX)"
  cat >"$dir/prometheus.yml" <<EOF
global:
  scrape_interval: 2s
  evaluation_interval: 2s
rule_files:
  - $EXAMPLES/prometheus/shaperstat.rules.yml
scrape_configs:
  - job_name: shaperstat
    static_configs:
      - targets: ['127.0.0.1:9062']
EOF
  prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
    --web.listen-address="$PROM_LISTEN" >"$out/prometheus.out" 2>&1 &
  prometheus_pid=$!
  wait_for_http "http://$PROM_LISTEN/-/ready" prometheus
}

purge_package() {
  kill "$exporter_pid" "$prometheus_pid" 2>/dev/null || true
  wait "$exporter_pid" "$prometheus_pid" 2>/dev/null || true
  exporter_pid=""
  prometheus_pid=""
  dpkg --purge shaperstat >"$out/dpkg-purge.log" 2>&1 || { cat "$out/dpkg-purge.log" >&2; fail "dpkg --purge"; }
  dpkg-query -W -f='${Status}\n' shaperstat 2>/dev/null | grep -q "install ok" && fail "still installed"
  snapshot >"$out/after.list"
  if ! diff -u "$out/before.list" "$out/after.list" >"$out/leftovers.diff"; then
    cat "$out/leftovers.diff" >&2
    fail "the purge left files behind or removed others"
  fi
}

main() {
  mkdir -p "$out"
  exec {trace_fd}>"$out/trace.log"
  BASH_XTRACEFD=$trace_fd
  set -x
  install_package
  build_topology
  start_exporter
  start_prometheus
  PYTHONPATH="$pylib" python3 -m shaperstat_test.traffic 4000 1000 50 default/198.18.201.2 default/198.18.201.3 \
    default/198.18.202.2 >"$out/traffic.out" 2>&1 &
  traffic_pid=$!
  sleep 10
  python3 "$here/deploy_checks.py" tc default "$PEER_NS" >"$out/tc-before.json"
  curl -fsS http://127.0.0.1:9062/metrics >"$out/scrape.txt"
  python3 "$here/deploy_checks.py" tc default "$PEER_NS" >"$out/tc-after.json"
  python3 "$here/deploy_checks.py" scrape "$out/tc-before.json" "$out/scrape.txt" \
    "$out/tc-after.json" default "$PEER_NS"
  [[ -s /var/log/shaperstat/shaperstat.log ]] || fail "the configured log file stays empty"
  python3 "$here/deploy_checks.py" dashboard "$EXAMPLES/grafana/shaperstat.json" \
    "http://$PROM_LISTEN" >"$out/queries.txt"
  wait "$traffic_pid" || true
  traffic_pid=""
  cp /var/log/shaperstat/shaperstat.log "$out/exporter.log"
  cleanup
  purge_package
  log "ok"
}

main "$@"
