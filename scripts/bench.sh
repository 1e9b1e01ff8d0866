#!/usr/bin/env bash
# Builds the benchmark programs and runs every benchmark under Wine, each side by side
# with its peers (A B, B A, ...), then prints the table of ratios and absolute figures,
# each with its goal.
#   TAVURON_BUILD_DIR  build directory (default: build-bench)
#   TAVURON_BENCH_PORT loopback port of the benchmark's own nginx (default 48601); the
#                      wizard built here asks https://localhost:PORT for its updates
#   TAVURON_BENCH_RUNS pairs per figure (default 5)
#   TAVURON_BENCH_STAGES stages to run (default: download whole retry checksum logging coinstaller window proxy)
#   TAVURON_BENCH_PROXY_PORT loopback port of the proxy stage's squid (default: PORT + 1)
# Uses its own Wine prefix (<build>/bench-wineprefix) and its own virtual display. A stage
# that fails is marked failed in the report; the stages after it still run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD="${TAVURON_BUILD_DIR:-$ROOT/build-bench}"
PORT="${TAVURON_BENCH_PORT:-48601}"
RUNS="${TAVURON_BENCH_RUNS:-5}"
SLEEPERS=200
COINSTALLER_CALLS=30
WINDOW_RUNS=$((RUNS + 2))
LOG_LINES_PER_THREAD=100000  # thread CPU time comes in 10 ms ticks under Wine
PROCESS_LIMIT=1800  # seconds: a benchmark program that hangs fails its stage instead
STAGES=" ${TAVURON_BENCH_STAGES:-download whole retry checksum logging coinstaller window proxy} "
stage() { [[ "$STAGES" == *" $1 "* ]]; }

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DTAVURON_TEST_SERVER_PORT="$PORT" -DTAVURON_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bench_programs install_test_ca

export WINEPREFIX="$BUILD/bench-wineprefix"
DATA="$BUILD/bench-data"
SERVED="$DATA/root/upload"
NGINX_RUN="$BUILD/bench-nginx"
CERTS="$BUILD/test-certs"
RESULTS="$BUILD/bench-results.txt"
REPORT="$BUILD/bench-report.md"
CURL_EXE="$ROOT/.deps/curl/bin/curl.exe"
BENCH="$BUILD/bench"
APP="$BUILD/auto-installer/wizard/shell/TavuronAIApp.exe"
APP_TITLE="Orv TavuronAI"

cleanup() {
  bash "$ROOT/scripts/nginx-root.sh" stop "$NGINX_RUN" || true
  rm -rf "$DATA"
  tavuron_stop_display  # also ends the prefix's wineserver and whatever still runs in it
}
TAVURON_PRIVATE_DISPLAY=1 tavuron_start_display
trap cleanup EXIT

wrun() { timeout -k 10 "$PROCESS_LIMIT" bash "$ROOT/scripts/wine-run.sh" "$@"; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }
# Keeps the RESULT lines of one stage, tagged; everything else is shown as it comes. Fails
# with fewer RESULT lines than the program writes when it reaches its end (default 1): a Wine
# program that was killed can still exit with 0.
collect() {
  local stage="$1" want="${2:-1}" seen=0 line
  while IFS= read -r line; do
    line="${line%$'\r'}"
    case "$line" in
      RESULT\ *) echo "stage=$stage ${line#RESULT }" >>"$RESULTS"; echo "  $line"; seen=$((seen + 1)) ;;
      *) echo "  $line" ;;
    esac
  done
  [ "$seen" -ge "$want" ] || { echo "$stage: $seen of $want result lines, the program did not reach its end" >&2; return 1; }
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
size_bytes() { case "$1" in 256m) echo 268435456 ;; 1g) echo 1073741824 ;; esac; }
expect_size() {  # file bytes who
  [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" = "$2" ] || { echo "$3 wrote a short file" >&2; exit 1; }
}

# The wineserver that Wine starts by itself here (Debian's wrapper gives it -p0) begins to
# shut down the moment no Wine program runs, that is between any two programs the script
# runs one after the other; a program that connects just then has its connection reset
# ("wine client error: recvmsg: Connection reset by peer") and dies. One persistent server
# serves the whole run instead, and a new one follows a failed stage together with the end
# of whatever that stage left running in the prefix.
fresh_wineserver() {
  tavuron_wineserver -k 2>/dev/null || true
  tavuron_wineserver -w 2>/dev/null || true
  tavuron_wineserver -p
}

# Runs one stage in a subshell that stops at its first failure, and notes the outcome.
FAILED_STAGES=""
run_stage() {  # name function
  local name="$1" started=$SECONDS rc
  set +e
  ( set -e; "$2" )
  rc=$?
  set -e
  if [ "$rc" = 0 ]; then
    echo "stage=status name=$name outcome=completed seconds=$((SECONDS - started))" >>"$RESULTS"
  else
    echo "stage=status name=$name outcome=failed exit=$rc seconds=$((SECONDS - started))" >>"$RESULTS"
    echo "== stage $name FAILED (exit $rc); the other stages still run" >&2
    FAILED_STAGES="$FAILED_STAGES $name"
    fresh_wineserver
  fi
}

rm -rf "$DATA"
mkdir -p "$SERVED" "$DATA/out"
: >"$RESULTS"
START_LOAD="$(load)"
START_TIME="$(date -u +%FT%TZ)"

# The prefix exists before its persistent wineserver starts (no server can take over from
# the one that creates it); the server's start-up is not part of any figure.
wrun cmd /c exit 0 >/dev/null 2>&1 || true
fresh_wineserver

SERVING=0
declare -A DIGEST
serving_stage() {
# The installers: the benchmark's installer program padded with random bytes to each size.
# Stored files, read once, so that nginx serves them from the page cache.
for size in 256m 1g; do
  file="$SERVED/bench-installer-$size.exe"
  cp "$BENCH/bench_installer.exe" "$file"
  head -c $(( $(size_bytes $size) - $(stat -c %s "$file") )) /dev/urandom >>"$file"
  echo "$size $(sha256sum "$file" | cut -d' ' -f1)" >>"$DATA/digests"
done

bash "$ROOT/tests/server/make-certs.sh" "$CERTS"
wrun "$BUILD/tests/server/install_test_ca.exe" "$(win_path "$CERTS/ca.der")"
bash "$ROOT/scripts/nginx-root.sh" start "$NGINX_RUN" "$DATA/root" "$PORT" "$CERTS/server.pem" "$CERTS/server.key"
}
needs_serving() { [ "$SERVING" = 1 ] || { echo "nothing is served: the serving stage failed" >&2; return 1; }; }
if stage download || stage whole || stage retry || stage checksum || stage proxy; then
  run_stage serving serving_stage
  if [[ "$FAILED_STAGES" != *" serving"* ]]; then
    SERVING=1
    while read -r size digest; do DIGEST[$size]="$digest"; done <"$DATA/digests"
  fi
fi

download_stage() {
needs_serving
echo "== download to file: HttpsTransfer vs bare libcurl program (curl.exe beside as reference)"
for size in 256m 1g; do
  bytes="$(size_bytes $size)"
  url="https://localhost:$PORT/upload/bench-installer-$size.exe"
  out="$DATA/out/download-$size.bin"
  transfer_side() {
    # stderr discarded, as a windowed program has none (libcurl's own meter writes there).
    wrun "$BENCH/bench_download.exe" "$url" "$(win_path "$out")" 2>/dev/null | collect "download-$size"
    expect_size "$out" "$bytes" "the transfer"; rm -f "$out"
  }
  bare_side() {
    wrun "$BENCH/bench_bare_download.exe" "$url" "$(win_path "$out")" 2>/dev/null | collect "download-$size"
    expect_size "$out" "$bytes" "the bare libcurl program"; rm -f "$out"
  }
  curl_side() {
    wrun "$BENCH/bench_launch.exe" "$(win_path "$CURL_EXE")" -s -S -o "$(win_path "$out")" \
      -w 'RESULT side=curl bytes=%{size_download} seconds=%{time_total}\n' "$url" 2>/dev/null \
      | collect "download-$size"
    expect_size "$out" "$bytes" "curl.exe"; rm -f "$out"
  }
  # transfer and bare always next to each other; the order turns every run.
  for run in $(seq 1 "$RUNS"); do
    if [ $((run % 2)) = 1 ]; then transfer_side; bare_side; curl_side; else curl_side; bare_side; transfer_side; fi
  done
done
}
if stage download; then run_stage download download_stage; fi

whole_stage() {
needs_serving
echo "== whole run: wizard from button to installer started vs curl.exe download + bare hash + start"
for size in 256m 1g; do
  bytes="$(size_bytes $size)"
  name="bench-installer-$size.exe"
  cat >"$SERVED/sw_updates_v1.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<SwUpdates>
  <SwUpdate Arch="x64" Version="1.0.0.1" Path="$name" SHA256CheckSum="${DIGEST[$size]}"/>
</SwUpdates>
XML
  peer_file="$DATA/out/$name"
  wizard_side() {
    wrun "$BENCH/bench_whole_run.exe" wizard "$(win_path "$APP")" "$APP_TITLE" "$name" 2>/dev/null \
      | collect "whole-$size"
  }
  peer_side() {
    wrun "$BENCH/bench_launch.exe" "$(win_path "$CURL_EXE")" -s -S -o "$(win_path "$peer_file")" \
      -w 'RESULT side=curl bytes=%{size_download} seconds=%{time_total}\n' \
      "https://localhost:$PORT/upload/$name" 2>/dev/null | collect "whole-$size"
    expect_size "$peer_file" "$bytes" "curl.exe"
    local line
    line="$(wrun "$BENCH/bench_checksum.exe" bare "$(win_path "$peer_file")" | tr -d '\r' | grep '^RESULT' || true)"
    [ "${line##*digest=}" = "${DIGEST[$size]}" ] || { echo "bare hash differs: $line" >&2; exit 1; }
    echo "$line" | collect "whole-$size"
    wrun "$BENCH/bench_whole_run.exe" launch "$(win_path "$peer_file")" | collect "whole-$size"
    rm -f "$peer_file"
  }
  for run in $(seq 1 "$RUNS"); do
    if [ $((run % 2)) = 1 ]; then wizard_side; peer_side; else peer_side; wizard_side; fi
  done
done
rm -f "$SERVED/sw_updates_v1.xml"
}
if stage whole; then run_stage whole whole_stage; fi

retry_stage() {
needs_serving
echo "== retry after a cut at 90 %: the wizard with the cut download's partial file vs a whole run"
size=256m
name="bench-installer-$size.exe"
cat >"$SERVED/sw_updates_v1.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<SwUpdates>
  <SwUpdate Arch="x64" Version="1.0.0.1" Path="$name" SHA256CheckSum="${DIGEST[$size]}"/>
</SwUpdates>
XML
whole_side() {
  wrun "$BENCH/bench_whole_run.exe" wizard "$(win_path "$APP")" "$APP_TITLE" "$name" 2>/dev/null | collect "retry-$size"
}
retry_side() {
  wrun "$BENCH/bench_whole_run.exe" retry "$(win_path "$APP")" "$APP_TITLE" "$name" "$(win_path "$SERVED/$name")" 90 \
    2>/dev/null | collect "retry-$size"
}
for run in $(seq 1 "$RUNS"); do
  if [ $((run % 2)) = 1 ]; then whole_side; retry_side; else retry_side; whole_side; fi
done
rm -f "$SERVED/sw_updates_v1.xml"
}
if stage retry; then run_stage retry retry_stage; fi

checksum_stage() {
needs_serving
echo "== SHA-256 of 1 GiB: ComputeFileSha256 vs bare CNG loop vs host sha256sum"
hashfile="$SERVED/bench-installer-1g.exe"
cat "$hashfile" >/dev/null  # all sides read from the page cache
expected="${DIGEST[1g]}"
echo "stage=checksum bytes=$(stat -c %s "$hashfile")" >>"$RESULTS"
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
}
if stage checksum; then run_stage checksum checksum_stage; fi

proxy_stage() {
STAGE_NAME=proxy
needs_serving
# A run's result lines count only once every check of the run passed. Where the script has
# no such bookkeeping of its own, this stage (a subshell) brings it.
if ! declare -F run_begin >/dev/null; then
  PENDING="$BUILD/bench-pending.txt" RUN_NO=0
  run_begin() { RUN_NO="$1"; : >"$PENDING"; }
  run_commit() { cat "$PENDING" >>"$RESULTS"; : >"$PENDING"; }
  collect() {
    local stage="$1" want="${2:-1}" seen=0 line
    while IFS= read -r line; do
      line="${line%$'\r'}"
      case "$line" in
        RESULT\ *) echo "stage=$stage round=$RUN_NO ${line#RESULT }" >>"$PENDING"; echo "  $line"; seen=$((seen + 1)) ;;
        *) echo "  $line" ;;
      esac
    done
    [ "$seen" = "$want" ] || { echo "$stage: $seen of $want result lines" >&2; return 1; }
  }
fi
proxy_port="${TAVURON_BENCH_PROXY_PORT:-$((PORT + 1))}" squid_run="$BUILD/bench-squid"
echo "== download through a proxy (squid on loopback): HttpsTransfer vs curl.exe -x through the same proxy"
bash "$ROOT/scripts/squid-proxy.sh" start "$squid_run" "$proxy_port"
trap "bash '$ROOT/scripts/squid-proxy.sh' stop '$squid_run'" EXIT
size=256m
bytes="$(size_bytes $size)"
url="https://localhost:$PORT/upload/bench-installer-$size.exe"
out="$DATA/out/proxy-$size.bin"
tunnels() { bash "$ROOT/scripts/squid-proxy.sh" log "$squid_run" | grep -c " CONNECT localhost:$PORT 200 " || true; }
transfer_side() {
  wrun "$BENCH/bench_download.exe" "$url" "$(win_path "$out")" "127.0.0.1:$proxy_port" 2>/dev/null | collect "proxy-$size"
  expect_size "$out" "$bytes" "the transfer"; rm -f "$out"
}
curl_side() {  # curl's own line and the launcher's
  wrun "$BENCH/bench_launch.exe" "$(win_path "$CURL_EXE")" -s -S -x "http://127.0.0.1:$proxy_port" -o "$(win_path "$out")" \
    -w 'RESULT side=curl bytes=%{size_download} seconds=%{time_total}\n' "$url" 2>/dev/null | collect "proxy-$size" 2
  expect_size "$out" "$bytes" "curl.exe"; rm -f "$out"
}
for run in $(seq 1 "$RUNS"); do
  run_begin "$run"
  before="$(tunnels)"
  if [ $((run % 2)) = 1 ]; then transfer_side; curl_side; else curl_side; transfer_side; fi
  # Both sides went through the proxy: squid logs each tunnel once it has closed.
  [ "$(tunnels)" = $((before + 2)) ] || { echo "not both sides went through the proxy" >&2; exit 1; }
  run_commit
done
}
if stage proxy; then run_stage proxy proxy_stage; fi

if [ "$SERVING" = 1 ]; then
  bash "$ROOT/scripts/nginx-root.sh" stop "$NGINX_RUN" || true
  rm -rf "$DATA/root"
fi

logging_stage() {
echo "== logging: 4 threads through the log manager vs one thread writing straight to a file"
wrun "$BENCH/bench_logging.exe" "$(win_path "$DATA")" "$RUNS" "$LOG_LINES_PER_THREAD" | collect logging $((RUNS + 2))
wrun "$BENCH/bench_logging.exe" "$(win_path "$DATA")" "$RUNS" $((LOG_LINES_PER_THREAD / 4)) debug \
  | collect logging-debug $((RUNS + 2))
}
if stage logging; then run_stage logging logging_stage; fi

coinstaller_stage() {
echo "== co-installer export (0x1E) with $SLEEPERS idle processes vs a bare snapshot walk"
wrun "$BENCH/bench_coinstaller.exe" "$SLEEPERS" "$COINSTALLER_CALLS" \
  "$(win_path "$BUILD/auto-installer/coinstaller/TavuronAICoInstaller.dll")" | collect coinstaller
}
if stage coinstaller; then run_stage coinstaller coinstaller_stage; fi

window_stage() {
echo "== wizard start to visible window vs a minimal dialog"
wrun "$BENCH/bench_window_start.exe" "$WINDOW_RUNS" "$(win_path "$APP")" "$APP_TITLE" \
  "$(win_path "$BENCH/bench_minimal_dialog.exe")" "Tavuron bench dialog" | collect window $((WINDOW_RUNS + 1))
echo "== wizard start-up steps (the same program with its steps marked)"
wrun "$BENCH/bench_window_start.exe" steps "$RUNS" "$(win_path "$BENCH/bench_wizard_traced.exe")" "$APP_TITLE" \
  "$(win_path "$DATA/startup-trace.txt")" | collect window-steps "$RUNS"
}
if stage window; then run_stage window window_stage; fi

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
if [ -n "$FAILED_STAGES" ]; then echo "failed stages:$FAILED_STAGES" >&2; exit 1; fi
