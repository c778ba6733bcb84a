#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-16, which understands C++23 with
# libc++) with the checks in .clang-tidy over the client's and the release
# tool's sources, or over the files named.
#
#   scripts/tidy.sh                      every source file of src/ and tools/
#   scripts/tidy.sh src/update/http.cpp  those files
#
# The compile commands come from preset "tidy" (clang-16 and libc++, configure
# only). Exits non-zero when clang-tidy reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-tidy-16 >/dev/null || { echo "clang-tidy-16 is missing: scripts/install-deps.sh --tests" >&2; exit 2; }
cmake --preset tidy >/dev/null
# Generated sources (page bundle, icon) need a build; they are not ours to tidy.
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp' | grep -v -e '^src/platform/windows/' -e '^src/webview/webview2/')
fi
run-clang-tidy-16 -quiet -p build/tidy -clang-tidy-binary clang-tidy-16 -j "${TW_TIDY_JOBS:-$(nproc)}" \
  -extra-arg=-Wno-unknown-warning-option "${files[@]}" 2>&1 | tee build/tidy/report.txt
# run-clang-tidy's own status does not count warnings: any finding fails.
! grep -q -E ': (warning|error): ' build/tidy/report.txt
