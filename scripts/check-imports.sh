#!/usr/bin/env bash
# Fails when a PE file imports anything but Windows system DLLs, delay-loaded ones included.
set -euo pipefail
file="$1"
allowed='^(kernel32|user32|gdi32|comctl32|shell32|ole32|oleaut32|advapi32|bcrypt|crypt32|wintrust|secur32|ws2_32|wldap32|normaliz|iphlpapi|wtsapi32|winhttp|userenv|setupapi|msvcrt|ntdll|shlwapi|version|uxtheme|api-ms-win-[a-z0-9-]+)\.dll$'
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$file" | awk '/DLL Name:/{print tolower($3)}')
[ ${#dlls[@]} -gt 0 ] || { echo "no imports read from $file" >&2; exit 1; }

# GNU ld leaves the delay-import directory empty, so the delay-load descriptors are found
# by their shape: 32 bytes with the offset flag, a DLL name, a module handle slot, an
# address table and a name table of functions, and nothing bound.
mapfile -t delayed < <(python3 - "$file" <<'PY'
import re, struct, sys

data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
sections_count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
optional = pe + 24
plus = struct.unpack_from("<H", data, optional)[0] == 0x20B
directories = optional + (112 if plus else 96)
sections = []
for i in range(sections_count):
    at = optional + optional_size + 40 * i
    vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, at + 8)
    sections.append((va, max(vsize, rawsize), raw, rawsize))

def offset(rva):
    for va, size, raw, rawsize in sections:
        if va <= rva < va + size and rva - va < rawsize:
            return raw + rva - va
    return None

def inside(rva):
    return any(va <= rva < va + size for va, size, _, _ in sections)

def string(rva):
    at = offset(rva)
    if at is None:
        return None
    end = data.find(b"\0", at, at + 260)
    return data[at:end].decode("ascii", "replace") if end > at else None

def functions(rva):
    names, at = [], offset(rva)
    entry = "<Q" if plus else "<I"
    step = 8 if plus else 4
    ordinal = 1 << (63 if plus else 31)
    while at is not None and at + step <= len(data):
        value = struct.unpack_from(entry, data, at)[0]
        if value == 0:
            return names
        if value & ordinal:
            names.append("#%d" % (value & 0xFFFF))
        else:
            name = string(value + 2) if inside(value) else None
            if not name or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_@?$]*", name):
                return None
            names.append(name)
        at += step
    return None

def descriptor(at):
    attrs, name, hmod, iat, int_, bound, unload, stamp = struct.unpack_from("<8I", data, at)
    if attrs != 1 or bound or unload or stamp or not all(inside(x) for x in (name, hmod, iat, int_)):
        return None
    dll = string(name)
    if not dll or not re.fullmatch(r"[A-Za-z0-9_.\-]+\.dll", dll, re.I):
        return None
    listed = functions(int_)
    return None if listed is None else (dll.lower(), len(listed))

found = []
dir_rva, dir_size = struct.unpack_from("<II", data, directories + 8 * 13)
if dir_rva and dir_size:
    at = offset(dir_rva)
    while at is not None and any(struct.unpack_from("<8I", data, at)):
        entry = descriptor(at)
        if entry:
            found.append(entry)
        at += 32
else:
    for va, size, raw, rawsize in sections:
        for at in range(raw, raw + rawsize - 31, 4):
            entry = descriptor(at)
            if entry:
                found.append(entry)
for dll, count in found:
    print(dll, count)
PY
)

bad=0
for d in "${dlls[@]}"; do
  if [[ "$d" =~ $allowed ]]; then echo "ok   $d"; else echo "BAD  $d"; bad=1; fi
done
for entry in "${delayed[@]}"; do
  d="${entry% *}"
  if [[ "$d" =~ $allowed ]]; then echo "ok   $d (delay-loaded, ${entry##* } functions)"
  else echo "BAD  $d (delay-loaded)"; bad=1; fi
done
exit $bad
