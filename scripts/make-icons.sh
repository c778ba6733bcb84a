#!/usr/bin/env bash
# Renders the packaging icons and pictures in icons/ from the product mark (pages/logo.svg).
# Needs rsvg-convert (librsvg2-bin), icotool (icoutils) for icon.ico and, for the setup
# program's bitmaps, pngtopnm and ppmtobmp (netpbm).
set -euo pipefail
cd "$(dirname "$0")/.."
src=pages/logo.svg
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

# The setup program's pictures, as 24-bit bitmaps (what its wizard loads), at
# 100 % and 200 %: the welcome/finish picture (164 x 314), the mark on the
# offline page's night blue above two waves, and the header image (150 x 57),
# the mark at the right end of the white header.
cp "$src" "$tmp/logo.svg"
picture() { # <name> <width> <height> <scale> <output .bmp>
  local w=$(($2 * $4)) h=$(($3 * $4))
  case $1 in
    wizard) body='<rect width="164" height="314" fill="#0b1220"/>
  <image href="logo.svg" x="32" y="56" width="100" height="100"/>
  <path d="M0 250 C30 232 52 232 82 250 S134 268 164 250" fill="none" stroke="#2563eb" stroke-width="6"/>
  <path d="M0 272 C30 254 52 254 82 272 S134 290 164 272" fill="none" stroke="#2563eb" stroke-width="6" opacity="0.55"/>' ;;
    header) body='<rect width="150" height="57" fill="#ffffff"/>
  <image href="logo.svg" x="97" y="6" width="45" height="45"/>' ;;
  esac
  printf '<svg xmlns="http://www.w3.org/2000/svg" width="%s" height="%s" viewBox="0 0 %s %s">\n  %s\n</svg>\n' \
    "$w" "$h" "$2" "$3" "$body" > "$tmp/$1.svg"
  rsvg-convert -w "$w" -h "$h" -b white -o "$tmp/$1.png" "$tmp/$1.svg"
  pngtopnm "$tmp/$1.png" | ppmtobmp -windows -bpp 24 > "$5" 2>/dev/null
}
picture wizard 164 314 1 icons/setup-wizard.bmp
picture wizard 164 314 2 icons/setup-wizard@2x.bmp
picture header 150 57 1 icons/setup-header.bmp
picture header 150 57 2 icons/setup-header@2x.bmp
