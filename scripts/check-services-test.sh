#!/usr/bin/env bash
# The service check against a server of the project's packages: TigerVNC's
# Xvnc listening on loopback, in a network and process namespace of this
# test's own (so that neither the machine's processes nor other tests' peers
# are seen, and nothing leaves the namespace). The check passes in the empty
# namespace and fails, naming the server, once it runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check="$root/scripts/check-services.sh"
ci=false
case "${CI:-}" in "" | 0 | false) ;; *) ci=true ;; esac

missing() {
  if $ci; then
    echo "check-services-test: $* (a missing peer fails under CI)" >&2
    exit 1
  fi
  echo "Skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || missing "root for network namespaces"
command -v unshare >/dev/null || missing "unshare (util-linux)"
command -v Xvnc >/dev/null || missing "Xvnc (tigervnc-standalone-server)"

# The machine's own units are not this test's to judge.
export CHECK_SERVICES_SYSTEMD=0
in_namespace() { unshare --net --pid --fork --mount-proc bash -c "$1"; }

out=$(in_namespace "ip link set lo up; '$check'" 2>&1) || {
  echo "$out"
  echo "check-services-test: the check failed with nothing of the project running" >&2
  exit 1
}

set +e
out=$(in_namespace "
  ip link set lo up
  Xvnc -displayfd 1 -localhost -rfbport 5931 -SecurityTypes None >/dev/null 2>&1 &
  server=\$!
  for _ in \$(seq 600); do ss -H -ltn | grep -q ':5931 ' && break; sleep 0.1; done
  '$check'
  status=\$?
  kill \$server
  wait \$server 2>/dev/null
  exit \$status" 2>&1)
status=$?
set -e
echo "$out"
failures=0
expect() {
  if ! grep -q -- "$1" <<<"$out"; then
    echo "check-services-test: the check's report lacks \"$1\"" >&2
    failures=$((failures + 1))
  fi
}
[ "$status" -eq 1 ] || {
  echo "check-services-test: the check ended with $status, not 1, while Xvnc listened" >&2
  failures=$((failures + 1))
}
expect "listening: tcp 127.0.0.1:5931, pid [0-9]* /usr/bin/Xtigervnc (tigervnc-standalone-server)"
expect "running: pid [0-9]* /usr/bin/Xtigervnc (tigervnc-standalone-server)"
[ "$failures" -eq 0 ] || exit 1
echo "1 passed, 0 failed"
