#!/usr/bin/env bash
# Main job: sets the machine up, builds both deliverables and plays the whole road of one
# installation in a Wine prefix of its own:
#   sample companion installer built, signed with a test code-signing key and published
#   with a manifest -> nginx serves the
#   update root over TLS on loopback -> the driver package of a root-enumerated test
#   device is installed through the system's device installer (as pnputil and devcon do),
#   which copies the co-installer and the wizard and calls the co-installer -> the
#   co-installer starts the wizard -> download from nginx, verify the checksum and that the
#   installer's signer is pinned, install. The road's wizard is the test build pinned to
#   the build's test signing keys.
# Without DISPLAY (or with --virtual) a virtual display is used and the button is pressed
# here; with DISPLAY the wizard is left to the person at the screen.
# Run it again and the co-installer declines: the companion application is installed.
# Each run removes the test device first, so the installation can be replayed.
#   --fresh    start with a new prefix (forget the installation)
#   --virtual  use a virtual display even when DISPLAY is set
#   --proxy    the person's network lets the web through a proxy only: squid on loopback is
#              set as their proxy the way Windows' settings page sets it
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FRESH=0 VIRTUAL=0 PROXY=0
for a in "$@"; do
  case "$a" in
    --fresh) FRESH=1 ;;
    --virtual) VIRTUAL=1 ;;
    --proxy) PROXY=1 ;;
    *) echo "usage: run.sh [--fresh] [--virtual] [--proxy]" >&2; exit 2 ;;
  esac
done
[ -n "${DISPLAY:-}" ] || VIRTUAL=1

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*"; exit 1; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }

HARDWARE_ID='Root\OrvTavuronTestDevice'
SAMPLE_VERSION=1.0.0
INSTALLER_NAME="Orv_TavuronENGINE_Setup-$SAMPLE_VERSION.exe"

step "Building"
bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$BUILD" --target TavuronAIApp_pinned TavuronAICoInstaller RootDeviceSetup WizardObserver \
  install_test_ca ClickThroughInstaller
APP="$BUILD/tests/wizard/shell/pinned/TavuronAIApp.exe"
SIGNING_KEYS="$BUILD/test-signing-keys"
DLL="$(find "$BUILD/auto-installer" -name TavuronAICoInstaller.dll | head -n1)"
SETUP="$BUILD/tools/road/RootDeviceSetup.exe"
OBSERVER="$BUILD/tools/road/WizardObserver.exe"
CLICKER="$(find "$BUILD/tests/tools" -name ClickThroughInstaller.exe | head -n1)"
INSTALL_CA="$(find "$BUILD/tests/server" -name install_test_ca.exe | head -n1)"
for f in "$APP" "$DLL" "$SETUP" "$OBSERVER" "$CLICKER" "$INSTALL_CA"; do
  [ -n "$f" ] && [ -f "$f" ] || fail "a program of the road was not built (see the build output above)"
done
echo "wizard:       $APP"
PINS=("$(cat "$SIGNING_KEYS/pinned.pin")" "$(cat "$SIGNING_KEYS/backup.pin")")
echo "              pinned to ${PINS[0]} (test key) and ${PINS[1]} (its backup)"
echo "              starts \"$(sed -n 's/^constexpr char kInstallerProductName\[\] = "\(.*\)";.*/\1/p' \
  "$BUILD/generated/TavuronAIApp_pinned/InstallerSignerPins.h")\" from version $(sed -n \
  's/^constexpr char kInstallerMinVersion\[\] = "\(.*\)";/\1/p' "$BUILD/generated/TavuronAIApp_pinned/InstallerSignerPins.h") on"
echo "co-installer: $DLL"

ROAD="$BUILD/road"
export WINEPREFIX="$ROAD/wineprefix"
NGINX_RUN="$ROAD/nginx"
WINESERVER="$(dirname "$(readlink -f /usr/lib/wine/wine64)")/wineserver"
bash "$ROOT/scripts/nginx-root.sh" stop "$NGINX_RUN"  # left by an interrupted run
if [ "$FRESH" = 1 ]; then
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$ROAD"
fi
mkdir -p "$ROAD/shots"
RUN=(bash "$ROOT/scripts/wine-run.sh")
REG_KEY='HKLM\Software\Orv\TavuronENGINE'
PORT="$(sed -n 's/^TAVURON_TEST_SERVER_PORT:STRING=//p' "$BUILD/CMakeCache.txt")"
[ -n "$PORT" ] || fail "no TAVURON_TEST_SERVER_PORT in $BUILD/CMakeCache.txt"

if [ "$VIRTUAL" = 1 ]; then
  TAVURON_PRIVATE_DISPLAY=1 tavuron_start_display
  echo "virtual display $DISPLAY"
fi
cleanup() {
  bash "$ROOT/scripts/nginx-root.sh" stop "$NGINX_RUN" || true
  bash "$ROOT/scripts/squid-proxy.sh" stop "$ROAD/squid" || true
  tavuron_stop_display
}
trap cleanup EXIT

step "Sample companion installer, signed and published with its manifest"
bash "$ROOT/tools/sample-installer/build.sh" "$ROAD/installer" "$SAMPLE_VERSION" >/dev/null \
  || fail "the sample installer could not be built"
INSTALLER="$ROAD/installer/$INSTALLER_NAME"
CERTS="$ROAD/test-certs"
bash "$ROOT/tests/server/make-certs.sh" "$CERTS" "$SIGNING_KEYS" || fail "making the test certificates"
osslsigncode sign -certs "$CERTS/codesign.pem" -key "$SIGNING_KEYS/pinned.key" -h sha256 \
  -n "Orv TavuronENGINE Setup" -in "$INSTALLER" -out "$INSTALLER.signed" >/dev/null \
  && mv "$INSTALLER.signed" "$INSTALLER" || fail "signing the sample installer"
echo "signed with the test CA's code-signing certificate: $(openssl x509 -in "$CERTS/codesign.pem" -noout -subject)"
# The test key signs without a time stamp (--allow-no-timestamp below).
# Each run builds and signs the sample anew: other bytes under the same name, which publish.py
# refuses to put over a published installer. The run's server root is new instead.
rm -rf "$ROAD/update-root"
python3 "$ROOT/tools/publish/publish.py" "$INSTALLER" --version 1.0.0 --out "$ROAD/update-root" \
  --signer-pin "${PINS[0]}" --signer-pin "${PINS[1]}" --signer-ca-file "$CERTS/ca.pem" --allow-no-timestamp \
  --product-name "Orv TavuronENGINE" --min-version 1.0.0.0 \
  || fail "publishing the sample installer"
ls -l "$ROAD/update-root/upload" | sed 's/^/  /'

step "nginx serves the update root over TLS on loopback"
"${RUN[@]}" wineboot -u >/dev/null 2>&1 || true
"${RUN[@]}" "$INSTALL_CA" "$(win_path "$CERTS/ca.der")" >/dev/null || fail "trusting the test CA in the prefix"
echo "test CA trusted by the prefix; server certificate for localhost"
bash "$ROOT/scripts/nginx-root.sh" start "$NGINX_RUN" "$ROAD/update-root" "$PORT" \
  "$CERTS/server.pem" "$CERTS/server.key" || fail "nginx did not start on port $PORT"

# --proxy: squid between the wizard and nginx, set as the person's proxy in the binary value
# Windows' settings page writes (flags 3: direct or proxy; then proxy, bypass list, script
# address). Without it the prefix has no proxy set.
CONNECTIONS='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
if [ "$PROXY" = 1 ]; then
  step "The person's network: a proxy between the wizard and the server"
  bash "$ROOT/scripts/squid-proxy.sh" start "$ROAD/squid" "$((PORT + 3))" --map localhost=127.0.0.1 \
    || fail "squid did not start"
  settings="$(python3 -c 'import struct,sys; p=sys.argv[1].encode()
print((struct.pack("<III",0x46,1,3)+struct.pack("<I",len(p))+p+struct.pack("<II",0,0)+bytes(32)).hex())' \
    "127.0.0.1:$((PORT + 3))")"
  "${RUN[@]}" reg add "$CONNECTIONS" /v DefaultConnectionSettings /t REG_BINARY /d "$settings" /f >/dev/null 2>&1 \
    || fail "setting the proxy in the prefix"
  echo "proxy set for the person: 127.0.0.1:$((PORT + 3))"
else
  "${RUN[@]}" reg delete "$CONNECTIONS" /v DefaultConnectionSettings /f >/dev/null 2>&1 || true
fi

step "Driver package of the test device"
PACKAGE="$ROAD/driver-package"
rm -rf "$PACKAGE"
mkdir -p "$PACKAGE"
cp "$ROOT/docs/integrators/tavuron-test-device.inf" "$APP" "$DLL" "$PACKAGE/"
ls -l "$PACKAGE" | sed 's/^/  /'
# Trace the co-installer's decisions (bit 0x10 of Flags).
"${RUN[@]}" reg add "$REG_KEY" /v Flags /t REG_DWORD /d 0x10 /f /reg:64 >/dev/null 2>&1 \
  || fail "setting the co-installer's Flags"

step "An earlier test device is removed"
"${RUN[@]}" "$SETUP" remove "$HARDWARE_ID" || fail "the earlier test device could not be removed"

INSTALLED=0
"${RUN[@]}" reg query "$REG_KEY" /v HomeDir /reg:64 >/dev/null 2>&1 && INSTALLED=1
INSTALL_ARGS=(install "$(win_path "$PACKAGE/tavuron-test-device.inf")" "$HARDWARE_ID")

print_access_log() {
  echo "nginx access log:"
  local log; log="$(bash "$ROOT/scripts/nginx-root.sh" log "$NGINX_RUN")"
  if [ -n "$log" ]; then sed 's/^/  /' <<<"$log"; else echo "  (no requests)"; fi
}

if [ "$INSTALLED" = 1 ]; then
  step "Device installation (the companion application is installed already)"
  "${RUN[@]}" "$SETUP" "${INSTALL_ARGS[@]}" || fail "the driver package did not install"
  if "${RUN[@]}" "$OBSERVER" --timeout 8 >/dev/null 2>&1; then
    fail "a wizard window appeared although \"HomeDir\" exists"
  fi
  print_access_log
  echo
  echo "Result: the co-installer found \"HomeDir\" and did not start the wizard (no window within 8 s)."
  echo "Run 'bash scripts/run.sh --fresh' to play the installation again."
  exit 0
fi

step "Device installation: setup copies the files and calls the co-installer, which decides"
OBSERVER_ARGS=(--shots "$(win_path "$ROAD/shots")" --installer "$INSTALLER_NAME" --timeout 240)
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
status=0
if ! "${RUN[@]}" "$SETUP" "${INSTALL_ARGS[@]}" | tee "$ROAD/setup.log"; then
  echo "FAILED: the driver package did not install"
  status=1
fi
# Which way the co-installer started the wizard (its traces above; every way writes a line).
way="$(grep -aoE '(RunWizardProcess|RunInteractiveWizardProcess|RetrieveCurrentInteractiveUserToken) (Direct|Unelevated|Declined).*|CreateProcessAsUserW (Ok|Failed)' \
  "$ROAD/setup.log" | tr -d '\r' | paste -sd ';' - || true)"
if [ -z "$way" ]; then
  echo "FAILED: the co-installer's traces do not say how the wizard was started"
  status=1
else
  echo "co-installer started the wizard: $way"
fi
# Wine gives setup's process an elevated token and makes its identification-level linked
# token primary; Windows refuses an administrator's process that (1346) and starts through
# the shell's token instead (the co-installer's tests take that way).
case "$way" in
  *"RunWizardProcess Unelevated linked token"*)
    echo "  (Wine's way; on Windows an administrator's setup starts it with the shell's token, CreateProcessWithTokenW)" ;;
esac
WIZARD_FILE="$WINEPREFIX/drive_c/Program Files/Orv/TavuronAI/TavuronAIApp.exe"
if cmp -s "$APP" "$WIZARD_FILE"; then
  echo "setup placed the wizard: C:\\Program Files\\Orv\\TavuronAI\\TavuronAIApp.exe"
else
  echo "FAILED: setup did not place the wizard at C:\\Program Files\\Orv\\TavuronAI\\TavuronAIApp.exe"
  status=1
fi

step "The wizard at work"
wait "$OBSERVER_PID" || status=$?
if [ -n "$CLICKER_PID" ]; then
  wait "$CLICKER_PID" && echo "observer: companion installer clicked through ($(tr '\n' ' ' <"$ROAD/clicker.log"))" \
    || { echo "FAILED: companion installer window not handled:"; cat "$ROAD/clicker.log"; status=1; }
fi
"$WINESERVER" -w 2>/dev/null || true

step "Outcome"
if "${RUN[@]}" reg query "$REG_KEY" /v HomeDir /reg:64 2>/dev/null | grep -a HomeDir; then
  echo "companion application installed (\"HomeDir\" written by its installer)"
else
  echo "FAILED: companion application NOT installed"; status=1
fi
LOG="$(find "$WINEPREFIX/drive_c/users" -path '*_OrvTavuronENGINE_/Logs/TavuronAutoInstaller.log' | head -n1)"
if [ -n "$LOG" ]; then
  echo "wizard log: $LOG (last lines)"
  iconv -f UTF-16LE -t UTF-8 "$LOG" | tail -n 8 | sed 's/^/  /'
  signer_line="$(iconv -f UTF-16LE -t UTF-8 "$LOG" | grep -a ': signer pinned' | tail -n1 | tr -d '\r')"
  if [ -n "$signer_line" ]; then
    echo "signer (wizard log): $(sed 's/^.*\[AutoInstaller\] //' <<<"$signer_line")"
  else
    echo "FAILED: the wizard's log does not say that the installer's signer is pinned"; status=1
  fi
  product_line="$(iconv -f UTF-16LE -t UTF-8 "$LOG" | grep -a 'is product "' | tail -n1 | tr -d '\r')"
  if [ -n "$product_line" ]; then
    echo "product (wizard log): $(sed 's/^.*\[AutoInstaller\] //' <<<"$product_line")"
  else
    echo "FAILED: the wizard's log does not say which product and version the installer is"; status=1
  fi
fi
for bmp in "$ROAD"/shots/*.bmp; do
  [ -f "$bmp" ] || continue
  convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp"
done
echo "screenshots: $(ls "$ROAD"/shots/*.png 2>/dev/null | tr '\n' ' ')"
print_access_log
gets="$(bash "$ROOT/scripts/nginx-root.sh" log "$NGINX_RUN" | grep -cE '"GET /upload/(sw_updates_v1\.xml|'"$INSTALLER_NAME"') HTTP/[0-9.]+" 200 ' || true)"
if [ "$gets" != 2 ]; then
  echo "FAILED: nginx did not serve the manifest and the installer once each with 200 ($gets such requests)"
  status=1
fi
if [ "$PROXY" = 1 ]; then
  echo "proxy access log:"
  bash "$ROOT/scripts/squid-proxy.sh" log "$ROAD/squid" | sed 's/^/  /'
  tunnels="$(bash "$ROOT/scripts/squid-proxy.sh" log "$ROAD/squid" | grep -c " CONNECT localhost:$PORT 200 " || true)"
  [ "$tunnels" -ge 1 ] || { echo "FAILED: the wizard did not go through the proxy"; status=1; }
  grep -a "proxy for this run: http://127.0.0.1:$((PORT + 3)) (proxy setting)" <(iconv -f UTF-16LE -t UTF-8 "$LOG") \
    >/dev/null || { echo "FAILED: the wizard's log does not name the proxy"; status=1; }
fi
[ "$status" = 0 ] && echo "Road complete. Run again to see the co-installer decline." || echo "Road FAILED"
exit "$status"
