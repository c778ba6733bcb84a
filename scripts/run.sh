#!/usr/bin/env bash
# Installs what is missing, builds the client and runs it.
# On a machine without a display: xvfb-run -a scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset client >/dev/null
cmake --build --preset client --target tide-wise
exec build/client/src/tide-wise "$@"
