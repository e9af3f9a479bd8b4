#!/usr/bin/env bash
# suite-time.sh [BUILD]: runs the whole test suite of a built tree (default build/) with two jobs
# on two cores, as a small machine would, and prints the slowest tests and, last, the suite's time
# against its budget. It builds nothing; build the tree first (tools/test.sh does).
set -euo pipefail
Root=$(cd "$(dirname "$0")/.." && pwd)
Build=${1:-${VELMORA_BUILD_DIR:-$Root/build}}
[ -f "$Build/CTestTestfile.cmake" ] || { echo "suite-time: $Build is not a built tree" >&2; exit 1; }
Cores=0,1
Log=$(mktemp)
trap 'rm -f "$Log"' EXIT
cd "$Build"
Start=$(date +%s.%N)
Status=0
taskset -c "$Cores" ctest -j2 --output-on-failure >"$Log" 2>&1 || Status=$?
End=$(date +%s.%N)
grep -E 'tests passed|tests failed' "$Log" || true
echo "The ten slowest tests:"
{ grep -E '^ *[0-9]+/[0-9]+ Test +#' "$Log" || true; } |
    sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' | sort -rn |
    awk 'NR <= 10 {printf "  %8.2f s  %s\n", $1, $2}'
[ "$Status" -eq 0 ] || echo "suite-time: some tests failed (see ctest's output in $Build/Testing/Temporary/LastTest.log)"
awk -v S="$Start" -v E="$End" 'BEGIN { printf "test-suite-seconds-2-cores: %d s (target <= 1500)\n", E - S + 0.5 }'
exit "$Status"
