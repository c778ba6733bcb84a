#!/bin/sh
# Runs a command in a fresh network namespace of its own, the "shore" of the
# ship's-network tests (tests/e2e/ship-network.mjs): only its own loopback,
# brought up, and whatever the tests add to it. It has no route to the
# machine's networks, so the ships made there reach the shore and nothing
# beyond.
#
#   tests/e2e/on-shore.sh COMMAND [ARG...]    e.g. on-shore.sh node --test ship-network.selftest.mjs
#
# Needs root (network namespaces, veth pairs, nftables).
set -eu
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
exec unshare --net -- /bin/sh -ec 'ip link set lo up; exec "$@"' on-shore "$@"
