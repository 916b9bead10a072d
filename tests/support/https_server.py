#!/usr/bin/python3
"""HTTPS test server for the launcher's tests: loopback only, HTTP/1.1 with keep-alive.

Started by the C++ fixture tovin::test::HttpsServer, which drives it over this process's
standard streams, one command per line, every text argument hex-encoded so that any byte
can pass:

  root HEXDIR                        serve files below DIR (404 for anything else)
  root-headers HEXNAME HEXN:HEXV...  files below DIR named NAME get these headers
  mount HEXPREFIX HEXDIR             serve paths beginning with PREFIX from the files below
                                     DIR, before the root (as an nginx alias)
  route HEXPATH key=value...         answer requests for PATH (exact target first, then the
                                     path without its query) as described by the keys
  clear-routes | requests | clear-requests | quit

Each command is answered with "OK" (or "ERR text"); "requests" first lists every request
received so far as "R conn index HEXMETHOD HEXTARGET HEXPROTOCOL HEXNAME:HEXVALUE..."
lines. On start it prints "READY port" once it listens. End of standard input stops it,
so a test process that dies never leaves a server behind.
"""

import argparse
import gzip
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
ROUTES = {}
REQUESTS = []
STATE = {"root": None}
MOUNTS = {}
ROOT_HEADERS = {}
LIVE = set()
STOPPING = threading.Event()
NEXT_CONNECTION = [0]

MAX_LINE = 1 << 16
MAX_HEADERS = 200


def unhex(text):
    return bytes.fromhex(text).decode("latin-1")


def tohex(text):
    return text.encode("latin-1").hex()


class Route:
    def __init__(self):
        self.status = 200
        self.headers = []
        self.body = b""
        self.file = None
        self.gzip = ""
        self.chunked = False
        self.cut_after = -1
        self.stall_after = -1
        self.delay_ms = 0
        self.interim_every_ms = 0
        self.throttle = 0
        self.close_after = False
        self.drop = "never"
        self.times = 0

    # route key -> (attribute, how its text becomes the value)
    KEYS = {
        "status": ("status", int),
        "body": ("body", bytes.fromhex),
        "file": ("file", unhex),
        "gzip": ("gzip", unhex),
        "chunked": ("chunked", lambda v: v == "1"),
        "cutAfter": ("cut_after", int),
        "stallAfter": ("stall_after", int),
        "delayMs": ("delay_ms", int),
        "interimEveryMs": ("interim_every_ms", int),
        "throttle": ("throttle", int),
        "closeAfter": ("close_after", lambda v: v == "1"),
        "drop": ("drop", str),
        "times": ("times", int),
    }

    @staticmethod
    def parse(args):
        r = Route()
        for arg in args:
            key, _, value = arg.partition("=")
            if key == "header":
                name, _, val = value.partition(":")
                r.headers.append((unhex(name), unhex(val)))
            elif key in Route.KEYS:
                attr, convert = Route.KEYS[key]
                setattr(r, attr, convert(value))
            else:
                raise ValueError("unknown route key " + key)
        return r


def find_route(target):
    with LOCK:
        key = target if target in ROUTES else target.partition("?")[0]
        route = ROUTES.get(key)
        if route is not None and route.times > 0:
            route.times -= 1
            if route.times == 0:
                del ROUTES[key]
        return route


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        with LOCK:
            NEXT_CONNECTION[0] += 1
            self.conn_id = NEXT_CONNECTION[0]
        raw = self.request
        # Tens of handshakes at once share one interpreter: on a loaded machine, under a
        # sanitizer, the last of them may wait long for it.
        raw.settimeout(60)
        try:
            sock = self.server.tls.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            return  # a client that rejects our certificate ends here
        sock.settimeout(None)
        with LOCK:
            LIVE.add(sock)
        try:
            self.serve(sock)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with LOCK:
                LIVE.discard(sock)
            try:
                sock.close()
            except OSError:
                pass

    def serve(self, sock):
        reader = sock.makefile("rb")
        index = 0
        while not STOPPING.is_set():
            line = reader.readline(MAX_LINE + 1)
            if not line:
                return
            if line in (b"\r\n", b"\n"):
                continue  # stray blank lines between requests are allowed
            parts = line.decode("latin-1").rstrip("\r\n").split(" ")
            if len(parts) != 3:
                sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            method, target, protocol = parts
            headers = []
            while True:
                h = reader.readline(MAX_LINE + 1)
                if h in (b"\r\n", b"\n", b""):
                    break
                name, _, value = h.decode("latin-1").rstrip("\r\n").partition(":")
                headers.append((name, value.strip()))
                if len(headers) > MAX_HEADERS:
                    return
            with LOCK:
                REQUESTS.append((self.conn_id, index, method, target, protocol, headers))
            length = 0
            for name, value in headers:
                if name.lower() == "content-length":
                    length = int(value)
            if length:
                reader.read(length)
            route = find_route(target)
            if route is None:
                route = self.from_root(target)
            if route.drop == "always" or (route.drop == "reused" and index > 0):
                return
            keep = self.answer(sock, route, method)
            index += 1
            wants_close = any(n.lower() == "connection" and v.lower() == "close" for n, v in headers)
            if not keep or route.close_after or wants_close or protocol == "HTTP/1.0":
                return

    def from_root(self, target):
        route = Route()
        root = STATE["root"]
        path = target.partition("?")[0].partition("#")[0]
        with LOCK:
            mounts = sorted(MOUNTS.items(), key=lambda m: -len(m[0]))
        for prefix, directory in mounts:
            if path.startswith(prefix):
                root, path = directory, "/" + path[len(prefix):]
                break
        if root is not None and path.startswith("/"):
            from urllib.parse import unquote_to_bytes
            rel = unquote_to_bytes(path[1:]).decode("utf-8", "surrogateescape")
            full = os.path.realpath(os.path.join(root, rel))
            base = os.path.realpath(root)
            if (full == base or full.startswith(base + os.sep)) and os.path.isfile(full):
                route.file = full
                with LOCK:
                    route.headers = list(ROOT_HEADERS.get(os.path.basename(full), []))
                return route
        route.status = 404
        route.body = b"404 page not found\n"
        return route

    def answer(self, sock, route, method):
        """Sends the response; False when the connection must not serve again."""
        if route.delay_ms:
            if STOPPING.wait(route.delay_ms / 1000.0):
                return False
        if route.interim_every_ms:
            # Interim answers, and never the real one, until the server stops.
            while not STOPPING.wait(route.interim_every_ms / 1000.0):
                sock.sendall(b"HTTP/1.1 102 Processing\r\n\r\n")
            return False
        body = route.body
        if route.file is not None:
            with open(route.file, "rb") as f:
                body = f.read() if route.gzip else None
        if route.gzip and body is not None:
            body = gzip.compress(body)
        size = len(body) if body is not None else os.path.getsize(route.file)
        names = {n.lower() for n, _ in route.headers}
        lines = ["HTTP/1.1 %d %s" % (route.status, reason(route.status))]
        lines += ["%s: %s" % (n, v) for n, v in route.headers]
        if route.gzip and "content-encoding" not in names:
            lines.append("Content-Encoding: " + route.gzip)
        no_body = method == "HEAD" or route.status in (204, 304) or 100 <= route.status < 200
        if route.chunked:
            lines.append("Transfer-Encoding: chunked")
        elif "content-length" not in names and route.status not in (204, 304):
            lines.append("Content-Length: %d" % size)
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        sock.sendall(head)
        if no_body:
            return True
        limit = size
        for bound in (route.cut_after, route.stall_after):
            if bound >= 0:
                limit = min(limit, bound)
        sent = self.send_body(sock, route, body, limit)
        if sent < size:
            if route.stall_after >= 0 and sent >= route.stall_after:
                STOPPING.wait()  # hold the connection open, silent, until the server stops
            return False
        if route.chunked:
            sock.sendall(b"0\r\n\r\n")
        return True

    def send_body(self, sock, route, body, limit):
        step = 65536
        if route.throttle > 0:
            step = max(1, route.throttle // 20)
        sent = 0
        f = open(route.file, "rb") if body is None else None
        try:
            while sent < limit and not STOPPING.is_set():
                n = min(step, limit - sent)
                piece = body[sent:sent + n] if f is None else f.read(n)
                if not piece:
                    break
                if route.chunked:
                    sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    sock.sendall(piece)
                sent += len(piece)
                if route.throttle > 0:
                    time.sleep(len(piece) / route.throttle)
        finally:
            if f is not None:
                f.close()
        return sent


REASONS = {200: "OK", 204: "No Content", 206: "Partial Content", 301: "Moved Permanently",
           302: "Found", 303: "See Other", 304: "Not Modified", 307: "Temporary Redirect",
           308: "Permanent Redirect", 400: "Bad Request", 403: "Forbidden",
           404: "Not Found", 500: "Internal Server Error", 503: "Service Unavailable"}


def reason(status):
    return REASONS.get(status, "Status")


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def command(line):
    words = line.split()
    if not words:
        return "OK"
    op, args = words[0], words[1:]
    if op == "root":
        STATE["root"] = unhex(args[0]) if args else None
    elif op == "mount":
        with LOCK:
            MOUNTS[unhex(args[0])] = unhex(args[1])
    elif op == "root-headers":
        headers = []
        for pair in args[1:]:
            name, _, value = pair.partition(":")
            headers.append((unhex(name), unhex(value)))
        with LOCK:
            ROOT_HEADERS[unhex(args[0])] = headers
    elif op == "route":
        route = Route.parse(args[1:])
        with LOCK:
            ROUTES[unhex(args[0])] = route
    elif op == "clear-routes":
        with LOCK:
            ROUTES.clear()
    elif op == "clear-requests":
        with LOCK:
            REQUESTS.clear()
    elif op == "requests":
        with LOCK:
            rows = list(REQUESTS)
        out = []
        for conn, index, method, target, protocol, headers in rows:
            fields = ["R", str(conn), str(index), tohex(method), tohex(target), tohex(protocol)]
            fields += ["%s:%s" % (tohex(n), tohex(v)) for n, v in headers]
            out.append(" ".join(fields))
        out.append("OK")
        return "\n".join(out)
    elif op == "connections":
        with LOCK:
            return "C %d\nOK" % len(LIVE)
    elif op == "quit":
        return None
    else:
        return "ERR unknown command " + op
    return "OK"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--root")
    p.add_argument("--avoid", type=int, default=-1)
    a = p.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(a.cert, a.key)
    tls.set_alpn_protocols(["http/1.1"])
    STATE["root"] = a.root
    server = Server(("127.0.0.1", a.port), Handler)
    while a.port == 0 and server.server_address[1] == a.avoid:
        # Leave the fixed port of the end-to-end tests to them.
        spare = server
        server = Server(("127.0.0.1", 0), Handler)
        spare.server_close()
    server.tls = tls
    threading.Thread(target=server.serve_forever, daemon=True).start()
    out = sys.stdout
    out.write("READY %d\n" % server.server_address[1])
    out.flush()
    for raw in sys.stdin.buffer:
        try:
            reply = command(raw.decode("latin-1").strip())
        except (ValueError, IndexError) as e:
            reply = "ERR " + str(e)
        if reply is None:
            break
        out.write(reply + "\n")
        out.flush()
    STOPPING.set()
    server.server_close()
    with LOCK:
        live = list(LIVE)
    for s in live:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    out.write("OK\n")
    out.flush()
    # Handler threads may still sit in a read; there is nothing left for them to do.
    os._exit(0)


if __name__ == "__main__":
    main()
