#!/usr/bin/env bash
# Runs one Windows program under wine64 in the build's private prefix.
# The prefix is created on first use; a lock keeps parallel tests from racing on it.
set -euo pipefail

WINE64="${WINE64:-/usr/lib/wine/wine64}"
[ -x "$WINE64" ] || WINE64="$(command -v wine64)"
: "${WINEPREFIX:?WINEPREFIX must name the private prefix}"
export WINEPREFIX WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG="${WINEDEBUG:--all}"

if [ ! -f "$WINEPREFIX/.tavuron-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.tavuron-ready" ]; then
    "$WINE64" wineboot -i >/dev/null 2>&1 || true
    # The registry reaches disk only when the prefix's wineserver exits; nothing else runs here yet.
    "$(dirname "$WINE64")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run: wineboot failed for $WINEPREFIX" >&2; exit 1; }
    touch "$WINEPREFIX/.tavuron-ready"
  fi
  flock -u 9
  exec 9>&-
fi

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$WINE64" "$@"
fi
exec "$WINE64" "$@"
