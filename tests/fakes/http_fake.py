#!/usr/bin/python3
"""A scriptable loopback HTTP/1.1 server for the SDK's HTTP tests (standard library only).

Listens on 127.0.0.1 with a port chosen by the operating system and prints "PORT <n>" on its
first output line. It is driven through its standard input, one JSON command per line, and
answers each command with one JSON line on standard output:

  {"cmd": "queue", "path": "/p", "responses": [R, ...]}  answer the next requests of /p with these
  {"cmd": "default", "response": R}                      answer for paths with an empty queue
  {"cmd": "requests"}                                    the requests received so far
  {"cmd": "clear"}                                       forget requests and queues

A response R: {"status": 200, "headers": [["Name", "value"], ...], "body": "text"} and optionally
"action": "close" (close without answering), "hang" (never answer; the connection stays open
until the client gives up), "short" (announce 10 more body bytes than are sent, then close),
"chunked" (send the body with chunked transfer coding: one chunk, or chunks of at most "chunk"
bytes when that is given). Requests are recorded with method,
target, header list, body (transfer coding removed) and trailers; bodies are base64.

Absolute request targets (as a client sends them to a proxy) are routed by their path, so the
same server also serves as a loopback forward proxy that answers by itself.

The server stops when its standard input is closed (the test ended) or after ten idle minutes.
"""
import base64
import json
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
QUEUES = {}
DEFAULT = {"status": 200, "headers": [], "body": ""}
REQUESTS = []
LAST_ACTIVITY = [time.monotonic()]
STOP = threading.Event()


def next_response(path):
    with LOCK:
        queue = QUEUES.get(path)
        if queue:
            return queue.pop(0)
        return DEFAULT


def read_line(stream):
    line = stream.readline(65537)
    if not line:
        raise ConnectionError("closed")
    return line


def read_chunked(stream):
    body = b""
    raw = b""
    while True:
        size_line = read_line(stream)
        raw += size_line
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            break
        data = stream.read(size)
        raw += data
        body += data
        crlf = stream.read(2)
        raw += crlf
    trailers = []
    while True:
        line = read_line(stream)
        raw += line
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        trailers.append([name.strip(), value.strip()])
    return body, trailers


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            while not STOP.is_set():
                if not self.one_exchange():
                    return
        except (ConnectionError, OSError, ValueError):
            return

    def one_exchange(self):
        request_line = self.rfile.readline(65537)
        if not request_line:
            return False
        LAST_ACTIVITY[0] = time.monotonic()
        method, target, _version = request_line.decode("latin-1").rstrip("\r\n").split(" ", 2)
        headers = []
        while True:
            line = read_line(self.rfile)
            if line in (b"\r\n", b"\n"):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.append([name.strip(), value.strip()])
        lower = {n.lower(): v for n, v in headers}
        if lower.get("expect", "").lower() == "100-continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()
        body = b""
        trailers = []
        if "chunked" in lower.get("transfer-encoding", "").lower():
            body, trailers = read_chunked(self.rfile)
        elif "content-length" in lower:
            body = self.rfile.read(int(lower["content-length"]))
        path = urllib.parse.urlsplit(target).path if "://" in target else target.split("?")[0]
        with LOCK:
            REQUESTS.append({"method": method, "target": target, "headers": headers,
                             "body": base64.b64encode(body).decode(), "trailers": trailers})
        return self.respond(method, next_response(path))

    def respond(self, method, spec):
        action = spec.get("action", "normal")
        if action == "close":
            return False
        if action == "hang":
            # Wait until the client closes the connection or the server stops.
            self.connection.settimeout(1.0)
            while not STOP.is_set():
                try:
                    if not self.connection.recv(1024):
                        break
                except socket.timeout:
                    continue
            return False
        body = spec.get("body", "")
        body = base64.b64decode(spec["body_b64"]) if "body_b64" in spec else body.encode("utf-8")
        status = spec.get("status", 200)
        out = ["HTTP/1.1 %d %s" % (status, spec.get("reason", "Fake"))]
        names = {n.lower() for n, _ in spec.get("headers", [])}
        out += ["%s: %s" % (n, v) for n, v in spec.get("headers", [])]
        if action == "chunked":
            out.append("Transfer-Encoding: chunked")
        elif "content-length" not in names:
            extra = 10 if action == "short" else 0
            out.append("Content-Length: %d" % (len(body) + extra))
        head = ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")
        if method == "HEAD" or status in (204, 304):
            self.wfile.write(head)
        elif action == "chunked":
            size = spec.get("chunk") or max(len(body), 1)
            chunks = b"".join(b"%X\r\n" % len(body[i:i + size]) + body[i:i + size] + b"\r\n"
                              for i in range(0, len(body), size))
            self.wfile.write(head + chunks + b"0\r\n\r\n")
        else:
            self.wfile.write(head + body)
        self.wfile.flush()
        return action != "short"


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def control(server):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        reply = {"ok": True}
        with LOCK:
            if command["cmd"] == "queue":
                QUEUES.setdefault(command["path"], []).extend(command["responses"])
            elif command["cmd"] == "default":
                DEFAULT.clear()
                DEFAULT.update(command["response"])
            elif command["cmd"] == "requests":
                reply = {"requests": list(REQUESTS)}
            elif command["cmd"] == "clear":
                REQUESTS.clear()
                QUEUES.clear()
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
        LAST_ACTIVITY[0] = time.monotonic()
    STOP.set()
    server.shutdown()


def watchdog(server):
    while not STOP.wait(5):
        if time.monotonic() - LAST_ACTIVITY[0] > 600:
            STOP.set()
            server.shutdown()


def main():
    server = Server(("127.0.0.1", 0), Handler)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    threading.Thread(target=control, args=(server,), daemon=True).start()
    threading.Thread(target=watchdog, args=(server,), daemon=True).start()
    server.serve_forever(poll_interval=0.2)
    server.server_close()


if __name__ == "__main__":
    main()
