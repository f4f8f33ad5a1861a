#!/usr/bin/env bash
# Checks the exporter against a real kernel that has every queueing
# discipline: boots the installed Debian kernel under qemu (boot.sh), runs
# guest-scenario.sh in it with the exporter, then compares the scrape with
# tc's view (compare.py) and judges the kernel probes' run (check-probes.py).
#
#   run.sh EXPORTER WORKDIR
#
# WORKDIR (in the build tree) keeps the kernel image cache, the console log
# and the guest's results (WORKDIR/out/run). Exit 77: no qemu, no kernel
# image or modules, or qemu cannot start.
set -euo pipefail

readonly SKIP=77

if (($# != 2)); then
  echo "usage: run.sh EXPORTER WORKDIR" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
export PYTHONPATH="$here/../pylib" PYTHONDONTWRITEBYTECODE=1
exporter="$(realpath "$1")"
work="$2"

[[ -x "$exporter" ]] || { echo "vm: exporter $exporter is not executable" >&2; exit 2; }
command -v python3 >/dev/null || { echo "vm: skipped: python3 is missing" >&2; exit "$SKIP"; }

mkdir -p "$work"
work="$(realpath "$work")"
rm -rf "$work/out"
mkdir -p "$work/out"

started=$SECONDS
status=0
"$here/boot.sh" --cache "$work/cache" --share "$work/out" --log "$work/console.log" \
  --timeout 780 -- "$here/guest-scenario.sh \$VM_SHARE/run $exporter" || status=$?
echo "vm: guest run took $((SECONDS - started)) s (console log: $work/console.log)"
if ((status == SKIP)); then
  exit "$SKIP"
fi
if ((status != 0)); then
  echo "vm: the guest scenario failed with status $status" >&2
  tail -n 20 "$work/out/run/shaperstat.log" 2>/dev/null >&2 || true
  exit 1
fi

status=0
python3 "$here/compare.py" "$work/out/run" || status=1
python3 "$here/check-probes.py" "$work/out/run" || status=1
exit "$status"
