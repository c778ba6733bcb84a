#!/usr/bin/env bash
# Shows the whole flow on one machine: a fake service on loopback and a client
# built against it (boot page, the service page with its device identifier, a
# link handed to the browser). Without a display: xvfb-run -a scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
scripts/e2e-build.sh
port=47443
node tests/e2e/demo-service.mjs "$port" build/e2e-assets &
service=$!
trap 'kill $service 2>/dev/null; wait $service 2>/dev/null' EXIT
sleep 1
build/e2e/src/tide-wise
