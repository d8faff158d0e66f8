#!/usr/bin/env bash
# Runs every test of a configured and built tree. Tests that need a display
# get one from xvfb-run; ctest prints the output of failures.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
export SDL_AUDIODRIVER=dummy
exec xvfb-run -a -s "-screen 0 1280x800x24" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
