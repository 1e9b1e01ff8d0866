# The benchmark's bookkeeping, sourced by scripts/bench.sh (and by its own test): stages,
# runs and the result lines they keep.
#   RESULTS  file of kept lines, "stage=NAME round=N key=value ..." and "stage=status ..."
#   PENDING  lines of the run under way; they reach RESULTS only when every check of the
#            run passed (run_commit), so a run that fails anywhere leaves nothing behind.
# A stage is a function run in a subshell that stops at its first failure; its outcome is
# always written, completed or failed. STAGE_FAILED_HOOK (a command, optional) runs after
# a failed stage.

FAILED_STAGES=""
RUN_NO=0

# Starts run (round) N of the current stage: whatever an earlier, failed run left pending goes.
run_begin() {
  RUN_NO="$1"
  : >"$PENDING"
}

# Every check of the run passed: its lines count.
run_commit() {
  cat "$PENDING" >>"$RESULTS"
  : >"$PENDING"
}

# Shows a program's output as it comes and keeps its RESULT lines, tagged with the stage,
# the round and EXTRA (key=value ...), in PENDING. Fails unless the program wrote exactly
# WANT result lines (default 1): a Wine program that was killed can still exit with 0, and
# a side that printed less or more than its lines is no run to count.
collect() {
  local stage="$1" want="${2:-1}" extra="${3:-}" seen=0 line
  while IFS= read -r line; do
    line="${line%$'\r'}"
    case "$line" in
      RESULT\ *)
        echo "stage=$stage round=$RUN_NO${extra:+ $extra} ${line#RESULT }" >>"$PENDING"
        echo "  $line"
        seen=$((seen + 1)) ;;
      *) echo "  $line" ;;
    esac
  done
  [ "$seen" = "$want" ] || {
    echo "$stage: $seen of $want result lines, the program did not print all its lines" >&2
    return 1
  }
}

# Runs one stage and writes its outcome.
run_stage() {  # name function
  local name="$1" started=$SECONDS rc
  : >"$PENDING"
  RUN_NO=0
  set +e
  ( set -e; "$2" )
  rc=$?
  set -e
  # A run the stage did not finish never counts.
  : >"$PENDING"
  if [ "$rc" = 0 ]; then
    echo "stage=status name=$name outcome=completed seconds=$((SECONDS - started))" >>"$RESULTS"
  else
    echo "stage=status name=$name outcome=failed exit=$rc seconds=$((SECONDS - started))" >>"$RESULTS"
    echo "== stage $name FAILED (exit $rc); the other stages still run" >&2
    FAILED_STAGES="$FAILED_STAGES $name"
    if [ -n "${STAGE_FAILED_HOOK:-}" ]; then $STAGE_FAILED_HOOK; fi
  fi
}
