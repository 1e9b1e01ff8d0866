#!/usr/bin/env bash
# Main job: sets the machine up, builds both deliverables and plays the whole road of one
# installation in a Wine prefix of its own:
#   sample companion installer built and published with a manifest -> local HTTPS update
#   server on loopback -> wizard placed in Program Files -> device setup calls the
#   co-installer -> the co-installer starts the wizard -> download, verify, install.
# Without DISPLAY (or with --virtual) a virtual display is used and the button is pressed
# here; with DISPLAY the wizard is left to the person at the screen.
# Run it again and the co-installer declines: the companion application is installed.
#   --fresh    start with a new prefix (forget the installation)
#   --virtual  use a virtual display even when DISPLAY is set
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FRESH=0 VIRTUAL=0
for a in "$@"; do
  case "$a" in
    --fresh) FRESH=1 ;;
    --virtual) VIRTUAL=1 ;;
    *) echo "usage: run.sh [--fresh] [--virtual]" >&2; exit 2 ;;
  esac
done
[ -n "${DISPLAY:-}" ] || VIRTUAL=1

step() { printf '\n== %s\n' "$*"; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }

step "Building"
bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$BUILD" --target TavuronAIApp TavuronAICoInstaller DeviceSetupSim WizardObserver \
  install_test_ca ClickThroughInstaller
APP="$(find "$BUILD/auto-installer" -name TavuronAIApp.exe | head -n1)"
DLL="$(find "$BUILD/auto-installer" -name TavuronAICoInstaller.dll | head -n1)"
SIM="$BUILD/tools/road/DeviceSetupSim.exe"
OBSERVER="$BUILD/tools/road/WizardObserver.exe"
CLICKER="$(find "$BUILD/tests/tools" -name ClickThroughInstaller.exe | head -n1)"
INSTALL_CA="$(find "$BUILD/tests/server" -name install_test_ca.exe | head -n1)"
echo "wizard:       $APP"
echo "co-installer: $DLL"

ROAD="$BUILD/road"
[ "$FRESH" = 1 ] && rm -rf "$ROAD"
mkdir -p "$ROAD/shots"
export WINEPREFIX="$ROAD/wineprefix"
RUN=(bash "$ROOT/scripts/wine-run.sh")
REG_KEY='HKLM\Software\Orv\TavuronENGINE'
PORT="$(sed -n 's/^TAVURON_TEST_SERVER_PORT:STRING=//p' "$BUILD/CMakeCache.txt")"

if [ "$VIRTUAL" = 1 ]; then
  TAVURON_PRIVATE_DISPLAY=1 tavuron_start_display
  echo "virtual display $DISPLAY"
fi
cleanup() {
  bash "$ROOT/tests/server/stop-server.sh" "$ROAD" || true
  tavuron_stop_display
}
trap cleanup EXIT

step "Sample companion installer, published with its manifest"
bash "$ROOT/tools/sample-installer/build.sh" "$ROAD/installer" 1.0.0 >/dev/null
INSTALLER="$ROAD/installer/OrvTavuronENGINE-Setup.exe"
python3 "$ROOT/tools/publish/publish.py" "$INSTALLER" --version 1.0.0 --out "$ROAD/update-root"
ls -l "$ROAD/update-root/upload" | sed 's/^/  /'

step "Local HTTPS update server (loopback only)"
"${RUN[@]}" wineboot -u >/dev/null 2>&1 || true
bash "$ROOT/tests/server/start-server.sh" "$ROAD" "$PORT" "$((PORT + 1))" "$INSTALL_CA"

step "Wizard placed where the co-installer looks for it"
PF="$WINEPREFIX/drive_c/Program Files/Orv/TavuronAI"
mkdir -p "$PF"
cp "$APP" "$PF/TavuronAIApp.exe"
echo "C:\\Program Files\\Orv\\TavuronAI\\TavuronAIApp.exe"
# Trace the co-installer's decisions (bit 0x10 of Flags).
"${RUN[@]}" reg add "$REG_KEY" /v Flags /t REG_DWORD /d 0x10 /f /reg:64 >/dev/null 2>&1

INSTALLED=0
"${RUN[@]}" reg query "$REG_KEY" /v HomeDir /reg:64 >/dev/null 2>&1 && INSTALLED=1

OBSERVER_ARGS=(--shots "$(win_path "$ROAD/shots")" --installer OrvTavuronENGINE-Setup.exe --timeout 240)
if [ "$INSTALLED" = 1 ]; then
  step "Device setup finishes (the companion application is installed already)"
  "${RUN[@]}" "$SIM" "$(win_path "$DLL")"
  if "${RUN[@]}" "$OBSERVER" --timeout 8 >/dev/null 2>&1; then
    echo "UNEXPECTED: a wizard window appeared"; exit 1
  fi
  echo
  echo "Result: the co-installer found \"HomeDir\" and did not start the wizard (no window within 8 s)."
  echo "Run 'bash scripts/run.sh --fresh' to play the installation again."
  exit 0
fi

step "Device setup finishes: the co-installer decides"
if [ "$VIRTUAL" = 1 ]; then
  "${RUN[@]}" "$OBSERVER" --press "${OBSERVER_ARGS[@]}" &
else
  "${RUN[@]}" "$OBSERVER" "${OBSERVER_ARGS[@]}" &
fi
OBSERVER_PID=$!
CLICKER_PID=""
if [ "$VIRTUAL" = 1 ]; then
  # The companion installer is a normal one; press its buttons as a person would.
  "${RUN[@]}" "$CLICKER" "Orv TavuronENGINE" >"$ROAD/clicker.log" 2>&1 &
  CLICKER_PID=$!
fi
"${RUN[@]}" "$SIM" "$(win_path "$DLL")"

step "The wizard at work"
status=0
wait "$OBSERVER_PID" || status=$?
if [ -n "$CLICKER_PID" ]; then
  wait "$CLICKER_PID" && echo "observer: companion installer clicked through ($(tr '\n' ' ' <"$ROAD/clicker.log"))" \
    || { echo "companion installer window not handled:"; cat "$ROAD/clicker.log"; status=1; }
fi
"$(dirname "$(readlink -f /usr/lib/wine/wine64)")/wineserver" -w 2>/dev/null || true

step "Outcome"
if "${RUN[@]}" reg query "$REG_KEY" /v HomeDir /reg:64 2>/dev/null | grep -a HomeDir; then
  echo "companion application installed (\"HomeDir\" written by its installer)"
else
  echo "companion application NOT installed"; status=1
fi
LOG="$(find "$WINEPREFIX/drive_c/users" -path '*_OrvTavuronENGINE_/Logs/TavuronAutoInstaller.log' | head -n1)"
if [ -n "$LOG" ]; then
  echo "wizard log: $LOG (last lines)"
  iconv -f UTF-16LE -t UTF-8 "$LOG" | tail -n 8 | sed 's/^/  /'
fi
for bmp in "$ROAD"/shots/*.bmp; do
  [ -f "$bmp" ] || continue
  convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp"
done
echo "screenshots: $(ls "$ROAD"/shots/*.png 2>/dev/null | tr '\n' ' ')"
[ "$status" = 0 ] && echo "Road complete. Run again to see the co-installer decline." || echo "Road FAILED"
exit "$status"
