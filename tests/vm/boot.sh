#!/usr/bin/env bash
# Boots the installed Debian kernel under qemu (software emulation) and runs one
# command inside it. The guest's root is this machine's own root filesystem,
# shared read-only over 9p with a tmpfs overlay on top, so the guest runs the
# host's binaries and loads modules from the host's module tree.
#
#   boot.sh [--cache DIR] [--share DIR] [--timeout SECONDS] [--log FILE] -- COMMAND...
#
# COMMAND runs under /bin/sh -c in the guest (its words are joined with spaces).
# --share DIR   mounts the host directory DIR writable at /mnt/host-share in the
#               guest and exports VM_SHARE=/mnt/host-share to COMMAND.
# --cache DIR   keeps the extracted kernel image there for later runs (default:
#               extract it afresh into a temporary directory).
# --log FILE    keeps the whole serial console there.
#
# Prints what COMMAND printed and exits with its status. Exit 77: the kernel,
# its modules or qemu are missing, or qemu could not start. Exit 124: timeout.
set -euo pipefail

readonly SKIP=77
readonly MARK_BEGIN="VM-BEGIN"
readonly MARK_EXIT="VM-EXIT"
readonly GUEST_SHARE=/mnt/host-share
# Modules the initramfs needs for the 9p root and the overlay; their
# dependencies are added from modules.dep.
readonly BOOT_MODULES=(virtio_pci 9pnet_virtio 9p overlay)

cache_dir=""
share_dir=""
timeout_s=600
console_log=""
tmp=""

skip() {
  echo "vm: skipped: $*" >&2
  exit "$SKIP"
}

die() {
  echo "vm: error: $*" >&2
  exit 2
}

parse_args() {
  while (($#)); do
    case "$1" in
      --cache) cache_dir="$2"; shift 2 ;;
      --share) share_dir="$(realpath "$2")"; shift 2 ;;
      --timeout) timeout_s="$2"; shift 2 ;;
      --log) console_log="$2"; shift 2 ;;
      --) shift; break ;;
      *) die "unknown option $1" ;;
    esac
  done
  (($#)) || die "no guest command given"
  guest_command="$*"
}

# The newest installed kernel that has an image and a module tree.
find_kernel() {
  local image release
  for image in $(printf '%s\n' /boot/vmlinuz-* | sort -V -r); do
    release="${image#/boot/vmlinuz-}"
    if [[ -f "/lib/modules/$release/modules.dep" ]]; then
      kernel_release="$release"
      kernel_image="$image"
      return 0
    fi
  done
  skip "no kernel image under /boot with modules under /lib/modules (install linux-image-amd64)"
}

# Finds the compressed payload inside a bzImage and unpacks it to an ELF
# vmlinux, which qemu boots through its PVH entry note.
extract_vmlinux() {
  local out="$1" magic tool offset
  local -a formats=(
    '\x1f\x8b\x08:gzip -dc'
    '\xfd7zXZ\x00:xz -dc'
    '\x28\xb5\x2f\xfd:zstd -dc'
    'BZh:bzip2 -dc'
    '\x5d\x00\x00\x00:xz --format=lzma -dc'
  )
  for format in "${formats[@]}"; do
    magic="${format%%:*}"
    tool="${format#*:}"
    command -v "${tool%% *}" >/dev/null || continue
    # shellcheck disable=SC2013 # one offset per line
    for offset in $(LC_ALL=C grep -aboP "$magic" "$kernel_image" | cut -d: -f1); do
      tail -c "+$((offset + 1))" "$kernel_image" | $tool >"$out.tmp" 2>/dev/null || true
      if [[ "$(head -c 4 "$out.tmp" | od -An -c | tr -d ' ')" == '177ELF' ]]; then
        mv "$out.tmp" "$out"
        return 0
      fi
    done
  done
  rm -f "$out.tmp"
  skip "could not find an uncompressed kernel inside $kernel_image"
}

kernel_elf() {
  mkdir -p "$cache_dir"
  local elf="$cache_dir/vmlinux-$kernel_release"
  if [[ ! -s "$elf" || "$elf" -ot "$kernel_image" ]]; then
    extract_vmlinux "$elf"
  fi
  echo "$elf"
}

# Module paths (relative to the module tree) for BOOT_MODULES, each after the
# modules it depends on, without repeats.
boot_module_paths() {
  local dep="/lib/modules/$kernel_release/modules.dep" name line
  local -a ordered=()
  declare -A seen=()
  for name in "${BOOT_MODULES[@]}"; do
    line="$(grep -E "(^|/)${name}\.ko(\.[a-z]+)?:" "$dep" | head -1)"
    [[ -n "$line" ]] || skip "module $name is not in $dep"
    local -a chain
    read -r -a chain <<<"${line#*:}"
    local i
    for ((i = ${#chain[@]} - 1; i >= 0; i--)); do
      [[ -n "${seen[${chain[i]}]:-}" ]] || { ordered+=("${chain[i]}"); seen[${chain[i]}]=1; }
    done
    local own="${line%%:*}"
    [[ -n "${seen[$own]:-}" ]] || { ordered+=("$own"); seen[$own]=1; }
  done
  printf '%s\n' "${ordered[@]}"
}

write_init() {
  local root="$1"
  cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules.list); do
  insmod "/modules/$m" || echo "vm-init: insmod $m failed"
done
mkdir -p /lower /rw /newroot
# The root never changes while the guest runs: let the guest cache it.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower \
  || echo "vm-init: 9p root failed"
mount -t tmpfs -o mode=0755 tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot \
  || echo "vm-init: overlay failed"
for d in proc sys dev; do mount --move /$d /newroot/$d; done
# /tmp stays the host's, read through the overlay: a checkout or build under
# /tmp must be visible in the guest. Writes land in the tmpfs upper layer.
mount -t tmpfs tmpfs /newroot/run
mkdir -p /newroot/run/netns /newroot/var/log /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
if [ -f /share.tag ]; then
  mkdir -p /newroot$(cat /share.path)
  mount -t 9p -o trans=virtio,version=9p2000.L hostshare /newroot$(cat /share.path) \
    || echo "vm-init: share failed"
fi
cp /guest-run /newroot/guest-run
exec switch_root /newroot /bin/busybox sh /guest-run
EOF
  chmod 755 "$root/init"
}

# The script that runs as PID 1 in the new root: the command, the exit
# marker, then power-off.
write_guest_run() {
  local root="$1"
  {
    echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root'
    [[ -z "$share_dir" ]] || echo "export VM_SHARE=$GUEST_SHARE"
    echo 'ip link set lo up'
    echo "echo; echo $MARK_BEGIN"
    printf '/bin/sh -c %q </dev/null\n' "$guest_command"
    echo "echo \"$MARK_EXIT \$?\""
    echo 'sync'
    echo '/bin/busybox poweroff -f'
  } >"$root/guest-run"
}

build_initramfs() {
  local out="$1" root="$tmp/initramfs"
  mkdir -p "$root"/{bin,proc,sys,dev,modules}
  cp "$(command -v busybox)" "$root/bin/busybox"
  if file "$root/bin/busybox" 2>/dev/null | grep -q 'dynamically'; then
    skip "busybox is not static (install busybox-static)"
  fi
  local path
  boot_module_paths >"$root/modules.list.full"
  while read -r path; do
    cp "/lib/modules/$kernel_release/$path" "$root/modules/${path##*/}"
    echo "${path##*/}" >>"$root/modules.list"
  done <"$root/modules.list.full"
  rm "$root/modules.list.full"
  write_init "$root"
  write_guest_run "$root"
  if [[ -n "$share_dir" ]]; then
    echo hostshare >"$root/share.tag"
    echo "$GUEST_SHARE" >"$root/share.path"
  fi
  (cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$out"
  rm -rf "$root"
}

run_qemu() {
  local elf="$1" initrd="$2" log="$3"
  local -a share_args=()
  if [[ -n "$share_dir" ]]; then
    share_args=(-virtfs
      "local,path=$share_dir,mount_tag=hostshare,security_model=none,multidevs=remap,id=share")
  fi
  local status=0
  timeout -k 10 "$timeout_s" qemu-system-x86_64 \
    -machine pc -accel tcg -cpu max -m 1024 -smp 2 \
    -nographic -no-reboot -nic none -serial "file:$log" -monitor none \
    -kernel "$elf" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap,id=root" \
    "${share_args[@]}" </dev/null >"$log.qemu" 2>&1 || status=$?
  return "$status"
}

# The guest command's output (between the markers) goes to stdout; its exit
# status comes from the exit marker.
report() {
  local log="$1" qemu_status="$2"
  tr -d '\r' <"$log" | awk -v b="$MARK_BEGIN" -v e="$MARK_EXIT" '
    !on && substr($0, length($0) - length(b) + 1) == b { on = 1; next }
    on && index($0, e " ") == 1 { exit }
    on { print }'
  local exit_line
  exit_line="$(tr -d '\r' <"$log" | grep -E "^$MARK_EXIT [0-9]+$" | tail -1 || true)"
  if [[ -n "$exit_line" ]]; then
    return "${exit_line#"$MARK_EXIT "}"
  fi
  if ((qemu_status == 124)); then
    echo "vm: guest timed out after ${timeout_s}s; console:" >&2
    tail -n 30 "$log" >&2
    return 124
  fi
  if ! grep -q . "$log"; then
    cat "$log.qemu" >&2
    skip "qemu did not start (status $qemu_status)"
  fi
  echo "vm: guest ended without an exit marker (qemu status $qemu_status); console:" >&2
  tail -n 40 "$log" >&2
  return 3
}

main() {
  parse_args "$@"
  command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
  command -v busybox >/dev/null || skip "busybox is not installed"
  command -v cpio >/dev/null || skip "cpio is not installed"
  [[ -z "$share_dir" || -d "$share_dir" ]] || die "share directory $share_dir does not exist"
  find_kernel
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/shaperstat-vm.XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  [[ -n "$cache_dir" ]] || cache_dir="$tmp"
  local elf status=0
  elf="$(kernel_elf)"
  build_initramfs "$tmp/initramfs.gz"
  run_qemu "$elf" "$tmp/initramfs.gz" "$tmp/console.log" || status=$?
  [[ -z "$console_log" ]] || cp "$tmp/console.log" "$console_log"
  report "$tmp/console.log" "$status"
}

main "$@"
