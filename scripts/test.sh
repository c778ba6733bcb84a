#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit tests,
# page tests in Chromium, end-to-end tests of the real client under Xvfb, the
# portable core's tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# a short run of every fuzz target, and the Windows pieces under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests

jobs=$(nproc)
status=0
run() { echo "== $*"; "$@" || status=1; }

# Formatting and the module graph are checked first: they take seconds.
run scripts/check-format.sh

cmake --preset default
cmake --build --preset default -j "$jobs"
run ctest --preset default -j 1

# The client built against a fake service on loopback, and its end-to-end tests.
scripts/e2e-build.sh
run ctest --preset e2e -j 1

cmake --preset asan
cmake --build --preset asan -j "$jobs"
run ctest --preset asan -j "$jobs"

# Every fuzz target for about 20 s (libFuzzer under ASan and UBSan).
run scripts/fuzz.sh --seconds 20

if [ -x scripts/test-windows.sh ]; then
  run scripts/test-windows.sh
fi

exit $status
