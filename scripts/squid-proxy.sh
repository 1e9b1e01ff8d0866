#!/usr/bin/env bash
# Runs Debian's squid as a forward proxy on loopback, as a company network would put one
# between the wizard and the update server.
#   squid-proxy.sh start RUN_DIR PORT [--basic-port P] [--ntlm-port P] [--map NAME=ADDRESS ...]
#   squid-proxy.sh stop RUN_DIR
#   squid-proxy.sh log RUN_DIR        (prints the access log)
# PORT lets everyone through; --basic-port P asks every client for a password (407, Basic
# only); --ntlm-port P asks for NTLM only and takes any NTLM sign-in (squid's test helper).
# --map NAME=ADDRESS makes the proxy, and only the proxy, resolve NAME to ADDRESS,
# so a server listening there is reachable through the proxy alone; localhost is 127.0.0.1
# unless mapped. Other names are looked up on 127.0.0.1 only: the proxy never asks a
# resolver outside the machine.
# Access log lines: "<time> <client> <proxy port> <method> <target> <status> <user>".
set -euo pipefail
SQUID="$(command -v squid || echo /usr/sbin/squid)"
cmd="${1:?start|stop|log}"
RUN="${2:?run folder}"
mkdir -p "$RUN"
RUN="$(cd "$RUN" && pwd)"

stop() {
  [ -f "$RUN/squid.pid" ] || return 0
  local pid; pid="$(cat "$RUN/squid.pid" 2>/dev/null || true)"
  # Only signal the process if it still is our squid.
  if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "squid.*$RUN/squid.conf"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$RUN/squid.pid"
}

case "$cmd" in
  stop) stop; exit 0 ;;
  log) cat "$RUN/access.log" 2>/dev/null || true; exit 0 ;;
  start) ;;
  *) echo "usage: squid-proxy.sh start|stop|log RUN_DIR ..." >&2; exit 2 ;;
esac

PORT="${3:?port}"
shift 3
BASIC_PORT=""
NTLM_PORT=""
MAPS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --basic-port) BASIC_PORT="${2:?port}"; shift 2 ;;
    --ntlm-port) NTLM_PORT="${2:?port}"; shift 2 ;;
    --map) MAPS+=("${2:?NAME=ADDRESS}"); shift 2 ;;
    *) echo "squid-proxy: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$SQUID" ] || { echo "squid-proxy: squid not installed (scripts/setup.sh installs it)" >&2; exit 1; }
stop

: >"$RUN/hosts"
for m in "${MAPS[@]}"; do printf '%s %s\n' "${m#*=}" "${m%%=*}" >>"$RUN/hosts"; done
# This file stands in for /etc/hosts: localhost stays itself unless mapped.
grep -q ' localhost$' "$RUN/hosts" || echo "127.0.0.1 localhost" >>"$RUN/hosts"
{
  echo "http_port 127.0.0.1:$PORT name=open"
  [ -n "$BASIC_PORT" ] && echo "http_port 127.0.0.1:$BASIC_PORT name=basic"
  [ -n "$NTLM_PORT" ] && echo "http_port 127.0.0.1:$NTLM_PORT name=ntlm"
  cat <<CONF
pid_filename $RUN/squid-own.pid
cache_log $RUN/cache.log
logformat tavuron %ts.%03tu %>a %lp %rm %ru %>Hs %un
access_log stdio:$RUN/access.log tavuron
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir $RUN
hosts_file $RUN/hosts
dns_nameservers 127.0.0.1
pinger_enable off
shutdown_lifetime 0 seconds
visible_hostname tavuron-test-proxy
auth_param basic program /usr/lib/squid/basic_fake_auth
auth_param basic realm tavuron test proxy
auth_param ntlm program /usr/lib/squid/ntlm_fake_auth
auth_param ntlm children 2
acl basic_port myportname basic
acl ntlm_port myportname ntlm
auth_schemes basic basic_port
auth_schemes ntlm ntlm_port
acl signed_in proxy_auth REQUIRED
http_access deny basic_port !signed_in
http_access deny ntlm_port !signed_in
http_access allow all
CONF
} >"$RUN/squid.conf"
# squid drops root for its own user, which must be able to write its files.
if [ "$(id -u)" = 0 ] && id proxy >/dev/null 2>&1; then
  echo "cache_effective_user proxy" >>"$RUN/squid.conf"
  chown proxy "$RUN"
fi
: >"$RUN/access.log"
: >"$RUN/cache.log"
[ "$(id -u)" = 0 ] && chown proxy "$RUN/access.log" "$RUN/cache.log" 2>/dev/null || true

"$SQUID" -k parse -f "$RUN/squid.conf" >"$RUN/parse.log" 2>&1 \
  || { echo "squid-proxy: configuration refused:" >&2; cat "$RUN/parse.log" >&2; exit 1; }
# -N: no daemon, so the pid started here is squid itself; setsid keeps it out of the caller's signals.
setsid "$SQUID" -N -f "$RUN/squid.conf" </dev/null >>"$RUN/cache.log" 2>&1 &
PID=$!
echo "$PID" >"$RUN/squid.pid"
for _ in $(seq 1 100); do
  kill -0 "$PID" 2>/dev/null || break
  if python3 - "$PORT" <<'PY' 2>/dev/null
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
s.sendall(b"OPTIONS * HTTP/1.0\r\n\r\n")
s.recv(1)
PY
  then
    : >"$RUN/access.log"  # the log starts with the first real request
    echo "squid proxy on http://127.0.0.1:$PORT${BASIC_PORT:+ (Basic only on $BASIC_PORT)}${NTLM_PORT:+ (NTLM only on $NTLM_PORT)}"
    exit 0
  fi
  sleep 0.1
done
echo "squid-proxy: no answer on port $PORT; log follows" >&2
cat "$RUN/cache.log" >&2
stop
exit 1
