#!/usr/bin/env bash
# The fuzz script tells a machine stall from a slow input. The target is built with an
# injected delay on one input ("fuzz-injected-delay", tests/fuzz/UpdateManifestFuzz.cpp):
#   stall  the delay happens once only (the replays are fast): a stall, exit 0
#   slow   the delay happens every time: a finding, exit 1
#   timeout  a one-time delay beyond the timeout: the pass ends early, a stall, exit 0
#   hang   a delay beyond the timeout every time: a finding, exit 1
# Usage: stall_test.sh stall|slow BUILD_DIR
set -uo pipefail
MODE="$1"
BUILD_DIR="$2"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$MODE-XXXXXX")"
trap 'rm -rf -- "$WORK"' EXIT
mkdir "$WORK/seeds"
printf 'fuzz-injected-delay' >"$WORK/seeds/delayed"
cp -- "$ROOT/tests/fuzz/corpus/plain.xml" "$WORK/seeds/"

export FUZZ_TARGETS=manifest FUZZ_EXTRA_FLAGS="-DFUZZ_INJECTED_DELAY" FUZZ_SEEDS="$WORK/seeds" FUZZ_SLOW_SECONDS=1 FUZZ_DELAY_MS=1600
case "$MODE" in stall|timeout) export FUZZ_DELAY_ONCE="$WORK/delayed-once" ;; esac
case "$MODE" in timeout|hang) export FUZZ_TIMEOUT_SECONDS=1 FUZZ_DELAY_MS=4000 ;; esac

code=0
output="$(bash "$ROOT/scripts/fuzz.sh" 3 "$BUILD_DIR" 2>&1)" || code=$?
echo "$output"
echo "fuzz.sh exited $code"

fail() { echo "FAIL: $*"; exit 1; }
grep -q '^stat::number_of_executed_units' <<<"$output" || fail "the run's figures are missing"
grep -q '^stat::slowest_unit_time_sec' <<<"$output" || fail "the slowest unit is missing from the figures"
case "$MODE" in
  stall)
    [ "$code" = 0 ] || fail "a one-time delay made the run fail"
    grep -q '^fuzz: stall, not a finding: slow-unit-.*over 1 s in the run, replayed in [0-9]* ms and [0-9]* ms' \
      <<<"$output" || fail "the stall is not reported with its figures"
    grep -q 'FINDING' <<<"$output" && fail "a stall was reported as a finding"
    ;;
  timeout)
    [ "$code" = 0 ] || fail "a one-time delay beyond the timeout made the run fail"
    grep -q '^fuzz: stall, not a finding: timeout-.*over 1 s in the run, replayed in [0-9]* ms and [0-9]* ms' \
      <<<"$output" || fail "the timed-out stall is not reported with its figures"
    grep -q 'FINDING' <<<"$output" && fail "a stall was reported as a finding"
    ;;
  hang)
    [ "$code" = 1 ] || fail "an input past the timeout every time did not fail the run"
    grep -q '^fuzz: FINDING (slow unit fails when replayed' <<<"$output" \
      || fail "the input that times out again is not reported as a finding"
    ;;
  slow)
    [ "$code" = 1 ] || fail "an input slow every time did not fail the run"
    grep -q '^fuzz: FINDING (slow input: replayed in [0-9]* ms and [0-9]* ms, threshold 1 s)' <<<"$output" \
      || fail "the slow input is not reported as a finding"
    ;;
  *) fail "unknown mode $MODE" ;;
esac
echo "ok: $MODE"
