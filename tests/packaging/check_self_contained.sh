#!/bin/sh
# Fails when PROGRAM loads a shared library that a package manager may replace under it: Boost, fmt
# or OpenSSL. Reads the program's own list of libraries (otool on macOS, ldd elsewhere).
#   check_self_contained.sh PROGRAM
set -eu
exe=$1
if [ "$(uname -s)" = Darwin ]; then
  libs=$(otool -L "$exe" | tail -n +2)
else
  libs=$(ldd "$exe")
fi
printf '%s\n' "$libs"
if [ -z "$libs" ]; then
  echo "no libraries listed for $exe" >&2
  exit 1
fi
bad=$(printf '%s\n' "$libs" | grep -E 'libboost|libfmt|libssl|libcrypto' || true)
if [ -n "$bad" ]; then
  printf '%s loads what it should carry itself:\n%s\n' "$exe" "$bad" >&2
  exit 1
fi
echo "ok: $exe loads none of Boost, fmt and OpenSSL"
