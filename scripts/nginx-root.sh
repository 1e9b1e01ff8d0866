#!/usr/bin/env bash
# Serves an update root with Debian's nginx over TLS on loopback, as a device maker's web
# server would, with the site of tools/update-server/nginx-site.conf.
#   nginx-root.sh start RUN_DIR ROOT PORT CERT KEY [BASE_PATH]
#                       (serves ROOT/upload/ at https://localhost:PORT/upload/, or below BASE_PATH
#                        such as /tavuron: https://localhost:PORT/tavuron/upload/)
#   nginx-root.sh stop RUN_DIR
#   nginx-root.sh log RUN_DIR                         (prints the access log)
# RUN_DIR holds the generated configuration, pid file, logs and temporary folders.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SITE="$HERE/../tools/update-server/nginx-site.conf"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
cmd="${1:?start|stop|log}"
RUN="${2:?run folder}"
mkdir -p "$RUN"
RUN="$(cd "$RUN" && pwd)"

stop() {
  [ -f "$RUN/nginx.pid" ] || return 0
  local pid; pid="$(cat "$RUN/nginx.pid" 2>/dev/null || true)"
  if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "nginx"; then
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$RUN/nginx.pid"
}

case "$cmd" in
  stop) stop; exit 0 ;;
  log) cat "$RUN/access.log" 2>/dev/null || true; exit 0 ;;
  start) ;;
  *) echo "usage: nginx-root.sh start|stop|log RUN_DIR ..." >&2; exit 2 ;;
esac

ROOT="$(cd "${3:?root}" && pwd)"
PORT="${4:?port}"
CERT="$(readlink -f "${5:?certificate}")"
KEY="$(readlink -f "${6:?key}")"
BASE_PATH="${7:-}"
[[ "$BASE_PATH" =~ ^(/[A-Za-z0-9._~-]+)*$ ]] \
  || { echo "nginx-root: BASE_PATH must be empty or like /tavuron (no trailing /), not '$BASE_PATH'" >&2; exit 2; }
[ -x "$NGINX" ] || { echo "nginx-root: nginx not installed (scripts/setup.sh installs it)" >&2; exit 1; }
[ -d "$ROOT/upload" ] || { echo "nginx-root: $ROOT has no upload folder" >&2; exit 1; }
stop
mkdir -p "$RUN/tmp"
: >"$RUN/access.log"
: >"$RUN/error.log"

site() {  # listen address
  sed -e "s|@LISTEN@|$1|" -e "s|@SERVER_NAME@|localhost|" -e "s|@CERT@|$CERT|" \
      -e "s|@KEY@|$KEY|" -e "s|@ROOT@|$ROOT|" -e "s|@BASE_PATH@|$BASE_PATH|" "$SITE"
}
{
  cat <<CONF
worker_processes 1;
pid $RUN/nginx.pid;
error_log $RUN/error.log warn;
events { worker_connections 128; }
http {
    include /etc/nginx/mime.types;
    access_log $RUN/access.log;
    client_body_temp_path $RUN/tmp/body;
    proxy_temp_path $RUN/tmp/proxy;
    fastcgi_temp_path $RUN/tmp/fastcgi;
    uwsgi_temp_path $RUN/tmp/uwsgi;
    scgi_temp_path $RUN/tmp/scgi;
    sendfile on;
    tcp_nopush on;
CONF
  site "127.0.0.1:$PORT"
  site "[::1]:$PORT"
  echo "}"
} >"$RUN/nginx.conf"
# As root the workers would run as nobody: they must be able to read the served files.
if [ "$(id -u)" = 0 ]; then
  sed -i "1i user root;" "$RUN/nginx.conf"
fi

"$NGINX" -t -q -p "$RUN" -c "$RUN/nginx.conf" 2>"$RUN/config-check.log" \
  || { echo "nginx-root: configuration refused:" >&2; cat "$RUN/config-check.log" >&2; exit 1; }
"$NGINX" -p "$RUN" -c "$RUN/nginx.conf" 2>>"$RUN/error.log" \
  || { echo "nginx-root: nginx did not start (port $PORT in use?):" >&2; cat "$RUN/error.log" >&2; exit 1; }
for _ in $(seq 1 50); do
  if python3 - "$PORT" <<'PY' 2>/dev/null
import http.client, ssl, sys
c = http.client.HTTPSConnection("localhost", int(sys.argv[1]), context=ssl._create_unverified_context(), timeout=1)
c.request("HEAD", "/")
c.getresponse().read()
PY
  then
    : >"$RUN/access.log"  # the log starts with the first real request
    echo "nginx serving $ROOT/upload at https://localhost:$PORT$BASE_PATH/upload/"
    exit 0
  fi
  sleep 0.1
done
echo "nginx-root: no answer on port $PORT; error log follows" >&2
cat "$RUN/error.log" >&2
stop
exit 1
