#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what the project's
# .clang-format makes of it (`scripts/check-format.sh --fix` formats them).
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' '*.c')
else
  # A copy without git's records: the same files, build folders left out.
  mapfile -t files < <(find apps libs fuzz bench -type f \( -name '*.cpp' -o -name '*.hpp' \
    -o -name '*.h' -o -name '*.cc' -o -name '*.c' \) -not -path '*/build*/*' | sort)
fi
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "check-format: the files above differ from .clang-format; scripts/check-format.sh --fix formats them" >&2
  exit 1
fi
