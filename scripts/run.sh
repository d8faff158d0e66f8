#!/usr/bin/env bash
# Starts the desktop program from a built tree.
set -euo pipefail
build=${1:-build}
exe="$build/apps/desktop/vellicast"
if [ ! -x "$exe" ]; then
  echo "the program is not built yet ($exe is missing)" >&2
  exit 1
fi
exec "$exe"
