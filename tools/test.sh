#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
Root=$(cd "$(dirname "$0")/.." && pwd)
Build=${VELMORA_BUILD_DIR:-$Root/build}
"$Root/tools/install-deps.sh"
cmake -S "$Root" -B "$Build" -G Ninja
cmake --build "$Build"
cd "$Build"
ctest --output-on-failure -j "$(nproc)"
