#!/usr/bin/env bash
# The bundle's desktop entry passes desktop-file-validate without an error, a warning or a hint:
# menus skip an entry with an unknown version and list one with two main categories twice.
set -euo pipefail
entry=$1
[ -f "$entry" ] || { echo "no desktop entry at $entry" >&2; exit 1; }
report=$(desktop-file-validate "$entry" 2>&1) || { echo "$report"; exit 1; }
if [ -n "$report" ]; then
  echo "$report"
  exit 1
fi
