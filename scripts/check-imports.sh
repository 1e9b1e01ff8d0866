#!/usr/bin/env bash
# Fails when a PE file imports anything but Windows system DLLs.
set -euo pipefail
file="$1"
allowed='^(kernel32|user32|gdi32|comctl32|shell32|ole32|oleaut32|advapi32|bcrypt|crypt32|secur32|ws2_32|wldap32|normaliz|iphlpapi|wtsapi32|userenv|setupapi|msvcrt|ntdll|shlwapi|version|uxtheme|api-ms-win-[a-z0-9-]+)\.dll$'
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$file" | awk '/DLL Name:/{print tolower($3)}')
[ ${#dlls[@]} -gt 0 ] || { echo "no imports read from $file" >&2; exit 1; }
bad=0
for d in "${dlls[@]}"; do
  if [[ "$d" =~ $allowed ]]; then echo "ok   $d"; else echo "BAD  $d"; bad=1; fi
done
exit $bad
