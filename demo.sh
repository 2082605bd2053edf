#!/usr/bin/env bash
# The Kivoran demo: builds everything, lays out a scratch root for a believable server (a JQ platform,
# ESXi command fixtures, two MegaRAID controllers with their drives and volumes behind the storage
# library stand-in, two Fibre Channel adapters behind the vendor HBA API library stand-in, four
# network ports behind the localcli stand-in, a configuration with short intervals, the record of an
# orderly shutdown before the host's last boot), starts the simulated ZVK (zvksim) and kivExecutive
# with the stand-ins, waits for the first inventory push, shows what the ZVK received, and stops the
# daemon with SIGTERM.
#
# Usage: ./demo.sh [options]
#   --keep-running   after the first push, leave the daemon running until Ctrl-C (or SIGTERM to it)
#   --doorbell       ring the ZVK's door bell after the first push and show the push it brings
#                    (the daemon polls the door bell once a minute)
#   --root DIR       use DIR as the scratch root (kept afterwards); laid out afresh unless it holds a
#                    kiv.env from an earlier layout
#   --build DIR      build directory (default: build/)
# On a fresh Debian machine run it as root: the build installs the packages it needs first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/build
root=
keep=0
doorbell=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep-running) keep=1; shift ;;
    --doorbell) doorbell=1; shift ;;
    --root) [ $# -ge 2 ] || { echo "demo.sh: --root needs a directory" >&2; exit 2; }; root=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || { echo "demo.sh: --build needs a directory" >&2; exit 2; }; build=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Building (tools/build.sh; output in $build/demo-build.log)"
mkdir -p "$build"
build=$(cd "$build" && pwd)
if ! "$here/tools/build.sh" "$build" >"$build/demo-build.log" 2>&1; then
  tail -40 "$build/demo-build.log"
  echo "demo.sh: the build failed (whole output in $build/demo-build.log)" >&2
  exit 1
fi

ownRoot=0
if [ -z "$root" ]; then
  root=$(mktemp -d /tmp/kivdemo.XXXXXX)
  ownRoot=1
fi
mkdir -p "$root"
root=$(cd "$root" && pwd)
if [ ! -f "$root/kiv.env" ]; then
  say "Laying out the scratch root $root (sim/layout-root.sh)"
  "$here/sim/layout-root.sh" --build "$build" --record orderly \
    --storelib "$here/sim/fixtures/storelib/server.txt" \
    --hbaapi "$here/sim/fixtures/hbaapi/server.txt" \
    --conf 'CacheRefreshInSeconds={"StorageControllers":10,"EthernetDevices":30}' "$root"
else
  say "Using the scratch root $root as laid out before"
  rm -rf "$root/zvk"
fi
# The daemon's environment (KIV_ROOT, sim/bin first on PATH, the IPMI device library preloaded, the
# physical-location and storage libraries on the library path); this script itself runs without it.
mapfile -t daemonEnv <"$root/kiv.env"

zvkPid=
daemonPid=
cleanup() {
  # Only the processes this script started, by their IDs.
  if [ -n "$daemonPid" ] && kill -0 "$daemonPid" 2>/dev/null; then
    kill -TERM "$daemonPid" 2>/dev/null || true
    wait "$daemonPid" 2>/dev/null || true
  fi
  if [ -n "$zvkPid" ] && kill -0 "$zvkPid" 2>/dev/null; then
    kill -TERM "$zvkPid" 2>/dev/null || true
    wait "$zvkPid" 2>/dev/null || true
  fi
  if [ "$ownRoot" = 1 ] && [ -z "${KIV_KEEP_SCRATCH:-}" ]; then rm -rf "$root"; fi
}
trap cleanup EXIT

capture=$root/zvk
say "Starting the simulated ZVK (zvksim) on $root/dev/ipmi0"
# Both in sessions of their own, so a Ctrl-C reaches this script only, which then stops the daemon
# in order while zvksim still listens for its stop event.
setsid "$build/bin/zvksim" --device "$root/dev/ipmi0" --capture "$capture" >"$root/zvksim.out" 2>&1 &
zvkPid=$!
for _ in $(seq 100); do [ -S "$root/dev/ipmi0" ] && break; sleep 0.05; done
[ -S "$root/dev/ipmi0" ] || { echo "demo.sh: zvksim did not start:"; cat "$root/zvksim.out"; exit 1; }

say "Starting kivExecutive (logs: $root/log/kiv.log, $root/log/kivdebug.log)"
setsid env "${daemonEnv[@]}" "$build/bin/kivExecutive" >"$root/daemon.out" 2>&1 &
daemonPid=$!
echo "kivExecutive is process $daemonPid; zvksim is process $zvkPid."
echo "Waiting for the inventory document: the storage, Fibre Channel and network inventory is pushed"
echo "once the aggregator has waited nine query intervals; the host manager first pauses 20 s for its"
echo "boot detection, then builds the host inventory and asks for the push of the whole document."
# The number of the last document that holds the host section (HostOSInfo), or nothing.
wholeDocument() {
  local f n=
  for f in "$capture"/inventory-*.json; do
    [ -f "$f" ] && grep -q '"HostOSInfo"' "$f" && n=${f##*inventory-}
  done
  [ -n "$n" ] && echo $((10#${n%.json}))
}
waited=0
until whole=$(wholeDocument); do
  if ! kill -0 "$daemonPid" 2>/dev/null; then
    echo "demo.sh: kivExecutive ended early:"; cat "$root/daemon.out"; tail -20 "$root/log/kiv.log"; exit 1
  fi
  if [ "$waited" -ge 120 ]; then echo "demo.sh: no inventory after 60 s"; exit 1; fi
  sleep 0.5
  waited=$((waited + 1))
  if [ $((waited % 10)) -eq 0 ]; then printf '  %d s\n' $((waited / 2)); fi
done
sleep 0.5

say "What the ZVK received"
if [ "$whole" -gt 1 ]; then
  earlier="Document 1 came"
  [ "$whole" -gt 2 ] && earlier="Documents 1 to $((whole - 1)) came"
  echo "($earlier before the host inventory was ready, with the device sections alone."
  echo " Document $whole holds the whole inventory.)"
fi
"$build/bin/zvkview" --inventory "$whole" "$capture"
seen=$(wc -l <"$capture/events.jsonl" 2>/dev/null || echo 0)

say "The drive in bay 5 fails: the storage library reports it (one line into sim/storelib/events)"
failure='ctrl=0 code=272 locale=0x0002 class=2 argtype=1 pd=12 slot=5 desc="Drive in bay 5 failed"'
echo "$failure"
echo "$failure" >>"$root/sim/storelib/events"
waited=0
until [ "$(wc -l <"$capture/events.jsonl" 2>/dev/null || echo 0)" -gt "$seen" ]; do
  if [ "$waited" -ge 20 ]; then echo "demo.sh: no drive event within 10 s"; break; fi
  sleep 0.5
  waited=$((waited + 1))
done
"$build/bin/zvkview" --no-inventory --events-from $((seen + 1)) "$capture"
seen=$(wc -l <"$capture/events.jsonl" 2>/dev/null || echo 0)

if [ "$doorbell" = 1 ]; then
  say "Ringing the door bell (SIGUSR1 to zvksim); the daemon polls it once a minute"
  next=$(printf '%s/inventory-%04d.json' "$capture" $((whole + 1)))
  kill -USR1 "$zvkPid"
  waited=0
  until [ -f "$next" ]; do
    if [ "$waited" -ge 150 ]; then echo "demo.sh: no push after the door bell within 75 s"; break; fi
    sleep 0.5
    waited=$((waited + 1))
  done
  if [ -f "$next" ]; then
    "$build/bin/zvkview" --inventory $((whole + 1)) --events-from $((seen + 1)) "$capture"
  fi
  seen=$(wc -l <"$capture/events.jsonl" 2>/dev/null || echo 0)
fi

if [ "$keep" = 1 ]; then
  say "kivExecutive keeps running; Ctrl-C stops it in order"
  cat <<EOF
In another shell:
  export KIV_ROOT=$root
  # a test event through the daemon:
  $build/bin/kivCli -t 708
  # ring the door bell (a push within a minute):
  kill -USR1 $zvkPid
  # the MegaRAID controllers, drives and volumes the storage library reports (it reads the file at
  # every command: edit a copy and move it over); the daemon reads them every 10 s and pushes at
  # once when a controller or drive comes or goes, other changes with the next push:
  cp $root/sim/storelib/fixture.txt /tmp/fixture.txt && \$EDITOR /tmp/fixture.txt &&
    mv /tmp/fixture.txt $root/sim/storelib/fixture.txt
  # the Fibre Channel adapters and ports the HBA API library reports, the same way; a port's state
  # that changes its health (state=linkdown, offline, error, online) raises its event within about
  # 10 s, other changes show in the next push:
  cp $root/sim/hbaapi/libkivhbaapi.txt /tmp/hba.txt && \$EDITOR /tmp/hba.txt &&
    mv /tmp/hba.txt $root/sim/hbaapi/libkivhbaapi.txt
  # a storage library event (format in sim/README.md), e.g. the failed drive in bay 5 back online:
  echo 'ctrl=0 code=114 locale=0x0002 class=0 argtype=15 pd=12 slot=5 new-state=24 desc="Bay 5 online"' \
    >>$root/sim/storelib/events
  # the network ports localcli lists (read at every build and at the link probe 10 s after it;
  # the daemon rebuilds every 30 s): bring vmnic1's link up, and event 680 follows the next build
  sed -i '/^vmnic1 /s/Down             0  Half/Up           10000  Full/' \
    $root/sim/localcli/network_nic_list.txt
  # what the ZVK received so far:
  $build/bin/zvkview $capture
  # stop the daemon in order (or Ctrl-C here):
  kill -TERM $daemonPid
EOF
  trap 'kill -TERM "$daemonPid" 2>/dev/null || true' INT
  while kill -0 "$daemonPid" 2>/dev/null; do sleep 1; done
  trap - INT
fi

say "Stopping kivExecutive with SIGTERM"
kill -TERM "$daemonPid" 2>/dev/null || true
status=0
wait "$daemonPid" || status=$?
daemonPid=
echo "kivExecutive exited with status $status."
"$build/bin/zvkview" --no-inventory --events-from $((seen + 1)) "$capture"
say "Start/stop record after the stop ($root/opt/orxkiv/vital/orxKIVStartStop.txt)"
cat "$root/opt/orxkiv/vital/orxKIVStartStop.txt"
if [ "$ownRoot" = 1 ]; then
  echo
  if [ -n "${KIV_KEEP_SCRATCH:-}" ]; then
    echo "(The scratch root $root is kept: KIV_KEEP_SCRATCH is set.)"
  else
    echo "(The scratch root is removed now; keep it with --root DIR or KIV_KEEP_SCRATCH=1.)"
  fi
fi
exit "$status"
