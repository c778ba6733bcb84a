#!/usr/bin/env bash
# Cross-compiles the Windows pieces with mingw-w64 and runs their tests under
# wine64 (presets "mingw"). CTest starts and ends the wine session itself.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset mingw
cmake --build --preset mingw -j "$jobs"
ctest --preset mingw -j "$jobs"
