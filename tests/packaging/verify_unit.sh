#!/bin/sh
# Checks the example systemd user unit with systemd-analyze. Usage: verify_unit.sh UNIT BRIDGE
# (BRIDGE: the built program, standing in for the installed one). Exits 77 (skipped) without
# systemd-analyze.
set -eu
unit=$1
bridge=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found (install systemd): skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
# verify checks that the program exists: point the unit at the one just built.
sed "s#^ExecStart=/usr/bin/bridge #ExecStart=$bridge #" "$unit" >"$tmp/bridge.service"
if ! grep -q "^ExecStart=$bridge " "$tmp/bridge.service"; then
  echo "no ExecStart=/usr/bin/bridge line in $unit"
  exit 1
fi
# A user manager needs a runtime directory; a scratch one keeps this away from the real session.
if ! out=$(XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp" systemd-analyze --user verify \
  "$tmp/bridge.service" 2>&1); then
  echo "$out"
  exit 1
fi
# verify only warns about unknown keys and values it cannot parse; here they fail.
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
for want in "WorkingDirectory=%h/bridge" "Restart=on-failure" "StandardOutput=journal" \
  "StandardError=journal" "WantedBy=default.target"; do
  if ! grep -qx "$want" "$unit"; then
    echo "missing: $want"
    exit 1
  fi
done
echo "ok: $unit"
