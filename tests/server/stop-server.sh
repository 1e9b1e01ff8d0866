#!/usr/bin/env bash
# Stops the test update server that start-server.sh started for BUILD_DIR (by its pid file).
set -euo pipefail
BUILD="${1:?build directory}"
PIDFILE="$BUILD/update-server.pid"
[ -f "$PIDFILE" ] || exit 0
PID="$(cat "$PIDFILE")"
# Only signal the process if it still is our server.
if [ -n "$PID" ] && tr '\0' ' ' <"/proc/$PID/cmdline" 2>/dev/null | grep -q "update_server.py"; then
  kill -TERM "$PID" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$PID" 2>/dev/null && kill -KILL "$PID" 2>/dev/null || true
fi
rm -f "$PIDFILE"
