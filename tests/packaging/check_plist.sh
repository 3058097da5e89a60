#!/bin/sh
# Checks the example LaunchAgent: plutil's lint where there is one (macOS), and the keys through
# Python's plist parser. Exits 77 (skipped) when neither is there.
set -eu
plist=$1
here=$(dirname "$0")
ran=0
if command -v plutil >/dev/null 2>&1; then
  plutil -lint "$plist"
  ran=1
fi
if command -v python3 >/dev/null 2>&1; then
  python3 "$here/check_plist.py" "$plist"
  ran=1
fi
if [ "$ran" = 0 ]; then
  echo "neither plutil nor python3 found: skipped"
  exit 77
fi
