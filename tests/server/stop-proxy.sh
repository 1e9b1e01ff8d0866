#!/usr/bin/env bash
# Stops what start-proxy.sh started for BUILD_DIR.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${1:?build directory}"
RUN="$BUILD/test-proxy"
bash "$HERE/../../scripts/squid-proxy.sh" stop "$RUN"
PIDFILE="$RUN/script-server.pid"
[ -f "$PIDFILE" ] || exit 0
PID="$(cat "$PIDFILE")"
if [ -n "$PID" ] && tr '\0' ' ' <"/proc/$PID/cmdline" 2>/dev/null | grep -q "http.server"; then
  kill -TERM "$PID" 2>/dev/null || true
fi
rm -f "$PIDFILE"
