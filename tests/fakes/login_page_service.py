#!/usr/bin/env python3
"""A small sign-in site for the test browser's own tests (standard library only).

  GET  /login       a login form (user name and password) that posts to /login
  POST /login       right credentials: 302 to /autopost; wrong ones: the form again, "Wrong password."
  GET  /autopost    a form of hidden fields (a SAMLResponse with CR LF in its value) that posts to
                    /callback, by itself through a script unless --no-script
  POST /callback    the listener's reply page ("... You can now close this window.")
  GET  /__requests  every request so far as JSON: [{"method", "path", "body"}]

Usage:
    login_page_service.py --user U --password P [--no-script] [--cert PEM --key PEM] [--lifetime SEC]

It binds 127.0.0.1 with a port chosen by the operating system (HTTPS with --cert and --key), prints
"PORT <n>" on its first line of standard output, and stops when standard input closes or its
lifetime ends.
"""
import argparse
import json
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
ARGS = None

LOGIN_PAGE = """<!DOCTYPE html><html><head><title>Sign in</title></head><body>
<p>%s</p>
<form method="post" action="/login">
<label>User <input type="text" name="UserName" id="user"></label>
<label>Password <input type="password" name="Password" id="password"></label>
<input type="hidden" name="Kind" value="Form">
<button type="submit">Sign in</button>
</form></body></html>"""

AUTOPOST_PAGE = """<!DOCTYPE html><html><head><title>Working...</title></head><body%s>
<form method="post" action="/callback">
<input type="hidden" name="SAMLResponse" value="PHNhbWw+&#13;&#10;PC9zYW1sPg==">
<input type="hidden" name="RelayState" value="relay">
<noscript><input type="submit" value="Continue"></noscript>
</form></body></html>"""

REPLY_PAGE = ("<!DOCTYPE html><html><body><p>Thank you for using Corvane Quarry! You can now close this window.</p>"
              "</body></html>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def record(self, body):
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path, "body": body})

    def do_GET(self):
        self.record("")
        path = urllib.parse.urlsplit(self.path).path
        if path == "/login":
            self.reply(200, LOGIN_PAGE % "Please sign in.")
        elif path == "/autopost":
            self.reply(200, AUTOPOST_PAGE % ("" if ARGS.no_script else ' onload="document.forms[0].submit()"'))
        elif path == "/__requests":
            with LOCK:
                data = json.dumps(REQUESTS)
            self.reply(200, data)
        else:
            self.reply(404, "not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.record(body)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/login":
            form = urllib.parse.parse_qs(body)
            if form.get("UserName") == [ARGS.user] and form.get("Password") == [ARGS.password]:
                self.reply(302, "", [("Location", "/autopost")])
            else:
                self.reply(200, LOGIN_PAGE % "Wrong password.")
        elif path == "/callback":
            self.reply(200, REPLY_PAGE)
        else:
            self.reply(404, "not found")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--no-script", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=300)
    ARGS = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(ARGS.lifetime)


if __name__ == "__main__":
    main()
