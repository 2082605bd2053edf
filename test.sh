#!/usr/bin/env bash
# Builds Kivoran and runs every test. On a fresh Debian machine (as root) it first installs what the
# build needs. Usage: ./test.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/build}

"$here/tools/build.sh" "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
