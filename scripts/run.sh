#!/usr/bin/env bash
# Installs what is missing, builds the client and runs it. On a machine without
# a display (neither DISPLAY nor WAYLAND_DISPLAY set) it installs Xvfb too and
# runs the client on a virtual X display of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  scripts/install-deps.sh
  launcher=()
else
  scripts/install-deps.sh --headless
  echo "No display: running the client under a virtual X display (xvfb-run)." >&2
  # -a picks a free display number; the display ends with the client.
  launcher=(xvfb-run -a)
fi
cmake --preset client >/dev/null
cmake --build --preset client --target tide-wise
exec "${launcher[@]}" build/client/src/tide-wise "$@"
