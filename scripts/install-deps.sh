#!/usr/bin/env bash
# Installs what building, running and testing the client need on Debian 12,
# skipping what is already there. Runs as root or through sudo.
#
#   scripts/install-deps.sh              packages to build and run the client
#   scripts/install-deps.sh --headless   also a virtual X display (Xvfb) to run it without a screen
#   scripts/install-deps.sh --tests      also everything the tests need
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(
  g++ cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev
  libsodium-dev nlohmann-json3-dev libbrotli-dev libcurl4-openssl-dev libzip-dev
  gpg
)
headless_packages=(xvfb xauth)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  "${headless_packages[@]}" minisign zip unzip openssl brotli
  chromium fonts-dejavu-core gdb
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev clang-format-16 clang-tidy-16
  desktop-file-utils dpkg-dev libxtst-dev
  lintian appstream man-db groff-base
  iproute2 nftables tinyproxy-bin util-linux curl x11-utils
  glib-networking gsettings-desktop-schemas libglib2.0-bin libproxy1-plugin-webkit dbus-daemon dbus-bin
  apt-utils gpgv xz-utils osslsigncode
)
[ -f scripts/windows-packages.txt ] && mapfile -t windows_packages < <(grep -v '^#' scripts/windows-packages.txt)

wanted=("${build_packages[@]}")
if [ "${1:-}" = "--headless" ]; then
  wanted+=("${headless_packages[@]}")
fi
if [ "${1:-}" = "--tests" ]; then
  wanted+=("${test_packages[@]}" "${windows_packages[@]:-}")
  # Node.js may come from elsewhere than Debian (with its own npm): only
  # Debian's packages are added when the commands are missing.
  command -v node >/dev/null || wanted+=(nodejs)
  command -v npm >/dev/null || wanted+=(npm)
fi

missing=()
for p in "${wanted[@]}"; do
  [ -n "$p" ] || continue
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--tests" ]; then
  # Node packages of the test suites (playwright-core drives Debian's Chromium;
  # no browser is downloaded).
  for dir in tests/pages tests/e2e tests/support; do
    if [ -f "$dir/package.json" ]; then
      (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error;
                    else npm install --no-audit --no-fund --loglevel=error; fi)
    fi
  done
fi
