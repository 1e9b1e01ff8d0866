#!/usr/bin/env bash
# Main job: sets the machine up, builds both deliverables and says what exists.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
tavuron_configure_and_build -DTAVURON_BUILD_TESTS=OFF
echo
echo "Built deliverables:"
for f in "$BUILD"/auto-installer/wizard/shell/TavuronAIApp.exe "$BUILD"/auto-installer/coinstaller/TavuronAICoInstaller.dll; do
  if [ -f "$f" ]; then echo "  $f ($(stat -c %s "$f") bytes)"; else echo "  (not yet built) $(basename "$f")"; fi
done
