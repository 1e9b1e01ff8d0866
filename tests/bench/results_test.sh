#!/usr/bin/env bash
# The benchmark's own bookkeeping (bench/results.sh, bench/summarize.py) with stand-in
# programs: a run's lines count only when every check of the run passed, each side must
# print all its lines, and every stage is marked completed or failed in the report.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/bench-results-XXXXXX")"
trap 'rm -rf -- "$WORK"' EXIT
RESULTS="$WORK/results.txt"
PENDING="$WORK/pending.txt"
: >"$RESULTS"
source "$ROOT/bench/results.sh"
HOOK_RAN=0
note_hook() { HOOK_RAN=$((HOOK_RAN + 1)); }
STAGE_FAILED_HOOK=note_hook

# A stand-in program: prints its result lines, then ends with its exit code.
program() {  # exit_code line...
  local code="$1"
  shift
  printf 'RESULT %s\r\n' "$@"
  return "$code"
}
# One download round as bench.sh measures it: the transfer, the bare program and curl.exe
# through its launcher (two lines). BREAK names what goes wrong in round BREAK_ROUND.
download_round() {  # round
  local transfer_code=0 curl_lines=("side=curl bytes=1048576 seconds=$1" "side=launched exit=0 wall_ms=1 peak_ws_after_exit=1 peak_ws_sampled=1")
  if [ "$1" = "${BREAK_ROUND:-0}" ]; then
    case "$BREAK" in
      fails-after-its-line) transfer_code=3 ;;
      prints-too-little) curl_lines=("${curl_lines[0]}") ;;
    esac
  fi
  run_begin "$1"
  program "$transfer_code" "side=transfer bytes=1048576 seconds=0.5 peak_ws_before=1 peak_ws=2" | collect download-256m
  program 0 "side=bare bytes=1048576 seconds=0.$((4 + $1))" | collect download-256m
  program 0 "${curl_lines[@]}" | collect download-256m 2
  run_commit
}
download_stage() { local r; for r in 1 2 3; do download_round "$r"; done; }

fail() { echo "FAIL: $*"; echo "--- results:"; cat "$RESULTS"; exit 1; }
failures=0
check_case() {  # name break expected_outcome expected_rounds
  : >"$RESULTS"
  FAILED_STAGES=""
  HOOK_RAN=0
  BREAK="$2" BREAK_ROUND=2
  run_stage download download_stage >"$WORK/stdout" 2>"$WORK/stderr"
  local outcome rounds report
  outcome="$(sed -n 's/^stage=status name=download outcome=\([a-z]*\).*/\1/p' "$RESULTS")"
  rounds="$(grep -o 'round=[0-9]*' "$RESULTS" | sort -u | tr '\n' ' ')"
  report="$(python3 "$ROOT/bench/summarize.py" "$RESULTS")"
  local ok=1
  [ "$outcome" = "$3" ] || { echo "     outcome $outcome, expected $3"; ok=0; }
  [ "$rounds" = "$4" ] || { echo "     rounds kept '$rounds', expected '$4'"; ok=0; }
  [ -s "$PENDING" ] && { echo "     lines left pending"; ok=0; }
  if [ "$3" = failed ]; then
    [ "$HOOK_RAN" = 1 ] || { echo "     the failed-stage hook ran $HOOK_RAN times"; ok=0; }
    grep -q '^| download | FAILED (exit ' <<<"$report" || { echo "     the stage table does not mark the stage failed"; ok=0; }
    grep -q 'throughput vs bare libcurl .*STAGE FAILED part-way' <<<"$report" \
      || { echo "     the figure does not say its stage failed"; ok=0; }
  else
    grep -q '^| download | completed |' <<<"$report" || { echo "     the stage table does not mark the stage completed"; ok=0; }
  fi
  # Only the kept rounds are paired: the bare program took 0.5, 0.6 and 0.7 s in rounds 1 to 3.
  local expect_pairs="1.00; n=1"
  [ "$4" = "round=1 round=2 round=3 " ] && expect_pairs="1.00 1.20 1.40; n=3"
  grep -q "throughput vs bare libcurl | .*(pairs $expect_pairs)" <<<"$report" \
    || { echo "     the report pairs other rounds than the kept ones:"; grep 'vs bare libcurl' <<<"$report"; ok=0; }
  # The goal is >= 0.95; the median of the kept pairs is 1.00 or 1.20.
  grep -q "throughput vs bare libcurl | 1\.[0-9]* | higher | >= 0.95 | yes |" <<<"$report" \
    || { echo "     the met goal is not marked yes"; ok=0; }
  if [ "$ok" = 1 ]; then echo "ok   $1"; else echo "FAIL $1"; sed 's/^/     | /' "$WORK/stderr"; failures=$((failures + 1)); fi
}

check_case "every check passed: all rounds count" none completed "round=1 round=2 round=3 "
check_case "a program that fails after printing its line fails the stage; its round is left out" \
  fails-after-its-line failed "round=1 "
check_case "a side that printed one of its two lines fails the stage; its round is left out" \
  prints-too-little failed "round=1 "
grep -q 'did not print all its lines' "$WORK/stderr" || { echo "FAIL the short side is not named"; failures=$((failures + 1)); }

# A stage that never reaches its first commit, and the step table's stage, are marked too.
: >"$RESULTS"
steps_stage() { run_begin 1; program 1 "run=1 visible_ms=10 entry=5" | collect window-steps; run_commit; }
run_stage window-steps steps_stage >/dev/null 2>&1
report="$(python3 "$ROOT/bench/summarize.py" "$RESULTS")"
if grep -q '^| window-steps | FAILED (exit 1) |' <<<"$report" && grep -q 'STAGE FAILED, from the starts before' <<<"$report" \
   && ! grep -q 'visible_ms\|| entry |' <<<"$report"; then
  echo "ok   the step table's stage is marked failed and shows no step of the failed start"
else
  echo "FAIL the step table's failure"; echo "$report" | sed 's/^/     | /'; failures=$((failures + 1))
fi

# The step table's stage with both traced programs: the spans of each, side by side.
: >"$RESULTS"
for r in 1 2 3; do
  echo "stage=window-steps round=1 run=$r program=a visible_ms=$((150 + r)) entry=100 single_instance=104 logging=106" \
    "com=108 window_class=109 common_controls=110 dialog=$((148 + r)) shown=$((152 + r))" >>"$RESULTS"
  echo "stage=window-steps round=1 run=$r program=b visible_ms=$((130 + r)) entry=90 common_controls=91" \
    "dialog=$((128 + r)) shown=$((131 + r))" >>"$RESULTS"
done
echo "stage=status name=window-steps outcome=completed seconds=1" >>"$RESULTS"
report="$(python3 "$ROOT/bench/summarize.py" "$RESULTS")"
# Medians: the wizard visible at 152 (entry 100, controls 110, dialog 150), the dialog at 132
# (entry 90, controls 91, dialog 130).
if grep -q '^| entry | 100.0 | 100.0 |$' <<<"$report" \
   && grep -q '^| process start to entry (loading) | 100.0 | 90.0 | +10.0 |$' <<<"$report" \
   && grep -q '^| entry to common controls ([^|]*) | 10.0 | 1.0 | +9.0 |$' <<<"$report" \
   && grep -q '^| common controls to dialog created ([^|]*) | 40.0 | 39.0 | +1.0 |$' <<<"$report" \
   && grep -q '^| process start to visible | 152.0 | 132.0 | +20.0 |$' <<<"$report"; then
  echo "ok   the step table takes the wizard's starts, and the span table sets both programs side by side"
else
  echo "FAIL the span table"; echo "$report" | sed 's/^/     | /'; failures=$((failures + 1))
fi

# With the start-up peer traced too: its spans in columns of their own, beside the dialog's,
# and the steps only the wizard and the peer mark split the work before the dialog.
: >"$RESULTS"
for r in 1 2 3; do
  echo "stage=window-steps round=1 run=$r program=a visible_ms=$((150 + r)) entry=100 single_instance=104 logging=106" \
    "com=108 window_class=109 common_controls=110 dialog=$((148 + r)) shown=$((152 + r))" >>"$RESULTS"
  echo "stage=window-steps round=1 run=$r program=b visible_ms=$((130 + r)) entry=90 common_controls=91" \
    "dialog=$((128 + r)) shown=$((131 + r))" >>"$RESULTS"
  echo "stage=window-steps round=1 run=$r program=c visible_ms=$((140 + r)) entry=92 single_instance=95 logging=96" \
    "com=97 window_class=98 common_controls=99 dialog=$((137 + r)) shown=$((141 + r))" >>"$RESULTS"
done
echo "stage=status name=window-steps outcome=completed seconds=1" >>"$RESULTS"
report="$(python3 "$ROOT/bench/summarize.py" "$RESULTS")"
# The peer: entry 92, single instance after 3 ms, logging 1, COM 1, class 1, controls 1;
# dialog 139 (40 after the controls), visible 142.
if grep -q '^| Span | Wizard (ms) | Start-up peer (ms) | Wizard - peer (ms) | Wizard-like dialog (ms) | Wizard - dialog (ms) |$' <<<"$report" \
   && grep -q '^| process start to entry (loading) | 100.0 | 92.0 | +8.0 | 90.0 | +10.0 |$' <<<"$report" \
   && grep -q '^| entry to common controls ([^|]*) | 10.0 | 7.0 | +3.0 | 1.0 | +9.0 |$' <<<"$report" \
   && grep -q '^| - single-instance snapshot walk | 4.0 | 3.0 | +1.0 | - | - |$' <<<"$report" \
   && grep -q "^| - logging's start | 2.0 | 1.0 | +1.0 | - | - |$" <<<"$report" \
   && grep -q '^| common controls to dialog created ([^|]*) | 40.0 | 40.0 | +0.0 | 39.0 | +1.0 |$' <<<"$report" \
   && grep -q '^| process start to visible | 152.0 | 142.0 | +10.0 | 132.0 | +20.0 |$' <<<"$report" \
   && grep -q 'the traced start-up peer and the traced wizard-like dialog, started in turn (medians of 3 / 3 starts' \
     <<<"$report"; then
  echo "ok   the span table gives the start-up peer's column beside the dialog's, and splits what only they mark"
else
  echo "FAIL the span table with the start-up peer"; echo "$report" | sed 's/^/     | /'; failures=$((failures + 1))
fi

# The window figures: the start-up peer carries the goal, the two dialogs are references.
: >"$RESULTS"
for r in 1 2 3; do
  echo "stage=window round=1 run=$r a_ms=$((104 + r)) b_ms=100 a_responsive_ms=$((110 + r)) b_responsive_ms=100" >>"$RESULTS"
  echo "stage=window-dialog round=2 run=$r a_ms=120 b_ms=100 a_responsive_ms=120 b_responsive_ms=100" >>"$RESULTS"
  echo "stage=window-minimal round=3 run=$r a_ms=150 b_ms=100 a_responsive_ms=150 b_responsive_ms=100" >>"$RESULTS"
done
echo "stage=status name=window outcome=completed seconds=1" >>"$RESULTS"
report="$(python3 "$ROOT/bench/summarize.py" "$RESULTS")"
if grep -q '^| Wizard start to visible window vs start-up peer | 1.06 | lower | <= 1.10 | yes | TavuronAIApp 106 ms vs start-up peer 100 ms (pairs 1.05 1.06 1.07; n=3) |$' <<<"$report" \
   && grep -q '^| Wizard start to answering window vs start-up peer (message loop runs) | 1.12 | lower | none' <<<"$report" \
   && grep -q '^| Wizard start to visible window vs wizard-like dialog (reference) | 1.20 | lower | none | - |' <<<"$report" \
   && grep -q '^| Wizard start to visible window vs minimal dialog (reference) | 1.50 | lower | none | - |' <<<"$report" \
   && grep -q '^Goals missed in this run: none\.$' <<<"$report"; then
  echo "ok   the wizard's start is judged against the start-up peer; both dialogs stay as references"
else
  echo "FAIL the window figures"; echo "$report" | sed 's/^/     | /'; failures=$((failures + 1))
fi

# Each goal of the form ">= X" or "<= X" is judged in the report, and a missed one is named.
: >"$RESULTS"
echo "stage=coinstaller round=1 summary=coinstaller processes=10 sleepers=5 spawn_seconds=1.0 calls=3 export_ms=12" \
  "chain_ms=10 walk_ms=8 export_min_ms=11 chain_min_ms=9 walk_min_ms=7 ratio_chain=1.200 ratio_walk=1.500" >>"$RESULTS"
report="$(python3 "$ROOT/bench/summarize.py" "$RESULTS")"
if grep -q '^| Co-installer export, code 0x1E, vs the bare chain of its system calls | 1.20 | lower | <= 1.10 | NO |' \
     <<<"$report" && grep -q 'vs a bare snapshot walk (reference) | 1.50 | lower | none[^|]* | - |' <<<"$report" \
   && grep -q '^Goals missed in this run: Co-installer export, code 0x1E, vs the bare chain of its system calls\.$' \
     <<<"$report"; then
  echo "ok   a missed goal is marked and named; a reference is not judged"
else
  echo "FAIL the goal verdicts"; echo "$report" | sed 's/^/     | /'; failures=$((failures + 1))
fi

[ "$failures" = 0 ] || { echo "$failures case(s) wrong"; exit 1; }
echo "all cases right"
