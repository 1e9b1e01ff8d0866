#!/usr/bin/env bash
# The verdict of the Python test entries (tests/support/run_unittest.py) on a folder of
# each kind: only folders where a test ran and none failed pass, every test skipped is a
# skip (77), nothing found or a module that cannot be loaded fails.
# Usage: python_verdict_test.sh PYTHON RUNNER
set -uo pipefail
PYTHON="$1"
RUNNER="$2"
FIXTURES="$(cd "$(dirname "${BASH_SOURCE[0]}")/python-verdict" && pwd)"

# folder | expected exit code | expected verdict (start of the line)
CASES=(
  "passes|0|verdict: passed: 1 tests run, 0 skipped"
  "mixed|0|verdict: passed: 2 tests run, 1 skipped (test_mixed.Mixed.test_skipped)"
  "skips|77|verdict: skipped: all 1 tests skipped (test_skips.Skips.test_skipped)"
  "fails|1|verdict: failed: 1 of 1 tests failed"
  "empty|1|verdict: failed: no tests found"
  "broken|1|verdict: failed: 1 module(s) could not be loaded"
)

failures=0
for row in "${CASES[@]}"; do
  IFS='|' read -r folder expected_code expected_verdict <<<"$row"
  output="$("$PYTHON" "$RUNNER" "$FIXTURES/$folder" 2>&1)"
  code=$?
  line="$(grep '^verdict: ' <<<"$output" | tail -n 1)"
  if [ "$code" = "$expected_code" ] && [[ "$line" == "$expected_verdict"* ]]; then
    echo "ok   $folder -> $code, $line"
  else
    echo "FAIL $folder -> $code, '$line'; expected $expected_code, '$expected_verdict'"
    echo "$output" | tail -n 20 | sed 's/^/     | /'
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] || { echo "$failures of ${#CASES[@]} verdicts wrong"; exit 1; }
echo "all ${#CASES[@]} verdicts right"
