#!/usr/bin/python3
"""A local stand-in of the Pylon token service for tests (standard library only).

It speaks the query protocol: a form-encoded POST "Action=<operation>&...&Version=2011-06-15" with
"content-type: application/x-www-form-urlencoded", answered by an XML document
"<<Operation>Response><<Operation>Result>...</<Operation>Result><ResponseMetadata>...</...>" or,
for a failure, "<ErrorResponse><Error><Type/><Code/><Message/></Error><RequestId/></ErrorResponse>".

Every request must carry a valid signature (the signature rules of quarry_service.py) made with the
keys given on the command line (or with temporary credentials this service issued, session token
included), for the signing name "pylon"; otherwise the answer is 403
"SignatureDoesNotMatch". Every request is recorded (method, path, headers, body, signing region)
and can be read back with GET /__requests (GET /__clear forgets them).

Scripted answers, chosen by the RoleSessionName field, or for AssumeRoleWithSAML (which has none) by
the part of RoleLocus after its last "/" (or by the "Action" alone):
  error:<Code>[:<status>]   the error document with that code (status 400 unless given)
  echo:<Code>[:<status>]    the same, its message the request's body as it came (a refusal that
                            repeats the form it was sent)
  delay:<ms>                the normal answer after that many milliseconds
  garbage                   a 200 reply whose body is not XML
  expires:<sec>             the credentials expire more than <sec> and at most <sec> + 1 seconds after
                            the answer (the time is written in whole seconds)
Usage:
    pylon_service.py --access-key K --secret-key S [--lifetime SEC]

It binds 127.0.0.1 with a port chosen by the operating system, prints "PORT <n>" on its first line of
standard output, and stops when standard input closes or its lifetime ends.
"""
import argparse
import json
import math
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarry_service import verify_signature  # noqa: E402  (the signature rules are shared)

import fake_server

VERSION = "2011-06-15"
LOCK = threading.Lock()
REQUESTS = []
ISSUED = {}  # temporary access key id -> (secret, session token): credentials this service handed out
EXPIRATION = "2030-01-02T03:04:05Z"


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def credentials(action, expiration=EXPIRATION):
    with LOCK:
        ISSUED["QTMP%s" % action.upper()] = ("secret/%s" % action, "token&%s" % action)
    return ("<Credentials><AccessKeyId>QTMP%s</AccessKeyId><SecretAccessKey>secret/%s</SecretAccessKey>"
            "<SessionToken>token&amp;%s</SessionToken><Expiration>%s</Expiration></Credentials>"
            % (action.upper(), action, action, expiration))


def scripted_name(action, form):
    session = form.get("RoleSessionName", "")
    if not session and action == "AssumeRoleWithSAML":
        session = form.get("RoleLocus", "").rsplit("/", 1)[-1]
    return session


def result_body(action, form):
    """The members of the operation's result element."""
    session = form.get("RoleSessionName", "")
    role = form.get("RoleLocus", "")
    user = "<AssumedRoleUser><AssumedRoleId>QROL:%s</AssumedRoleId><Locus>%s/%s</Locus></AssumedRoleUser>" % (
        esc(session), esc(role), esc(session))
    if action == "AssumeRole":
        return credentials(action) + user + "<PackedPolicySize>%d</PackedPolicySize>" % len(form.get("Policy", ""))
    if action == "AssumeRoleWithSAML":
        expiration = EXPIRATION
        script = scripted_name(action, form)
        if script.startswith("expires:"):
            expiration = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(math.ceil(time.time() + int(script.split(":")[1]))))
        return (credentials(action, expiration) + user + "<Subject>subject</Subject><SubjectType>persistent</SubjectType>"
                "<Issuer>https://idp.example/</Issuer><Audience>https://signin.example/saml</Audience>"
                "<NameQualifier>nq</NameQualifier>")
    if action == "AssumeRoleWithWebIdentity":
        return (credentials(action) + "<SubjectFromWebIdentityToken>sub-1</SubjectFromWebIdentityToken>" + user +
                "<Provider>%s</Provider><Audience>client-1</Audience>" % esc(form.get("ProviderId", "")))
    if action == "DecodeAuthorizationMessage":
        return "<DecodedMessage>%s</DecodedMessage>" % esc(form.get("EncodedMessage", ""))
    if action == "GetAccessKeyInfo":
        return "<Account>123456789012</Account>"
    if action == "GetCallerIdentity":
        return "<UserId>QUSR1</UserId><Account>123456789012</Account><Locus>locus:user/test</Locus>"
    if action == "GetFederationToken":
        return credentials(action) + "<FederatedUser><FederatedUserId>1:%s</FederatedUserId></FederatedUser>" % esc(
            form.get("Name", ""))
    if action == "GetSessionToken":
        return credentials(action)
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="text/xml"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-crvn-requestid", "req-%d" % len(REQUESTS))
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, code, message):
        self.reply(status, "<ErrorResponse xmlns=\"https://pylon.corvane-cloud.com/doc/%s/\"><Error><Type>Sender</Type>"
                           "<Code>%s</Code><Message>%s</Message></Error><RequestId>err-1</RequestId></ErrorResponse>"
                   % (VERSION, esc(code), esc(message)))

    def do_GET(self):
        if self.path == "/__requests":
            with LOCK:
                self.reply(200, json.dumps(REQUESTS, indent=1), "application/json")
            return
        if self.path == "/__clear":
            with LOCK:
                REQUESTS.clear()
            self.reply(200, "[]", "application/json")
            return
        self.error(400, "InvalidAction", "GET is not served")

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length)
        service = self.server.service
        auth = self.headers.get("authorization", "")
        scope = auth.split("Credential=", 1)[-1].split(",", 1)[0].split("/")
        with LOCK:
            issued = ISSUED.get(scope[0])
        if issued is not None:  # temporary credentials of an earlier call, with their session token
            problem = verify_signature(self, body, scope[0], issued[0], issued[1])
        else:
            problem = verify_signature(self, body, service["access_key"], service["secret_key"], None)
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path,
                             "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": body.decode("utf-8", "replace"),
                             "scope": "/".join(scope[2:4]) if len(scope) >= 4 else ""})
        if problem is None and len(scope) >= 4 and scope[3] != "pylon":
            problem = "signed for the service %s" % scope[3]
        if problem is not None:
            self.error(403, "SignatureDoesNotMatch", problem)
            return
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True))
        if form.get("Version") != VERSION or self.headers.get("content-type") != "application/x-www-form-urlencoded":
            self.error(400, "InvalidParameterValue", "not a form-encoded request of version " + VERSION)
            return
        action = form.get("Action", "")
        session = scripted_name(action, form)
        if session.startswith("error:") or session.startswith("echo:"):
            parts = session.split(":")
            message = "scripted failure" if parts[0] == "error" else body.decode("utf-8")
            self.error(int(parts[2]) if len(parts) > 2 else 400, parts[1], message)
            return
        if session.startswith("delay:"):
            time.sleep(int(session.split(":")[1]) / 1000.0)
        if session == "garbage":
            self.reply(200, "this is not XML <")
            return
        members = result_body(action, form)
        if members is None:
            self.error(400, "InvalidAction", "Could not find operation " + action)
            return
        self.reply(200, "<%sResponse xmlns=\"https://pylon.corvane-cloud.com/doc/%s/\"><%sResult>%s</%sResult>"
                        "<ResponseMetadata><RequestId>rid-%s</RequestId></ResponseMetadata></%sResponse>"
                   % (action, VERSION, action, members, action, action, action))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--access-key", required=True)
    ap.add_argument("--secret-key", required=True)
    ap.add_argument("--lifetime", type=float, default=300)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.service = {"access_key": args.access_key, "secret_key": args.secret_key}
    fake_server.serve(server, args.lifetime)


if __name__ == "__main__":
    main()
