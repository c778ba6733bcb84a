#!/usr/bin/env bash
# Builds the client with the end-to-end test configuration: the service site
# is a fake service on loopback (localhost:47443), whose certificate this build
# alone trusts, and updates are signed with a key made for the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
assets=build/e2e-assets
scripts/e2e-assets.sh "$assets"
cmake --preset e2e \
  -DTW_TEST_TLS_CERT="$PWD/$assets/cert.pem" \
  -DTW_UPDATE_PUBKEY="$(base64 -w0 "$assets/update.pub")" >/dev/null
cmake --build --preset e2e -j "$(nproc)"
