#!/usr/bin/env bash
# Test assets of the end-to-end build: a TLS certificate for the fake service
# on loopback and an update-signing key pair. Written once into DIR.
#
#   scripts/e2e-assets.sh DIR
set -euo pipefail
dir=${1:?usage: e2e-assets.sh DIR}
mkdir -p "$dir"
if [ ! -f "$dir/cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
fi
if [ ! -f "$dir/update.key" ]; then
  rm -f "$dir/update.pub"
  minisign -G -W -p "$dir/update.pub" -s "$dir/update.key" >/dev/null
fi
