#!/usr/bin/env bash
# Builds the benchmark programs and runs every benchmark under Wine, each side by side
# with a peer (A B A B ...), then prints the table of ratios and absolute figures.
#   TAVURON_BUILD_DIR  build directory (default: build-bench)
#   TAVURON_BENCH_PORT loopback port of the benchmark's own HTTPS server (default 48601;
#                      the next port is taken as well)
#   TAVURON_BENCH_RUNS pairs per figure (default 5)
# Uses its own Wine prefix (<build>/bench-wineprefix) and its own virtual display.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD="${TAVURON_BUILD_DIR:-$ROOT/build-bench}"
PORT="${TAVURON_BENCH_PORT:-48601}"
RUNS="${TAVURON_BENCH_RUNS:-5}"
SLEEPERS=200
COINSTALLER_CALLS=30
WINDOW_RUNS=$((RUNS + 2))
LOG_LINES_PER_THREAD=20000

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DTAVURON_TEST_SERVER_PORT="$PORT" -DTAVURON_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bench_programs install_test_ca

export WINEPREFIX="$BUILD/bench-wineprefix"
DATA="$BUILD/bench-data"
RESULTS="$BUILD/bench-results.txt"
REPORT="$BUILD/bench-report.md"
CURL_EXE="$ROOT/.deps/curl/bin/curl.exe"
BENCH="$BUILD/bench"
SERVER_UP=0

cleanup() {
  [ "$SERVER_UP" = 1 ] && bash "$ROOT/tests/server/stop-server.sh" "$BUILD" || true
  rm -rf "$DATA"
  tavuron_stop_display  # also ends the prefix's wineserver and whatever still runs in it
}
TAVURON_PRIVATE_DISPLAY=1 tavuron_start_display
trap cleanup EXIT

wrun() { bash "$ROOT/scripts/wine-run.sh" "$@"; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }
# Keeps the RESULT lines of one stage, tagged; everything else is shown as it comes.
collect() {
  local stage="$1" line
  while IFS= read -r line; do
    line="${line%$'\r'}"
    case "$line" in
      RESULT\ *) echo "stage=$stage ${line#RESULT }" >>"$RESULTS"; echo "  $line" ;;
      *) echo "  $line" ;;
    esac
  done
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

rm -rf "$DATA"
mkdir -p "$DATA"
: >"$RESULTS"
START_LOAD="$(load)"
START_TIME="$(date -u +%FT%TZ)"

# A persistent wineserver: its start-up is not part of any figure.
wrun cmd /c exit 0 >/dev/null 2>&1 || true
WINEPREFIX="$WINEPREFIX" wineserver -p 2>/dev/null || true

bash "$ROOT/tests/server/start-server.sh" "$BUILD" "$PORT" $((PORT + 1)) "$BUILD/tests/server/install_test_ca.exe"
SERVER_UP=1
# Generated bodies: the server does not store them.
cat >"$BUILD/update-root/behaviours.d/bench.json" <<JSON
{ "/upload/bench-256m.bin": {"behaviour": "file", "size": 268435456},
  "/upload/bench-1g.bin":   {"behaviour": "file", "size": 1073741824} }
JSON

echo "== download to file: HttpsTransfer vs curl.exe"
for size in 256m 1g; do
  case "$size" in 256m) bytes=268435456 ;; 1g) bytes=1073741824 ;; esac
  url="https://localhost:$PORT/upload/bench-$size.bin"
  out="$DATA/download-$size.bin"
  transfer_side() {
    # stderr discarded, as a windowed program has none (libcurl's own meter writes there).
    wrun "$BENCH/bench_download.exe" "$url" "$(win_path "$out")" 2>/dev/null | collect "download-$size"
    [ "$(stat -c %s "$out")" = "$bytes" ] || { echo "transfer wrote a short file" >&2; exit 1; }
    rm -f "$out"
  }
  curl_side() {
    wrun "$BENCH/bench_launch.exe" "$(win_path "$CURL_EXE")" -s -S -o "$(win_path "$out")" \
      -w 'RESULT side=curl bytes=%{size_download} seconds=%{time_total}\n' "$url" 2>/dev/null \
      | collect "download-$size"
    [ "$(stat -c %s "$out")" = "$bytes" ] || { echo "curl.exe wrote a short file" >&2; exit 1; }
    rm -f "$out"
  }
  # A B, then B A: neither side always runs first.
  for run in $(seq 1 "$RUNS"); do
    if [ $((run % 2)) = 1 ]; then transfer_side; curl_side; else curl_side; transfer_side; fi
  done
done

echo "== SHA-256 of 1 GiB: ComputeFileSha256 vs bare CNG loop vs host sha256sum"
hashfile="$DATA/hash-1g.bin"
head -c 1073741824 /dev/urandom >"$hashfile"
cat "$hashfile" >/dev/null  # all sides read from the page cache
expected="$(sha256sum "$hashfile" | cut -d' ' -f1)"
echo "stage=checksum bytes=1073741824" >>"$RESULTS"
cng_side() {
  local line
  line="$(wrun "$BENCH/bench_checksum.exe" "$1" "$(win_path "$hashfile")" | tr -d '\r' | grep '^RESULT' || true)"
  echo "  $line"
  [ "${line##*digest=}" = "$expected" ] || { echo "$1 digest differs from sha256sum" >&2; exit 1; }
  echo "stage=checksum ${line#RESULT }" >>"$RESULTS"
}
host_side() {
  local t0 t1 digest line
  t0="$(date +%s.%N)"
  digest="$(sha256sum "$hashfile" | cut -d' ' -f1)"
  t1="$(date +%s.%N)"
  [ "$digest" = "$expected" ] || { echo "sha256sum is not repeatable" >&2; exit 1; }
  line="side=sha256sum seconds=$(python3 -c "print('%.3f' % ($t1 - $t0))")"
  echo "  RESULT $line"
  echo "stage=checksum $line" >>"$RESULTS"
}
for run in $(seq 1 "$RUNS"); do
  if [ $((run % 2)) = 1 ]; then cng_side product; cng_side bare; host_side
  else host_side; cng_side bare; cng_side product; fi
done
rm -f "$hashfile"

echo "== logging: 4 threads through the log manager vs one thread writing straight to a file"
wrun "$BENCH/bench_logging.exe" "$(win_path "$DATA")" "$RUNS" "$LOG_LINES_PER_THREAD" | collect logging
wrun "$BENCH/bench_logging.exe" "$(win_path "$DATA")" "$RUNS" $((LOG_LINES_PER_THREAD / 4)) debug \
  | collect logging-debug

echo "== co-installer export (0x1E) with $SLEEPERS idle processes vs a bare snapshot walk"
wrun "$BENCH/bench_coinstaller.exe" "$SLEEPERS" "$COINSTALLER_CALLS" \
  "$(win_path "$BUILD/auto-installer/coinstaller/TavuronAICoInstaller.dll")" | collect coinstaller

echo "== wizard start to visible window vs a minimal dialog"
wrun "$BENCH/bench_window_start.exe" "$WINDOW_RUNS" \
  "$(win_path "$BUILD/auto-installer/wizard/shell/TavuronAIApp.exe")" "Orv TavuronAI" \
  "$(win_path "$BENCH/bench_minimal_dialog.exe")" "Tavuron bench dialog" | collect window

END_LOAD="$(load)"
{
  printf 'Run %s on %s CPUs (%s), %s GiB memory, %s; load average (1/5/15 min) %s at start, %s at end; %s pairs per figure.\n' \
    "$START_TIME" "$(nproc)" "$(lscpu | sed -n 's/^Model name: *//p' | head -n1)" \
    "$(free -g | awk '/^Mem:/{print $2}')" "$(/usr/lib/wine/wine64 --version 2>/dev/null || wine64 --version)" \
    "$START_LOAD" "$END_LOAD" "$RUNS"
  echo
  python3 "$ROOT/bench/summarize.py" "$RESULTS"
} | tee "$REPORT"
echo "(report: $REPORT, raw figures: $RESULTS)"
