#!/usr/bin/env bash
# Formats every C++ source of the tree with clang-format (.clang-format), or with
# --check says which files differ from it and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(find common stockpost accrualpost host tests bench fuzz \
  -name '*.cc' -o -name '*.h' | sort)
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
