#!/usr/bin/env bash
# Renders the packaging icons in icons/ from the product mark (shell/logo.svg).
# Needs rsvg-convert (librsvg2-bin) and, for icon.ico, icotool (icoutils).
set -euo pipefail
cd "$(dirname "$0")/.."
src=shell/logo.svg
render() { rsvg-convert -w "$1" -h "$1" -o "$2" "$src"; }
render 32 icons/32x32.png
render 128 icons/128x128.png
render 256 icons/128x128@2x.png
render 512 icons/icon.png
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sizes=(16 24 32 48 64 128 256)
for s in "${sizes[@]}"; do render "$s" "$tmp/$s.png"; done
# The program file's icon group: seven sizes at 32 bits per pixel, 256 stored as PNG.
icotool -c -o icons/icon.ico "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" \
  "$tmp/128.png" --raw="$tmp/256.png"
