#!/usr/bin/env bash
# Fails when a source of the deliverables includes a header of the benchmark: the arrows
# run from bench/ to the product, never back.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mapfile -t headers < <(cd "$root/bench" && ls -- *.h)
[ ${#headers[@]} -gt 0 ] || { echo "no headers found in $root/bench" >&2; exit 1; }
bad=0
for header in "${headers[@]}"; do
  if grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]([^\">]*/)?${header//./\\.}[\">]" \
       "$root/auto-installer"; then
    bad=1
  fi
done
[ "$bad" = 0 ] && echo "no product source includes any of: ${headers[*]}"
exit $bad
