#!/usr/bin/env bash
# Keeps scripts/deps.sh complete for the programs the tests run:
#  1. every program in scripts/programs.txt names a package that deps.sh
#     installs (or one that every Debian system has), and when the program is
#     installed, that package is the one that owns it;
#  2. every program the test and benchmark sources ask for (VC_REQUIRE_PROGRAM,
#     have_program) or start directly (x_run/x_output commands, QProcess,
#     exec*, literal argument lists) is in the table.
# With CI set, a program of the table that is not installed fails as well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
table="$root/scripts/programs.txt"
ci=false
case "${CI:-}" in "" | 0 | false) ;; *) ci=true ;; esac

failures=0
fail() {
  echo "check-programs: $*" >&2
  failures=$((failures + 1))
}

declare -A listed=()
deps=$("$root/scripts/deps.sh" --list) || { echo "check-programs: scripts/deps.sh --list failed" >&2; exit 1; }
while read -r package; do
  [ -n "$package" ] && listed[$package]=1
done <<<"$deps"

declare -A package_of=()
programs=()
while read -r program package rest; do
  [[ -z "$program" || "$program" == \#* ]] && continue
  if [ -z "$package" ] || [ -n "$rest" ]; then
    fail "programs.txt: '$program' needs exactly one package"
    continue
  fi
  if [ -n "${package_of[$program]:-}" ]; then
    fail "programs.txt lists $program twice"
    continue
  fi
  package_of[$program]=$package
  programs+=("$program")
done <"$table"

# Packages every Debian system has installed, which deps.sh need not name.
declare -A base=()
while read -r package essential priority; do
  [[ "$essential" == yes || "$priority" == required ]] && base[$package]=1
done < <(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' \
  $(printf '%s\n' "${package_of[@]}" | sort -u) 2>/dev/null || true)

# Where each installed program lives: its path on PATH, where a symbolic link
# leads, and either path's /bin twin (merged /usr records some files under
# /bin). One dpkg query answers the owners of all of them.
declare -A paths_of=()
all_paths=()
for program in "${programs[@]}"; do
  path=$(type -P "$program") || continue
  candidates=()
  for c in "$path" "$(readlink -f "$path")"; do
    candidates+=("$c")
    case "$c" in
      /usr/bin/*) candidates+=("/bin/${c#/usr/bin/}") ;;
      /usr/sbin/*) candidates+=("/sbin/${c#/usr/sbin/}") ;;
    esac
  done
  mapfile -t candidates < <(printf '%s\n' "${candidates[@]}" | sort -u)
  paths_of[$program]="${candidates[*]}"
  all_paths+=("${candidates[@]}")
done
declare -A owners_of=()
while IFS= read -r line; do
  [[ "$line" == diversion* || "$line" != *": "* ]] && continue
  owners=${line%%: *}
  owners_of[${line#*: }]+=" ${owners//,/ }"
done < <(dpkg-query -S $(printf '%s\n' "${all_paths[@]}" | sort -u) 2>/dev/null || true)

for program in "${programs[@]}"; do
  package=${package_of[$program]}
  if [ -z "${listed[$package]:-}" ] && [ -z "${base[$package]:-}" ]; then
    fail "$program: its package $package is not in scripts/deps.sh"
  fi
  if [ -z "${paths_of[$program]:-}" ]; then
    $ci && fail "$program is not installed (package $package; run scripts/deps.sh)"
    continue
  fi
  found="" owned=false
  for c in ${paths_of[$program]}; do
    for owner in ${owners_of[$c]:-}; do
      owner=${owner%%:*}  # without an architecture
      [[ " $found " == *" $owner "* ]] || found+=" $owner"
      [ "$owner" = "$package" ] && owned=true
    done
  done
  if ! $owned; then
    fail "$program ($(type -P "$program")) belongs to${found:- no package}, not $package"
  fi
done

# Program names in the sources, as "name<TAB>file".
sources=()
while IFS= read -r -d '' f; do sources+=("$f"); done < <(
  find "$root/libs" "$root/apps" "$root/bench" \
    \( -path '*/tests/*' -o -path '*/test-support/*' -o -path "$root/bench/*" \) \
    \( -name '*.cpp' -o -name '*.hpp' \) -print0)
used=$(perl -0777 -ne '
  my $file = $ARGV;
  $file =~ s{^\Q'"$root"'/\E}{};
  my @found;
  push @found, $1 while /\b(?:VC_REQUIRE_PROGRAM|have_program)\(\s*"([^"]+)"/g;
  push @found, $1 while /\bx_(?:run|output)\(\s*[^,;"]+,\s*(?:std::string\()?"([^"\s]+)/g;
  push @found, $1 while /\b(?:QProcess::execute|\.start)\(\s*(?:QStringLiteral\()?"([^"\s]+)"/g;
  push @found, $1 while /\bexecl?p?\(\s*"([^"]+)"/g;
  push @found, $1 while /\b(?:args|argv)\s*=?\s*\{\s*"([^"\s]+)"/g;
  push @found, $1 while /\bspawn\(\s*\{\s*"([^"\s]+)"/g;
  print "$_\t$file\n" for @found;
' "${sources[@]}" | sort -u)
while IFS=$'\t' read -r program file; do
  [ -z "$program" ] && continue
  if [ -z "${package_of[$program]:-}" ]; then
    fail "$file runs $program, which scripts/programs.txt does not list"
  fi
done <<<"$used"

if [ "$failures" -ne 0 ]; then
  echo "check-programs: $failures problem(s); see scripts/programs.txt" >&2
  exit 1
fi
echo "check-programs: ${#package_of[@]} programs, each provided by a package deps.sh installs"
