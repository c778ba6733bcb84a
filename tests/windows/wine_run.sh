#!/bin/sh
# Runs one test executable under wine: wine64 EXE ARGS...
#
# Now and then, under load, the wine loader ends at once without starting the
# program: no output at all and a failing status. A test program always
# prints before it decides anything, so such a start is tried again, twice at
# most; every other outcome, output and status are the program's own.
wine=$1
shift
out=$(mktemp) || exit 2
trap 'rm -f "$out"' EXIT
for try in 1 2 3; do
  "$wine" "$@" >"$out" 2>&1
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ]; then break; fi
  echo "wine_run: try $try of $*: wine ended with status $status before the program started" >&2
done
cat "$out"
exit "$status"
