#!/usr/bin/env bash
# Builds Kivoran (product, stand-ins, tests, benchmarks) into a build directory. On a fresh Debian
# machine, as root, it first installs what the build needs. Shared by test.sh and demo.sh.
# Usage: tools/build.sh [build-dir]   (default: build/ at the top of the repository)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}

need=()
peers=()
for pkg in build-essential cmake pkg-config libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev pci.ids; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
# Test peers the tests run as black boxes. They come without their recommended packages: ipmitool's
# would bring in another IPMI stack, which nothing here may use.
for pkg in ipmitool; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || peers+=("$pkg")
done
if [ $((${#need[@]} + ${#peers[@]})) -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build.sh: missing packages: ${need[*]} ${peers[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ ${#need[@]} -gt 0 ]; then
    apt-get install -y -qq "${need[@]}"
  fi
  if [ ${#peers[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${peers[@]}"
  fi
fi

jobs=$(nproc)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
