#!/usr/bin/env bash
# build-time.sh [BUILD]: configures and builds a fresh tree (default: a new folder under
# ${TMPDIR:-/tmp}, removed afterwards; BUILD is kept) with the compiler cache off, on two cores,
# as a new machine would build it, and prints the ten slowest steps and, last, the build's time
# against its budget.
set -euo pipefail
Root=$(cd "$(dirname "$0")/.." && pwd)
Cores=0,1
if [ $# -ge 1 ]; then
    Build=$1
    Keep=1
else
    Build=$(mktemp -d "${TMPDIR:-/tmp}/velmora-build-time.XXXXXX")
    Keep=0
fi
[ -e "$Build/CMakeCache.txt" ] && { echo "build-time: $Build is not a fresh folder" >&2; exit 1; }
cleanup()
{
    [ "$Keep" -eq 1 ] || rm -rf "$Build"
}
trap cleanup EXIT
export CCACHE_DISABLE=1
Start=$(date +%s.%N)
taskset -c "$Cores" cmake -S "$Root" -B "$Build" -G Ninja >"$Build.configure.log" 2>&1 ||
    { cat "$Build.configure.log" >&2; rm -f "$Build.configure.log"; exit 1; }
rm -f "$Build.configure.log"
Configured=$(date +%s.%N)
Status=0
taskset -c "$Cores" cmake --build "$Build" -j2 >"$Build/build-time.log" 2>&1 || Status=$?
End=$(date +%s.%N)
if [ "$Status" -ne 0 ]; then
    tail -30 "$Build/build-time.log" >&2
    echo "build-time: the build failed" >&2
fi
echo "The ten slowest steps:"
# (A step with several outputs has one line per output, with the same times and hash.)
awk 'NR > 1 && !Seen[$1 " " $2 " " $5]++ { printf "%.1f %s\n", ($2 - $1) / 1000, $4 }' "$Build/.ninja_log" | sort -rn |
    awk 'NR <= 10 { printf "  %7.1f s  %s\n", $1, $2 }'
awk -v S="$Start" -v C="$Configured" -v E="$End" 'BEGIN {
    printf "configure: %d s, build: %d s\n", C - S + 0.5, E - C + 0.5
    printf "cold-build-seconds-2-cores: %d s (target <= 1200)\n", E - S + 0.5 }'
exit "$Status"
