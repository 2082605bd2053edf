#!/usr/bin/env bash
# Lays out a scratch root for a believable server, the one layout that the demo and the end-to-end
# tests share: a JQ platform SMBIOS table, the localcli and esxtop fixtures, the vim-cmd stand-in,
# the esxtop configuration, a configuration with short intervals and a start/stop record. Writes
# ROOT/kiv.env, the environment (NAME=value lines) under which zvksim and kivExecutive run with the
# stand-ins: KIV_ROOT, sim/bin first on PATH, the IPMI device library preloaded, the physical-location
# and storage libraries on the library path. hba.conf lists the vendor HBA API library stand-in, copied
# into the root as the loader wants it (a regular file not writable by group or others).
#
# Usage: sim/layout-root.sh [options] ROOT
#   --build DIR        the build tree (default: build/ beside sim/)
#   --record KIND      start/stop record left by the "previous run":
#                        orderly     stopped in order before the host's last boot (events 359, 356)
#                        disorderly  ended without a stop before the last boot (events 360, 356)
#                        none        no record: a first start (default: orderly)
#   --resources LIST   EnableResources entries, comma-separated (default: All)
#   --conf KEY=JSON    one more configuration member (repeatable), e.g. --conf LoggingLevel='"error"'
#   --storelib FILE    fixture of the storage library stand-in (MegaRAID controllers, drives,
#                      volumes), e.g. sim/fixtures/storelib/server.txt (the JQ server's two
#                      controllers, as the demo lays them out); "none" (the default) leaves the
#                      library without controllers
#   --hbaapi FILE      fixture of the vendor HBA API library stand-in (Fibre Channel adapters and
#                      ports), e.g. sim/fixtures/hbaapi/server.txt (the JQ server's two adapters,
#                      as the demo lays them out); "none" (the default) leaves it without adapters
# The root is created if needed; files already there are overwritten.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=$src/build
record=orderly
resources=All
storelib=none
hbaapi=none
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --record) record=$2; shift 2 ;;
    --resources) resources=$2; shift 2 ;;
    --conf) extra+=("$2"); shift 2 ;;
    --storelib) storelib=$2; shift 2 ;;
    --hbaapi) hbaapi=$2; shift 2 ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    -*) echo "layout-root.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ]; then
  echo "usage: layout-root.sh [options] ROOT" >&2
  exit 2
fi
mkdir -p "$1"
root=$(cd "$1" && pwd)
case "$root" in
  /) echo "layout-root.sh: refusing to lay out /" >&2; exit 2 ;;
esac
[ -x "$build/bin/smbiosgen" ] || { echo "layout-root.sh: $build/bin/smbiosgen not built" >&2; exit 1; }

mkdir -p "$root/opt/orxkiv/vital" "$root/opt/orxkiv/data" "$root/opt/orxkiv/tmp" "$root/var/run" \
  "$root/tmp" "$root/dev" "$root/bin" "$root/log" "$root/sim/localcli" "$root/sim/esxtop" \
  "$root/vmfs/devices/char/mem" "$root/sim/storelib" "$root/sim/hbaapi" "$root/opt/hbaapi/lib"

# The platform: the JQ server's SMBIOS table.
"$build/bin/smbiosgen" "$src/sim/fixtures/smbios/jq.txt" "$root/vmfs/devices/char/mem/smbios" >/dev/null

# ESXi commands: localcli and esxtop print these fixtures; vim-cmd is run by absolute path.
cp "$src"/sim/fixtures/localcli/*.txt "$root/sim/localcli/"
cp "$src/sim/fixtures/esxtop/batch.csv" "$root/sim/esxtop/batch.csv"
rm -f "$root/sim/localcli/calls.log" "$root/sim/esxtop/calls.log" "$root/sim/esxtop/exit_status"
install -m 0755 "$src/sim/bin/vim-cmd" "$root/bin/vim-cmd"
cp "$src/data/esxtopconf" "$root/opt/orxkiv/data/esxtopconf"

# The MegaRAID storage library stand-in reads its fixture at every command and takes injected events
# from sim/storelib/events.
rm -f "$root/sim/storelib/fixture.txt" "$root/sim/storelib/calls.log" "$root/sim/storelib/events"
if [ "$storelib" != none ]; then
  [ -f "$storelib" ] || { echo "layout-root.sh: no storelib fixture $storelib" >&2; exit 2; }
  cp "$storelib" "$root/sim/storelib/fixture.txt"
fi
: >"$root/sim/storelib/events"

# The vendor HBA API library stand-in, named by absolute path in hba.conf. The loader refuses a list
# or a library that others may write, or one in a directory they may write, so both and their
# directories get modes without group or other write access (whatever the umask).
[ -f "$build/lib/hbaapi/libkivhbaapi.so" ] || { echo "layout-root.sh: $build/lib/hbaapi/libkivhbaapi.so not built" >&2; exit 1; }
chmod go-w "$root" "$root/opt" "$root/opt/hbaapi" "$root/opt/hbaapi/lib" "$root/opt/orxkiv" \
  "$root/opt/orxkiv/data"
install -m 0755 "$build/lib/hbaapi/libkivhbaapi.so" "$root/opt/hbaapi/lib/libkivhbaapi.so"
printf '# Vendor HBA API libraries: a name, a TAB, the library path.\nkivhbaapi\t%s\n' \
  "$root/opt/hbaapi/lib/libkivhbaapi.so" >"$root/opt/orxkiv/data/hba.conf"
chmod 0644 "$root/opt/orxkiv/data/hba.conf"
rm -f "$root/sim/hbaapi/libkivhbaapi.txt" "$root/sim/hbaapi/libkivhbaapi.log"
if [ "$hbaapi" != none ]; then
  [ -f "$hbaapi" ] || { echo "layout-root.sh: no hbaapi fixture $hbaapi" >&2; exit 2; }
  cp "$hbaapi" "$root/sim/hbaapi/libkivhbaapi.txt"
fi

# The configuration: log files inside the root, debug log on, short intervals.
{
  printf '{\n'
  printf '  "EnableResources": ['
  sep=
  IFS=, read -r -a list <<<"$resources"
  for r in "${list[@]}"; do printf '%s"%s"' "$sep" "$r"; sep=', '; done
  printf '],\n'
  printf '  "LoggingLevel": "info",\n'
  printf '  "EnableDebugLog": true,\n'
  printf '  "KIVLogLocation": "%s/log/kiv.log",\n' "$root"
  printf '  "DebugLogLocation": "%s/log/kivdebug.log",\n' "$root"
  printf '  "CliMode": "test",\n'
  printf '  "InventoryQueryIntervalInSeconds": 1,\n'
  printf '  "PushInventoryFrequencyInMinutes": 60,\n'
  for kv in "${extra[@]+"${extra[@]}"}"; do
    printf '  "%s": %s,\n' "${kv%%=*}" "${kv#*=}"
  done
  printf '  "IPMIDoorBellMonitorInterval": 1\n'
  printf '}\n'
} >"$root/opt/orxkiv/vital/kiv.conf"

# The record of the previous run, placed around the host's last boot (now minus the uptime).
now=$(date +%s)
uptime=$(cut -d. -f1 /proc/uptime)
boot=$((now - uptime))
recordFile=$root/opt/orxkiv/vital/orxKIVStartStop.txt
rm -f "$recordFile" "$root/opt/orxkiv/vital/orxKIVStartStoptmp.txt"
case "$record" in
  orderly) printf 'last_start %d\nlast_stop %d\ncurrent_start 0\n' $((boot - 86400)) $((boot - 600)) >"$recordFile" ;;
  disorderly) printf 'current_start %d\nlast_start %d\nlast_stop %d\n' $((boot - 3600)) $((boot - 3600)) $((boot - 86400)) >"$recordFile" ;;
  none) ;;
  *) echo "layout-root.sh: unknown record kind $record" >&2; exit 2 ;;
esac

cat >"$root/kiv.env" <<EOF
KIV_ROOT=$root
PATH=$src/sim/bin:${PATH:-/usr/bin:/bin}
LD_PRELOAD=$build/lib/libipmidev.so
LD_LIBRARY_PATH=$build/lib/physloc:$build/lib/storelib
EOF
