#!/bin/sh
# Fails when PROGRAM loads a shared library that a package manager may replace under it: Boost, fmt
# or OpenSSL. Reads the program's own list of libraries (otool on macOS, ldd elsewhere). A Windows
# program (.exe) must load nothing but Windows' own DLLs: its list is read with objdump -p.
#   check_self_contained.sh PROGRAM
set -eu
exe=$1
case $exe in
  *.exe)
    objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
    libs=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
    printf '%s\n' "$libs"
    if [ -z "$libs" ]; then
      echo "no DLLs listed for $exe" >&2
      exit 1
    fi
    # What every Windows 10 and later has in System32.
    system='kernel32 user32 advapi32 ws2_32 mswsock crypt32 shell32 ole32 bcrypt msvcrt
api-ms-win-[a-z0-9-]*'
    bad=$(printf '%s\n' "$libs" | tr 'A-Z' 'a-z' | sed 's/\.dll$//' |
      grep -vxE "$(printf '%s\n' $system | paste -sd '|' -)" || true)
    if [ -n "$bad" ]; then
      printf '%s needs DLLs that Windows does not have:\n%s\n' "$exe" "$bad" >&2
      exit 1
    fi
    echo "ok: $exe loads only Windows' own DLLs"
    exit 0
    ;;
esac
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
