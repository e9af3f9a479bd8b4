#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program and starts it with the given arguments.
set -euo pipefail
Root=$(cd "$(dirname "$0")/.." && pwd)
Build=${VELMORA_BUILD_DIR:-$Root/build}
"$Root/tools/install-deps.sh"
cmake -S "$Root" -B "$Build" -G Ninja
cmake --build "$Build" --target velmora-raid-recovery
exec "$Build/velmora-raid-recovery" "$@"
