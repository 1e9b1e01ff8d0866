#!/usr/bin/env bash
# Runs a command whose name lookups go to a resolver that takes every query and never
# answers: a private mount namespace in which /etc/resolv.conf names a silent listener on a
# loopback address of its own. TAVURON_SILENT_RESOLVER_HOST names a host to look up and
# TAVURON_SILENT_RESOLVER_QUERIES the file that receives each query as it arrives. Without
# the rights for a namespace or for port 53 the command runs without them, and the tests
# that need the resolver report themselves skipped.
set -uo pipefail
work="$(mktemp -d)"
listener=""
cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

addr="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
python3 - "$addr" "$work/queries" "$work/ready" <<'PY' &
import socket, sys
addr, log, ready = sys.argv[1:4]
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((addr, 53))
open(ready, "w").close()
with open(log, "ab", buffering=0) as out:
    while True:
        query, _ = udp.recvfrom(4096)
        out.write(query + b"\n")
PY
listener=$!
for _ in $(seq 1 100); do
  [ -e "$work/ready" ] && break
  kill -0 "$listener" 2>/dev/null || break
  sleep 0.05
done

# Twenty seconds before a lookup gives up, far longer than any prompt end may take.
printf 'nameserver %s\noptions timeout:20 attempts:1\n' "$addr" > "$work/resolv.conf"
if [ -e "$work/ready" ] && unshare --mount --propagation private true 2>/dev/null; then
  TAVURON_SILENT_RESOLVER_HOST=slowlookup.tavuron.test \
  TAVURON_SILENT_RESOLVER_QUERIES="$work/queries" \
    unshare --mount --propagation private \
      bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$work/resolv.conf" "$@"
else
  echo "silent-resolver: no private mount namespace or port 53 here; running without" >&2
  "$@"
fi
