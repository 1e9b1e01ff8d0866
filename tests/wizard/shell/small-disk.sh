#!/usr/bin/env bash
# Runs a command with a small disk for the wizard's downloads: a folder whose download
# folder is a tmpfs of 3 MiB, mounted for the run and removed after, whatever the command
# did. TAVURON_SMALL_DISK_TEMP names the folder (the wizard's temporary folder). Without the
# rights to mount, the command runs without it and the tests that need it report themselves
# skipped with the reason.
set -uo pipefail
work="$(mktemp -d /tmp/tavuron-small-disk.XXXXXX)"
disk="$work/temp/OrvTavuronAI-Installer"
mounted=0
cleanup() {
  if [ "$mounted" = 1 ]; then
    umount "$disk" 2>/dev/null || { sleep 1; umount "$disk" 2>/dev/null; } || umount -l "$disk"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$disk"
if mount -t tmpfs -o size=3m,mode=0777 tavuron-small-disk "$disk" 2>/dev/null; then
  mounted=1
  export TAVURON_SMALL_DISK_TEMP="$work/temp"
else
  echo "small-disk: cannot mount a tmpfs here (needs root); running without" >&2
fi
"$@"
