#!/usr/bin/env bash
# Runs every test of a configured and built tree (further arguments go to
# ctest, e.g. `-L peer`). Tests that need a display
# get one from xvfb-run; ctest prints the output of failures. The skipped
# tests are listed at the end, with the reason each gave; with CI set, a
# skipped peer test (label `peer`) fails the run, so CI never counts a peer
# test as passed without running it.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
export QT_QPA_PLATFORM=offscreen
export SDL_AUDIODRIVER=dummy
ci=false
case "${CI:-}" in "" | 0 | false) ;; *) ci=true ;; esac

results="$(cd "$build" && pwd)/test-results.xml"
rm -f "$results"
status=0
xvfb-run -a -s "-screen 0 1280x800x24" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 \
  --output-junit "$results" "$@" || status=$?
[ -f "$results" ] || exit "$status"

# "name<TAB>reason" for every skipped test; the reason is the line gtest
# prints after "Skipped".
skipped=$(perl -0777 -ne '
  while (/<testcase\s+name="([^"]*)"[^>]*>(.*?)<\/testcase>/gs) {
    my ($name, $body) = ($1, $2);
    next unless $body =~ /<skipped\b/;
    my $reason = $body =~ /: Skipped\s*\n([^\n]*)/ ? $1 : "";
    for ($name, $reason) { s/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/\x27/g; s/&amp;/&/g; }
    print "$name\t$reason\n";
  }' "$results")

if [ -z "$skipped" ]; then
  echo
  echo "No test was skipped."
else
  declare -A peer=()
  while read -r name; do
    [ -n "$name" ] && peer[$name]=1
  done < <(ctest --test-dir "$build" -N -L peer | sed -n 's/^ *Test *#[0-9]*: //p')
  echo
  echo "Skipped tests:"
  peer_skipped=0
  while IFS=$'\t' read -r name reason; do
    kind=""
    if [ -n "${peer[$name]:-}" ]; then
      kind=" [peer]"
      peer_skipped=$((peer_skipped + 1))
    fi
    echo "  $name$kind${reason:+: $reason}"
  done <<<"$skipped"
  if $ci && [ "$peer_skipped" -gt 0 ]; then
    echo "$peer_skipped peer test(s) skipped under CI: install what they name (scripts/deps.sh)" >&2
    [ "$status" -eq 0 ] && status=1
  fi
fi
exit "$status"
