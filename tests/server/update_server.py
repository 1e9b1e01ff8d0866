#!/usr/bin/env python3
"""Local HTTPS update server for the tests.

Serves <root>/upload/ below the URL path /upload/ on the loopback interface only.
What a path does can be changed while the server runs: every request re-reads
<root>/behaviours.json and <root>/behaviours.d/*.json (objects mapping a URL path,
without query, to a behaviour object). A query string "?behaviour=KIND&k=v..."
overrides the files for that one request. See README.md for the kinds.

Every request is appended as one JSON line to <root>/requests.log.
"""

import argparse
import glob
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024
PATTERN_PERIOD = 251  # large generated bodies: byte i is i % 251


def pattern_block(size):
    reps = size // PATTERN_PERIOD + 2
    return bytes(range(PATTERN_PERIOD)) * reps


PATTERN = pattern_block(4 * CHUNK)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, family, root, context):
        self.address_family = family
        self.root = root
        self.context = context
        self.log_lock = threading.Lock()
        super().__init__(addr, Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake happens in the handler thread so a slow client cannot block accept().
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


def load_behaviours(root):
    merged = {}
    files = [os.path.join(root, "behaviours.json")] + sorted(glob.glob(os.path.join(root, "behaviours.d", "*.json")))
    for name in files:
        try:
            with open(name, "r", encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        if isinstance(data, dict):
            merged.update({k: v for k, v in data.items() if isinstance(v, dict)})
    return merged


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TavuronTestServer/1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def setup(self):
        super().setup()
        self.connection.settimeout(30)
        try:
            self.connection.do_handshake()
        except (ssl.SSLError, OSError) as e:
            self.log_message("handshake failed: %s", e)
            self.close_connection = True
            self.rfile = open(os.devnull, "rb")

    # -- helpers -------------------------------------------------------------

    def record(self, body_len):
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "bodyLength": body_len,
            "listener": "%s:%d" % self.server.server_address[:2],
        }
        line = json.dumps(entry) + "\n"
        with self.server.log_lock:
            with open(os.path.join(self.server.root, "requests.log"), "a", encoding="utf-8") as f:
                f.write(line)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
            return data
        return self.rfile.read(length) if length > 0 else b""

    def local_file(self, url_path):
        if not url_path.startswith("/upload/"):
            return None
        rel = urllib.parse.unquote(url_path[len("/upload/"):])
        base = os.path.realpath(os.path.join(self.server.root, "upload"))
        full = os.path.realpath(os.path.join(base, rel))
        if not full.startswith(base + os.sep) or not os.path.isfile(full):
            return None
        return full

    def send_head(self, status, length=None, content_type="application/octet-stream", close=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close or length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()

    def body_source(self, b, url_path):
        """Returns (total size or None, generator of chunks) for the body a behaviour sends."""
        if "size" in b:
            total = int(b["size"])

            def gen():
                left = total
                offset = 0
                while left > 0:
                    start = offset % PATTERN_PERIOD
                    n = min(left, CHUNK)
                    yield PATTERN[start:start + n]
                    offset += n
                    left -= n
            return total, gen()
        if "body" in b:
            data = str(b["body"]).encode("utf-8")
            return len(data), iter([data])
        path = self.local_file(url_path)
        if path is None:
            data = b"no such file\n"
            return len(data), iter([data])

        def gen_file():
            with open(path, "rb") as f:
                while True:
                    block = f.read(CHUNK)
                    if not block:
                        break
                    yield block
        return os.path.getsize(path), gen_file()

    def send_chunks(self, chunks, limit=None):
        sent = 0
        for block in chunks:
            if limit is not None and sent + len(block) >= limit:
                self.wfile.write(block[:limit - sent])
                self.wfile.flush()
                return limit
            self.wfile.write(block)
            sent += len(block)
        self.wfile.flush()
        return sent

    def close_tls(self):
        # close_notify marks the end of a body without length; then FIN at once,
        # without waiting for the client's own close_notify.
        sock = self.connection
        sock.settimeout(0.2)
        try:
            sock.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def abort_connection(self, reset):
        sock = self.connection
        self.close_connection = True
        self.clean_close = False
        if reset:
            # Linger 0 makes the close send RST instead of FIN; detach so the
            # descriptor is closed now and never again by the server.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(sock.detach())
        else:
            # A FIN without TLS close_notify, in the middle of the body.
            sock.shutdown(socket.SHUT_RDWR)

    # -- dispatch ------------------------------------------------------------

    def do_GET(self):
        self.handle_request(b"")

    def do_POST(self):
        self.handle_request(self.read_body())

    def handle_request(self, body):
        parsed = urllib.parse.urlsplit(self.path)
        url_path = parsed.path
        self.record(len(body))
        query = dict(urllib.parse.parse_qsl(parsed.query))
        if "behaviour" in query:
            b = dict(query)
        else:
            b = dict(load_behaviours(self.server.root).get(url_path, {}))
        kind = b.get("behaviour", "file")
        self.clean_close = True
        try:
            getattr(self, "kind_" + kind.replace("-", "_"), self.kind_unknown)(b, url_path, body)
            if self.close_connection and self.clean_close:
                self.close_tls()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout, OSError, ValueError):
            self.close_connection = True

    def kind_unknown(self, b, url_path, body):
        data = ("unknown behaviour %s\n" % b.get("behaviour")).encode()
        self.send_head(500, len(data), "text/plain")
        self.wfile.write(data)

    def kind_file(self, b, url_path, body):
        if "size" not in b and "body" not in b and self.local_file(url_path) is None:
            return self.kind_not_found({}, url_path, body)
        total, chunks = self.body_source(b, url_path)
        wanted = self.byte_range(total)
        if wanted is not None and b.get("ranges", "yes") != "ignore" and "status" not in b:
            return self.send_range(wanted, total, chunks)
        self.send_head(int(b.get("status", 200)), total)
        self.send_chunks(chunks)

    def byte_range(self, total):
        """(first, last) of a single "bytes=first-[last]" Range header, or None."""
        header = self.headers.get("Range", "")
        if not header.startswith("bytes=") or "," in header:
            return None
        first, _, last = header[len("bytes="):].strip().partition("-")
        try:
            first = int(first)
            last = int(last) if last else total - 1
        except ValueError:
            return None
        return first, min(last, total - 1)

    def send_range(self, wanted, total, chunks):
        first, last = wanted
        if first >= total or last < first:
            data = b"range not satisfiable\n"
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % total)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            return
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, total))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        skip, left = first, last - first + 1
        for block in chunks:
            if skip >= len(block):
                skip -= len(block)
                continue
            block = block[skip:skip + left]
            skip = 0
            self.wfile.write(block)
            left -= len(block)
            if left <= 0:
                break
        self.wfile.flush()

    def kind_not_found(self, b, url_path, body):
        data = str(b.get("body", "<html><body>404 Not Found: %s</body></html>\n" % url_path)).encode("utf-8")
        self.send_head(404, len(data), "text/html")
        self.wfile.write(data)

    def kind_redirect(self, b, url_path, body):
        data = b"moved\n"
        self.send_response(int(b.get("status", 302)))
        self.send_header("Location", str(b.get("location", "/upload/")))
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def kind_echo(self, b, url_path, body):
        data = json.dumps({"method": self.command, "path": self.path,
                           "headers": {k: v for k, v in self.headers.items()},
                           "body": body.decode("utf-8", "replace")}).encode("utf-8")
        self.send_head(200, len(data), "application/json")
        self.wfile.write(data)

    def kind_no_length(self, b, url_path, body):
        # Chunked by default; framing=close ends the body with the connection instead
        # (Wine's Schannel reports that end as a receive error).
        _, chunks = self.body_source(b, url_path)
        if b.get("framing", "chunked") == "close":
            self.send_head(200, None)
            self.send_chunks(chunks)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for block in chunks:
            if block:
                self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def kind_drip(self, b, url_path, body):
        total, chunks = self.body_source(b, url_path)
        interval = float(b.get("interval", 0.5))
        per_tick = int(b.get("bytes", 1))
        self.send_head(200, total)
        data = b"".join(chunks)
        for i in range(0, len(data), per_tick):
            self.wfile.write(data[i:i + per_tick])
            self.wfile.flush()
            time.sleep(interval)

    def kind_cut(self, b, url_path, body):
        total, chunks = self.body_source(b, url_path)
        self.send_head(200, total, close=True)
        self.send_chunks(chunks, int(b.get("after", 1000)))
        time.sleep(float(b.get("delay", 0.2)))
        self.abort_connection(reset=False)

    def kind_reset(self, b, url_path, body):
        total, chunks = self.body_source(b, url_path)
        self.send_head(200, total, close=True)
        self.send_chunks(chunks, int(b.get("after", 1000)))
        time.sleep(float(b.get("delay", 0.2)))
        self.abort_connection(reset=True)

    def kind_stall(self, b, url_path, body):
        total, chunks = self.body_source(b, url_path)
        self.send_head(200, total)
        after = int(b.get("after", 0))
        if after:
            self.send_chunks(chunks, after)
        self.hold_open(float(b.get("seconds", 120)))

    def kind_endless(self, b, url_path, body):
        self.send_head(200, None)
        interval = float(b.get("interval", 0))
        deadline = time.time() + float(b.get("seconds", 600))
        while time.time() < deadline:
            self.wfile.write(PATTERN[:CHUNK])
            self.wfile.flush()
            if interval:
                time.sleep(interval)

    def hold_open(self, seconds):
        # Wait until the client goes away or the time is up; nothing is sent.
        deadline = time.time() + seconds
        self.connection.settimeout(0.5)
        while time.time() < deadline:
            try:
                if not self.connection.recv(1):
                    break
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                break
        self.close_connection = True


def make_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--untrusted-port", type=int, default=0)
    ap.add_argument("--untrusted-cert")
    ap.add_argument("--untrusted-key")
    ap.add_argument("--proxied", metavar="ADDRESS:PORT",
                    help="one more listener (trusted certificate) on a loopback address of its own, "
                         "which a test proxy maps the server's name to")
    ap.add_argument("--pid-file")
    ap.add_argument("--max-lifetime", type=float, default=4 * 3600,
                    help="exit after this many seconds even if nobody stops the server")
    args = ap.parse_args()

    os.makedirs(os.path.join(args.root, "upload"), exist_ok=True)
    os.makedirs(os.path.join(args.root, "behaviours.d"), exist_ok=True)

    servers = []
    listeners = [(args.port, make_context(args.cert, args.key))]
    if args.untrusted_port:
        listeners.append((args.untrusted_port, make_context(args.untrusted_cert, args.untrusted_key)))
    for port, ctx in listeners:
        servers.append(Server(("127.0.0.1", port), socket.AF_INET, args.root, ctx))
        if socket.has_ipv6:
            try:
                servers.append(Server(("::1", port, 0, 0), socket.AF_INET6, args.root, ctx))
            except OSError as e:
                sys.stderr.write("no IPv6 loopback listener on %d: %s\n" % (port, e))

    if args.proxied:
        address, port = args.proxied.rsplit(":", 1)
        servers.append(Server((address, int(port)), socket.AF_INET, args.root, listeners[0][1]))

    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    if args.pid_file:
        tmp = args.pid_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % os.getpid())
        os.replace(tmp, args.pid_file)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait(args.max_lifetime)
    for s in servers:
        s.shutdown()
        s.server_close()
    if args.pid_file:
        try:
            os.remove(args.pid_file)
        except OSError:
            pass


if __name__ == "__main__":
    main()
