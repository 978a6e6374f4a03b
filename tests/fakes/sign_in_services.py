#!/usr/bin/python3
"""Local stand-ins of every service the token sign-ins talk to, on one port (standard library only):
the Pylon token service, the Quarry query service (the scripted service of quarry_service.py), the
Portico admin service, the Portico OIDC service with a device-approval page, the Portico sign-on
portal, and an OpenID Connect identity provider with a login page.

    sign_in_services.py [--cert-dir DIR] [--lifetime SEC]

It binds 127.0.0.1 with a port chosen by the operating system, prints "PORT <n>" on its first line of
standard output, and stops when standard input closes or its lifetime ends. With --cert-dir the same
port also speaks TLS: a connection that opens with a TLS handshake is served over TLS with a server
certificate for 127.0.0.1 and localhost issued by the test authority DIR/ca.pem (made as saml_idp.py
makes it), every other connection in plain HTTP. The addresses it hands out (discovery document,
device page) carry the scheme of the request.

Every call is logged as one line "<service> <operation> <signer>[ <detail>]", in arrival order: the
signer is the access key id of a valid SigV4 signature, or "-" for an unsigned call (a call with a
signature that does not verify is refused with 403 and logged with the signer "BAD"). "GET /__calls"
returns the lines; "GET /__clear" forgets them. "POST /__config" with a JSON object changes the
behaviour (keys below); "GET /__state" returns the codes and tokens issued, as JSON.

Credentials it issues (each accepted afterwards as a signer, session token included):
    AssumeRoleWithWebIdentity  QTMPWEBIDENTITY      (the application role of the propagation flows)
    AssumeRole                 QTMPACCESSROLE       (needs a provided context of the identity centre)
    portal GetRoleCredentials  QTMPPORTICOROLE      (needs an access token of the device flow)
each expiring "credential_lifetime" seconds after issue (default 3600). With "accept_any_signer": true
it also takes the keys another instance issued, as another server of the same service would: a
signed call is logged with its key id, unchecked.

Pylon: form-encoded query protocol. A RoleSessionName "error:<Code>:<status>" answers that error;
an empty WebIdentityToken answers 400 InvalidIdentityToken.
Quarry: JSON 1.1 (quarry_service.py), every call signed. ListTagsForResource lists two pages: the
first holds "quarrydriveroidcapplocus" (letter case differs) and a NextToken, the second the tag
"QuarryDriverOidcAppLocus" = "locus:portico::instance/app-1".
Admin: "X-Crv-Target: LintelExternalService.ListTagsForResource", signed for "portico"; two pages,
the second holding "QuarryDriverOidcAppAccessRoleLocus" = "locus:warden::role/access".
Portico OIDC (REST JSON, signing name "portico-oauth"):
    POST /token?tav_warden=t   CreateTokenWithWarden, signed: the jwt-bearer grant needs an
                               assertion, the refresh grant a refresh token it issued and not
                               revoked ("refuse_refresh": true refuses every refresh); answers an id
                               token (a JWT with "exp" = now + "id_token_lifetime", default 3600, and
                               "pylon:identity_context") and a refresh token
    POST /client/register, POST /device_authorization, POST /token (CreateToken, device grant)
                               RegisterClient answers "register_refusal" when it is set
                               ({"status": n, "type": name, "message": text}, an error as the
                               service gives one); the user code is "user_code" (default
                               "ABCD-1234"); CreateToken answers AuthorizationPendingException
                               until the device page was approved and at least "pending_answers"
                               (default 3) were given
    GET /device?user_code=C    the approval page; its form posts to /device/approve
Portal: GET /federation/credentials with "x-crv-portico_bearer_token".
Identity provider, under /idp:
    GET  /idp/.well-known/openid-configuration   ("discovery": {"status": n, "body": text} replaces it)
    GET  /idp/authorize?...    the login page (form "login": username, password, hidden fields); the
                               request's state and redirect_uri are kept in "authorizations" of
                               /__state
    POST /idp/login            alice / wonderland: 302 to redirect_uri?code=..&state=.. (the state
                               is changed when "tamper_state" is true); anything else: the page again
    POST /idp/token            authorization_code (client_id, redirect_uri and
                               base64url(SHA-256(code_verifier)) == code_challenge checked) or
                               refresh_token; answers an id token (aud = client_id, exp = now +
                               "idp_token_lifetime", default 3600) and a refresh token
"""
import argparse
import base64
import hashlib
import html
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarry_service  # noqa: E402
from quarry_service import ServiceError, verify_signature  # noqa: E402

import fake_server
from saml_idp import make_certificates  # noqa: E402

LOCK = threading.Lock()
CALLS = []
CONFIG = {"credential_lifetime": 3600, "id_token_lifetime": 3600, "idp_token_lifetime": 3600,
          "refuse_refresh": False, "user_code": "ABCD-1234", "pending_answers": 3, "tamper_state": False,
          "accept_any_signer": False, "register_refusal": None}
ISSUED = {}        # access key id -> (secret, session token)
STATE = {"vsb_refresh": [], "revoked": [], "idp_codes": {}, "idp_refresh": [], "device": {}, "access_tokens": [],
         "create_token_times": [], "counter": 0, "authorizations": []}
PYLON_VERSION = "2011-06-15"


def log(line):
    with LOCK:
        CALLS.append(line)


def next_number():
    with LOCK:
        STATE["counter"] += 1
        return STATE["counter"]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(claims):
    return b64url(json.dumps({"alg": "RS256", "typ": "JWT"}).encode()) + "." + \
        b64url(json.dumps(claims).encode()) + "." + b64url(b"signature")


def issue(key):
    n = next_number()
    secret, token = "secret/%s/%d" % (key, n), "token/%s/%d" % (key, n)
    with LOCK:
        ISSUED[key] = (secret, token)
    expiry = time.gmtime(time.time() + CONFIG["credential_lifetime"])
    return key, secret, token, time.strftime("%Y-%m-%dT%H:%M:%SZ", expiry)


def signer_of(handler, body, service):
    """The access key of a valid signature for `service`, "-" when unsigned, None when refused."""
    auth = handler.headers.get("authorization")
    if not auth:
        return "-"
    scope = auth.split("Credential=", 1)[-1].split(",", 1)[0].split("/")
    with LOCK:
        issued = ISSUED.get(scope[0])
        any_signer = CONFIG["accept_any_signer"]
    if any_signer and len(scope) >= 4 and scope[3] == service:
        return scope[0]
    if issued is None or len(scope) < 4 or scope[3] != service:
        return None
    if verify_signature(handler, body, scope[0], issued[0], issued[1]) is not None:
        return None
    return scope[0]


class Handler(quarry_service.Handler):
    server_version = "SignInFake/1.0"

    # ---- plumbing
    def base_url(self):
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    def send(self, status, body, content_type="application/json", headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def json_error(self, status, name, message):
        self.send(status, json.dumps({"__type": name, "message": message}), headers={"x-crvn-ErrorType": name})

    def check(self, body):  # the Quarry signature check: any credentials this fake issued
        target = self.headers.get("x-crv-target", "").split(".")[-1] or "GetQueryResultsStream"
        signer = signer_of(self, body, "quarry")
        log("quarry %s %s" % (target, signer or "BAD"))
        if signer is None or signer == "-":
            raise ServiceError(403, "InvalidSignatureException", "not signed with credentials of this service")

    def op_ListTagsForResource(self, request):
        if request.get("NextToken") == "q2":
            return {"Tags": [{"Key": "QuarryDriverOidcAppLocus", "Value": "locus:portico::instance/app-1"}]}
        return {"Tags": [{"Key": "quarrydriveroidcapplocus", "Value": "wrong-case"}], "NextToken": "q2"}

    def read_all(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    # ---- routing
    def do_GET(self):
        path, _, query = self.path.partition("?")
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if path == "/__calls":
            with LOCK:
                return self.send(200, "\n".join(CALLS), "text/plain")
        if path == "/__clear":
            with LOCK:
                CALLS.clear()
            return self.send(200, "", "text/plain")
        if path == "/__state":
            with LOCK:
                return self.send(200, json.dumps(STATE))
        if path == "/favicon.ico":  # asked by browsers; not a call of any service
            return self.send(404, "", "text/plain")
        if path.startswith("/idp/"):
            return self.idp_get(path, params)
        if path == "/device":
            return self.device_page(params)
        if path == "/federation/credentials":
            return self.portal(params)
        return super().do_GET()

    def do_POST(self):
        path, _, query = self.path.partition("?")
        if path == "/__config":
            with LOCK:
                CONFIG.update(json.loads(self.read_all() or b"{}"))
            return self.send(200, "{}")
        if path.startswith("/idp/"):
            return self.idp_post(path)
        if path == "/device/approve":
            return self.device_approve()
        if path in ("/token", "/client/register", "/device_authorization"):
            return self.portico_oidc(path, query)
        target = self.headers.get("x-crv-target", "")
        if target.startswith("LintelExternalService."):
            return self.admin(target)
        if self.headers.get("content-type", "").startswith("application/x-www-form-urlencoded") and path == "/":
            return self.pylon()
        return super().do_POST()

    # ---- Pylon
    def pylon(self):
        body = self.read_all()
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        action = form.get("Action", "")
        signer = signer_of(self, body, "pylon")
        detail = ""
        if action == "AssumeRole":
            detail = " %s %s" % (form.get("ProvidedContexts.member.1.ProviderLocus", "-"),
                                 form.get("ProvidedContexts.member.1.ContextAssertion", "-"))
        log("pylon %s %s role=%s duration=%s%s" % (action, signer or "BAD", form.get("RoleLocus", "-"),
                                                    form.get("DurationSeconds", "-"), detail))
        if signer is None:
            return self.pylon_error(403, "SignatureDoesNotMatch", "the signature does not verify")
        if form.get("Version") != PYLON_VERSION:
            return self.pylon_error(400, "InvalidParameterValue", "wrong version")
        session = form.get("RoleSessionName", "")
        if session.startswith("error:"):
            parts = session.split(":")
            return self.pylon_error(int(parts[2]) if len(parts) > 2 else 400, parts[1], "scripted failure")
        if action == "AssumeRoleWithWebIdentity":
            if not form.get("WebIdentityToken"):
                return self.pylon_error(400, "InvalidIdentityToken", "the web identity token is missing")
            creds = issue("QTMPWEBIDENTITY")
        elif action == "AssumeRole":
            if signer == "-":
                return self.pylon_error(403, "AccessDenied", "AssumeRole must be signed")
            if not form.get("ProvidedContexts.member.1.ContextAssertion"):
                return self.pylon_error(400, "InvalidParameterValue", "no provided context")
            creds = issue("QTMPACCESSROLE")
        else:
            return self.pylon_error(400, "InvalidAction", "not served: " + action)
        members = ("<Credentials><AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
                   "<SessionToken>%s</SessionToken><Expiration>%s</Expiration></Credentials>" % creds)
        self.send(200, "<%sResponse><%sResult>%s</%sResult><ResponseMetadata><RequestId>r</RequestId>"
                       "</ResponseMetadata></%sResponse>" % (action, action, members, action, action), "text/xml")

    def pylon_error(self, status, code, message):
        self.send(status, "<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>"
                          "<RequestId>e</RequestId></ErrorResponse>" % (code, html.escape(message)), "text/xml")

    # ---- admin service
    def admin(self, target):
        body = self.read_all()
        signer = signer_of(self, body, "portico")
        op = target.split(".", 1)[1]
        log("admin %s %s" % (op, signer or "BAD"))
        if signer is None or signer == "-":
            return self.json_error(403, "InvalidSignatureException", "not signed")
        if op != "ListTagsForResource":
            return self.json_error(400, "UnknownOperationException", op)
        request = json.loads(body or b"{}")
        if request.get("NextToken") == "a2":
            reply = {"Tags": [{"Key": "QuarryDriverOidcAppAccessRoleLocus", "Value": "locus:warden::role/access"}]}
        else:
            reply = {"Tags": [{"Key": "owner", "Value": request.get("ResourceLocus", "")}], "NextToken": "a2"}
        self.send(200, json.dumps(reply), "application/x-crv-json-1.1")

    # ---- Portico OIDC
    def portico_oidc(self, path, query):
        body = self.read_all()
        request = json.loads(body or b"{}")
        if path == "/token" and query == "tav_warden=t":
            signer = signer_of(self, body, "portico-oauth")
            grant = request.get("grantType", "")
            log("oidc CreateTokenWithWarden %s %s client=%s" % (signer or "BAD", grant, request.get("clientId", "")))
            if signer is None or signer == "-":
                return self.json_error(403, "AccessDeniedException", "must be signed")
            if grant == "urn:ietf:params:oauth:grant-type:jwt-bearer":
                if not request.get("assertion") or "refreshToken" in request:
                    return self.json_error(400, "InvalidRequestException", "bad jwt-bearer request")
            elif grant == "refresh_token":
                token = request.get("refreshToken", "")
                with LOCK:
                    known = token in STATE["vsb_refresh"] and token not in STATE["revoked"]
                if (CONFIG["refuse_refresh"] or not known or "assertion" in request or
                        request.get("requestedTokenType") != "urn:ietf:params:oauth:token-type:refresh_token"):
                    return self.json_error(400, "InvalidGrantException", "the refresh token is not valid")
            else:
                return self.json_error(400, "UnsupportedGrantTypeException", grant)
            n = next_number()
            refresh = "vsb-refresh-%d" % n
            with LOCK:
                STATE["vsb_refresh"].append(refresh)
            id_token = jwt({"sub": "alice", "exp": int(time.time()) + int(CONFIG["id_token_lifetime"]),
                            "pylon:identity_context": "ctx-%d" % n})
            return self.send(200, json.dumps({"accessToken": "vsb-access-%d" % n, "tokenType": "Bearer",
                                              "expiresIn": 3600, "refreshToken": refresh, "idToken": id_token}))
        log("oidc %s -" % {"/client/register": "RegisterClient", "/device_authorization": "StartDeviceAuthorization",
                           "/token": "CreateToken"}[path])
        if path == "/client/register":
            refusal = CONFIG["register_refusal"]
            if refusal:
                return self.json_error(refusal["status"], refusal["type"], refusal["message"])
            return self.send(200, json.dumps({"clientId": "device-client-1", "clientSecret": "device-secret-1",
                                              "clientIdIssuedAt": 1700000000, "clientSecretExpiresAt": 1900000000}))
        if path == "/device_authorization":
            code = "device-code-%d" % next_number()
            with LOCK:
                STATE["device"][code] = {"approved": False, "pending": 0, "user_code": CONFIG["user_code"]}
            base = self.base_url()
            query_text = urllib.parse.urlencode({"user_code": CONFIG["user_code"]})
            return self.send(200, json.dumps({"deviceCode": code, "userCode": CONFIG["user_code"],
                                              "verificationUri": base + "/device",
                                              "verificationUriComplete": base + "/device?" + query_text,
                                              "expiresIn": 600, "interval": 1}))
        with LOCK:
            STATE["create_token_times"].append(time.monotonic())
            device = STATE["device"].get(request.get("deviceCode", ""))
            if device is not None and (not device["approved"] or device["pending"] < CONFIG["pending_answers"]):
                device["pending"] += 1
                pending = True
            else:
                pending = False
        if device is None or request.get("clientId") != "device-client-1":
            return self.json_error(400, "InvalidGrantException", "unknown device code")
        if pending:
            return self.json_error(400, "AuthorizationPendingException", "authorization is pending")
        token = "device-access-%d" % next_number()
        with LOCK:
            STATE["access_tokens"].append(token)
        self.send(200, json.dumps({"accessToken": token, "tokenType": "Bearer", "expiresIn": 3600}))

    def device_page(self, params):
        code = html.escape(params.get("user_code", ""))
        log("device Page -")
        page = ("<html><head><title>Approve device</title></head><body><h1>Approve sign-in</h1>"
                "<p id='code'>%s</p><form id='approve' method='post' action='/device/approve'>"
                "<input type='hidden' name='user_code' value='%s'>"
                "<button id='allow' type='submit'>Allow</button></form></body></html>" % (code, code))
        self.send(200, page, "text/html")

    def device_approve(self):
        form = dict(urllib.parse.parse_qsl(self.read_all().decode(), keep_blank_values=True))
        approved = 0
        with LOCK:
            for device in STATE["device"].values():
                if device["user_code"] == form.get("user_code"):
                    device["approved"] = True
                    approved += 1
        log("device Approve - %d" % approved)
        self.send(200, "<html><body><h1 id='done'>Device approved</h1></body></html>", "text/html")

    # ---- portal
    def portal(self, params):
        token = self.headers.get("x-crv-portico_bearer_token", "")
        log("portal GetRoleCredentials - role=%s account=%s" % (params.get("role_name"), params.get("account_id")))
        with LOCK:
            known = token in STATE["access_tokens"]
        if not known:
            return self.json_error(401, "UnauthorizedException", "the access token is not valid")
        key, secret, session, _ = issue("QTMPPORTICOROLE")
        expiration = int((time.time() + CONFIG["credential_lifetime"]) * 1000)
        self.send(200, json.dumps({"roleCredentials": {"accessKeyId": key, "secretAccessKey": secret,
                                                       "sessionToken": session, "expiration": expiration}}))

    # ---- identity provider
    def idp_get(self, path, params):
        base = self.base_url() + "/idp"
        if path == "/idp/.well-known/openid-configuration":
            log("idp Discovery -")
            with LOCK:
                scripted = CONFIG.get("discovery")
            if scripted is not None:  # {"status": n, "body": text}
                return self.send(scripted.get("status", 200), scripted.get("body", ""))
            return self.send(200, json.dumps({"issuer": base, "authorization_endpoint": base + "/authorize",
                                              "token_endpoint": base + "/token",
                                              "code_challenge_methods_supported": ["S256"]}))
        if path == "/idp/authorize":
            log("idp Authorize - scope=%s" % params.get("scope", "").replace(" ", "+"))
            with LOCK:
                STATE["authorizations"].append({"state": params.get("state", ""),
                                                "redirect_uri": params.get("redirect_uri", "")})
            return self.login_page(params, "")
        self.send(404, "{}")

    def login_page(self, params, message):
        fields = "".join("<input type='hidden' name='%s' value='%s'>" % (html.escape(k), html.escape(v))
                         for k, v in params.items() if k not in ("username", "password"))
        page = ("<html><head><title>Sign in</title></head><body><h1>Sign in</h1><p>%s</p>"
                "<form id='login' method='post' action='/idp/login'>%s"
                "<input id='username' name='username'><input id='password' name='password' type='password'>"
                "<button id='submit' type='submit'>Sign in</button></form></body></html>" % (message, fields))
        self.send(200, page, "text/html")

    def idp_post(self, path):
        form = dict(urllib.parse.parse_qsl(self.read_all().decode(), keep_blank_values=True))
        if path == "/idp/login":
            log("idp Login -")
            if form.get("username") != "alice" or form.get("password") != "wonderland":
                return self.login_page(form, "Wrong user name or password")
            if form.get("response_type") != "code" or form.get("code_challenge_method") != "S256":
                return self.send(400, "unsupported authorization request", "text/plain")
            code = "code-" + secrets.token_urlsafe(12)
            with LOCK:
                STATE["idp_codes"][code] = {"client_id": form.get("client_id", ""),
                                            "redirect_uri": form.get("redirect_uri", ""),
                                            "challenge": form.get("code_challenge", "")}
            state = form.get("state", "") + ("-tampered" if CONFIG["tamper_state"] else "")
            location = form.get("redirect_uri", "") + "?" + urllib.parse.urlencode({"code": code, "state": state})
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path != "/idp/token":
            return self.send(404, "{}")
        grant = form.get("grant_type", "")
        client = form.get("client_id", "")
        log("idp Token - %s" % grant)
        if grant == "authorization_code":
            with LOCK:
                issued = STATE["idp_codes"].pop(form.get("code", ""), None)
            verifier = form.get("code_verifier", "")
            if (issued is None or issued["client_id"] != client or issued["redirect_uri"] != form.get("redirect_uri")
                    or b64url(hashlib.sha256(verifier.encode()).digest()) != issued["challenge"]):
                return self.send(400, json.dumps({"error": "invalid_grant"}))
        elif grant == "refresh_token":
            with LOCK:
                known = form.get("refresh_token") in STATE["idp_refresh"]
            if not known:
                return self.send(400, json.dumps({"error": "invalid_grant"}))
        else:
            return self.send(400, json.dumps({"error": "unsupported_grant_type"}))
        refresh = "idp-refresh-%d" % next_number()
        with LOCK:
            STATE["idp_refresh"].append(refresh)
        token = jwt({"iss": "fake-idp", "sub": "alice", "aud": client,
                     "exp": int(time.time()) + int(CONFIG["idp_token_lifetime"])})
        self.send(200, json.dumps({"id_token": token, "refresh_token": refresh, "token_type": "Bearer",
                                   "expires_in": 3600, "access_token": "idp-access"}))


class PlainOrTlsServer(ThreadingHTTPServer):
    """Serves TLS to a connection whose first byte opens a handshake (0x16) when a context is set,
    plain HTTP otherwise. The handshake runs on the connection's own thread."""
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request.settimeout(10)
                first = request.recv(1, socket.MSG_PEEK)
                request.settimeout(None)
                if first == b"\x16":
                    request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return  # a client that refused the certificate, went away or said nothing
        self.RequestHandlerClass(request, client_address, self)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert-dir")
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args()
    server = PlainOrTlsServer(("127.0.0.1", 0), Handler)
    if args.cert_dir:
        cert, key = make_certificates(args.cert_dir)
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(cert, key)
    service = quarry_service.Service("unused", "unused", None)
    folder = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(folder, "quarry_fixtures.json"), encoding="utf-8") as f:
        service.fixtures = json.load(f)
    with open(os.path.join(folder, "quarry_catalog.json"), encoding="utf-8") as f:
        service.catalogs = json.load(f).get("catalogs", [])
    server.service = service
    fake_server.serve(server, args.lifetime)


if __name__ == "__main__":
    main()
