#!/usr/bin/env bash
# Checks that every C++ file in the repository is formatted as .clang-format
# says (Debian's clang-format-16); prints what differs and fails if anything
# does. `scripts/check-format.sh --fix` rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-16 >/dev/null || { echo "clang-format-16 is missing: scripts/install-deps.sh --tests" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format-16 -i "${files[@]}"
else
  clang-format-16 --dry-run --Werror "${files[@]}"
  echo "${#files[@]} files formatted as .clang-format says"
fi
