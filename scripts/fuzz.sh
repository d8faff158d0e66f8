#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds each.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for target in $(find "$build/fuzz" -type f -name 'fuzz-*' -perm -u+x | sort); do
  name=$(basename "$target")
  lib=$(basename "$(dirname "$target")")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/$lib/seeds/${name#fuzz-}"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "== $name ($seconds s)"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "${args[@]}" || status=1
done
exit $status
