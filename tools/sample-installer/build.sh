#!/usr/bin/env bash
# Builds the sample installer: build.sh OUT_DIR [VERSION]
# Writes OUT_DIR/Orv_TavuronENGINE_Setup-VERSION.exe (64-bit, NSIS) and prints its path. Its
# version resource carries the product name "Orv TavuronENGINE" and VERSION.0 as the file
# version, which a wizard built with INSTALLER_PRODUCT_NAME / INSTALLER_MIN_VERSION checks.
# The name holds "Orv_TavuronENGINE_", so while it runs the co-installer starts no second wizard.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 OUT_DIR [VERSION]" >&2
  exit 2
fi
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
VERSION="${2:-1.0.0}"
# VIProductVersion needs plain numbers; the value also lands in a registry value.
if ! [[ "$VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "build.sh: VERSION must look like 1.2.3, got '$VERSION'" >&2
  exit 2
fi
command -v makensis >/dev/null || { echo "build.sh: makensis not found (Debian package nsis)" >&2; exit 1; }

mkdir -p "$1"
OUT="$(cd "$1" && pwd)/Orv_TavuronENGINE_Setup-$VERSION.exe"
# makensis resolves File paths against the script's folder.
cd "$HERE"
makensis -V2 -NOCD -DVERSION="$VERSION" -DOUTFILE="$OUT" TavuronENGINE.nsi
echo "$OUT"
