#!/usr/bin/env bash
# Builds the client with the end-to-end test configuration: the service site
# is a fake service on loopback (localhost:47443), whose certificate this build
# alone trusts, and updates are signed with a key made for the tests.
#
#   scripts/e2e-build.sh [PRESET]
#
# PRESET is e2e (the default: under the sanitizers, as the tests run it) or
# e2e-plain (the same client without them, for the whole-run measurements of
# tests/bench).
set -euo pipefail
preset=${1:-e2e}
cd "$(dirname "$0")/.."
assets=build/e2e-assets
scripts/e2e-assets.sh "$assets"
cmake --preset "$preset" \
  -DTW_TEST_TLS_CERT="$PWD/$assets/cert.pem" \
  -DTW_UPDATE_PUBKEY="$(base64 -w0 "$assets/update.pub")" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
