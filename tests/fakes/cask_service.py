#!/usr/bin/python3
"""A loopback stand-in of the Cask object store for tests.

Usage:

    cask_service.py [--access-key K] [--secret-key S] [--session-token T]
                    [--data-dir DIR] [--object BUCKET/KEY=FILE]... [--allow-anonymous]
                    [--session-lifetime SEC] [--session-without-expiration]
                    [--tls-cert F --tls-key F] [--lifetime SEC]

It binds 127.0.0.1 on a port chosen by the operating system, prints "PORT <n>" as its first line of
standard output, and stops when its standard input closes or its lifetime (default 600 s) ends. Start it
from C++ with quarry_test::FakeProcess (tests/support/cask_fake.h wraps it with helpers).

Objects live in memory. --data-dir DIR loads every file below DIR/<bucket>/ as the object of its
relative path when the fake starts, and --object BUCKET/KEY=FILE loads one file; writes stay in memory.
--allow-anonymous serves unsigned requests too (they are recorded with an empty access_key).

Addressing: a Host of the form "<bucket>.localhost[:port]" (any host whose first label is followed by a
non-numeric name) addresses the bucket virtual-hosted and the whole path is the key; any other host
("127.0.0.1", "localhost") is path-style: "/<bucket>/<key>". Keys are taken verbatim from the decoded
path: empty segments and a leading "/" of the key are kept ("/b//x" is the key "/x" of bucket b).
Every bucket exists; CreateBucket and DeleteBucket only answer.

Signatures: every request must carry a TAV4-HMAC-SHA256 signature in the "authorization" header or in
the query string (presigned URL, "X-Crv-Algorithm" ... "X-Crv-Signature"), made with --access-key and
--secret-key (scope service "cask", "caskexpress", "cask-object-sprocket" or "cask-annex"), or with the
keys of an express session that CreateSession issued
(scope service "caskexpress"; the session token in "x-crv-casksession-token" or the query parameter
"X-Crv-Casksession-Token"). --session-token makes the main keys temporary: "x-crv-security-token" must
then hold it. A bad signature answers 403 SignatureDoesNotMatch (the message holds the canonical request);
an unsigned request answers 403 AccessDenied unless --allow-anonymous is given.

Operations (element and header names of the service): GetObject (with "range", "x-crv-checksum-mode",
"versionId", "partNumber"), HeadObject, PutObject (checks "content-md5" and "x-crv-checksum-crc32",
"-crc32c", "-sha1", "-sha256", also as chunked trailers; stores "x-crv-meta-*", "content-type",
"x-crv-tagging"), DeleteObject, DeleteObjects, CopyObject ("x-crv-copy-source", metadata and tagging
directives), CreateMultipartUpload, UploadPart, UploadPartCopy ("x-crv-copy-source-range"),
CompleteMultipartUpload, AbortMultipartUpload, Get/Put/DeleteObjectTagging, ListObjectsV2, ListObjects,
ListObjectVersions, ListMultipartUploads, ListParts (all with their markers and page sizes), ListBuckets,
HeadBucket, CreateBucket, DeleteBucket, CreateSession (GET "/?session": fresh session keys valid for
--session-lifetime seconds, default 300; --session-without-expiration leaves "Expiration" out).
Every object keeps its versions; DeleteObject without a version adds a delete marker.

Control interface (not signed; path prefix "/__fake/", always path-style):
  GET    /__fake/requests           JSON list of the recorded requests, oldest first: method, host, path
                                    (as sent), query (as sent), headers (names in lower case), bucket,
                                    key, operation, access_key (of the signature; "" when unsigned),
                                    service (the signature's signing name), presigned (bool), status,
                                    body_size
  DELETE /__fake/requests           forgets the recorded requests
  PUT    /__fake/object/<b>/<key>   stores the body as an object (no signature, no recording)
  GET    /__fake/object/<b>/<key>   the stored object's current body
  POST   /__fake/fail               JSON rule: {"bucket": B, "key": K, "operation": OP, "method": M,
                                    "status": 403, "code": "AccessDenied", "message": "...",
                                    "message_xml": "...", "headers": {...}, "fields": {"Region": ...},
                                    "times": N, "in_body": true}; every field but "status"/"code"
                                    optional; the first matching rule answers the request with an XML
                                    <Error> (no body for HEAD); "message_xml" is the <Message>'s content
                                    as written, references and all (in place of "message", which is
                                    escaped); "in_body" answers 200 with an <Error> root (as CopyObject
                                    and CompleteMultipartUpload may); "times" limits how often it fires
  DELETE /__fake/fail               removes every rule
  GET    /__fake/sessions           JSON: {"created": count of CreateSession calls answered}
  DELETE /__fake/sessions           forgets the sessions issued and their count
"""
import argparse
import base64
import binascii
import datetime
import hashlib
import hmac
import json
import os
import re
import ssl
import threading
import time
import urllib.parse
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.etree import ElementTree
from xml.sax.saxutils import escape

import fake_server

XMLNS = "http://cask.corvane.tav/doc/2006-03-01/"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
UNSIGNED_HEADERS = {"user-agent", "x-crvn-trace-id"}
UNSIGNED_PAYLOADS = {"UNSIGNED-PAYLOAD", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}
# Signing names the main keys may sign for (the rule set's names of the object store's endpoints).
MAIN_KEY_SERVICES = ("cask", "caskexpress", "cask-object-sprocket", "cask-annex")


class ServiceError(Exception):
    def __init__(self, status, code, message, **fields):
        Exception.__init__(self, message)
        self.status = status
        self.code = code
        self.message = message
        self.fields = fields
        self.headers = {}
        self.message_xml = None


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def iso8601(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def http_date(moment):
    return moment.strftime("%a, %d %b %Y %H:%M:%S GMT")


# ---- checksums ----------------------------------------------------------------------------------

def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC32C_TABLE = _crc32c_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = CRC32C_TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def checksum(algorithm, data):
    """Base64 text of the algorithm's digest ("crc32", "crc32c", "sha1", "sha256")."""
    if algorithm == "crc32":
        raw = (zlib.crc32(data) & 0xFFFFFFFF).to_bytes(4, "big")
    elif algorithm == "crc32c":
        raw = crc32c(data).to_bytes(4, "big")
    else:
        raw = hashlib.new(algorithm, data).digest()
    return base64.b64encode(raw).decode()


CHECKSUMS = ("crc32", "crc32c", "sha1", "sha256")


# ---- signature check ----------------------------------------------------------------------------

def uri_encode(text, keep_slash=False):
    return urllib.parse.quote(text, safe="-._~" + ("/" if keep_slash else ""))


def canonical_header_values(headers):
    out = {}
    for name, value in headers:
        lines = [ln for ln in re.split(r"\r?\n", value.strip(" \t\r\n")) if ln]
        value = (lines[0] + "".join(" " + ln.strip(" \t\r\n") for ln in lines[1:])) if lines else ""
        out[name.strip().lower()] = re.sub(" {2,}", " ", value)
    return out


def query_pairs(raw_query):
    """(decoded name, decoded value, had '=') of every parameter, in the order sent."""
    pairs = []
    for part in raw_query.split("&") if raw_query else []:
        name, eq, value = part.partition("=")
        pairs.append((urllib.parse.unquote(name), urllib.parse.unquote(value), bool(eq)))
    return pairs


def canonical_query(pairs, leave_out=()):
    items = sorted((uri_encode(k), uri_encode(v)) for k, v, _ in pairs if k not in leave_out)
    return "&".join("%s=%s" % kv for kv in items)


def signing_key(secret, date, region, service):
    key = ("TAV4" + secret).encode()
    for part in (date, region, service, "tav4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


class Signature:
    """The parts of one request's signature, from its headers or its query string."""

    def __init__(self, key_id, scope_date, region, service, signed, signature, date, payload, presigned):
        self.key_id, self.scope_date, self.region, self.service = key_id, scope_date, region, service
        self.signed, self.signature, self.date, self.payload = signed, signature, date, payload
        self.presigned = presigned


def parse_signature(handler, pairs):
    auth = handler.headers.get("authorization")
    query = dict((k, v) for k, v, _ in pairs)
    if auth:
        m = re.fullmatch(r"TAV4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/tav4_request, "
                         r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})", auth)
        if not m:
            raise ServiceError(400, "AuthorizationHeaderMalformed", "malformed authorization: %s" % auth)
        key_id, scope_date, region, service, signed, signature = m.groups()
        return Signature(key_id, scope_date, region, service, signed, signature,
                         handler.headers.get("x-crv-date", ""), handler.headers.get("x-crv-content-sha256", ""),
                         False)
    if "X-Crv-Signature" in query:
        if query.get("X-Crv-Algorithm") != "TAV4-HMAC-SHA256":
            raise ServiceError(400, "AuthorizationQueryParametersError", "unknown X-Crv-Algorithm")
        m = re.fullmatch(r"([^/]+)/(\d{8})/([^/]+)/([^/]+)/tav4_request", query.get("X-Crv-Credential", ""))
        if not m:
            raise ServiceError(400, "AuthorizationQueryParametersError", "malformed X-Crv-Credential")
        key_id, scope_date, region, service = m.groups()
        date = query.get("X-Crv-Date", "")
        try:
            signed_at = datetime.datetime.strptime(date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
            expires = int(query.get("X-Crv-Expires", ""))
        except ValueError:
            raise ServiceError(400, "AuthorizationQueryParametersError", "bad X-Crv-Date or X-Crv-Expires")
        if now_utc() > signed_at + datetime.timedelta(seconds=expires):
            raise ServiceError(403, "AccessDenied", "Request has expired")
        return Signature(key_id, scope_date, region, service, query.get("X-Crv-SignedHeaders", ""),
                         query["X-Crv-Signature"], date, None, True)
    return None


# ---- the store ----------------------------------------------------------------------------------

class Version:
    def __init__(self, data, meta=None, content_type="binary/octet-stream", tags=None, checksums=None,
                 etag=None, parts=None, delete_marker=False, storage_class="STANDARD"):
        self.data = data
        self.meta = meta or {}
        self.content_type = content_type
        self.tags = tags or []
        self.checksums = checksums or {}
        self.etag = etag or ('"%s"' % hashlib.md5(data).hexdigest())
        self.parts = parts          # sizes of the parts of a completed multipart upload
        self.delete_marker = delete_marker
        self.storage_class = storage_class
        self.version_id = uuid.uuid4().hex
        self.modified = now_utc()


class Upload:
    def __init__(self, bucket, key, meta, content_type, tags, algorithm):
        self.bucket, self.key, self.meta, self.content_type, self.tags = bucket, key, meta, content_type, tags
        self.algorithm = algorithm
        self.upload_id = uuid.uuid4().hex
        self.initiated = now_utc()
        self.parts = {}             # number -> (data, etag, modified)


class Service:
    def __init__(self, args):
        self.access_key = args.access_key
        self.secret_key = args.secret_key
        self.session_token = args.session_token
        self.allow_anonymous = args.allow_anonymous
        self.session_lifetime = args.session_lifetime
        self.session_expiration = not args.session_without_expiration
        self.lock = threading.RLock()
        self.objects = {}           # (bucket, key) -> [Version], oldest first
        self.uploads = {}           # upload id -> Upload
        self.sessions = {}          # session token -> (access key, secret key, expiry, bucket)
        self.sessions_created = 0
        self.requests = []
        self.rules = []

    def current(self, bucket, key, version_id=None):
        versions = self.objects.get((bucket, key), [])
        if version_id:
            for v in versions:
                if v.version_id == version_id:
                    if v.delete_marker:
                        raise ServiceError(405, "MethodNotAllowed", "The version is a delete marker")
                    return v
            raise ServiceError(404, "NoSuchVersion", "The specified version does not exist.", Key=key)
        if not versions or versions[-1].delete_marker:
            raise ServiceError(404, "NoSuchKey", "The specified key does not exist.", Key=key)
        return versions[-1]

    def put(self, bucket, key, version):
        self.objects.setdefault((bucket, key), []).append(version)
        return version

    def match_rule(self, record):
        for rule in self.rules:
            if any(name in rule and rule[name] != record[name] for name in ("bucket", "key", "operation", "method")):
                continue
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return rule
        return None


def load_directory(service, root):
    """Every file below root/<bucket>/ becomes the object of its relative path."""
    for bucket in sorted(os.listdir(root)):
        base = os.path.join(root, bucket)
        if not os.path.isdir(base):
            continue
        for folder, _, files in os.walk(base):
            for name in files:
                path = os.path.join(folder, name)
                key = os.path.relpath(path, base).replace(os.sep, "/")
                with open(path, "rb") as f:
                    service.put(bucket, key, Version(f.read()))


# ---- XML helpers --------------------------------------------------------------------------------

def element(name, value):
    if value is None:
        return ""
    if isinstance(value, bool):
        value = "true" if value else "false"
    return "<%s>%s</%s>" % (name, escape(str(value)), name)


def document(root, inner):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s xmlns="%s">%s</%s>' % (root, XMLNS, inner, root)).encode()


def error_document(code, message, request_id, fields, message_xml=None):
    inner = element("Code", code)
    inner += element("Message", message) if message_xml is None else "<Message>%s</Message>" % message_xml
    inner += "".join(element(k, v) for k, v in fields.items())
    inner += element("RequestId", request_id)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>%s</Error>' % inner).encode()


def parse_xml(body):
    try:
        root = ElementTree.fromstring(body)
    except ElementTree.ParseError:
        raise ServiceError(400, "MalformedXML", "The XML you provided was not well-formed")
    for node in root.iter():   # drop namespaces
        if "}" in node.tag:
            node.tag = node.tag.split("}", 1)[1]
    return root


def tag_set_xml(tags):
    return "<TagSet>%s</TagSet>" % "".join("<Tag>%s%s</Tag>" % (element("Key", k), element("Value", v))
                                          for k, v in tags)


def parse_tagging_header(text):
    return [(k, v) for k, v in urllib.parse.parse_qsl(text or "", keep_blank_values=True)]


def page_after(items, marker_of, marker):
    return [i for i in items if marker_of(i) > marker] if marker else list(items)


def encode_key(key, encoding):
    return urllib.parse.quote(key, safe="/") if encoding == "url" else key


# ---- the handler --------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CaskFake/1.0"

    def log_message(self, fmt, *args):
        pass

    @property
    def svc(self):
        return self.server.service

    # -- plumbing
    def send(self, status, body=b"", headers=None, content_type="application/xml"):
        self.record["status"] = status
        self.send_response(status)
        headers = dict(headers or {})
        headers.setdefault("x-crv-request-id", self.request_id)
        if body or self.command != "HEAD":
            headers.setdefault("content-type", content_type)
        headers.setdefault("content-length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def send_error_reply(self, err, in_body=False):
        body = error_document(err.code, err.message, self.request_id, err.fields, err.message_xml)
        if self.command == "HEAD" or err.status == 304:
            body = b""
        self.send(200 if in_body else err.status, body, err.headers)

    def read_body(self):
        """The body, with chunked transfer decoded; trailers are added to the headers dict returned."""
        trailers = {}
        if "chunked" in self.headers.get("transfer-encoding", "").lower():
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
            while True:
                line = self.rfile.readline().strip()
                if not line:
                    break
                name, _, value = line.decode().partition(":")
                trailers[name.strip().lower()] = value.strip()
            return bytes(data), trailers
        length = int(self.headers.get("content-length") or 0)
        return (self.rfile.read(length) if length else b""), trailers

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        self.request_id = uuid.uuid4().hex[:16].upper()
        # The request line as sent: the server base folds a leading "//" of the path, which a
        # virtual-hosted key beginning with "/" needs.
        words = self.requestline.split()
        raw_path, _, raw_query = (words[1] if len(words) >= 2 else self.path).partition("?")
        self.record = {"method": self.command, "host": self.headers.get("host", ""), "path": raw_path,
                       "query": raw_query, "headers": dict((k.lower(), v) for k, v in self.headers.items()),
                       "bucket": "", "key": "", "operation": "", "access_key": "", "service": "",
                       "presigned": False,
                       "status": 0, "body_size": 0}
        try:
            body, trailers = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        self.record["body_size"] = len(body)
        if raw_path.startswith("/__fake/"):
            return self.control(raw_path, raw_query, body)
        with self.svc.lock:
            self.svc.requests.append(self.record)
        try:
            self.serve(raw_path, raw_query, body, trailers)
        except ServiceError as err:
            self.send_error_reply(err)

    # -- addressing and signing
    def locate(self, raw_path):
        host = self.headers.get("host", "").rsplit(":", 1)[0] if not self.headers.get("host", "").startswith("[") \
            else self.headers.get("host", "")
        path = urllib.parse.unquote(raw_path)
        first, dot, rest = host.partition(".")
        if dot and not re.fullmatch(r"[0-9.]+", host) and rest and not rest[0].isdigit():
            return first, path[1:]
        bucket, _, key = path[1:].partition("/")
        return bucket, key

    def verify(self, raw_path, pairs, body, trailers):
        sig = parse_signature(self, pairs)
        if sig is None:
            if self.svc.allow_anonymous:
                return None
            raise ServiceError(403, "AccessDenied", "Anonymous access is denied")
        self.record["presigned"] = sig.presigned
        query = dict((k, v) for k, v, _ in pairs)
        session_token = (query.get("X-Crv-Casksession-Token") if sig.presigned
                         else self.headers.get("x-crv-casksession-token"))
        if session_token is not None:
            with self.svc.lock:
                session = self.svc.sessions.get(session_token)
            if session is None or sig.key_id != session[0]:
                raise ServiceError(403, "AccessDenied", "unknown or mismatched express session")
            if now_utc() > session[2]:
                raise ServiceError(400, "ExpiredToken", "The provided token has expired.")
            secret, service_names = session[1], ("caskexpress",)
        else:
            if sig.key_id != self.svc.access_key:
                raise ServiceError(403, "InvalidAccessKeyId", "The access key Id you provided does not exist.")
            token = query.get("X-Crv-Security-Token") if sig.presigned else self.headers.get("x-crv-security-token")
            if self.svc.session_token is not None and token != self.svc.session_token:
                raise ServiceError(403, "InvalidToken", "missing or wrong security token")
            secret, service_names = self.svc.secret_key, MAIN_KEY_SERVICES
        if sig.service not in service_names:
            raise ServiceError(403, "SignatureDoesNotMatch", "signed for service %s, not one of %s" %
                               (sig.service, ", ".join(service_names)))
        self.record["service"] = sig.service
        if not sig.date.startswith(sig.scope_date):
            raise ServiceError(403, "SignatureDoesNotMatch", "date and scope disagree")
        signed_names = sig.signed.split(";")
        if sorted(signed_names) != signed_names or any(n in UNSIGNED_HEADERS for n in signed_names):
            raise ServiceError(403, "SignatureDoesNotMatch", "signed headers not sorted or include unsigned ones")
        if "host" not in signed_names or (not sig.presigned and "x-crv-date" not in signed_names):
            raise ServiceError(403, "SignatureDoesNotMatch", "host or x-crv-date is not signed")
        heads = canonical_header_values(self.headers.items())
        for name in signed_names:
            if name not in heads:
                raise ServiceError(403, "SignatureDoesNotMatch", "signed header %s is missing" % name)
        block = "".join("%s:%s\n" % (n, heads[n]) for n in signed_names)
        canonical_path = uri_encode(urllib.parse.unquote(raw_path), True)
        if sig.presigned:
            payloads = ["UNSIGNED-PAYLOAD", EMPTY_SHA256]
            query_text = canonical_query(pairs, leave_out=("X-Crv-Signature",))
        else:
            if sig.payload not in UNSIGNED_PAYLOADS and sig.payload != hashlib.sha256(body).hexdigest():
                raise ServiceError(400, "XCrvContentSHA256Mismatch",
                                   "The provided 'x-crv-content-sha256' header does not match what was computed.")
            payloads = [sig.payload]
            query_text = canonical_query(pairs)
        key = signing_key(secret, sig.scope_date, sig.region, sig.service)
        canonical = ""
        for payload in payloads:
            canonical = "\n".join([self.command, canonical_path, query_text, block, sig.signed, payload])
            string_to_sign = "\n".join(["TAV4-HMAC-SHA256", sig.date,
                                        "%s/%s/%s/tav4_request" % (sig.scope_date, sig.region, sig.service),
                                        hashlib.sha256(canonical.encode()).hexdigest()])
            expected = hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()
            if hmac.compare_digest(expected, sig.signature):
                return sig.key_id
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature you provided. "
                           "Canonical request:\n" + canonical)

    # -- dispatch
    def serve(self, raw_path, raw_query, body, trailers):
        pairs = query_pairs(raw_query)
        q = dict((k, v) for k, v, _ in pairs)
        bucket, key = self.locate(raw_path)
        operation = self.operation_of(bucket, key, q)
        self.record.update(bucket=bucket, key=key, operation=operation)
        access_key = self.verify(raw_path, pairs, body, trailers)
        self.record["access_key"] = access_key or ""
        with self.svc.lock:
            rule = self.svc.match_rule(self.record)
        if rule is not None:
            err = ServiceError(rule.get("status", 403), rule.get("code", "AccessDenied"),
                               rule.get("message", "Access Denied"), **rule.get("fields", {}))
            err.headers = rule.get("headers", {})
            err.message_xml = rule.get("message_xml")
            return self.send_error_reply(err, in_body=rule.get("in_body", False))
        handler = getattr(self, "op_" + operation, None)
        if handler is None:
            raise ServiceError(501, "NotImplemented", "The fake does not implement %s" % operation)
        with self.svc.lock:
            handler(bucket, key, q, body, trailers)

    def operation_of(self, bucket, key, q):
        m = self.command
        if not bucket:
            return "ListBuckets" if m == "GET" else "Unknown"
        if not key:
            if "session" in q:
                return "CreateSession"
            if m == "GET":
                if q.get("list-type") == "2":
                    return "ListObjectsV2"
                if "versions" in q:
                    return "ListObjectVersions"
                if "uploads" in q:
                    return "ListMultipartUploads"
                return "ListObjects"
            if m == "POST" and "delete" in q:
                return "DeleteObjects"
            return {"HEAD": "HeadBucket", "PUT": "CreateBucket", "DELETE": "DeleteBucket"}.get(m, "Unknown")
        if "tagging" in q:
            return {"GET": "GetObjectTagging", "PUT": "PutObjectTagging", "DELETE": "DeleteObjectTagging"}.get(m)
        if m == "GET":
            return "ListParts" if "uploadId" in q else "GetObject"
        if m == "HEAD":
            return "HeadObject"
        if m == "PUT":
            copy = "x-crv-copy-source" in self.headers
            if "uploadId" in q:
                return "UploadPartCopy" if copy else "UploadPart"
            return "CopyObject" if copy else "PutObject"
        if m == "POST":
            if "uploads" in q:
                return "CreateMultipartUpload"
            if "uploadId" in q:
                return "CompleteMultipartUpload"
        if m == "DELETE":
            return "AbortMultipartUpload" if "uploadId" in q else "DeleteObject"
        return "Unknown"

    # -- control interface
    def control(self, raw_path, raw_query, body):
        svc = self.svc
        path = urllib.parse.unquote(raw_path)
        with svc.lock:
            if path == "/__fake/requests" and self.command == "GET":
                return self.send(200, json.dumps(svc.requests).encode(), content_type="application/json")
            if path == "/__fake/requests" and self.command == "DELETE":
                svc.requests = []
                return self.send(204)
            if path == "/__fake/fail" and self.command == "POST":
                svc.rules.append(json.loads(body or b"{}"))
                return self.send(204)
            if path == "/__fake/fail" and self.command == "DELETE":
                svc.rules = []
                return self.send(204)
            if path == "/__fake/sessions" and self.command == "DELETE":
                svc.sessions = {}
                svc.sessions_created = 0
                return self.send(204)
            if path == "/__fake/sessions":
                return self.send(200, json.dumps({"created": svc.sessions_created}).encode(),
                                 content_type="application/json")
            if path.startswith("/__fake/object/"):
                bucket, _, key = path[len("/__fake/object/"):].partition("/")
                if self.command == "PUT":
                    svc.put(bucket, key, Version(body))
                    return self.send(204)
                try:
                    return self.send(200, svc.current(bucket, key).data, content_type="application/octet-stream")
                except ServiceError as err:
                    return self.send_error_reply(err)
        self.send(404, b"unknown control path", content_type="text/plain")

    # -- objects
    def object_headers(self, v):
        headers = {"etag": v.etag, "last-modified": http_date(v.modified), "x-crv-version-id": v.version_id,
                   "accept-ranges": "bytes", "x-crv-storage-class": v.storage_class}
        for name, value in v.meta.items():
            headers["x-crv-meta-" + name] = value
        if v.tags:
            headers["x-crv-tagging-count"] = str(len(v.tags))
        if self.headers.get("x-crv-checksum-mode", "").upper() == "ENABLED":
            for algorithm, value in v.checksums.items():
                headers["x-crv-checksum-" + algorithm] = value
        if v.parts:
            headers["x-crv-mp-parts-count"] = str(len(v.parts))
        return headers

    def check_conditions(self, v):
        if_match = self.headers.get("if-match")
        if if_match and if_match not in (v.etag, "*"):
            raise ServiceError(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold")
        if_none = self.headers.get("if-none-match")
        if if_none and if_none in (v.etag, "*"):
            raise ServiceError(304, "NotModified", "Not Modified")

    def op_GetObject(self, bucket, key, q, body, trailers, head=False):
        v = self.svc.current(bucket, key, q.get("versionId"))
        self.check_conditions(v)
        data = v.data
        headers = self.object_headers(v)
        headers["content-type"] = v.content_type
        status = 200
        if "partNumber" in q and v.parts:
            number = int(q["partNumber"])
            if number < 1 or number > len(v.parts):
                raise ServiceError(416, "InvalidPartNumber", "The requested partnumber is not satisfiable")
            start = sum(v.parts[:number - 1])
            self.range_reply(headers, start, start + v.parts[number - 1] - 1, len(data))
            data, status = data[start:start + v.parts[number - 1]], 206
        elif self.headers.get("range"):
            m = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers["range"].strip())
            if not m or (m.group(1) == "" and m.group(2) == ""):
                raise ServiceError(400, "InvalidArgument", "bad range %s" % self.headers["range"])
            if m.group(1) == "":
                first, last = max(0, len(data) - int(m.group(2))), len(data) - 1
            else:
                first = int(m.group(1))
                last = min(int(m.group(2)), len(data) - 1) if m.group(2) else len(data) - 1
            if first >= len(data) or first > last:
                err = ServiceError(416, "InvalidRange", "The requested range is not satisfiable",
                                   RangeRequested=self.headers["range"], ActualObjectSize=len(data))
                err.headers = {"content-range": "bytes */%d" % len(data)}
                raise err
            self.range_reply(headers, first, last, len(data))
            data, status = data[first:last + 1], 206
        for name in ("response-content-type", "response-content-disposition", "response-cache-control",
                     "response-content-language", "response-content-encoding", "response-expires"):
            if name in q:
                headers[name[len("response-"):]] = q[name]
        if head:
            headers["content-length"] = str(len(data))
            return self.send(status, b"", headers)
        self.send(status, data, headers)

    @staticmethod
    def range_reply(headers, first, last, size):
        headers["content-range"] = "bytes %d-%d/%d" % (first, last, size)

    def op_HeadObject(self, bucket, key, q, body, trailers):
        self.op_GetObject(bucket, key, q, body, trailers, head=True)

    def verify_payload(self, body, trailers):
        """Checks content-md5 and the checksum headers or trailers; returns the stored checksums."""
        md5 = self.headers.get("content-md5")
        if md5 is not None and md5 != base64.b64encode(hashlib.md5(body).digest()).decode():
            raise ServiceError(400, "BadDigest", "The Content-MD5 you specified did not match what we received.")
        sums = {}
        for algorithm in CHECKSUMS:
            name = "x-crv-checksum-" + algorithm
            given = trailers.get(name, self.headers.get(name))
            if given is None:
                continue
            actual = checksum(algorithm, body)
            if given != actual:
                raise ServiceError(400, "BadDigest",
                                   "The %s you specified did not match the calculated checksum." % algorithm.upper())
            sums[algorithm] = actual
        declared = self.headers.get("x-crv-sdk-checksum-algorithm") or self.headers.get("x-crv-checksum-algorithm")
        if declared and declared.lower() in CHECKSUMS and declared.lower() not in sums:
            sums[declared.lower()] = checksum(declared.lower(), body)
        return sums

    def metadata(self):
        return dict((k[len("x-crv-meta-"):], v) for k, v in self.headers.items() if k.lower().startswith("x-crv-meta-"))

    def op_PutObject(self, bucket, key, q, body, trailers):
        sums = self.verify_payload(body, trailers)
        v = self.svc.put(bucket, key, Version(body, self.metadata(),
                                              self.headers.get("content-type", "binary/octet-stream"),
                                              parse_tagging_header(self.headers.get("x-crv-tagging")), sums,
                                              storage_class=self.headers.get("x-crv-storage-class", "STANDARD")))
        headers = {"etag": v.etag, "x-crv-version-id": v.version_id}
        for algorithm, value in sums.items():
            headers["x-crv-checksum-" + algorithm] = value
        self.send(200, b"", headers)

    def op_DeleteObject(self, bucket, key, q, body, trailers):
        versions = self.svc.objects.get((bucket, key), [])
        if "versionId" in q:
            kept = [v for v in versions if v.version_id != q["versionId"]]
            self.svc.objects[(bucket, key)] = kept
            return self.send(204, b"", {"x-crv-version-id": q["versionId"]})
        marker = self.svc.put(bucket, key, Version(b"", delete_marker=True))
        self.send(204, b"", {"x-crv-delete-marker": "true", "x-crv-version-id": marker.version_id})

    def op_DeleteObjects(self, bucket, key, q, body, trailers):
        self.verify_payload(body, trailers)
        root = parse_xml(body)
        quiet = (root.findtext("Quiet") or "").strip() == "true"
        out = []
        for obj in root.findall("Object"):
            k = obj.findtext("Key") or ""
            self.svc.put(bucket, k, Version(b"", delete_marker=True))
            if not quiet:
                out.append("<Deleted>%s</Deleted>" % element("Key", k))
        self.send(200, document("DeleteResult", "".join(out)))

    def copy_source(self):
        source = urllib.parse.unquote(self.headers.get("x-crv-copy-source", ""))
        source, _, version = source.partition("?versionId=")
        source = source[1:] if source.startswith("/") else source
        bucket, _, key = source.partition("/")
        if not bucket or not key:
            raise ServiceError(400, "InvalidArgument", "Copy Source must mention the source bucket and key")
        return self.svc.current(bucket, key, version or None)

    def op_CopyObject(self, bucket, key, q, body, trailers):
        source = self.copy_source()
        replace_meta = self.headers.get("x-crv-metadata-directive", "COPY").upper() == "REPLACE"
        replace_tags = self.headers.get("x-crv-tagging-directive", "COPY").upper() == "REPLACE"
        v = self.svc.put(bucket, key, Version(
            source.data, self.metadata() if replace_meta else dict(source.meta),
            self.headers.get("content-type", source.content_type) if replace_meta else source.content_type,
            parse_tagging_header(self.headers.get("x-crv-tagging")) if replace_tags else list(source.tags),
            dict(source.checksums)))
        self.send(200, document("CopyObjectResult", element("ETag", v.etag) + element("LastModified",
                                                                                     iso8601(v.modified))),
                  {"x-crv-version-id": v.version_id, "x-crv-copy-source-version-id": source.version_id})

    # -- multipart
    def upload(self, bucket, key, q):
        u = self.svc.uploads.get(q.get("uploadId", ""))
        if u is None or u.bucket != bucket or u.key != key:
            raise ServiceError(404, "NoSuchUpload", "The specified upload does not exist.",
                               UploadId=q.get("uploadId", ""))
        return u

    def op_CreateMultipartUpload(self, bucket, key, q, body, trailers):
        algorithm = (self.headers.get("x-crv-checksum-algorithm") or "").lower() or None
        u = Upload(bucket, key, self.metadata(), self.headers.get("content-type", "binary/octet-stream"),
                   parse_tagging_header(self.headers.get("x-crv-tagging")), algorithm)
        self.svc.uploads[u.upload_id] = u
        headers = {"x-crv-checksum-algorithm": algorithm.upper()} if algorithm else {}
        self.send(200, document("InitiateMultipartUploadResult",
                                element("Bucket", bucket) + element("Key", key) + element("UploadId", u.upload_id)),
                  headers)

    def part_number(self, q):
        try:
            number = int(q.get("partNumber", ""))
        except ValueError:
            number = 0
        if not 1 <= number <= 10000:
            raise ServiceError(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive")
        return number

    def op_UploadPart(self, bucket, key, q, body, trailers):
        u = self.upload(bucket, key, q)
        number = self.part_number(q)
        sums = self.verify_payload(body, trailers)
        etag = '"%s"' % hashlib.md5(body).hexdigest()
        u.parts[number] = (body, etag, now_utc())
        headers = {"etag": etag}
        for algorithm, value in sums.items():
            headers["x-crv-checksum-" + algorithm] = value
        self.send(200, b"", headers)

    def op_UploadPartCopy(self, bucket, key, q, body, trailers):
        u = self.upload(bucket, key, q)
        number = self.part_number(q)
        data = self.copy_source().data
        wanted = self.headers.get("x-crv-copy-source-range")
        if wanted:
            m = re.fullmatch(r"bytes=(\d+)-(\d+)", wanted.strip())
            if not m or int(m.group(1)) > int(m.group(2)) or int(m.group(2)) >= len(data):
                raise ServiceError(400, "InvalidArgument", "The x-crv-copy-source-range value must be of the form "
                                                           "bytes=first-last where first and last are the "
                                                           "zero-based offsets of the first and last bytes to copy")
            data = data[int(m.group(1)):int(m.group(2)) + 1]
        etag = '"%s"' % hashlib.md5(data).hexdigest()
        modified = now_utc()
        u.parts[number] = (data, etag, modified)
        self.send(200, document("CopyPartResult", element("ETag", etag) + element("LastModified", iso8601(modified))))

    def op_CompleteMultipartUpload(self, bucket, key, q, body, trailers):
        u = self.upload(bucket, key, q)
        root = parse_xml(body)
        chosen = []
        for part in root.findall("Part"):
            number = int((part.findtext("PartNumber") or "0").strip())
            etag = (part.findtext("ETag") or "").strip()
            if number not in u.parts or (etag and etag.strip('"') != u.parts[number][1].strip('"')):
                raise ServiceError(400, "InvalidPart", "One or more of the specified parts could not be found.",
                                   PartNumber=number)
            if chosen and number <= chosen[-1]:
                raise ServiceError(400, "InvalidPartOrder", "The list of parts was not in ascending order.")
            chosen.append(number)
        if not chosen:
            raise ServiceError(400, "MalformedXML", "The XML you provided was not well-formed")
        data = b"".join(u.parts[n][0] for n in chosen)
        digest = hashlib.md5(b"".join(binascii.unhexlify(u.parts[n][1].strip('"')) for n in chosen)).hexdigest()
        sums = {u.algorithm: checksum(u.algorithm, data)} if u.algorithm else {}
        v = self.svc.put(bucket, key, Version(data, u.meta, u.content_type, u.tags, sums,
                                              etag='"%s-%d"' % (digest, len(chosen)),
                                              parts=[len(u.parts[n][0]) for n in chosen]))
        del self.svc.uploads[u.upload_id]
        location = "http://%s/%s/%s" % (self.headers.get("host", ""), bucket, urllib.parse.quote(key))
        self.send(200, document("CompleteMultipartUploadResult",
                                element("Location", location) + element("Bucket", bucket) + element("Key", key) +
                                element("ETag", v.etag)), {"x-crv-version-id": v.version_id})

    def op_AbortMultipartUpload(self, bucket, key, q, body, trailers):
        u = self.upload(bucket, key, q)
        del self.svc.uploads[u.upload_id]
        self.send(204)

    # -- tagging
    def op_GetObjectTagging(self, bucket, key, q, body, trailers):
        v = self.svc.current(bucket, key, q.get("versionId"))
        self.send(200, document("Tagging", tag_set_xml(v.tags)), {"x-crv-version-id": v.version_id})

    def op_PutObjectTagging(self, bucket, key, q, body, trailers):
        self.verify_payload(body, trailers)
        v = self.svc.current(bucket, key, q.get("versionId"))
        root = parse_xml(body)
        v.tags = [((t.findtext("Key") or ""), (t.findtext("Value") or "")) for t in root.iter("Tag")]
        self.send(200, b"", {"x-crv-version-id": v.version_id})

    def op_DeleteObjectTagging(self, bucket, key, q, body, trailers):
        v = self.svc.current(bucket, key, q.get("versionId"))
        v.tags = []
        self.send(204, b"", {"x-crv-version-id": v.version_id})

    # -- listings
    def live_objects(self, bucket, prefix):
        out = []
        for (b, k), versions in self.svc.objects.items():
            if b == bucket and k.startswith(prefix) and versions and not versions[-1].delete_marker:
                out.append((k, versions[-1]))
        return sorted(out, key=lambda kv: kv[0].encode())

    @staticmethod
    def max_of(q, name, default=1000):
        try:
            value = int(q.get(name, default))
        except ValueError:
            raise ServiceError(400, "InvalidArgument", "%s must be an integer" % name)
        if value < 0:
            raise ServiceError(400, "InvalidArgument", "%s must be non-negative" % name)
        return min(value, 1000)

    def roll_up(self, keys, prefix, delimiter, limit, after):
        """Pages the sorted (key, item) list: entries and common prefixes after `after`, at most `limit`.
        Returns (entries, prefixes, truncated, last name returned)."""
        entries, prefixes, last = [], [], None
        count = 0
        for k, item in keys:
            if after is not None and k.encode() <= after.encode():
                continue
            if delimiter:
                cut = k.find(delimiter, len(prefix))
                if cut >= 0:
                    common = k[:cut + len(delimiter)]
                    if prefixes and prefixes[-1] == common:
                        continue
                    if after is not None and common.encode() <= after.encode():
                        continue
                    if count == limit:
                        return entries, prefixes, True, last
                    prefixes.append(common)
                    last = common
                    count += 1
                    # Skip the rest of this prefix on the next page too.
                    continue
            if count == limit:
                return entries, prefixes, True, last
            entries.append((k, item))
            last = k
            count += 1
        return entries, prefixes, False, last

    def contents_xml(self, entries, encoding, owner):
        out = []
        for k, v in entries:
            inner = (element("Key", encode_key(k, encoding)) + element("LastModified", iso8601(v.modified)) +
                     element("ETag", v.etag) + element("Size", len(v.data)) +
                     element("StorageClass", v.storage_class))
            if owner:
                inner += "<Owner>%s%s</Owner>" % (element("ID", "fake-owner"), element("DisplayName", "fake"))
            for algorithm in v.checksums:
                inner += element("ChecksumAlgorithm", algorithm.upper())
            out.append("<Contents>%s</Contents>" % inner)
        return "".join(out)

    @staticmethod
    def prefixes_xml(prefixes, encoding):
        return "".join("<CommonPrefixes>%s</CommonPrefixes>" % element("Prefix", encode_key(p, encoding))
                       for p in prefixes)

    def listing_head(self, bucket, q, encoding):
        return (element("Name", bucket) + element("Prefix", encode_key(q.get("prefix", ""), encoding)) +
                (element("Delimiter", q["delimiter"]) if "delimiter" in q else "") +
                (element("EncodingType", encoding) if encoding else ""))

    def op_ListObjectsV2(self, bucket, key, q, body, trailers):
        prefix, delimiter, encoding = q.get("prefix", ""), q.get("delimiter", ""), q.get("encoding-type")
        limit = self.max_of(q, "max-keys")
        token = q.get("continuation-token")
        after = base64.urlsafe_b64decode(token.encode()).decode() if token else q.get("start-after")
        entries, prefixes, truncated, last = self.roll_up(self.live_objects(bucket, prefix), prefix, delimiter,
                                                          limit, after)
        inner = self.listing_head(bucket, q, encoding) + element("MaxKeys", limit) + \
            element("KeyCount", len(entries) + len(prefixes)) + element("IsTruncated", truncated)
        if token:
            inner += element("ContinuationToken", token)
        if "start-after" in q:
            inner += element("StartAfter", encode_key(q["start-after"], encoding))
        if truncated:
            inner += element("NextContinuationToken", base64.urlsafe_b64encode(last.encode()).decode())
        inner += self.contents_xml(entries, encoding, q.get("fetch-owner") in ("true", "1"))
        inner += self.prefixes_xml(prefixes, encoding)
        self.send(200, document("ListBucketResult", inner))

    def op_ListObjects(self, bucket, key, q, body, trailers):
        prefix, delimiter, encoding = q.get("prefix", ""), q.get("delimiter", ""), q.get("encoding-type")
        limit = self.max_of(q, "max-keys")
        marker = q.get("marker")
        entries, prefixes, truncated, last = self.roll_up(self.live_objects(bucket, prefix), prefix, delimiter,
                                                          limit, marker)
        inner = self.listing_head(bucket, q, encoding) + element("Marker", encode_key(marker or "", encoding)) + \
            element("MaxKeys", limit) + element("IsTruncated", truncated)
        if truncated:
            inner += element("NextMarker", encode_key(last, encoding))
        inner += self.contents_xml(entries, encoding, True)
        inner += self.prefixes_xml(prefixes, encoding)
        self.send(200, document("ListBucketResult", inner))

    def op_ListObjectVersions(self, bucket, key, q, body, trailers):
        prefix, encoding = q.get("prefix", ""), q.get("encoding-type")
        limit = self.max_of(q, "max-keys")
        rows = []   # (key, index from newest, version, is latest)
        for (b, k), versions in sorted(self.svc.objects.items(), key=lambda kv: kv[0][1].encode()):
            if b != bucket or not k.startswith(prefix):
                continue
            for i, v in enumerate(reversed(versions)):
                rows.append((k, i, v, i == 0))
        key_marker, version_marker = q.get("key-marker"), q.get("version-id-marker")
        if key_marker:
            start = 0
            for n, (k, _, v, _) in enumerate(rows):
                if k.encode() > key_marker.encode():
                    break
                if k == key_marker and version_marker and v.version_id == version_marker:
                    start = n + 1
                    break
                start = n + 1
            rows = rows[start:]
        page, truncated = rows[:limit], len(rows) > limit
        inner = self.listing_head(bucket, q, encoding) + element("KeyMarker", key_marker or "") + \
            element("VersionIdMarker", version_marker or "") + element("MaxKeys", limit) + \
            element("IsTruncated", truncated)
        if truncated:
            inner += element("NextKeyMarker", encode_key(page[-1][0], encoding)) + \
                element("NextVersionIdMarker", page[-1][2].version_id)
        for k, _, v, latest in page:
            common = (element("Key", encode_key(k, encoding)) + element("VersionId", v.version_id) +
                      element("IsLatest", latest) + element("LastModified", iso8601(v.modified)))
            if v.delete_marker:
                inner += "<DeleteMarker>%s</DeleteMarker>" % common
            else:
                inner += "<Version>%s%s%s%s</Version>" % (common, element("ETag", v.etag), element("Size", len(v.data)),
                                                          element("StorageClass", v.storage_class))
        self.send(200, document("ListVersionsResult", inner))

    def op_ListMultipartUploads(self, bucket, key, q, body, trailers):
        prefix, encoding = q.get("prefix", ""), q.get("encoding-type")
        limit = self.max_of(q, "max-uploads")
        uploads = sorted((u for u in self.svc.uploads.values() if u.bucket == bucket and u.key.startswith(prefix)),
                         key=lambda u: (u.key.encode(), u.initiated, u.upload_id))
        key_marker, id_marker = q.get("key-marker"), q.get("upload-id-marker")
        if key_marker:
            kept = []
            passed_id = not id_marker
            for u in uploads:
                if u.key.encode() < key_marker.encode():
                    continue
                if u.key == key_marker:
                    if not id_marker:
                        continue
                    if not passed_id:
                        passed_id = u.upload_id == id_marker
                        continue
                kept.append(u)
            uploads = kept
        page, truncated = uploads[:limit], len(uploads) > limit
        inner = element("Bucket", bucket) + element("KeyMarker", key_marker or "") + \
            element("UploadIdMarker", id_marker or "") + element("Prefix", prefix) + \
            element("MaxUploads", limit) + element("IsTruncated", truncated)
        if truncated:
            inner += element("NextKeyMarker", encode_key(page[-1].key, encoding)) + \
                element("NextUploadIdMarker", page[-1].upload_id)
        if encoding:
            inner += element("EncodingType", encoding)
        for u in page:
            inner += "<Upload>%s%s%s%s</Upload>" % (element("Key", encode_key(u.key, encoding)),
                                                     element("UploadId", u.upload_id),
                                                     element("Initiated", iso8601(u.initiated)),
                                                     element("StorageClass", "STANDARD"))
        self.send(200, document("ListMultipartUploadsResult", inner))

    def op_ListParts(self, bucket, key, q, body, trailers):
        u = self.upload(bucket, key, q)
        limit = self.max_of(q, "max-parts")
        marker = int(q.get("part-number-marker") or 0)
        numbers = sorted(n for n in u.parts if n > marker)
        page, truncated = numbers[:limit], len(numbers) > limit
        inner = element("Bucket", bucket) + element("Key", key) + element("UploadId", u.upload_id) + \
            element("PartNumberMarker", marker) + element("MaxParts", limit) + element("IsTruncated", truncated)
        if truncated:
            inner += element("NextPartNumberMarker", page[-1])
        if u.algorithm:
            inner += element("ChecksumAlgorithm", u.algorithm.upper())
        inner += element("StorageClass", "STANDARD")
        for n in page:
            data, etag, modified = u.parts[n]
            inner += "<Part>%s%s%s%s</Part>" % (element("PartNumber", n), element("LastModified", iso8601(modified)),
                                                element("ETag", etag), element("Size", len(data)))
        self.send(200, document("ListPartsResult", inner))

    # -- buckets and sessions
    def op_ListBuckets(self, bucket, key, q, body, trailers):
        names = sorted(set(b for b, _ in self.svc.objects))
        inner = "<Buckets>%s</Buckets>" % "".join(
            "<Bucket>%s%s</Bucket>" % (element("Name", n), element("CreationDate", iso8601(now_utc()))) for n in names)
        self.send(200, document("ListAllMyBucketsResult", inner))

    def op_HeadBucket(self, bucket, key, q, body, trailers):
        self.send(200, b"", {"x-crv-bucket-region": "us-east-1"})

    def op_CreateBucket(self, bucket, key, q, body, trailers):
        self.send(200, b"", {"location": "/" + bucket})

    def op_DeleteBucket(self, bucket, key, q, body, trailers):
        if any(b == bucket and versions for (b, _), versions in self.svc.objects.items()):
            raise ServiceError(409, "BucketNotEmpty", "The bucket you tried to delete is not empty")
        self.send(204)

    def op_CreateSession(self, bucket, key, q, body, trailers):
        token = "session-" + uuid.uuid4().hex
        access = "SESS" + uuid.uuid4().hex[:16].upper()
        secret = base64.b64encode(os.urandom(30)).decode()
        expiry = now_utc() + datetime.timedelta(seconds=self.svc.session_lifetime)
        self.svc.sessions[token] = (access, secret, expiry, bucket)
        self.svc.sessions_created += 1
        inner = element("SessionToken", token) + element("SecretAccessKey", secret) + element("AccessKeyId", access)
        if self.svc.session_expiration:
            inner += element("Expiration", iso8601(expiry))
        self.send(200, document("CreateSessionResult", "<Credentials>%s</Credentials>" % inner))


def main():
    ap = argparse.ArgumentParser(description="loopback Cask object store")
    ap.add_argument("--access-key", default="QUARRYTESTKEYID")
    ap.add_argument("--secret-key", default="quarry/test+secret")
    ap.add_argument("--session-token")
    ap.add_argument("--data-dir")
    ap.add_argument("--object", action="append", default=[], metavar="BUCKET/KEY=FILE")
    ap.add_argument("--allow-anonymous", action="store_true")
    ap.add_argument("--session-lifetime", type=float, default=300.0)
    ap.add_argument("--session-without-expiration", action="store_true")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args()

    service = Service(args)
    if args.data_dir:
        load_directory(service, args.data_dir)
    for spec in args.object:
        name, _, path = spec.partition("=")
        bucket, _, key = name.partition("/")
        with open(path, "rb") as f:
            service.put(bucket, key, Version(f.read()))

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.service = service
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    fake_server.serve(server, args.lifetime)


if __name__ == "__main__":
    main()
