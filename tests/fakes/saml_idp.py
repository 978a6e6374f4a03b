#!/usr/bin/python3
"""A local identity provider for the SAML sign-in tests (standard library only), over TLS.

    saml_idp.py --cert-dir DIR [--plugin FILE.py ...] [--lifetime SEC]

On start it makes, with the openssl command, a test certificate authority DIR/ca.pem and a server
certificate for 127.0.0.1 and localhost issued by it (DIR/server.pem, DIR/server.key), unless they
are already there; clients trust the server through DIR/ca.pem (the driver's TrustedCerts). It binds
127.0.0.1 with a port chosen by the operating system, prints "PORT <n>" on its first line of standard
output, and stops when standard input closes or its lifetime ends.

Control interface (over the same TLS port):
    GET  /__requests   every request received so far, as a JSON list of objects with "method",
                       "path", "query", "headers" ([name, value] pairs in arrival order), "body"
    POST /__clear      forgets the requests, the configuration and the pages
    POST /__config     a JSON object merged into the configuration that the pages read
    POST /__page       a static page: {"method": "GET", "path": "/x", "status": 200,
                       "headers": [["Set-Cookie", "a=b"]], "body": "..."}; "body" may hold "@SAML@",
                       replaced by the Base64 SAML response of the configured roles

The configuration key "roles" (a list of role attribute values, default
["locus:role/analyst,locus:saml-provider/idp"]) fills the SAML responses that the pages hand out;
"assertion" (a text) replaces the whole Base64 response.

IdP-specific pages come from plugin files: each defines register(idp) and calls
idp.route(method, path, function) for the pages it serves. A page function receives the handler and
the request (a dict with "method", "path", "query" (dict), "headers" (dict, lower-case names),
"body" (text), "json" (parsed or None), "form" (dict), "cookies" (dict)) and returns (status,
[[name, value], ...], body text). Plugins use the helpers below (config, saml_response, post_form).
A path of a route may end with "*" to match every path with that beginning.
"""
import argparse
import base64
import html
import importlib.util
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse
from http.cookies import SimpleCookie
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import fake_server

ROLE_ATTRIBUTE = "https://corvane-cloud.com/SAML/Attributes/Role"
DEFAULT_ROLES = ["locus:role/analyst,locus:saml-provider/idp"]

LOCK = threading.Lock()
REQUESTS = []
CONFIG = {}
PAGES = {}
ROUTES = []  # (method, path, function)


# ---- helpers for the pages ---------------------------------------------------------------------

def config(key, default=None):
    with LOCK:
        return CONFIG.get(key, default)


def saml_xml(roles):
    """A SAML 2.0 protocol response whose assertion carries the role attribute values."""
    values = "".join('<saml:AttributeValue xmlns:xs="http://www.w3.org/2001/XMLSchema" xsi:type="xs:string">%s'
                     '</saml:AttributeValue>' % html.escape(r, quote=False) for r in roles)
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" '
            'xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_r1" Version="2.0">'
            '<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>'
            + saml_assertion_xml(roles, values) + '</samlp:Response>')


def saml_assertion_xml(roles, values=None):
    if values is None:
        values = "".join('<saml:AttributeValue>%s</saml:AttributeValue>' % html.escape(r, quote=False)
                         for r in roles)
    return ('<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ID="_a1" Version="2.0">'
            '<saml:Issuer>https://idp.test/</saml:Issuer>'
            '<saml:AttributeStatement>'
            '<saml:Attribute Name="https://corvane-cloud.com/SAML/Attributes/RoleSessionName">'
            '<saml:AttributeValue>user@example.com</saml:AttributeValue></saml:Attribute>'
            '<saml:Attribute Name="%s">%s</saml:Attribute>'
            '</saml:AttributeStatement></saml:Assertion>' % (ROLE_ATTRIBUTE, values))


def saml_response():
    """The Base64 SAML response of the configured roles (or the configured "assertion")."""
    assertion = config("assertion")
    if assertion is not None:
        return assertion
    return base64.b64encode(saml_xml(config("roles", DEFAULT_ROLES)).encode("utf-8")).decode("ascii")


def post_form(action, fields):
    """An HTML page with an auto-posting form of hidden fields (values HTML-escaped)."""
    inputs = "".join('<input type="hidden" name="%s" value="%s"/>\n' % (html.escape(n), html.escape(v))
                     for n, v in fields)
    return ('<!DOCTYPE html><html><body onload="document.forms[0].submit()">\n'
            '<form method="post" action="%s">\n%s<noscript><input type="submit" value="Continue"/></noscript>\n'
            '</form></body></html>\n' % (html.escape(action), inputs))


class Registry:
    def route(self, method, path, function):
        ROUTES.append((method.upper(), path, function))


# ---- the server ----------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, headers, text):
        data = text.encode("utf-8") if isinstance(text, str) else text
        self.send_response(status)
        names = {n.lower() for n, _ in headers}
        for name, value in headers:
            self.send_header(name, value)
        if "content-type" not in names:
            self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = raw.decode("utf-8", "replace")
        path, _, query = self.path.partition("?")
        if path == "/__requests" and self.command == "GET":
            with LOCK:
                text = json.dumps(REQUESTS)
            return self.send(200, [("Content-Type", "application/json")], text)
        if path == "/__clear" and self.command == "POST":
            with LOCK:
                REQUESTS.clear()
                CONFIG.clear()
                PAGES.clear()
            return self.send(200, [], "")
        if path == "/__config" and self.command == "POST":
            with LOCK:
                CONFIG.update(json.loads(body))
            return self.send(200, [], "")
        if path == "/__page" and self.command == "POST":
            page = json.loads(body)
            with LOCK:
                PAGES[(page.get("method", "GET").upper(), page["path"])] = page
            return self.send(200, [], "")

        with LOCK:
            REQUESTS.append({"method": self.command, "path": path, "query": query,
                             "headers": [[n, v] for n, v in self.headers.items()], "body": body})
        content_type = self.headers.get("content-type", "")
        request = {"method": self.command, "path": path,
                   "query": dict(urllib.parse.parse_qsl(query, keep_blank_values=True)),
                   "headers": {n.lower(): v for n, v in self.headers.items()}, "body": body, "json": None,
                   "form": {}, "cookies": {}}
        if content_type.startswith("application/json"):
            try:
                request["json"] = json.loads(body)
            except ValueError:
                request["json"] = None
        if content_type.startswith("application/x-www-form-urlencoded"):
            request["form"] = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        cookie = SimpleCookie()
        try:
            cookie.load(self.headers.get("cookie", ""))
        except Exception:  # a malformed cookie header counts as none
            pass
        request["cookies"] = {k: m.value for k, m in cookie.items()}

        with LOCK:
            page = PAGES.get((self.command, path))
        if page is not None:
            return self.send(page.get("status", 200), page.get("headers", []),
                             page.get("body", "").replace("@SAML@", saml_response()))
        for method, route, function in ROUTES:
            if method != self.command:
                continue
            if route == path or (route.endswith("*") and path.startswith(route[:-1])):
                return self.send(*function(self, request))
        self.send(404, [], "<html><body>not found</body></html>")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class TlsServer(ThreadingHTTPServer):
    """The TLS handshake runs on the connection's own thread, so a stalled client holds up no other."""
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a client that refused the certificate, or went away
        self.RequestHandlerClass(request, client_address, self)


def make_certificates(directory):
    ca, cert, key = (os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))
    if all(os.path.exists(p) for p in (ca, cert, key)):
        return cert, key
    os.makedirs(directory, exist_ok=True)
    ext = os.path.join(directory, "ext.cnf")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    subprocess.run(["openssl", "req", "-x509"] + curve + ["-keyout", os.path.join(directory, "ca.key"), "-out", ca,
                    "-days", "2", "-subj", "/CN=Quarry Test IdP CA"], **quiet)
    subprocess.run(["openssl", "req"] + curve + ["-keyout", key, "-out", os.path.join(directory, "server.csr"),
                    "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", os.path.join(directory, "server.csr"), "-CA", ca, "-CAkey",
                    os.path.join(directory, "ca.key"), "-CAcreateserial", "-out", cert, "-days", "2", "-extfile",
                    ext], **quiet)
    return cert, key


def load_plugin(path):
    name = "saml_idp_plugin_%d" % len(sys.modules)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.register(Registry())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert-dir", required=True)
    ap.add_argument("--plugin", action="append", default=[])
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args()
    # The plugins import this file as "saml_idp" and must see this module's state.
    sys.modules.setdefault("saml_idp", sys.modules[__name__])
    for plugin in args.plugin:
        load_plugin(plugin)
    cert, key = make_certificates(args.cert_dir)
    server = TlsServer(("127.0.0.1", 0), Handler)
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.load_cert_chain(cert, key)
    fake_server.serve(server, args.lifetime)


if __name__ == "__main__":
    main()
