# Shared by the README commands: configure, build, and a private virtual display.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TAVURON_BUILD_DIR:-$ROOT/build}"

tavuron_configure_and_build() {
  bash "$ROOT/scripts/setup.sh"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" "$@" >/dev/null
  cmake --build "$BUILD"
}

# Starts Xvfb on a free display unless one is set; exports DISPLAY.
XVFB_PID=""
tavuron_start_display() {
  if [ -n "${DISPLAY:-}" ] && [ "${TAVURON_PRIVATE_DISPLAY:-0}" != 1 ]; then return 0; fi
  local fifo; fifo="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  local i
  for i in $(seq 1 100); do
    [ -s "$fifo" ] && break
    sleep 0.1
  done
  [ -s "$fifo" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$fifo")"
  rm -f "$fifo"
  trap tavuron_stop_display EXIT
}

tavuron_stop_display() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  if [ -n "${WINEPREFIX:-}" ]; then tavuron_wineserver -k 2>/dev/null || true; fi
}

# The wineserver of $WINEPREFIX, from the same Wine as scripts/wine-run.sh's loader: Debian
# puts neither on PATH.
tavuron_wineserver() {
  local wine64="${WINE64:-/usr/lib/wine/wine64}" server
  [ -x "$wine64" ] || wine64="$(command -v wine64)"
  server="$(dirname "$wine64")/wineserver"
  [ -x "$server" ] || server="$(command -v wineserver)"
  WINEPREFIX="${WINEPREFIX:?}" "$server" "$@"
}
