#!/usr/bin/env bash
# After the install (CI runs it right after `scripts/deps.sh --test`): lists
# the services that came with the project's packages and fails when one of
# them is enabled, running or listening. The tests start their peers
# themselves; installing them must start none (xrdp alone would be an RDP
# login on port 3389 of the machine).
#
# The project's packages are those deps.sh names and everything they depend
# on, without the base system: whatever a package of priority required,
# important or standard depends on is on every Debian system already. Of
# those packages it reports
#   - systemd units that are enabled or active (system units) or enabled for
#     every user (user units), when systemd runs;
#   - running processes whose program belongs to a package that ships a
#     service (a systemd unit, an init script, an autostart entry or a D-Bus
#     service);
#   - listening TCP and UDP sockets whose process runs a program of one of
#     them (sockets of other programs are listed without failing).
# CHECK_SERVICES_SYSTEMD=0 leaves out the systemd part (for the test of
# this script, which runs it in namespaces of its own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

say() { echo "check-services: $*"; }
problems=0
problem() {
  say "$*"
  problems=$((problems + 1))
}

# Installed packages and every installed package they depend on.
closure() {
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "$@" 2>/dev/null | grep -v '^[ <]' | sort -u || true
}
installed_of() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>/dev/null | awk '$1 == "ii" { print $2 }' || true
}

mapfile -t listed < <("$root/scripts/deps.sh" --list)
mapfile -t listed < <(installed_of "${listed[@]}")
mapfile -t base < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Priority}\n' |
  awk '$1 == "ii" && ($3 == "required" || $3 == "important" || $3 == "standard") { print $2 }')
declare -A in_base=()
while read -r p; do [ -n "$p" ] && in_base[$p]=1; done < <(closure "${base[@]}")
declare -A ours=()
while read -r p; do
  [ -n "$p" ] && [ -z "${in_base[$p]:-}" ] && ours[$p]=1
done < <(installed_of $(closure "${listed[@]}"))
say "${#ours[@]} packages the project brings (with their dependencies, without the base system)"

# The packages that own the files, one dpkg query for all; a path under
# /usr/bin may be recorded under /bin (merged /usr).
declare -A owner_of=()
own() {
  local paths=() p
  for p in "$@"; do
    paths+=("$p")
    case "$p" in
      /usr/bin/* | /usr/sbin/* | /usr/lib/*) paths+=("${p#/usr}") ;;
    esac
  done
  [ ${#paths[@]} -eq 0 ] && return 0
  local line owners path
  while IFS= read -r line; do
    [[ "$line" == diversion* || "$line" != *": "* ]] && continue
    owners=${line%%: *}
    path=${line#*: }
    owners=${owners%%,*}
    owners=${owners%%:*}
    owner_of[$path]=$owners
    case "$path" in
      /bin/* | /sbin/* | /lib/*) owner_of[/usr$path]=$owners ;;
    esac
  done < <(dpkg-query -S "${paths[@]}" 2>/dev/null || true)
}
ours_owns() {
  local owner=${owner_of[$1]:-}
  [ -n "$owner" ] && [ -n "${ours[$owner]:-}" ]
}

# What ships a service: units, init scripts, autostart entries, D-Bus
# activation files.
service_files=()
for f in /lib/systemd/system/* /usr/lib/systemd/system/* /lib/systemd/user/* /usr/lib/systemd/user/* \
  /etc/init.d/* /etc/xdg/autostart/*.desktop /usr/share/dbus-1/services/*.service \
  /usr/share/dbus-1/system-services/*.service; do
  [ -f "$f" ] && service_files+=("$f")
done
own "${service_files[@]}"
declare -A serves=()
for f in "${service_files[@]}"; do
  ours_owns "$f" && serves[${owner_of[$f]}]=1
done
if [ ${#serves[@]} -gt 0 ]; then
  say "packages with services: $(printf '%s\n' "${!serves[@]}" | sort | tr '\n' ' ')"
fi

# 1. Units (systemd only).
if [ -d /run/systemd/system ] && [ "${CHECK_SERVICES_SYSTEMD:-1}" != 0 ]; then
  for f in "${service_files[@]}"; do
    case "$f" in */systemd/*) ;; *) continue ;; esac
    unit=$(basename "$f")
    [[ "$unit" == *@.* ]] && continue  # templates run only as instances
    case "$unit" in *.service | *.socket | *.timer | *.path) ;; *) continue ;; esac
    ours_owns "$f" || continue
    package=${owner_of[$f]}
    if [[ "$f" == */systemd/user/* ]]; then
      state=$(systemctl --global is-enabled "$unit" 2>/dev/null || true)
      [ "$state" = enabled ] && problem "enabled for every user: $unit ($package)"
    else
      state=$(systemctl is-enabled "$unit" 2>/dev/null || true)
      case "$state" in enabled | enabled-runtime) problem "enabled: $unit ($package)" ;; esac
      [ "$(systemctl is-active "$unit" 2>/dev/null || true)" = active ] && problem "active: $unit ($package)"
    fi
  done
fi

# The program of every process that can be seen.
declare -A exe_of=()
for d in /proc/[0-9]*; do
  exe=$(readlink "$d/exe" 2>/dev/null) || continue
  exe_of[${d#/proc/}]=${exe% (deleted)}
done
[ "$(id -u)" -eq 0 ] || say "not root: other users' processes may not be visible"
own $(printf '%s\n' "${exe_of[@]}" | sort -u)

# 2. Running daemons of those packages.
for pid in "${!exe_of[@]}"; do
  exe=${exe_of[$pid]}
  ours_owns "$exe" || continue
  package=${owner_of[$exe]}
  [ -n "${serves[$package]:-}" ] && problem "running: pid $pid $exe ($package)"
done

# 3. Listening sockets.
while read -r proto state recvq sendq local peer rest; do
  [ -n "$proto" ] || continue
  pids=$(grep -o 'pid=[0-9]*' <<<"$rest" | cut -d= -f2 | sort -u || true)
  if [ -z "$pids" ]; then
    say "listening: $proto $local (its process is not visible; not judged)"
    continue
  fi
  for pid in $pids; do
    exe=${exe_of[$pid]:-}
    if [ -n "$exe" ] && ours_owns "$exe"; then
      problem "listening: $proto $local, pid $pid $exe (${owner_of[$exe]})"
    else
      say "listening: $proto $local, pid $pid ${exe:-?} (not the project's)"
    fi
  done
done < <(ss -H -l -t -u -n -p 2>/dev/null || true)

if [ "$problems" -ne 0 ]; then
  say "$problems service(s) of the project's packages enabled, running or listening; scripts/deps.sh must keep them from starting" >&2
  exit 1
fi
say "no service of the project's packages is enabled, running or listening"
