#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test under Wine.
# Extra arguments go to ctest (for example -R Log or -L long).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
tavuron_configure_and_build
TAVURON_PRIVATE_DISPLAY=1 tavuron_start_display
export WINEPREFIX="$BUILD/wineprefix"
if [ $# -eq 0 ]; then set -- -LE long; fi
# One test at a time: in a fresh tree two Wine tests side by side were seen to break each
# other (a program dying at start, every wizard of a prefix leaving at once).
ctest --test-dir "$BUILD" --output-on-failure -j1 "$@"
