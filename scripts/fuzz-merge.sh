#!/usr/bin/env bash
# Merges what a fuzzing run of scripts/fuzz.sh learned into the corpus kept in the
# repository (tests/fuzz/corpus), which seeds every run.
# Usage: scripts/fuzz-merge.sh [BUILD_DIR] [RUN_DIR]
#   BUILD_DIR  the build tree fuzz.sh used (default build)
#   RUN_DIR    one run's folder, BUILD_DIR/fuzz/run-* (default: the last finished one)
# Only inputs that reach code (edges) the kept corpus does not are added (libFuzzer's
# -merge=1 with -use_counters=0, so the corpus stays small), under their SHA-1 names; the
# named seeds and regression inputs stay as they are. The run's
# executed inputs are added to tests/fuzz/ledger.txt, which sums every merged run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build}"
OUT="$BUILD_DIR/fuzz"
TARGET="$OUT/update_manifest_fuzz"
KEPT="$ROOT/tests/fuzz/corpus"
LEDGER="$ROOT/tests/fuzz/ledger.txt"
[ -x "$TARGET" ] || { echo "fuzz-merge: $TARGET missing: run scripts/fuzz.sh first" >&2; exit 2; }
RUN="${2:-$({ ls -1d "$OUT"/run-*/finished 2>/dev/null || true; } | sort | tail -n 1 | xargs -r dirname)}"
[ -n "$RUN" ] && [ -f "$RUN/finished" ] && [ -d "$RUN/corpus" ] \
  || { echo "fuzz-merge: no finished run in $OUT (or $RUN is none)" >&2; exit 2; }
# A run with a finding leaves its input in artifacts: that is a bug to fix, not a seed.
[ -z "$(ls -A "$RUN/artifacts" 2>/dev/null)" ] \
  || { echo "fuzz-merge: $RUN has saved findings in $RUN/artifacts; not merged" >&2; exit 1; }
executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$RUN/fuzz.log" | tail -n 1)"
[ -n "$executed" ] || { echo "fuzz-merge: $RUN/fuzz.log has no figures: the run did not end" >&2; exit 1; }
grep -q "^$(basename "$RUN") " "$LEDGER" 2>/dev/null && { echo "fuzz-merge: $(basename "$RUN") is merged already" >&2; exit 1; }

before="$(ls -1 "$KEPT" | wc -l)"
"$TARGET" -merge=1 -use_counters=0 -rss_limit_mb=2048 "$KEPT" "$RUN/corpus" >"$RUN/merge.log" 2>&1 \
  || { tail -n 20 "$RUN/merge.log" >&2; echo "fuzz-merge: the merge failed (log $RUN/merge.log)" >&2; exit 1; }
after="$(ls -1 "$KEPT" | wc -l)"
# The inputs' own bytes: du would add the folder's entry table, which grows with every merge.
bytes="$(cat "$KEPT"/* | wc -c)"
[ -f "$LEDGER" ] || echo "# run executed_inputs inputs_added corpus_inputs corpus_bytes (scripts/fuzz-merge.sh)" >"$LEDGER"
echo "$(basename "$RUN") $executed $((after - before)) $after $bytes" >>"$LEDGER"
total="$(awk '!/^#/ { sum += $2 } END { print sum + 0 }' "$LEDGER")"
echo "fuzz-merge: $((after - before)) new input(s) from $(basename "$RUN"); the corpus holds $after inputs," \
  "$bytes bytes; $total inputs executed in all merged runs (tests/fuzz/ledger.txt)"
