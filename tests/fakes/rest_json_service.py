#!/usr/bin/python3
"""A local stand-in of the REST-JSON services (the Corbel role service, the Portico sign-on
portal and its OIDC service) for tests.

    rest_json_service.py --service corbel|portico|portico-oidc [--access-key K --secret-key S]
                         [--lifetime SEC]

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
Every other "POST /<Operation>" answers 200 with the body "{}" and the request id, unless a reply was
scripted for its path with "POST /__reply" and the JSON body
    {"path": "/ListCBTags", "status": 200, "body": "<text>", "request_id": true}
(kept until "/__clear"; "request_id": false leaves the request-id header out).

Portico portal (the bearer token in "x-crv-portico_bearer_token"; "error:<Name>:<status>" as the
token answers that error):
    GET /federation/credentials?role_name=R&account_id=A   role credentials ("expiration" in ms)
    GET /assignment/roles, GET /assignment/accounts        two pages: "next_token=p2" is the second
    POST /logout                                           an empty reply

Portico OIDC (JSON bodies; "error:<Name>:<status>" as "clientId" answers that error):
    POST /client/register, POST /device_authorization       a registration, a device code
    POST /token                                              tokens; the device code "pending" answers
                                                             AuthorizationPendingException; with the
                                                             query "tav_warden=t" the call must be signed
"""
import argparse
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarry_service import verify_signature  # noqa: E402

import fake_server

CREDENTIALS = {"AccessKeyId": "QTMPCORBEL", "SecretAccessKey": "corbel-secret-key-example",
               "SessionToken": "corbel-session-token-example", "Expiration": 1.9999}


class Corbel:
    signing_name = "corbel"

    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()
        self.replies = {}

    def script(self, reply):
        with self.lock:
            self.replies[reply["path"]] = reply

    def answer(self, method, path, query, body, headers):
        """(status, headers, body text) of one call."""
        with self.lock:
            self.count += 1
            request_id = "corbel-req-%d" % self.count
            scripted = self.replies.get(path)
        if method != "POST" or not re.fullmatch(r"/[A-Za-z]+", path):
            return error(404, "UnknownOperationException", "no operation at %s %s" % (method, path), request_id)
        if path != "/AssumeDecoratedRoleWithSAML" or scripted is not None:
            scripted = scripted or {}
            reply_headers = [("Content-Type", "application/json")]
            if scripted.get("request_id", True):
                reply_headers.insert(0, ("x-crvn-requestid", request_id))
            return scripted.get("status", 200), reply_headers, scripted.get("body", "{}")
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


class Portico:
    signing_name = "tavporticoportal"

    def __init__(self):
        self.count = 0

    def answer(self, method, path, query, body, headers):
        self.count += 1
        request_id = "portico-req-%d" % self.count
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        token = headers.get("x-crv-portico_bearer_token")
        if token is None:
            return error(401, "UnauthorizedException", "no bearer token", request_id)
        if token.startswith("error:"):
            _, name, status = token.split(":", 2)
            return error(int(status), name, "scripted %s" % name, request_id)
        second = params.get("next_token") == "p2"
        if method == "GET" and path == "/federation/credentials":
            reply = {"roleCredentials": {"accessKeyId": "QTMPPORTICO", "secretAccessKey": "portico-secret-key",
                                         "sessionToken": "portico-session-token", "expiration": 1893456000000}}
        elif method == "GET" and path == "/assignment/roles":
            reply = ({"roleList": [{"roleName": "reader", "accountId": params.get("account_id", "")}]} if second else
                     {"roleList": [{"roleName": "admin", "accountId": params.get("account_id", "")},
                                   {"roleName": "analyst"}], "nextToken": "p2"})
        elif method == "GET" and path == "/assignment/accounts":
            reply = ({"accountList": [{"accountId": "210987654321"}]} if second else
                     {"accountList": [{"accountId": "123456789012", "accountName": "main",
                                       "emailAddress": "a@example.com"}], "nextToken": "p2"})
        elif method == "POST" and path == "/logout":
            return 200, [("x-crvn-requestid", request_id)], ""
        else:
            return error(404, "UnknownOperationException", "no operation at %s %s" % (method, path), request_id)
        return 200, [("x-crvn-requestid", request_id), ("Content-Type", "application/json")], json.dumps(reply)


class PorticoOIDC:
    signing_name = "portico-oauth"

    def __init__(self):
        self.count = 0

    def answer(self, method, path, query, body, headers):
        self.count += 1
        request_id = "oidc-req-%d" % self.count
        try:
            request = json.loads(body or "{}")
        except ValueError:
            return error(400, "InvalidRequestException", "the body is not JSON", request_id)
        client_id = request.get("clientId", "")
        if client_id.startswith("error:"):
            _, name, status = client_id.split(":", 2)
            return error(int(status), name, "scripted %s" % name, request_id, {"error": "scripted"})
        if method == "POST" and path == "/client/register":
            reply = {"clientId": "client-1", "clientSecret": "client-secret-1", "clientIdIssuedAt": "1700000000",
                     "clientSecretExpiresAt": 1707776000, "authorizationEndpoint": "https://auth.example/authorize",
                     "tokenEndpoint": "https://auth.example/token"}
        elif method == "POST" and path == "/device_authorization":
            reply = {"deviceCode": "device-code-1", "userCode": "ABCD-EFGH", "verificationUri": "https://v.example",
                     "verificationUriComplete": "https://v.example?code=ABCD-EFGH", "expiresIn": 600,
                     "interval": "5"}
        elif method == "POST" and path == "/token" and query == "tav_warden=t":
            if headers.get("authorization") is None:
                return error(403, "AccessDeniedException", "the warden token call must be signed", request_id)
            reply = {"accessToken": "warden-access-token", "tokenType": "Bearer", "expiresIn": 3600,
                     "idToken": "warden-id-token", "issuedTokenType": "urn:ietf:params:oauth:token-type:access_token",
                     "scope": ["openid", 7, "quarry:read"]}
        elif method == "POST" and path == "/token" and query == "":
            if request.get("deviceCode") == "pending":
                return error(400, "AuthorizationPendingException", "pending", request_id,
                             {"error": "authorization_pending"})
            reply = {"accessToken": "device-access-token", "tokenType": "Bearer", "expiresIn": 28800,
                     "refreshToken": "device-refresh-token", "idToken": "device-id-token"}
        else:
            return error(404, "UnknownOperationException", "no operation at %s %s" % (method, path), request_id)
        return 200, [("x-crvn-requestid", request_id), ("Content-Type", "application/json")], json.dumps(reply)


def error(status, name, message, request_id, extra=None):
    body = {"__type": name, "message": message}
    body.update(extra or {})
    return (status, [("x-crvn-requestid", request_id), ("x-crvn-ErrorType", name),
                     ("Content-Type", "application/json")], json.dumps(body))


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
        if self.command == "POST" and path == "/__reply":
            with server.lock:
                service = server.service
            service.script(json.loads(body))
            return self.send(200, [], "")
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
        with server.lock:
            service = server.service
        self.send(*service.answer(self.command, urllib.parse.unquote(path), query, body.decode("utf-8", "replace"),
                                  {n.lower(): v for n, v in self.headers.items()}))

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
    ap.add_argument("--service", choices=["corbel", "portico", "portico-oidc"], required=True)
    ap.add_argument("--access-key", default="QUARRYTESTKEYID")
    ap.add_argument("--secret-key", default="quarry/test+secret")
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.requests = []
    server.access_key = args.access_key
    server.secret_key = args.secret_key
    server.service = {"corbel": Corbel, "portico": Portico, "portico-oidc": PorticoOIDC}[args.service]()
    fake_server.serve(server, args.lifetime)


if __name__ == "__main__":
    main()
