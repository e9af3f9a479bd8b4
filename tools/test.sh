#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test. Each phase prints its
# time when it ends. Arguments go to ctest (CI runs the reader tests in the sanitizer build
# instead: .ci/run).
set -euo pipefail
Root=$(cd "$(dirname "$0")/.." && pwd)
Build=${VELMORA_BUILD_DIR:-$Root/build}
Started=$(date +%s)
phase_done()
{
    echo "-- $1: $(($(date +%s) - Started)) s"
    Started=$(date +%s)
}
"$Root/tools/install-deps.sh"
phase_done "packages"
cmake -S "$Root" -B "$Build" -G Ninja
cmake --build "$Build"
phase_done "configure and build"
cd "$Build"
ctest --output-on-failure -j "$(nproc)" "$@"
phase_done "tests"
