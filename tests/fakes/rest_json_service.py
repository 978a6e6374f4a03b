#!/usr/bin/env python3
"""A local stand-in of the REST-JSON services (the Corbel permission service) for tests.

    rest_json_service.py --service corbel [--access-key K --secret-key S] [--lifetime SEC]

It binds 127.0.0.1 with a port chosen by the operating system, prints "PORT <n>" on its first line of
standard output, and stops when standard input closes or its lifetime ends.

Every request is recorded (method, path, query, headers in arrival order, body text) and can be read
back, as a JSON list, with "GET /__requests"; "POST /__clear" forgets them and starts the request ids
anew (a test suite starts the fake once and clears it before each test). A request that carries an "authorization" header must
hold a valid signature made with the keys given on the command line and the service's signing name
(the check of quarry_service.py); otherwise the answer is 403 "InvalidSignatureException". A request
without one is taken as an anonymous call.

Errors are answered as the services answer them: the status, the "x-crvn-ErrorType" header and a body
with "__type" and "message".

Corbel: "POST /AssumeDecoratedRoleWithSAML" answers temporary credentials ("Expiration" 1.9999) and
the request id "corbel-req-<n>". The SAML assertion scripts the answer:
    hold:<ms>                 answer after that many milliseconds
    error:<Name>:<status>     answer the error <Name> with that status
    reply:<json>              answer this body
"""
import argparse
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarry_service import verify_signature  # noqa: E402

CREDENTIALS = {"AccessKeyId": "ASIACORBELEXAMPLE", "SecretAccessKey": "corbel-secret-key-example",
               "SessionToken": "corbel-session-token-example", "Expiration": 1.9999}


class Corbel:
    signing_name = "corbel"

    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    def answer(self, method, path, query, body):
        """(status, headers, body text) of one call."""
        with self.lock:
            self.count += 1
            request_id = "corbel-req-%d" % self.count
        if method != "POST" or path != "/AssumeDecoratedRoleWithSAML":
            return error(404, "UnknownOperationException", "no operation at %s %s" % (method, path), request_id)
        try:
            request = json.loads(body or "{}")
        except ValueError:
            return error(400, "SerializationException", "the body is not JSON", request_id)
        assertion = request.get("SAMLAssertion", "")
        reply = json.dumps(CREDENTIALS)
        if assertion.startswith("hold:"):
            time.sleep(int(assertion[5:]) / 1000.0)
        elif assertion.startswith("error:"):
            _, name, status = assertion.split(":", 2)
            return error(int(status), name, "scripted %s" % name, request_id)
        elif assertion.startswith("reply:"):
            reply = assertion[6:]
        return 200, [("x-crvn-requestid", request_id), ("Content-Type", "application/json")], reply


def error(status, name, message, request_id):
    return (status, [("x-crvn-requestid", request_id), ("x-crvn-ErrorType", name),
                     ("Content-Type", "application/json")],
            json.dumps({"__type": name, "message": message}))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        server = self.server
        if self.command == "GET" and path == "/__requests":
            with server.lock:
                text = json.dumps(server.requests)
            return self.send(200, [("Content-Type", "application/json")], text)
        if self.command == "POST" and path == "/__clear":
            with server.lock:
                server.requests.clear()
                server.service = type(server.service)()
            return self.send(200, [], "")
        with server.lock:
            server.requests.append({"method": self.command, "path": urllib.parse.unquote(path), "query": query,
                                    "headers": [[n, v] for n, v in self.headers.items()],
                                    "body": body.decode("utf-8", "replace")})
        if self.headers.get("authorization") is not None:
            reason = verify_signature(self, body, server.access_key, server.secret_key, None)
            scope_service = self.headers.get("authorization", "").split("/")[3:4]
            if reason is None and scope_service != [server.service.signing_name]:
                reason = "signed for the service %s" % scope_service
            if reason is not None:
                return self.send(*error(403, "InvalidSignatureException", reason, "signature-refused"))
        self.send(*server.service.answer(self.command, path, query, body.decode("utf-8", "replace")))

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def send(self, status, headers, text):
        data = text.encode("utf-8")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", choices=["corbel"], required=True)
    ap.add_argument("--access-key", default="AKIDEXAMPLE")
    ap.add_argument("--secret-key", default="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.requests = []
    server.access_key = args.access_key
    server.secret_key = args.secret_key
    server.service = {"corbel": Corbel}[args.service]()
    print("PORT %d" % server.server_address[1], flush=True)

    def stop_when_stdin_closes():
        try:
            sys.stdin.read()
        finally:
            server.shutdown()

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
