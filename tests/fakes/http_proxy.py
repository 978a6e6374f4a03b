#!/usr/bin/python3
"""A loopback HTTP proxy for the runtime HTTP tests (standard library only).

Listens on 127.0.0.1 with a port chosen by the operating system and prints "PORT <n>" on its first
output line. It forwards absolute-URI requests (forward proxy) and opens CONNECT tunnels. Every
request line it receives is appended to the log file given as the first argument, as one line:
"<method> <target> <Proxy-Authorization value or ->".

Authentication (second argument, optional):
  none                    every request passes
  basic:<user>:<password> "Proxy-Authorization: Basic <base64(user:password)>" is required
  negotiate:<token>       "Proxy-Authorization: Negotiate <token>" is required
A request without the required value gets "407 Proxy Authentication Required" with
"Proxy-Authenticate" and "Connection: close", and the connection is closed.

The proxy stops when its standard input is closed (the test ended).
"""
import base64
import socket
import socketserver
import sys
import threading

LOG_PATH = sys.argv[1]
AUTH = sys.argv[2] if len(sys.argv) > 2 else "none"
LOG_LOCK = threading.Lock()


def expected_authorization():
    if AUTH.startswith("basic:"):
        user, password = AUTH[len("basic:"):].split(":", 1)
        return "Basic " + base64.b64encode((user + ":" + password).encode()).decode()
    if AUTH.startswith("negotiate:"):
        return "Negotiate " + AUTH[len("negotiate:"):]
    return None


def read_head(reader):
    line = reader.readline()
    if not line:
        return None, None
    request_line = line.decode("latin-1").rstrip("\r\n")
    headers = []
    while True:
        h = reader.readline()
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    return request_line, headers


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def pipe(source, dest):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            dest.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dest.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            request_line, headers = read_head(self.rfile)
            if request_line is None:
                return
            method, target, _ = request_line.split(" ", 2)
            auth = header(headers, "Proxy-Authorization")
            with LOG_LOCK, open(LOG_PATH, "a") as log:
                log.write("%s %s %s\n" % (method, target, auth or "-"))
            length = int(header(headers, "Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            wanted = expected_authorization()
            if wanted is not None and auth != wanted:
                scheme = "Basic" if AUTH.startswith("basic:") else "Negotiate"
                self.wfile.write(("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: %s\r\n"
                                  "Content-Length: 6\r\nConnection: close\r\n\r\ndenied" % scheme).encode())
                self.wfile.flush()
                return
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                upstream = socket.create_connection((host, int(port)))
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                t = threading.Thread(target=pipe, args=(upstream, self.connection), daemon=True)
                t.start()
                # Bytes the client sent right after CONNECT may sit in the reader's buffer.
                pipe_buffered(self.rfile, upstream)
                t.join()
                upstream.close()
                return
            # Forward: the target must be absolute.
            if not target.startswith("http://"):
                self.wfile.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            rest = target[len("http://"):]
            authority, slash, path = rest.partition("/")
            host, _, port = authority.partition(":")
            upstream = socket.create_connection((host, int(port or 80)))
            out = "%s /%s HTTP/1.1\r\n" % (method, path)
            for n, v in headers:
                if n.lower() not in ("proxy-authorization", "connection", "proxy-connection"):
                    out += "%s: %s\r\n" % (n, v)
            out += "Connection: close\r\n\r\n"
            upstream.sendall(out.encode("latin-1") + body)
            response = b""
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                response += data
            upstream.close()
            self.wfile.write(response)
            self.wfile.flush()
            return


def pipe_buffered(reader, dest):
    try:
        while True:
            data = reader.read1(65536)
            if not data:
                break
            dest.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dest.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
