#!/usr/bin/python3
"""A local stand-in of the single sign-on admin service for tests.

It speaks the service's JSON 1.1 protocol: POST to "/" with "X-Crv-Target: LintelExternalService.<Operation>",
"content-type: application/x-crv-json-1.1" and "x-crv-api-version: 2020-07-20". Every request must be
signed (SigV4, signing name "portico") with the keys given on the command line, else the answer is
403 "InvalidSignatureException". Every request is recorded (method, path, headers, body) and can be
read back with the target "Fake.Requests"; the target "Fake.Clear" forgets the requests and the texts
"retry-once:" has seen (a test suite starts the service once and clears it before each test).

Every answer carries the request id "req-<Operation>" (error answers too). In any operation, a
string member of the request body
  "error:<Name>"       gives the error <Name> with status 400 in the "x-crvn-ErrorType" header and "__type"
  "type:<text>"        an error whose name is only in the body's "__type" (for prefixed names)
  "status:<n>"         status n without any error name
  "retry-once:<id>"    status 500 "InternalFailure" the first time this text is seen, then success
ListTagsForResource answers by its "ResourceLocus":
  "locus:app/paged"    three pages: tokens "" -> "p2" -> "p3" -> end, two tags, two tags, one tag
  anything else        one page with the tag "k" = "v"
Other operations answer with the reply of REPLIES below, or {}.

    portico_admin_service.py [--access-key K --secret-key S] [--session-token T] [--lifetime SEC]

It binds 127.0.0.1 with a port chosen by the operating system, prints "PORT <n>" on its first line of
standard output, and stops when standard input closes or its lifetime ends.
"""
import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarry_service import verify_signature  # noqa: E402  (the same SigV4 check)

import fake_server

PREFIX = "LintelExternalService."
PAGES = {
    "": ({"Tags": [{"Key": "QuarryDriverOidcAppAccessRoleLocus", "Value": "role/access"},
                   {"Key": "team", "Value": "analytics"}], "NextToken": "p2"}),
    "p2": ({"Tags": [{"Key": "cost-centre", "Value": "42"}, {"Key": "only-key"}], "NextToken": "p3"}),
    "p3": ({"Tags": [{"Key": "last", "Value": "page"}]}),
}
REPLIES = {
    "ListAccountAssignments": {"AccountAssignments": [{"AccountId": "111122223333", "PrincipalType": "GROUP"}],
                               "NextToken": "page-2"},
    "DetachManagedPolicyFromPermissionSet": {"RequestId": "from-the-body", "Unexpected": [1, 2]},
    "DescribeInstance": {"Name": "corp", "Status": "ACTIVE", "CreatedDate": 1700000000.25},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PorticoAdminFake/1.0"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, headers=None):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/x-crv-json-1.1")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def fail(self, status, name, message, in_header=True, operation=""):
        body = {"__type": name, "Message": message}
        headers = {"x-crvn-requestid": "req-" + operation} if operation else {}
        if in_header:
            headers["x-crvn-ErrorType"] = name
        self.reply(status, body, headers)

    def do_POST(self):
        srv = self.server
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        target = self.headers.get("x-crv-target", "")
        if target == "Fake.Requests":
            with srv.lock:
                return self.reply(200, srv.requests)
        if target == "Fake.Clear":
            with srv.lock:
                srv.requests = []
                srv.seen = set()
            return self.reply(200, {})
        with srv.lock:
            srv.requests.append({"method": self.command, "path": self.path,
                                 "headers": [[k, v] for k, v in self.headers.items()],
                                 "body": body.decode("utf-8", "replace")})
        reason = verify_signature(self, body, srv.access_key, srv.secret_key, srv.session_token)
        if reason is None and "/portico/tav4_request" not in self.headers.get("authorization", ""):
            reason = "not signed for the service name portico"
        if reason:
            return self.fail(403, "InvalidSignatureException", reason)
        if self.path != "/" or not target.startswith(PREFIX):
            return self.fail(400, "UnknownOperationException", "unknown target " + target)
        if self.headers.get("x-crv-api-version") != "2020-07-20":
            return self.fail(400, "ValidationException", "wrong API version")
        if self.headers.get("content-type") != "application/x-crv-json-1.1":
            return self.fail(400, "ValidationException", "wrong content type")
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            return self.fail(400, "SerializationException", "body is not JSON")
        operation = target[len(PREFIX):]
        headers = {"x-crvn-requestid": "req-" + operation}
        for value in request.values() if isinstance(request, dict) else []:
            if not isinstance(value, str):
                continue
            if value.startswith("error:"):
                return self.fail(400, value[6:], "the service says no", operation=operation)
            if value.startswith("type:"):
                return self.fail(400, value[5:], "the service says no", in_header=False, operation=operation)
            if value.startswith("status:"):
                return self.reply(int(value[7:]), {}, headers)
            if value.startswith("retry-once:"):
                with srv.lock:
                    first = value not in srv.seen
                    srv.seen.add(value)
                if first:
                    return self.fail(500, "InternalFailure", "try again", operation=operation)
        if operation != "ListTagsForResource":
            return self.reply(200, REPLIES.get(operation, {}), headers)
        locus = request.get("ResourceLocus", "")
        if locus == "locus:app/paged":
            page = PAGES.get(request.get("NextToken", ""))
            if page is None:
                return self.fail(400, "ValidationException", "bad next token")
            return self.reply(200, page, headers)
        return self.reply(200, {"Tags": [{"Key": "k", "Value": "v"}]}, headers)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--access-key", default="QUARRYTESTKEYID")
    ap.add_argument("--secret-key", default="quarry/test+secret")
    ap.add_argument("--session-token")
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.requests = []
    server.seen = set()
    server.access_key, server.secret_key, server.session_token = args.access_key, args.secret_key, args.session_token
    fake_server.serve(server, args.lifetime, poll_interval=0.05)


if __name__ == "__main__":
    main()
