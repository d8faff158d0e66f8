#!/usr/bin/env bash
# Runs the whole suite of a built tree while CPU burners keep the machine
# busy, as a shared or small CI machine is: the suite must hold there too.
#   test-under-load.sh [build] [jobs] [burners] [cpus] [ctest arguments...]
#     build    the built tree (default build)
#     jobs     tests run at once (default: the number of cores)
#     burners  stress-ng CPU workers beside them (default: twice the cores)
#     cpus     a CPU list for taskset that tests and burners share
#              (e.g. 0,1; default: every CPU)
# The load average is printed before and after; the exit status is the
# suite's (scripts/test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
cores=$(nproc)
jobs=${2:-$cores}
burners=${3:-$((2 * cores))}
cpus=${4:-}
shift $(($# < 4 ? $# : 4))

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

"${pin[@]}" stress-ng --cpu "$burners" --cpu-method matrixprod --quiet &
burner=$!
trap 'kill "$burner" 2>/dev/null || true; wait "$burner" 2>/dev/null || true' EXIT
# Let the burners take the machine before the first test starts.
sleep 5
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) (${burners} burners${cpus:+ on CPUs $cpus}, ctest -j$jobs)"
status=0
"${pin[@]}" "$root/scripts/test.sh" "$build" "$jobs" "$@" || status=$?
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
