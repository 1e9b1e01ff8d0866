#!/usr/bin/env bash
# Builds the benchmark programs and runs every benchmark under Wine, each side by side
# with its peers (A B, B A, ...), then prints the table of ratios and absolute figures,
# each with its goal.
#   TAVURON_BUILD_DIR  build directory (default: build-bench)
#   TAVURON_BENCH_PORT loopback port of the benchmark's own nginx (default 48601); the
#                      wizard built here asks https://localhost:PORT for its updates
#   TAVURON_BENCH_RUNS pairs per figure (default 5)
#   TAVURON_BENCH_DOWNLOAD_RUNS pairs of the download figures (default: twice the above)
#   TAVURON_BENCH_STAGES stages to run (default: download whole retry checksum logging coinstaller
#                      window window-steps proxy)
#   TAVURON_BENCH_FAULT  the benchmark's own check, breaks one run on purpose:
#                      STAGE:RUN:fail-after-result  the first program of that run that prints a
#                                                   result line exits with 3 after it
#                      whole:RUN:installer-present   an installer is left before that run's press
#   TAVURON_BENCH_PROXY_PORT loopback port of the proxy stage's squid (default: PORT + 1)
# Uses its own Wine prefix (<build>/bench-wineprefix) and its own virtual display. A stage
# that fails is marked failed in the report; the stages after it still run. Result lines
# count only when every check of their run passed (bench/results.sh). Measures the wizard
# and the co-installer as they ship: stripped as scripts/finish-binaries.sh does.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD="${TAVURON_BUILD_DIR:-$ROOT/build-bench}"
PORT="${TAVURON_BENCH_PORT:-48601}"
RUNS="${TAVURON_BENCH_RUNS:-5}"
# A single download pair varies by a quarter either way here, and which side goes first
# matters in some runs: more pairs, and as many of each order.
DOWNLOAD_RUNS="${TAVURON_BENCH_DOWNLOAD_RUNS:-$((2 * RUNS))}"
SLEEPERS=200
COINSTALLER_CALLS=30
WINDOW_RUNS=$((RUNS + 2))
LOG_LINES_PER_THREAD=100000  # thread CPU time comes in 10 ms ticks under Wine
PROCESS_LIMIT=1800  # seconds: a benchmark program that hangs fails its stage instead
ALL_STAGES="download whole retry checksum logging coinstaller window window-steps proxy"
STAGES=" ${TAVURON_BENCH_STAGES:-$ALL_STAGES} "
stage() { [[ "$STAGES" == *" $1 "* ]]; }
FAULT="${TAVURON_BENCH_FAULT:-}"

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
PENDING="$BUILD/bench-pending.txt"
REPORT="$BUILD/bench-report.md"
CURL_EXE="$ROOT/.deps/curl/bin/curl.exe"
BENCH="$BUILD/bench"
SHIPPED="$DATA/shipped"
APP="$SHIPPED/TavuronAIApp.exe"
COINSTALLER="$SHIPPED/TavuronAICoInstaller.dll"
APP_TITLE="Orv TavuronAI"
source "$ROOT/bench/results.sh"
STAGE_FAILED_HOOK=fresh_wineserver

cleanup() {
  bash "$ROOT/scripts/nginx-root.sh" stop "$NGINX_RUN" || true
  rm -rf "$DATA"
  tavuron_stop_display  # also ends the prefix's wineserver and whatever still runs in it
}
TAVURON_PRIVATE_DISPLAY=1 tavuron_start_display
trap cleanup EXIT

wrun() { timeout -k 10 "$PROCESS_LIMIT" bash "$ROOT/scripts/wine-run.sh" "$@"; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }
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

# The fault of TAVURON_BENCH_FAULT for this stage and run, if any.
fault_here() {  # stage kind
  [ "$FAULT" = "$1:$RUN_NO:$2" ]
}
# Sets the environment of the programs of a run that is broken on purpose.
fault_env() {  # stage
  if fault_here "$1" fail-after-result; then export TAVURON_BENCH_FAIL_AFTER_RESULT=1
  else unset TAVURON_BENCH_FAIL_AFTER_RESULT; fi
}

# Bytes the installer `name` was sent with since access-log line `from`: "requests=N
# bytes=B statuses=S,..." from nginx's own log.
served_since() {  # from name
  awk -v from="$1" -v path="/upload/$2" 'NR > from && $7 == path {
      n++; bytes += $10; statuses = statuses (statuses == "" ? "" : ",") $9 }
    END { printf "requests=%d bytes=%d statuses=%s\n", n, bytes, (statuses == "" ? "none" : statuses) }' \
    "$NGINX_RUN/access.log"
}
log_lines() { wc -l <"$NGINX_RUN/access.log"; }

rm -rf "$DATA"
mkdir -p "$SERVED" "$DATA/out" "$SHIPPED"
: >"$RESULTS"
: >"$PENDING"
printf 'stage=run started=%s cpus=%s memory_gib=%s load_start=%s runs=%s download_runs=%s model=%s wine=%s\n' \
  "$(date -u +%FT%TZ)" "$(nproc)" "$(free -g | awk '/^Mem:/{print $2}')" "$(load | tr ' ' '/')" "$RUNS" "$DOWNLOAD_RUNS" \
  "$(lscpu | sed -n 's/^Model name: *//p' | head -n1 | tr ' ' '_')" \
  "$( (/usr/lib/wine/wine64 --version 2>/dev/null || wine64 --version) | tr ' ' '_')" >>"$RESULTS"
echo "stage=run selected=$(echo $STAGES | tr ' ' ',') all=$(echo $ALL_STAGES | tr ' ' ',')" >>"$RESULTS"

# The deliverables as they ship: debug data moved out, stripped. The start-up peer and the
# traced copies of the wizard and of its peers too, so that loading them costs what loading
# the shipped wizard costs.
cp "$BUILD/auto-installer/wizard/shell/TavuronAIApp.exe" "$BUILD/auto-installer/coinstaller/TavuronAICoInstaller.dll" \
  "$BENCH/bench_wizard_traced.exe" "$BENCH/bench_wizard_dialog_traced.exe" "$BENCH/bench_startup_peer.exe" \
  "$BENCH/bench_startup_peer_traced.exe" "$SHIPPED/"
TRACED_APP="$SHIPPED/bench_wizard_traced.exe"
TRACED_DIALOG="$SHIPPED/bench_wizard_dialog_traced.exe"
PEER="$SHIPPED/bench_startup_peer.exe"
TRACED_PEER="$SHIPPED/bench_startup_peer_traced.exe"
OBJCOPY="$(sed -n 's/^CMAKE_OBJCOPY:[A-Z]*=//p' "$BUILD/CMakeCache.txt" | head -n1)" \
  bash "$ROOT/scripts/finish-binaries.sh" "$DATA/shipped-symbols" "$APP" "$COINSTALLER" "$TRACED_APP" "$TRACED_DIALOG" \
  "$PEER" "$TRACED_PEER"
echo "== measuring the shipped builds: wizard $(stat -c %s "$APP") bytes, co-installer $(stat -c %s "$COINSTALLER") bytes"

# The prefix exists before its persistent wineserver starts (no server can take over from
# the one that creates it); the server's start-up is not part of any figure.
wrun cmd /c exit 0 >/dev/null 2>&1 || true
fresh_wineserver
# The prefix outlives a run: an installer an earlier run left (one stopped part-way, or
# broken on purpose) goes now, once. Within this run, one found before a press fails it.
wrun "$BENCH/bench_whole_run.exe" clear bench-installer-256m.exe bench-installer-1g.exe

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

# A side's program, with the run's fault in its environment.
bench_run() { fault_env "$STAGE_NAME"; wrun "$@"; }

download_stage() {
STAGE_NAME=download
needs_serving
echo "== download to file: HttpsTransfer vs bare libcurl program (curl.exe beside as reference)"
for size in 256m 1g; do
  bytes="$(size_bytes $size)"
  url="https://localhost:$PORT/upload/bench-installer-$size.exe"
  out="$DATA/out/download-$size.bin"
  transfer_side() {
    # stderr discarded, as a windowed program has none (libcurl's own meter writes there).
    bench_run "$BENCH/bench_download.exe" "$url" "$(win_path "$out")" 2>/dev/null | collect "download-$size"
    expect_size "$out" "$bytes" "the transfer"; rm -f "$out"
  }
  bare_side() {
    bench_run "$BENCH/bench_bare_download.exe" "$url" "$(win_path "$out")" 2>/dev/null | collect "download-$size"
    expect_size "$out" "$bytes" "the bare libcurl program"; rm -f "$out"
  }
  curl_side() {  # curl's own line and the launcher's
    bench_run "$BENCH/bench_launch.exe" "$(win_path "$CURL_EXE")" -s -S -o "$(win_path "$out")" \
      -w 'RESULT side=curl bytes=%{size_download} seconds=%{time_total}\n' "$url" 2>/dev/null \
      | collect "download-$size" 2
    expect_size "$out" "$bytes" "curl.exe"; rm -f "$out"
  }
  # transfer and bare always next to each other; the order turns every run.
  for run in $(seq 1 "$DOWNLOAD_RUNS"); do
    run_begin "$run"
    if [ $((run % 2)) = 1 ]; then transfer_side; bare_side; curl_side; else curl_side; bare_side; transfer_side; fi
    run_commit
  done
done
}
if stage download; then run_stage download download_stage; fi

publish_manifest() {  # name digest
  cat >"$SERVED/sw_updates_v1.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<SwUpdates>
  <SwUpdate Arch="x64" Version="1.0.0.1" Path="$1" SHA256CheckSum="$2"/>
</SwUpdates>
XML
}

# The bare hash of `file` and its start as the wizard starts it: the end of every peer.
hash_and_start() {  # stage file digest
  local digest
  bench_run "$BENCH/bench_checksum.exe" bare "$(win_path "$2")" | collect "$1" 1 part=hash
  digest="$(sed -n 's/.* part=hash .*digest=\([0-9a-f]*\).*/\1/p' "$PENDING" | tail -n 1)"
  [ "$digest" = "$3" ] || { echo "bare hash differs: $digest" >&2; return 1; }
  bench_run "$BENCH/bench_whole_run.exe" launch "$(win_path "$2")" | collect "$1" 1 part=start
}

whole_stage() {
STAGE_NAME=whole
needs_serving
echo "== whole run: wizard from button to installer started vs bare libcurl download + bare hash + start"
echo "   (curl.exe download + the same hash and start beside as reference)"
for size in 256m 1g; do
  bytes="$(size_bytes $size)"
  name="bench-installer-$size.exe"
  publish_manifest "$name" "${DIGEST[$size]}"
  peer_file="$DATA/out/$name"
  wizard_side() {
    if fault_here whole installer-present; then
      wrun "$BENCH/bench_whole_run.exe" leave-installer "$name" "$(win_path "$SERVED/$name")"
    fi
    bench_run "$BENCH/bench_whole_run.exe" wizard "$(win_path "$APP")" "$APP_TITLE" "$name" 2>/dev/null \
      | collect "whole-$size"
  }
  bare_side() {
    bench_run "$BENCH/bench_bare_download.exe" "https://localhost:$PORT/upload/$name" "$(win_path "$peer_file")" \
      2>/dev/null | collect "whole-$size" 1 part=download
    expect_size "$peer_file" "$bytes" "the bare libcurl program"
    hash_and_start "whole-$size" "$peer_file" "${DIGEST[$size]}"
    rm -f "$peer_file"
  }
  curl_side() {
    bench_run "$BENCH/bench_launch.exe" "$(win_path "$CURL_EXE")" -s -S -o "$(win_path "$peer_file")" \
      -w 'RESULT side=curl bytes=%{size_download} seconds=%{time_total}\n' \
      "https://localhost:$PORT/upload/$name" 2>/dev/null | collect "whole-$size" 2 part=reference
    expect_size "$peer_file" "$bytes" "curl.exe"
    rm -f "$peer_file"
  }
  for run in $(seq 1 "$RUNS"); do
    run_begin "$run"
    if [ $((run % 2)) = 1 ]; then wizard_side; bare_side; curl_side; else curl_side; bare_side; wizard_side; fi
    run_commit
  done
done
rm -f "$SERVED/sw_updates_v1.xml"
}
if stage whole; then run_stage whole whole_stage; fi

retry_stage() {
STAGE_NAME=retry
needs_serving
echo "== retry after a cut at 90 %: the wizard with the cut download's partial file vs a bare Range"
echo "   download of the rest + bare hash + start (a whole run of the wizard beside as reference)"
size=256m
bytes="$(size_bytes $size)"
name="bench-installer-$size.exe"
publish_manifest "$name" "${DIGEST[$size]}"
peer_file="$DATA/out/$name"
# What each side was sent, from nginx's log.
served_line() {  # from part
  echo "RESULT side=served part=$2 $(served_since "$1" "$name")"
}
whole_side() {
  bench_run "$BENCH/bench_whole_run.exe" wizard "$(win_path "$APP")" "$APP_TITLE" "$name" 2>/dev/null \
    | collect "retry-$size" 1 part=reference
}
retry_side() {
  local from
  from="$(log_lines)"
  bench_run "$BENCH/bench_whole_run.exe" retry "$(win_path "$APP")" "$APP_TITLE" "$name" "$(win_path "$SERVED/$name")" 90 \
    2>/dev/null | collect "retry-$size"
  served_line "$from" wizard | collect "retry-$size"
}
bare_side() {
  local from kept=$((bytes * 90 / 100))
  head -c "$kept" "$SERVED/$name" >"$peer_file"  # what the cut left; not timed
  from="$(log_lines)"
  bench_run "$BENCH/bench_bare_download.exe" --resume "https://localhost:$PORT/upload/$name" "$(win_path "$peer_file")" \
    2>/dev/null | collect "retry-$size" 1 part=download
  served_line "$from" bare | collect "retry-$size"
  expect_size "$peer_file" "$bytes" "the bare Range download"
  hash_and_start "retry-$size" "$peer_file" "${DIGEST[$size]}"
  rm -f "$peer_file"
}
for run in $(seq 1 "$RUNS"); do
  run_begin "$run"
  if [ $((run % 2)) = 1 ]; then retry_side; bare_side; whole_side; else whole_side; bare_side; retry_side; fi
  run_commit
done
rm -f "$SERVED/sw_updates_v1.xml"
}
if stage retry; then run_stage retry retry_stage; fi

checksum_stage() {
STAGE_NAME=checksum
needs_serving
echo "== SHA-256 of 1 GiB: ComputeFileSha256 vs bare CNG loop vs host sha256sum"
hashfile="$SERVED/bench-installer-1g.exe"
cat "$hashfile" >/dev/null  # all sides read from the page cache
expected="${DIGEST[1g]}"
echo "stage=checksum bytes=$(stat -c %s "$hashfile")" >>"$RESULTS"
cng_side() {
  local digest
  bench_run "$BENCH/bench_checksum.exe" "$1" "$(win_path "$hashfile")" | collect checksum
  digest="$(tail -n 1 "$PENDING" | sed -n 's/.*digest=\([0-9a-f]*\).*/\1/p')"
  [ "$digest" = "$expected" ] || { echo "$1 digest differs from sha256sum" >&2; return 1; }
}
host_side() {
  local t0 t1 digest
  t0="$(date +%s.%N)"
  digest="$(sha256sum "$hashfile" | cut -d' ' -f1)"
  t1="$(date +%s.%N)"
  [ "$digest" = "$expected" ] || { echo "sha256sum is not repeatable" >&2; return 1; }
  echo "RESULT side=sha256sum seconds=$(python3 -c "print('%.3f' % ($t1 - $t0))")" | collect checksum
}
for run in $(seq 1 "$RUNS"); do
  run_begin "$run"
  if [ $((run % 2)) = 1 ]; then cng_side product; cng_side bare; host_side
  else host_side; cng_side bare; cng_side product; fi
  run_commit
done
}
if stage checksum; then run_stage checksum checksum_stage; fi

proxy_stage() {
STAGE_NAME=proxy
needs_serving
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
  bench_run "$BENCH/bench_download.exe" "$url" "$(win_path "$out")" "127.0.0.1:$proxy_port" 2>/dev/null | collect "proxy-$size"
  expect_size "$out" "$bytes" "the transfer"; rm -f "$out"
}
curl_side() {  # curl's own line and the launcher's
  bench_run "$BENCH/bench_launch.exe" "$(win_path "$CURL_EXE")" -s -S -x "http://127.0.0.1:$proxy_port" -o "$(win_path "$out")" \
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

# The stages below measure inside one program each: that program is the run.
logging_stage() {
STAGE_NAME=logging
echo "== logging: 4 threads through the log manager vs one thread writing straight to a file"
run_begin 1
bench_run "$BENCH/bench_logging.exe" "$(win_path "$DATA")" "$RUNS" "$LOG_LINES_PER_THREAD" | collect logging $((RUNS + 2))
run_commit
run_begin 2
bench_run "$BENCH/bench_logging.exe" "$(win_path "$DATA")" "$RUNS" $((LOG_LINES_PER_THREAD / 4)) debug \
  | collect logging-debug $((RUNS + 2))
run_commit
}
if stage logging; then run_stage logging logging_stage; fi

coinstaller_stage() {
STAGE_NAME=coinstaller
echo "== co-installer export (0x1E) with $SLEEPERS idle processes vs a bare snapshot walk"
run_begin 1
bench_run "$BENCH/bench_coinstaller.exe" "$SLEEPERS" "$COINSTALLER_CALLS" "$(win_path "$COINSTALLER")" \
  | collect coinstaller
run_commit
}
if stage coinstaller; then run_stage coinstaller coinstaller_stage; fi

window_stage() {
STAGE_NAME=window
echo "== wizard start to visible window vs the start-up peer (the wizard's prescribed start-up calls, bare)"
run_begin 1
bench_run "$BENCH/bench_window_start.exe" "$WINDOW_RUNS" "$(win_path "$APP")" "$APP_TITLE" \
  "$(win_path "$PEER")" "Tavuron bench start-up peer" | collect window $((WINDOW_RUNS + 1))
run_commit
echo "== wizard start to visible window vs a dialog with the wizard's template, manifest and imports (reference)"
run_begin 2
bench_run "$BENCH/bench_window_start.exe" "$WINDOW_RUNS" "$(win_path "$APP")" "$APP_TITLE" \
  "$(win_path "$BENCH/bench_wizard_dialog.exe")" "Tavuron bench wizard dialog" | collect window-dialog $((WINDOW_RUNS + 1))
run_commit
echo "== wizard start to visible window vs the bare minimal dialog (reference)"
run_begin 3
bench_run "$BENCH/bench_window_start.exe" "$WINDOW_RUNS" "$(win_path "$APP")" "$APP_TITLE" \
  "$(win_path "$BENCH/bench_minimal_dialog.exe")" "Tavuron bench dialog" | collect window-minimal $((WINDOW_RUNS + 1))
run_commit
}
if stage window; then run_stage window window_stage; fi

window_steps_stage() {
STAGE_NAME=window-steps
echo "== wizard start-up steps beside the wizard-like dialog's and the start-up peer's (all with their steps marked,"
echo "   stripped)"
run_begin 1
bench_run "$BENCH/bench_window_start.exe" steps "$RUNS" "$(win_path "$DATA/startup-trace.txt")" \
  "$(win_path "$TRACED_APP")" "$APP_TITLE" "$(win_path "$TRACED_DIALOG")" "Tavuron bench wizard dialog" \
  "$(win_path "$TRACED_PEER")" "Tavuron bench start-up peer" | collect window-steps $((3 * RUNS))
run_commit
}
if stage window-steps; then run_stage window-steps window_steps_stage; fi

echo "stage=run load_end=$(load | tr ' ' '/')" >>"$RESULTS"
python3 "$ROOT/bench/summarize.py" "$RESULTS" | tee "$REPORT"
echo "(report: $REPORT, raw figures: $RESULTS; python3 bench/summarize.py $RESULTS --update docs/benchmarks.md"
echo " puts the report of a full run into the notes)"
if [ -n "$FAILED_STAGES" ]; then echo "failed stages:$FAILED_STAGES" >&2; exit 1; fi
