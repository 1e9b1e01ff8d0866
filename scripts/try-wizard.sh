#!/usr/bin/env bash
# Runs a built wizard against its update server under Wine, as a person would: in a Wine
# prefix of its own on a virtual display, the download button pressed, the manifest and the
# installer fetched and checked as the build says, the installer started. For the staging run
# of the release checklist, before a package is made for the real server.
#
#   bash scripts/try-wizard.sh WIZARD.exe [--ca-file PEM] [--timeout SECONDS]
#
# --ca-file  the root of the server's certificate when it is not one Windows trusts (a private
#            or staging CA): it is added to the prefix's trusted roots.
# Prints the wizard's log of the run; exit code 0 when the wizard verified and started the
# installer, 1 when it did not (its log says why), 2 for a wrong command line.
# The prefix and the helper programs live in $TAVURON_BUILD_DIR (default build/).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() { echo "usage: bash scripts/try-wizard.sh WIZARD.exe [--ca-file PEM] [--timeout SECONDS]"; }
wizard="" ca_file="" timeout=180
while [ $# -gt 0 ]; do
  case "$1" in
    --ca-file|--timeout)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "try-wizard: $1 needs a value" >&2; usage >&2; exit 2; }
      if [ "$1" = --ca-file ]; then ca_file="$2"; else timeout="$2"; fi
      shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "try-wizard: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$wizard" ] || { usage >&2; exit 2; }; wizard="$1"; shift ;;
  esac
done
[ -n "$wizard" ] || { usage >&2; exit 2; }
[ -f "$wizard" ] || { echo "try-wizard: $wizard is not a file" >&2; exit 2; }
[ -z "$ca_file" ] || [ -f "$ca_file" ] || { echo "try-wizard: $ca_file is not a file" >&2; exit 2; }
[[ "$timeout" =~ ^[0-9]+$ ]] || { echo "try-wizard: --timeout takes seconds" >&2; exit 2; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }

# The person at the screen (WizardObserver) and the trusted-root helper come from the
# source tree's own build.
bash "$ROOT/scripts/setup.sh"
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$BUILD" --target WizardObserver install_test_ca >/dev/null
OBSERVER="$BUILD/tools/road/WizardObserver.exe"
INSTALL_CA="$(find "$BUILD/tests/server" -name install_test_ca.exe | head -n1)"
[ -f "$OBSERVER" ] && [ -n "$INSTALL_CA" ] || { echo "try-wizard: the helper programs were not built" >&2; exit 1; }

WORK="$BUILD/try-wizard"
export WINEPREFIX="$WORK/wineprefix"
mkdir -p "$WORK"
RUN=(bash "$ROOT/scripts/wine-run.sh")
TAVURON_PRIVATE_DISPLAY=1 tavuron_start_display

# Each run starts without an earlier run's log and download.
users="$WINEPREFIX/drive_c/users"
[ ! -d "$users" ] || find "$users" -maxdepth 4 \( -name _OrvTavuronENGINE_ -o -name OrvTavuronAI-Installer \) \
  -path '*/Temp/*' -exec rm -rf {} +
if [ -n "$ca_file" ]; then
  openssl x509 -in "$ca_file" -outform DER -out "$WORK/ca.der" \
    || { echo "try-wizard: $ca_file is not a PEM certificate" >&2; exit 2; }
  "${RUN[@]}" "$INSTALL_CA" "$(win_path "$WORK/ca.der")" >/dev/null || { echo "try-wizard: could not trust $ca_file" >&2; exit 1; }
  echo "try-wizard: $(openssl x509 -in "$ca_file" -noout -subject) trusted in the prefix"
fi
cp -f "$wizard" "$WORK/TavuronAIApp.exe"

"${RUN[@]}" "$OBSERVER" --press --timeout "$timeout" >"$WORK/observer.log" 2>&1 &
observer=$!
"${RUN[@]}" "$WORK/TavuronAIApp.exe" >/dev/null 2>&1 &
wizard_run=$!
status=0
wait "$observer" || status=1
# A wizard that failed stays open, and an installer may wait for its person: a few seconds
# for the installer to get going, then the prefix ends them. (Not a bare wait: the virtual
# display is a job of this shell too.)
sleep 5
tavuron_wineserver -k 2>/dev/null || true
wait "$wizard_run" || true
sed 's/^/  /' "$WORK/observer.log"

log="$(find "$users" -path '*/_OrvTavuronENGINE_/Logs/TavuronAutoInstaller.log' | head -n1)"
[ -n "$log" ] || { echo "try-wizard: FAILED: the wizard wrote no log"; exit 1; }
text="$(iconv -f UTF-16LE -t UTF-8 "$log" | tr -d '\r')"
echo "try-wizard: the wizard's log ($log):"
sed 's/^/  /' <<<"$text"
if grep -qE '\] \[(ERR|FTL)\] ' <<<"$text"; then
  echo "try-wizard: FAILED: the wizard did not start the installer (its log above says why)"
  exit 1
fi
downloaded="$(find "$users" -path '*/Temp/OrvTavuronAI-Installer/*' -type f ! -name '*.part' | head -n1)"
if [ "$status" != 0 ] || [ -z "$downloaded" ]; then
  echo "try-wizard: FAILED: the wizard ended without a verified installer"
  exit 1
fi
echo "try-wizard: ok: the wizard verified and started $(basename "$downloaded")"
