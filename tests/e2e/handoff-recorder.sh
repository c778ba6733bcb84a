#!/bin/sh
# Stands in for the user's browser and mail client in end-to-end tests:
# records each address it is handed, one per line.
printf '%s\n' "$1" >> "${TW_HANDOFF_LOG:?}"
