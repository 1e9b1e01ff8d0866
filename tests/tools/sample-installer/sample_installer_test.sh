#!/usr/bin/env bash
# Builds the sample installer and checks it in a Wine prefix of its own (the shared
# test prefix must not get "HomeDir", or the co-installer tests would see the
# application as installed): silent install writes HomeDir in the 64-bit view and
# the files, silent uninstall removes both and keeps other values of the key.
# With CLICKER (ClickThroughInstaller.exe) it also installs once the normal way,
# pressing the buttons as a person would.
# Usage: sample_installer_test.sh BUILD_DIR [CLICKER]
set -euo pipefail

BUILD="$(cd "${1:?usage: $0 BUILD_DIR [CLICKER]}" && pwd)"
CLICKER="${2:-}"
SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
WINE64="${WINE64:-/usr/lib/wine/wine64}"
[ -x "$WINE64" ] || WINE64="$(command -v wine64)"
WINESERVER="$(dirname "$WINE64")/wineserver"
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver)"

# One display for the whole run: every Wine process of the prefix, wineserver's
# helpers included, must outlive none of it.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

export WINEPREFIX="$BUILD/sample-installer-wineprefix" WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG="${WINEDEBUG:--all}"
OUT="$BUILD/sample-installer"
KEY='HKLM\Software\Orv\TavuronENGINE'
INSTDIR='C:\Program Files\Orv\TavuronENGINE'
UNIX_INSTDIR="$WINEPREFIX/drive_c/Program Files/Orv/TavuronENGINE"

fail() { echo "FAIL: $*" >&2; exit 1; }
settle() { "$WINESERVER" -w; }  # every process of the prefix has ended
winpath() { echo "Z:${1//\//\\}"; }
check_homedir() {
  local query
  query="$("$WINE64" reg query "$KEY" /v HomeDir /reg:64 | tr -d '\r')" || fail "no HomeDir in the 64-bit view"
  echo "$query"
  grep -Eq "HomeDir[[:space:]]+REG_SZ[[:space:]]+C:\\\\Program Files\\\\Orv\\\\TavuronENGINE[[:space:]]*$" <<<"$query" \
    || fail "HomeDir is not the REG_SZ install folder"
}

# A fresh prefix each run: what the last run left must not decide this one.
[ -d "$WINEPREFIX" ] && { settle; rm -rf "$WINEPREFIX"; }
installer="$(bash "$SOURCE/tools/sample-installer/build.sh" "$OUT" 1.2.3 | tail -n 1)"
[ -f "$installer" ] || fail "build.sh made no installer"
# The co-installer starts no wizard while a process with this in its name runs.
[[ "$(basename "$installer")" == *Orv_TavuronENGINE_* ]] || fail "installer name $(basename "$installer") lacks Orv_TavuronENGINE_"

"$WINE64" wineboot -i >/dev/null 2>&1 || true
settle
"$WINE64" reg add "$KEY" /v Flags /t REG_DWORD /d 0x10 /f /reg:64 >/dev/null

"$WINE64" "$(winpath "$installer")" /S \
  || fail "silent install exited with $?"
settle

check_homedir
if "$WINE64" reg query "$KEY" /v HomeDir /reg:32 >/dev/null 2>&1; then
  fail "HomeDir landed in the 32-bit view"
fi
[ -f "$UNIX_INSTDIR/readme.txt" ] || fail "nothing installed below $UNIX_INSTDIR"
[ ! -e "$WINEPREFIX/drive_c/Program Files (x86)/Orv" ] || fail "installed into the 32-bit program files folder"
echo "PASS: silent install"

"$WINE64" "$INSTDIR\\uninstall.exe" /S "_?=$INSTDIR" || fail "silent uninstall exited with $?"
settle
if "$WINE64" reg query "$KEY" /v HomeDir /reg:64 >/dev/null 2>&1; then
  fail "HomeDir still present after uninstall"
fi
"$WINE64" reg query "$KEY" /v Flags /reg:64 >/dev/null 2>&1 || fail "uninstall removed the unrelated Flags value"
[ ! -e "$UNIX_INSTDIR" ] || fail "install folder left behind"
echo "PASS: silent uninstall"

if [ -z "$CLICKER" ]; then
  echo "normal run not checked: no clicker program given"
  exit 0
fi
"$WINE64" "$(winpath "$installer")" &
installer_pid=$!
if ! "$WINE64" "$(winpath "$CLICKER")" "Orv TavuronENGINE 1.2.3 Setup"; then
  kill "$installer_pid" 2>/dev/null || true
  fail "could not click through the normal install"
fi
wait "$installer_pid" || fail "normal install exited with $?"
settle
check_homedir
[ -f "$UNIX_INSTDIR/readme.txt" ] || fail "nothing installed by the normal run"
echo "PASS: normal install"
