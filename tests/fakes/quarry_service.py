#!/usr/bin/python3
"""A local stand-in of the Quarry query service for tests and the demo.

It speaks the service's two protocols:
  * JSON 1.1: POST with "X-Crv-Target: CorvaneQuarry.<Operation>" and "x-crv-api-version: 2017-05-18";
    errors carry "__type" and "message" in the body and the "x-crvn-ErrorType" header;
  * streamed results: GET with the query parameters QueryExecutionId, NextToken, MaxResults, ...,
    answering a metadata line, a header line (first batch), JSON data lines and an ending line that
    holds the next token (or nothing).

Every request must carry a valid signature made with the keys given on the command line; otherwise
the answer is 403 "InvalidSignatureException". Every request is recorded and can be read back with
the "__requests" target (POST with "X-Crv-Target: Fake.Requests"; a body {"method": M} keeps those of
method M only); "X-Crv-Target: Fake.Clear" forgets
the requests and the queries and plays the recorded replies from their first again (a test suite starts
the service once and clears it before each test). A recorded GET holds its query string ("query") and
its parameters decoded ("params"). A query "DELAY <ms> <query>" has its StartQueryExecution reply held
<ms> milliseconds, or until the client closes the connection: the requests then also hold
{"method": "HOLD", "hold": "begun"} and, as the hold ends, "cut short" or "held to its end".

Queries are scripted by their text (see SCENARIOS below and `scenario_for`). Any other target is
answered from recorded fixtures (quarry_fixtures.json beside this file, or --fixtures F): a list of
replies per target, played in order, the last one repeating; each {"status": S, "body": B} with
"headers": {name: value} added to the reply's (a header's characters beyond ASCII sent in Latin-1),
or with "raw_body": T in place of "body", the text T sent as it is written, in UTF-8 (a JSON text
whose escapes the test chose).

The catalog operations (ListDataCatalogs, ListDatabases, ListTableMetadata, GetTableMetadata) and the
statement SHOW TABLES in <schema> ['<pattern>'] answer from a catalog model (quarry_catalog.json beside
this file, or --catalog F): catalogs with their types, schemas, tables with columns and partition keys.
Listings come two entries to a page. A catalog the model does not know has the schemas "default" and
"sales" with the tables t1 and t2. Work groups inject failures: "fail-second-page" fails every listing's
second page, "fail-table-metadata" fails GetTableMetadata. Usage:

    quarry_service.py [--tls-cert F --tls-key F] [--access-key K --secret-key S] [--lifetime SEC]
                      [--fixtures F] [--catalog F] [--cask-root DIR] [--cask-control URL]
                      [--late-half TEXT ... [--late-ms MS]]

Replies read in parts: a reply body that holds a text given with --late-half (any number of them) is
written in parts cut in the middle of each place of each such text, every part after the first
--late-ms milliseconds (default 400) after the one before, so that a client reads the body in as many
reads.

Result files: a query started with an output location "cask://<bucket>/<prefix>" reports the location
of its result file, "cask://<bucket>/<prefix>/<query id>.csv" (a "/" is added after the prefix when it
has none). With --cask-root DIR the service also writes that file, as the object store keeps it, to
DIR/<bucket>/<prefix>/<query id>.csv: the header row of column names (SELECT, EXPLAIN, EXECUTE), then
one line per row; every value in double quotes with inner double quotes doubled, NULL as an empty
field; statements with an update count write no file. With --cask-control URL it stores the same file in
the loopback object store (tests/fakes/cask_service.py) whose control interface URL names
("http://127.0.0.1:<port>", or "https://..." for a store serving TLS, whose certificate this local
call does not check), through "PUT /__fake/object/<bucket>/<key>". Scripts for the result file:
  SELECT MULTILINE          one row: 'a"b' + line feed + 'c', NULL, 'd'
  SELECT TABBED ROWS <n>    as ROWS <n> COLS 2, but the file's data lines are tab-separated text

It binds 127.0.0.1 with a port chosen by the operating system, prints "PORT <n>" on its first line of
standard output, and stops when standard input closes or its lifetime ends.
"""
import argparse
import hashlib
import hmac
import json
import os
import re
import select
import ssl
import threading
import time
import urllib.parse
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import fake_server

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
UNSIGNED = {"user-agent", "x-crvn-trace-id"}


# ---- signature check -------------------------------------------------------------------------

def uri_encode(text, keep_slash=False):
    safe = "-._~" + ("/" if keep_slash else "")
    return urllib.parse.quote(text, safe=safe)


def canonical_headers(headers):
    out = {}
    for name, value in headers:
        name = name.strip().lower()
        lines = [ln for ln in re.split(r"\r?\n", value.strip(" \t\r\n")) if ln]
        value = (lines[0] + "".join(" " + ln.strip(" \t\r\n") for ln in lines[1:])) if lines else ""
        value = re.sub(" {2,}", " ", value)
        out[name] = value
    return out


def canonical_query(raw_query):
    if not raw_query:
        return ""
    pairs = []
    for part in raw_query.split("&"):
        if "=" in part:
            k, v = part.split("=", 1)
        else:
            k, v = part, ""
        pairs.append((k, v))
    pairs.sort()
    return "&".join("%s=%s" % kv for kv in pairs)


def verify_signature(handler, body, access_key, secret_key, session_token):
    """Returns None when the signature holds, else the reason."""
    auth = handler.headers.get("authorization")
    if not auth:
        return "missing authorization"
    m = re.fullmatch(r"TAV4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/tav4_request, "
                     r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})", auth)
    if not m:
        return "malformed authorization: %s" % auth
    key_id, scope_date, region, service, signed, signature = m.groups()
    if key_id != access_key:
        return "unknown access key"
    if session_token is not None and handler.headers.get("x-crv-security-token") != session_token:
        return "missing or wrong session token"
    date = handler.headers.get("x-crv-date", "")
    if not date.startswith(scope_date):
        return "date and scope disagree"
    payload_hash = handler.headers.get("x-crv-content-sha256", "")
    if payload_hash != "UNSIGNED-PAYLOAD" and payload_hash != hashlib.sha256(body).hexdigest():
        return "payload hash does not match the body"
    heads = canonical_headers(handler.headers.items())
    signed_names = signed.split(";")
    if sorted(signed_names) != signed_names or any(n in UNSIGNED for n in signed_names):
        return "signed headers not sorted or include unsigned ones"
    for required in ("host", "x-crv-date"):
        if required not in signed_names:
            return "%s is not signed" % required
    block = "".join("%s:%s\n" % (n, heads.get(n, "")) for n in signed_names)
    path, _, query = handler.path.partition("?")
    # The signer encodes the already-encoded path once more.
    canonical_path = uri_encode(uri_encode(urllib.parse.unquote(path), True), True)
    canonical = "\n".join([handler.command, canonical_path, canonical_query(query), block, signed, payload_hash])
    string_to_sign = "\n".join(["TAV4-HMAC-SHA256", date, "%s/%s/%s/tav4_request" % (scope_date, region, service),
                                hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("TAV4" + secret_key).encode()
    for part in (scope_date, region, service, "tav4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        return "signature mismatch; canonical request was:\n" + canonical
    return None


# ---- scripted queries ------------------------------------------------------------------------

def col(name, type_name="varchar", precision=2147483647, scale=0):
    return {"CatalogName": "hive", "SchemaName": "", "TableName": "", "Name": name, "Label": name,
            "Type": type_name, "Precision": precision, "Scale": scale, "Nullable": "UNKNOWN",
            "CaseSensitive": type_name == "varchar"}


class Query:
    def __init__(self, qid, text, params):
        self.id = qid
        self.text = text
        self.params = params
        self.polls = 0
        self.columns = []
        self.rows = []          # list of lists of str-or-None
        self.states = ["SUCCEEDED"]
        self.failure = None     # reason for FAILED
        self.error_type = 1000  # ErrorType of a FAILED or CANCELLED query
        self.break_pages = "BREAKPAGES" in text.upper()
        self.statement_type = "DML"
        self.substatement = "SELECT"
        self.update_count = 0
        self.output_location = ""
        self.page_size = None   # rows per page regardless of MaxResults
        self.show_tables = None  # (schema, pattern or None) of SHOW TABLES in ...
        self.tabbed_file = False  # the result file's data lines are tab-separated
        self.stream_script = None  # (first batch's values, its ending line, next batch's values)

    def has_header(self):
        return self.substatement in ("SELECT", "EXPLAIN", "EXECUTE")


# The schema is one word taken as written (quotation marks included: the service knows no quoted
# schema here); the pattern, when present, is a literal in apostrophes.
SHOW_TABLES_IN = re.compile(r"SHOW\s+TABLES\s+in\s+(\S+)(?:\s+'([^']*)')?\s*", re.I)


def list_pattern_matches(pattern, name):
    """The service's table pattern: '*' or '.*' any run, '|' between alternatives, case ignored."""
    for alternative in pattern.split("|"):
        expression = ".*".join(re.escape(part) for part in alternative.replace(".*", "*").split("*"))
        if re.fullmatch(expression, name, re.I | re.S):
            return True
    return False


# The rows of SELECT INTERVALS, as the service writes the two interval types.
INTERVAL_ROWS = [
    ("1-2", "1 02:03:04.500"),
    ("-2-3", "-3 04:05:06.000"),
    ("-0-5", "0 00:00:00.001"),
    ("2-0", "2 00:00:00.000"),
    ("123-4", "123 23:59:59.999"),
    (None, None),
    ("357913942-0", "49710 06:28:16.000"),
]


SELECT_LITERAL = re.compile(r"SELECT\s+'((?:[^']|'')*)'\s+AS\s+(\S+)\s*", re.I | re.S)
SELECT_TEXTS = re.compile(r"SELECT\s+TEXTS\s+((?:'[^']*'\s*,?\s*)+)(TABBED)?\s*$", re.I)


def texts_scenario(q, text):
    """SELECT TEXTS '<t>',... [TABBED]: the texts of integer and bigint cells as the service would
    write them (any text: "7x", "12abc", "7.5"), one row each. False for any other query."""
    m = SELECT_TEXTS.match(text)
    if not m:
        return False
    texts = re.findall(r"'([^']*)'", m.group(1))
    q.columns = [col("i", "integer", 10), col("b", "bigint", 19), col("name")]
    q.rows = [[t, t, "r%d" % (i + 1)] for i, t in enumerate(texts)]
    q.tabbed_file = m.group(2) is not None
    return True


SELECT_FLOATS = re.compile(r"SELECT\s+FLOATS\s+(DOUBLE|REAL|FLOAT)\s+((?:'[^']*'\s*,?\s*)+)(TABBED)?\s*$", re.I)


def floats_scenario(q, text):
    """SELECT FLOATS <type> '<t>',... [TABBED]: the texts of a floating column of the type (double, real
    or float) as the service would write them, one row each, beside "name" (varchar: "r<i>"). False for
    any other query."""
    m = SELECT_FLOATS.match(text)
    if not m:
        return False
    texts = re.findall(r"'([^']*)'", m.group(2))
    q.columns = [col("v", m.group(1).lower(), 17 if m.group(1).upper() == "DOUBLE" else 9), col("name")]
    q.rows = [[t, "r%d" % (i + 1)] for i, t in enumerate(texts)]
    q.tabbed_file = m.group(3) is not None
    return True


SELECT_CELLS = re.compile(r"SELECT\s+CELLS\s+(\w+)(?:\((\d+)(?:,(\d+))?\))?\s+((?:'[^']*'\s*,?\s*)+)(TABBED)?\s*$",
                          re.I | re.S)
CELL_PRECISIONS = {"double": 17, "real": 9, "float": 9, "decimal": 38}


def cells_scenario(q, text):
    """SELECT CELLS <type>[(<p>[,<s>])] '<t>',... [TABBED]: the texts of a column "v" of the service's
    type <type> (double, bigint, decimal, timestamp, ...) as the service would write them, one row each,
    beside "name" (varchar: "r<i>"); a precision and scale after the type are the column's (decimal(4,4),
    varchar(6)), else the type's usual ones. False for any other query."""
    m = SELECT_CELLS.match(text)
    if not m:
        return False
    type_name = m.group(1).lower()
    precision = int(m.group(2)) if m.group(2) else CELL_PRECISIONS.get(type_name, 0)
    scale = int(m.group(3)) if m.group(3) else 0
    texts = re.findall(r"'([^']*)'", m.group(4))
    q.columns = [col("v", type_name, precision, scale), col("name")]
    q.rows = [[t, "r%d" % (i + 1)] for i, t in enumerate(texts)]
    q.tabbed_file = m.group(5) is not None
    return True


SELECT_TYPED = re.compile(r"SELECT\s+TYPED\s+((?:\w+\s+\w+\s+'[^']*'\s*,?\s*)+)(TABBED)?\s*$", re.I)


def typed_scenario(q, text):
    """SELECT TYPED <name> <type> '<t>'[, <name> <type> '<t>' ...] [TABBED]: one row, a column <name>
    of the service's type <type> (any type text: double, uuid, ...) holding t as the service wrote it
    for each triple. False for any other query."""
    m = SELECT_TYPED.match(text)
    if not m:
        return False
    cells = re.findall(r"(\w+)\s+(\w+)\s+'([^']*)'", m.group(1))
    q.columns = [col(name, type_name.lower(), CELL_PRECISIONS.get(type_name.lower(), 0))
                 for name, type_name, _ in cells]
    q.rows = [[t for _, _, t in cells]]
    q.tabbed_file = m.group(2) is not None
    return True


def outside_text(hex_bytes, pad):
    """The bytes <hex> followed by <pad> letters "x"; bytes that are not UTF-8 are kept as surrogate
       escapes, which the reply and the result file send as themselves."""
    return bytes.fromhex(hex_bytes).decode("utf-8", "surrogateescape") + "x" * int(pad or 0)


def log_lines_form(q, text):
    """Fills a query of the log-line tests (tests/e2e/log_lines_e2e_test.cc); False for any other text.
       FAIL TEXT <hex> [PAD <n>]  the query fails with the message made of the bytes <hex> and n letters
                                  "x" (ErrorType 1000)
       SELECT REFUSED RECORD <hex> [PAD <n>]
                                  the varchar columns "c1", "c2" over three rows "r<i>c<j>"; the second
                                  row holds three values, its second the bytes <hex> (sent as they are
                                  even when they are not UTF-8) and n letters "x":
                                  the result file's reader refuses that record (the value is quoted, so
                                  a line end among the bytes stays inside the record)
    """
    m = re.match(r"FAIL\s+TEXT\s+([0-9A-Fa-f]*)(?:\s+PAD\s+(\d+))?\s*$", text, re.I)
    if m:
        q.states = ["RUNNING", "FAILED"]
        q.failure = outside_text(m.group(1), m.group(2))
        return True
    m = re.match(r"SELECT\s+REFUSED\s+RECORD\s+([0-9A-Fa-f]*)(?:\s+PAD\s+(\d+))?\s*$", text, re.I)
    if m:
        q.columns = [col("c1"), col("c2")]
        q.rows = [["r1c1", "r1c2"], ["r2c1", outside_text(m.group(1), m.group(2)), "r2c3"], ["r3c1", "r3c2"]]
        return True
    return False


def scenario_for(q):
    """Fills a query from its text. Recognised forms (case-insensitive):
       SELECT <n> ...             one column "_col0" integer with the value n
       SELECT '<text>' AS <name>  one varchar column <name> with one row: the text ('' stands for ')
       SELECT ROWS <n> [COLS <m>] n rows of m varchar columns "c1".."cm" with "r<i>c<j>";
                                  with " WIDEROW <k>" after it, row k has one value more than
                                  there are columns
       SELECT NULLS               one row: '', NULL, 'x'
       SELECT INTERVALS [<n>]     the columns "ym" (interval year to month) and "ds" (interval day to
                                  second) over rows of signs, wide leading fields, fractions, NULL and
                                  totals beyond 32 bits (INTERVAL_ROWS), repeated n times (once by default)
       SELECT UNREADABLE <n> AT <k>[,<k>...] [YM '<t>' | DS '<t>' ...] [WIDE <w>[,<w>...]] [TABBED]
                                  n rows of the columns "id" (integer: i), one interval column per YM
                                  (interval year to month: "i-0") or DS (interval day to second:
                                  "i 00:00:00.000") in the order given, named "ym<j>"/"ds<j>" by their
                                  place j, and "name" (varchar: "r<i>"); in each row k an interval
                                  column holds its text t. Without YM or DS: one column "ym" with
                                  "4294967296-0", a year beyond the 32 bits of an ODBC interval field.
                                  WIDE: each row w has one value more than there are columns;
                                  TABBED: the result file's data lines are tab-separated
       SELECT TEXTS '<t>'[,'<t>'...] [TABBED]
                                  one row per text t (texts_scenario): the columns "i" (integer) and
                                  "b" (bigint) both holding t as the service wrote it, and "name"
                                  (varchar: "r<i>"); TABBED: the result file's data lines are
                                  tab-separated
       SELECT FLOATS <type> '<t>'[,'<t>'...] [TABBED]
                                  one row per text t (floats_scenario): the column "v" of the floating
                                  type (double, real or float) holding t as the service wrote it, and
                                  "name" (varchar: "r<i>"); TABBED: the result file's data lines are
                                  tab-separated
       SELECT CELLS <type>[(<p>[,<s>])] '<t>'[,'<t>'...] [TABBED]
                                  one row per text t (cells_scenario): the column "v" of the service's
                                  type <type> (of precision p and scale s when given) holding t as the
                                  service wrote it, and "name" (varchar: "r<i>"); TABBED: the result
                                  file's data lines are tab-separated
       SELECT TYPED <name> <type> '<t>'[, <name> <type> '<t>' ...] [TABBED]
                                  one row (typed_scenario): per triple a column <name> of the
                                  service's type <type> holding t as the service wrote it; TABBED:
                                  the result file's data lines are tab-separated
       SLOW <k> ...               k polls in RUNNING before SUCCEEDED
       FAIL ...                   the query fails with "SYNTAX_ERROR: line 1:1: mismatched input"
                                  (ErrorType 1000; "FAIL SYNTAX ..." reports ErrorType 1006)
       FAIL MESSAGE <hex> [TIMES <n>]
                                  the query fails with the message made of the bytes <hex> (n times),
                                  sent as they are even when they are not UTF-8
       CANCEL ...                 the query is cancelled
       INSERT ...                 an update count of 3
       EXPLAIN ...                one column "Query Plan" with one row: "plan of " and the text (an
                                  EXPLAIN ANALYZE runs nothing here: the service's log counts its runs);
                                  blanks, "(" and comments before EXPLAIN are passed over
       CREATE ... / DROP ...      a DDL statement without rows
       SHOW TABLES                one column "tab_name" with the tables "t1", "t2"
       SHOW TABLES in s ['p']     the tables of schema s of the execution context's catalog whose names
                                  match p ('*' or '.*' any run, '|' alternatives, case ignored); s is
                                  one word taken as written, so a schema the catalog lacks (a quoted
                                  "s" among them) fails the query with "SCHEMA_NOT_FOUND: ... Schema
                                  's' does not exist", and any other text after IN with a syntax error
                                  (both ErrorType 1006)
       SELECT MISFITS <n> [WIDE <k>,...] [NARROW <k>,...] [ONE <k>,...] [CROSS <k> <byte>] [TABBED]
                                  rows with the wrong number of values (misfits_scenario)
       SELECT SPLITS [TABBED]     rows that arrive as one tab-separated value (splits_scenario)
       SELECT TABROWS <m> [TABBED]
                                  rows of one tab-separated value that end with a tab, hold an empty
                                  field or a NUL, for m columns (tab_rows_scenario)
       SELECT STREAMED <v>,... [TOKEN <hex> [THEN <v>,...]]
                                  a scripted streamed batch (streamed_scenario)
       ... BREAKPAGES             (anywhere in the text) every page or batch after the first fails
       FAIL TEXT ..., SELECT REFUSED RECORD ...
                                  text from outside for the log tests: see log_lines_form
    """
    text = q.text.strip()
    upper = text.upper()
    m = re.match(r"SLOW\s+(\d+)\s+(.*)", text, re.I | re.S)
    if m:
        q.states = ["QUEUED"] + ["RUNNING"] * int(m.group(1)) + ["SUCCEEDED"]
        text = m.group(2)
        upper = text.upper()
    if misfits_scenario(q, text) or splits_scenario(q, text) or tab_rows_scenario(q, text) or \
            streamed_scenario(q, text):
        return
    if log_lines_form(q, text):
        return
    if upper.startswith("FAIL"):
        q.states = ["RUNNING", "FAILED"]
        q.failure = "SYNTAX_ERROR: line 1:1: mismatched input 'FAIL'"
        m = re.match(r"FAIL\s+MESSAGE\s+([0-9A-F]*)(?:\s+TIMES\s+(\d+))?", upper)
        if m:
            # Bytes that are not UTF-8 travel as surrogate escapes up to `reply`.
            data = bytes.fromhex(m.group(1)) * int(m.group(2) or 1)
            q.failure = data.decode("utf-8", "surrogateescape")
        if re.match(r"FAIL\s+SYNTAX", upper):
            q.error_type = 1006
        return
    if upper.startswith("CANCEL"):
        q.states = ["RUNNING", "CANCELLED"]
        q.failure = "Query cancelled by user"
        return
    if upper.startswith("INSERT"):
        q.substatement = "INSERT"
        q.update_count = 3
        return
    if re.match(r"(?:\s|\(|--[^\n]*\n|/\*.*?\*/)*EXPLAIN\b", upper, re.S):
        q.substatement = "EXPLAIN"
        q.columns = [col("Query Plan")]
        q.rows = [["plan of " + text]]
        return
    if upper.startswith("CREATE") or upper.startswith("DROP"):
        q.statement_type = "DDL"
        q.substatement = upper.split()[0] + "_TABLE"
        return
    if upper.startswith("SHOW TABLES"):
        q.statement_type = "UTILITY"
        q.substatement = "SHOW_TABLES"
        q.columns = [col("tab_name", "string")]
        q.rows = [["t1"], ["t2"]]
        q.page_size = 2
        if re.match(r"SHOW\s+TABLES\s+IN\b", upper):
            m = SHOW_TABLES_IN.fullmatch(text)
            if not m:
                q.states = ["RUNNING", "FAILED"]
                q.failure = "SYNTAX_ERROR: line 1:1: cannot parse SHOW TABLES statement"
                q.error_type = 1006
                return
            q.show_tables = (m.group(1), m.group(2))
        return
    m = re.match(r"SELECT\s+ROWS\s+(\d+)(?:\s+COLS\s+(\d+))?", upper)
    if m:
        n, cols = int(m.group(1)), int(m.group(2) or 1)
        q.columns = [col("c%d" % (j + 1)) for j in range(cols)]
        q.rows = [["r%dc%d" % (i + 1, j + 1) for j in range(cols)] for i in range(n)]
        wide = re.search(r"\bWIDEROW\s+(\d+)", upper)
        if wide and 1 <= int(wide.group(1)) <= n:
            k = int(wide.group(1))
            q.rows[k - 1].append("r%dc%d" % (k, cols + 1))
        return
    m = re.match(r"SELECT\s+TABBED\s+ROWS\s+(\d+)", upper)
    if m:
        n = int(m.group(1))
        q.columns = [col("c1"), col("c2")]
        q.rows = [["r%dc1" % (i + 1), "r%dc2" % (i + 1)] for i in range(n)]
        q.tabbed_file = True
        return
    if upper.startswith("SELECT MULTILINE"):
        q.columns = [col("a"), col("b"), col("c")]
        q.rows = [['a"b\nc', None, "d"]]
        return
    m = re.match(r"SELECT\s+INTERVALS(?:\s+(\d+))?", upper)
    if m:
        q.columns = [col("ym", "interval year to month", 0), col("ds", "interval day to second", 0)]
        q.rows = [list(row) for _ in range(int(m.group(1) or 1)) for row in INTERVAL_ROWS]
        return
    m = re.match(r"SELECT\s+UNREADABLE\s+(\d+)\s+AT\s+([\d,]+)", text, re.I)
    if m:
        n = int(m.group(1))
        bad = {int(k) for k in m.group(2).split(",") if k}
        rest = text[m.end():]
        intervals = [(kind.upper(), t) for kind, t in re.findall(r"\b(YM|DS)\s+'([^']*)'", rest, re.I)]
        names = ["%s%d" % (kind.lower(), j + 1) for j, (kind, _) in enumerate(intervals)]
        if not intervals:
            intervals, names = [("YM", "4294967296-0")], ["ym"]
        types = {"YM": ("interval year to month", "%d-0"), "DS": ("interval day to second", "%d 00:00:00.000")}
        q.columns = ([col("id", "integer", 10)] + [col(name, types[kind][0], 0) for name, (kind, _) in
                                                     zip(names, intervals)] + [col("name")])
        q.rows = [[str(i)] + [t if i in bad else types[kind][1] % i for kind, t in intervals] + ["r%d" % i]
                  for i in range(1, n + 1)]
        wide = re.search(r"\bWIDE\s+([\d,]+)", rest, re.I)
        for i in {int(k) for k in (wide.group(1) if wide else "").split(",") if k}:
            if 1 <= i <= n:
                q.rows[i - 1].append("x")
        q.tabbed_file = re.search(r"\bTABBED\b", rest, re.I) is not None
        return
    if texts_scenario(q, text) or floats_scenario(q, text) or cells_scenario(q, text) or typed_scenario(q, text):
        return
    if upper.startswith("SELECT NULLS"):
        q.columns = [col("a"), col("b"), col("c")]
        q.rows = [["", None, "x"]]
        return
    m = SELECT_LITERAL.fullmatch(text)
    if m:
        q.columns = [col(m.group(2))]
        q.rows = [[m.group(1).replace("''", "'")]]
        return
    m = re.match(r"SELECT\s+(-?\d+)", upper)
    if m:
        q.columns = [col("_col0", "integer", 10)]
        q.rows = [[m.group(1)]]
        return
    q.columns = [col("_col0")]
    q.rows = [[text]]


def misfits_scenario(q, text):
    """SELECT MISFITS <n> [WIDE <k>,...] [NARROW <k>,...] [ONE <k>,...] [CROSS <k> <byte>] [TABBED]:
    n rows of the columns "id" (integer: i), "name" (varchar: "r<i>") and "note" (varchar: "n<i>").
    Each WIDE row has one value more than there are columns ("x"), each NARROW row one fewer (no
    note), each ONE row its values as one tab-separated value (the form a page or a streamed row may
    take for a row of several columns; in the result file a CSV field holding tabs). CROSS: the
    note of row k-1 is padded with dots so that the line of row k in the result file holds the byte
    at offset <byte> (from 0) in its middle, so that a reader of blocks of that size finds the row
    over a block's end (k >= 2). TABBED: the result file's data lines are tab-separated. Returns
    whether the text is of this form."""
    m = re.match(r"SELECT\s+MISFITS\s+(\d+)", text, re.I)
    if not m:
        return False
    n = int(m.group(1))
    rest = text[m.end():]

    def rows_of(word):
        found = re.search(r"\b%s\s+([\d,]+)" % word, rest, re.I)
        return {int(k) for k in (found.group(1) if found else "").split(",") if k and 1 <= int(k) <= n}

    q.columns = [col("id", "integer", 10), col("name"), col("note")]
    q.rows = [[str(i), "r%d" % i, "n%d" % i] for i in range(1, n + 1)]
    for i in rows_of("WIDE"):
        q.rows[i - 1].append("x")
    for i in rows_of("NARROW"):
        q.rows[i - 1].pop()
    for i in rows_of("ONE"):
        q.rows[i - 1] = ["\t".join(q.rows[i - 1])]
    q.tabbed_file = re.search(r"\bTABBED\b", rest, re.I) is not None
    cross = re.search(r"\bCROSS\s+(\d+)\s+(\d+)", rest, re.I)
    if cross and 2 <= int(cross.group(1)) <= n:
        k, byte = int(cross.group(1)), int(cross.group(2))
        lines = result_file_text(q).split("\n")
        before = lines[:k - 1 + (1 if q.has_header() else 0)]
        start = sum(len(line) + 1 for line in before)
        length = len(lines[len(before)]) + 1
        q.rows[k - 2][2] += "." * max(0, byte - start - length // 2)
    return True


def splits_scenario(q, text):
    """SELECT SPLITS [TABBED]: the varchar columns "a", "b", "c" over five rows: "1", "x1", "y1"; one
    value "2<tab>x2"; one value "3<tab>x3<tab>y3<tab>z3"; two values "4", "x4"; "5", "x5", "y5". In the
    result file a value holding tabs is one CSV field; TABBED: the file's data lines are tab-separated.
    Returns whether the text is of this form."""
    m = re.match(r"SELECT\s+SPLITS\b", text, re.I)
    if not m:
        return False
    q.columns = [col("a"), col("b"), col("c")]
    q.rows = [["1", "x1", "y1"], ["2\tx2"], ["3\tx3\ty3\tz3"], ["4", "x4"], ["5", "x5", "y5"]]
    q.tabbed_file = re.search(r"\bTABBED\b", text[m.end():], re.I) is not None
    return True


# The rows of SELECT TABROWS, one value each.
TAB_ROWS = ["a\tb\tc\t", "a\tb\t", "a\t", "\t", "a\t\tc", "a\0\tb\tc"]


def tab_rows_scenario(q, text):
    """SELECT TABROWS <m> [TABBED]: the varchar columns "c1" .. "c<m>" over the rows of one value
    each of TAB_ROWS: tabs at the end, an empty field between two tabs, a NUL (escaped as \\u0000
    on pages and streamed rows, a byte of its own in the result file). In the result file a value is
    one CSV field; TABBED: the file's data lines are the values as they are. Returns whether the text
    is of this form."""
    m = re.match(r"SELECT\s+TABROWS\s+(\d+)", text, re.I)
    if not m:
        return False
    q.columns = [col("c%d" % (j + 1)) for j in range(int(m.group(1)))]
    q.rows = [[v] for v in TAB_ROWS]
    q.tabbed_file = re.search(r"\bTABBED\b", text[m.end():], re.I) is not None
    return True


def streamed_scenario(q, text):
    """SELECT STREAMED <v>,... [TOKEN <hex> [THEN <v>,...]]: one varchar column "c1". The first
    streamed batch holds a data line per value v in order, an empty value as an empty line; then its
    ending line: the bytes <hex> (UTF-8) as they are, or an empty line. A batch asked for with those
    bytes as its token holds a data line per THEN value and an empty ending line; any other token is
    refused (InvalidRequestException "unknown token"). The pages and the result file hold a row per
    non-empty value of both lists. Returns whether the text is of this form."""
    m = re.match(r"SELECT\s+STREAMED\s+([^\s]*)(?:\s+TOKEN\s+([0-9A-Fa-f]+)(?:\s+THEN\s+([^\s]*))?)?\s*$",
                 text, re.I)
    if not m:
        return False
    first = m.group(1).split(",")
    then = m.group(3).split(",") if m.group(3) else []
    token = bytes.fromhex(m.group(2)).decode("utf-8") if m.group(2) else ""
    q.columns = [col("c1")]
    q.rows = [[v] for v in first + then if v]
    q.stream_script = (first, token, then)
    return True


# ---- result files ----------------------------------------------------------------------------

def csv_value(value):
    return "" if value is None else '"' + value.replace('"', '""') + '"'


def result_file_text(q):
    lines = []
    if q.columns and q.has_header():
        lines.append(",".join(csv_value(c["Name"]) for c in q.columns))
    for row in q.rows:
        if q.tabbed_file:
            lines.append("\t".join("" if v is None else v for v in row))
        else:
            lines.append(",".join(csv_value(v) for v in row))
    return "".join(line + "\n" for line in lines)


def result_location(requested, qid):
    """The result file's location for a requested output location (cask://bucket/prefix)."""
    if not requested.startswith("cask://"):
        return requested
    return requested + ("" if requested.endswith("/") else "/") + qid + ".csv"


def write_result_file(root, control, location, q):
    if not location.startswith("cask://") or q.update_count or q.failure:
        return
    bucket_and_key = location[len("cask://"):]
    data = result_file_text(q).encode("utf-8", "surrogateescape")
    if root:
        path = os.path.join(root, *bucket_and_key.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    if control:
        url = control.rstrip("/") + "/__fake/object/" + urllib.parse.quote(bucket_and_key, safe="/")
        request = urllib.request.Request(url, data=data, method="PUT")
        # The store's own test certificate: a call between two local fakes.
        context = ssl._create_unverified_context() if url.startswith("https:") else None
        with urllib.request.urlopen(request, timeout=30, context=context) as reply:
            reply.read()


# ---- the service -----------------------------------------------------------------------------

class Service:
    def __init__(self, access_key, secret_key, session_token, page_size=1000):
        self.access_key = access_key
        self.secret_key = secret_key
        self.session_token = session_token
        self.lock = threading.Lock()
        self.queries = {}
        self.requests = []
        self.page_size = page_size
        self.last_activity = time.monotonic()
        self.fixtures = {}
        self.fixture_calls = {}
        self.catalogs = []
        self.cask_root = None
        self.cask_control = None
        self.late_half = []
        self.late_ms = 400

    def catalog(self, name):
        for c in self.catalogs:
            if c["CatalogName"] == name:
                return c
        return None

    def schemas(self, catalog_name):
        c = self.catalog(catalog_name)
        if c is None:
            return [{"Name": "default", "Tables": LEGACY_TABLES}, {"Name": "sales", "Tables": LEGACY_TABLES}]
        return c.get("Schemas", [])

    def tables(self, catalog_name, schema_name):
        for schema in self.schemas(catalog_name):
            if schema["Name"] == schema_name:
                return schema.get("Tables", [])
        return None

    def next_fixture(self, target):
        """The next recorded reply for `target`, or None."""
        replies = self.fixtures.get(target)
        if not replies:
            return None
        with self.lock:
            n = self.fixture_calls.get(target, 0)
            self.fixture_calls[target] = n + 1
        return replies[min(n, len(replies) - 1)]

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            self.last_activity = time.monotonic()


LEGACY_TABLES = [{"Name": "t1", "TableType": "EXTERNAL_TABLE",
                  "Columns": [{"Name": "id", "Type": "int"}, {"Name": "name", "Type": "varchar(20)"}]},
                 {"Name": "t2", "TableType": "EXTERNAL_TABLE", "Columns": [{"Name": "amount", "Type": "decimal(10,2)"}]}]


# A byte that was not UTF-8 (kept as a surrogate escape, see FAIL MESSAGE) goes on the wire as itself.
RAW_BYTE = re.compile(rb"\\udc([89a-f][0-9a-f])")


class ClientGone(Exception):
    """The client closed the connection while its reply was held: nothing is answered."""


class ServiceError(Exception):
    def __init__(self, status, name, message):
        super().__init__(message)
        self.status, self.name, self.message = status, name, message


def cell(value):
    return {} if value is None else {"VarCharValue": value}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuarryFake/1.0"

    def log_message(self, fmt, *args):  # keep test output clean
        pass

    @property
    def svc(self):
        return self.server.service

    def reply(self, status, body, headers=None, content_type="application/x-crv-json-1.1"):
        data = body if isinstance(body, bytes) else RAW_BYTE.sub(lambda m: bytes([int(m.group(1), 16)]),
                                                                 json.dumps(body).encode())
        self.send_response(status)
        self.send_header("content-type", content_type)
        if "x-crvn-requestid" not in (headers or {}):
            self.send_header("x-crvn-requestid", str(uuid.uuid4()))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.write_body(data)

    def write_body(self, data):
        """The body, cut in the middle of each place of each --late-half text, each part late."""
        cuts = sorted({at + len(text) // 2 for text in self.svc.late_half
                       for at in (m.start() for m in re.finditer(re.escape(text), data))})
        start = 0
        for cut in cuts:
            self.wfile.write(data[start:cut])
            self.wfile.flush()
            time.sleep(self.svc.late_ms / 1000.0)
            start = cut
        self.wfile.write(data[start:])

    def error(self, err):
        self.reply(err.status, {"__type": err.name, "message": err.message}, {"x-crvn-ErrorType": err.name})

    def read_body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    def check(self, body):
        reason = verify_signature(self, body, self.svc.access_key, self.svc.secret_key, self.svc.session_token)
        if reason:
            raise ServiceError(403, "InvalidSignatureException", reason)

    def do_POST(self):
        body = self.read_body()
        target = self.headers.get("x-crv-target", "")
        if target == "Fake.Requests":
            wanted = json.loads(body or b"{}").get("method")
            with self.svc.lock:
                return self.reply(200, [r for r in self.svc.requests if wanted in (None, r.get("method"))])
        if target == "Fake.Clear":
            with self.svc.lock:
                self.svc.requests = []
                self.svc.queries = {}
                self.svc.fixture_calls = {}
            return self.reply(200, {})
        entry = {"method": "POST", "target": target, "headers": dict((k.lower(), v) for k, v in self.headers.items()),
                 "body": body.decode("utf-8", "replace")}
        self.svc.record(entry)
        try:
            self.check(body)
            if not target.startswith("CorvaneQuarry."):
                raise ServiceError(400, "UnknownOperationException", "unknown target " + target)
            if self.headers.get("x-crv-api-version") != "2017-05-18":
                raise ServiceError(400, "InvalidRequestException", "wrong API version")
            try:
                request = json.loads(body or b"{}")
            except ValueError:
                raise ServiceError(400, "SerializationException", "body is not JSON")
            fixture = self.svc.next_fixture(target)
            if fixture is not None:
                # "raw_body": the body's text sent as it is written (UTF-8), escapes and all.
                raw = fixture.get("raw_body")
                body = fixture.get("body", {}) if raw is None else raw.encode("utf-8")
                if fixture.get("status", 200) != 200:
                    name = (fixture["body"] if raw is None else json.loads(raw)).get("__type", "")
                    return self.reply(fixture["status"], body,
                                      dict({"x-crvn-ErrorType": name}, **fixture.get("headers", {})))
                return self.reply(200, body, fixture.get("headers"))
            op = getattr(self, "op_" + target[len("CorvaneQuarry."):], None)
            if op is None:
                raise ServiceError(400, "UnknownOperationException", "unknown operation " + target)
            result = op(request)
            headers = result.pop("__headers", None) if isinstance(result, dict) else None
            self.reply(200, result, headers)
        except ServiceError as e:
            self.error(e)
        except ClientGone:
            self.close_connection = True

    def do_GET(self):
        path, _, query = self.path.partition("?")
        self.svc.record({"method": "GET", "path": path, "query": query,
                         "params": dict(urllib.parse.parse_qsl(query, keep_blank_values=True)),
                         "headers": dict((k.lower(), v) for k, v in self.headers.items())})
        try:
            self.check(b"")
            if self.headers.get("x-crv-api-version") != "2018-03-20":
                raise ServiceError(400, "InvalidRequestException", "wrong API version")
            params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            self.stream(params)
        except ServiceError as e:
            self.error(e)

    # ---- operations
    def query(self, request):
        qid = request.get("QueryExecutionId", "")
        with self.svc.lock:
            q = self.svc.queries.get(qid)
        if q is None:
            raise ServiceError(400, "InvalidRequestException", "QueryExecution %s was not found" % qid)
        return q

    def op_GetWorkGroup(self, request):
        name = request.get("WorkGroup", "")
        if name == "missing":
            raise ServiceError(400, "InvalidRequestException", "WorkGroup missing is not found.")
        return {"WorkGroup": {"Name": name, "State": "ENABLED", "Configuration": {
            "EngineVersion": {"SelectedEngineVersion": "AUTO", "EffectiveEngineVersion": "Quarry engine version 3"}}}}

    def hold(self, seconds):
        """Holds the reply `seconds`, or until the client's end of the connection closes (no client here
        sends more on a connection while it waits for a reply), whichever comes first. Records
        {"method": "HOLD", "hold": "begun"} as it starts and "cut short" or "held to its end" as it ends;
        a hold cut short answers nothing (ClientGone)."""
        self.svc.record({"method": "HOLD", "hold": "begun"})
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.svc.record({"method": "HOLD", "hold": "held to its end"})
                return
            if select.select([self.connection], [], [], left)[0]:
                self.svc.record({"method": "HOLD", "hold": "cut short"})
                raise ClientGone()

    def op_StartQueryExecution(self, request):
        text = request.get("QueryString", "")
        delay = re.match(r"DELAY\s+(\d+)\s+", text, re.I)
        if delay:  # hold the reply, for tests of calls in flight
            self.hold(int(delay.group(1)) / 1000.0)
            text = text[delay.end():]
        if "THROTTLE" in text.upper():
            raise ServiceError(400, "TooManyRequestsException", "Rate exceeded")
        q = Query(str(uuid.uuid4()), text, request.get("ExecutionParameters"))
        q.output_location = result_location(
            (request.get("ResultConfiguration") or {}).get("OutputLocation", ""), q.id)
        scenario_for(q)
        if q.show_tables is not None:
            schema, pattern = q.show_tables
            catalog = (request.get("QueryExecutionContext") or {}).get("Catalog", "")
            tables = self.svc.tables(catalog, schema)
            if tables is None:
                q.states = ["RUNNING", "FAILED"]
                q.failure = "SCHEMA_NOT_FOUND: line 1:16: Schema '%s' does not exist" % schema
                q.error_type = 1006
                tables = []
            q.rows = [[t["Name"]] for t in tables if pattern is None or list_pattern_matches(pattern, t["Name"])]
        write_result_file(self.svc.cask_root, self.svc.cask_control, q.output_location, q)
        with self.svc.lock:
            self.svc.queries[q.id] = q
        return {"QueryExecutionId": q.id}

    def op_GetQueryExecution(self, request):
        q = self.query(request)
        with self.svc.lock:
            state = q.states[min(q.polls, len(q.states) - 1)]
            q.polls += 1
        status = {"State": state, "SubmissionDateTime": 1700000000.5}
        if state in ("FAILED", "CANCELLED"):
            status["StateChangeReason"] = q.failure
            status["QuarryError"] = {"ErrorCategory": 2, "ErrorType": q.error_type, "Retryable": False,
                                     "ErrorMessage": q.failure}
        return {"QueryExecution": {
            "QueryExecutionId": q.id, "Query": q.text, "StatementType": q.statement_type,
            "ResultConfiguration": {"OutputLocation": q.output_location},
            "Status": status, "Statistics": {"DataScannedInBytes": 0, "EngineExecutionTimeInMillis": 5,
                                             "ResultReuseInformation": {"ReusedPreviousResult": False}},
            "WorkGroup": "primary", "SubstatementType": q.substatement}}

    def op_GetQueryResults(self, request):
        q = self.query(request)
        size = q.page_size or max(1, min(int(request.get("MaxResults", self.svc.page_size)), 1000))
        token = request.get("NextToken", "")
        if token and q.break_pages:
            raise ServiceError(400, "InvalidRequestException", "result page lost")
        # The first page of a SELECT, EXPLAIN or EXECUTE starts with a header row of column names.
        table = ([[c["Name"] for c in q.columns]] if q.columns and q.has_header() else []) + q.rows
        start = int(token) if token else 0
        page = table[start:start + size]
        result = {"UpdateCount": q.update_count,
                  "ResultSet": {"Rows": [{"Data": [cell(v) for v in row]} for row in page],
                                "ResultSetMetadata": {"ColumnInfo": q.columns}}}
        if start + size < len(table):
            result["NextToken"] = str(start + size)
        return result

    def scripted_stream(self, q, token):
        first, ending, then = q.stream_script
        if token and token != ending:
            raise ServiceError(400, "InvalidRequestException", "unknown token")
        lines = [json.dumps({"ColumnInfo": q.columns})]
        if not token and q.has_header():
            lines.append("\t".join(c["Name"] for c in q.columns))
        for v in (then if token else first):
            lines.append(json.dumps({"data": [{"varCharValue": v}]}) if v else "")
        lines.append("" if token else ending)
        self.reply(200, ("\n".join(lines)).encode(), {"x-crvn-quarry-update-count": "0"},
                   content_type="application/json")

    def stream(self, params):
        q = self.query(params)
        if q.stream_script is not None:
            return self.scripted_stream(q, params.get("NextToken", ""))
        size = max(1, int(params.get("MaxResults") or 1000))
        token = params.get("NextToken", "")
        if token and q.break_pages:
            raise ServiceError(400, "InvalidRequestException", "result batch lost")
        start = int(token) if token else 0
        lines = [json.dumps({"ColumnInfo": q.columns})]
        if start == 0 and q.columns and q.has_header():
            lines.append("\t".join(c["Name"] for c in q.columns))
        for row in q.rows[start:start + size]:
            lines.append(json.dumps({"data": [{} if v is None else {"varCharValue": v} for v in row]}))
        lines.append(str(start + size) if start + size < len(q.rows) else "")
        self.reply(200, ("\n".join(lines)).encode(), {"x-crvn-quarry-update-count": str(q.update_count)},
                   content_type="application/json")

    # ---- catalog listings, two entries to a page
    def page(self, request, entries, key):
        token = request.get("NextToken", "")
        if token and request.get("WorkGroup") == "fail-second-page":
            raise ServiceError(500, "InternalServerException", "listing page lost")
        start = int(token) if token else 0
        result = {key: entries[start:start + 2]}
        if start + 2 < len(entries):
            result["NextToken"] = str(start + 2)
        return result

    def op_ListDataCatalogs(self, request):
        entries = [dict((k, v) for k, v in c.items() if k in ("CatalogName", "Type")) for c in self.svc.catalogs]
        return self.page(request, entries, "DataCatalogsSummary")

    def op_ListDatabases(self, request):
        entries = [{"Name": s["Name"]} for s in self.svc.schemas(request.get("CatalogName", ""))]
        return self.page(request, entries, "DatabaseList")

    def op_ListTableMetadata(self, request):
        tables = self.svc.tables(request.get("CatalogName", ""), request.get("DatabaseName", ""))
        if tables is None:
            raise ServiceError(400, "MetadataException", "Database %s not found" % request.get("DatabaseName"))
        entries = [dict(t, Columns=t.get("Columns", []), PartitionKeys=t.get("PartitionKeys", [])) for t in tables]
        return self.page(request, entries, "TableMetadataList")

    def op_GetTableMetadata(self, request):
        if request.get("WorkGroup") == "fail-table-metadata":
            raise ServiceError(500, "InternalServerException", "table metadata unavailable")
        name = request.get("TableName", "")
        tables = self.svc.tables(request.get("CatalogName", ""), request.get("DatabaseName", "")) or []
        for t in tables:
            if t["Name"] == name:
                return {"TableMetadata": dict(t, Columns=t.get("Columns", []),
                                              PartitionKeys=t.get("PartitionKeys", []))}
        raise ServiceError(400, "MetadataException", "Table %s not found" % name)

    def op_ListTagsForResource(self, request):
        if request.get("NextToken") == "p2":
            return {"Tags": [{"Key": "VestibuleApplicationLocus", "Value": "app-locus-1"}]}
        return {"Tags": [{"Key": "team", "Value": "analytics"}], "NextToken": "p2"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--access-key", default="QUARRYTESTKEYID")
    ap.add_argument("--secret-key", default="quarry/test+secret")
    ap.add_argument("--session-token")
    ap.add_argument("--lifetime", type=float, default=600.0)
    ap.add_argument("--fixtures", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "quarry_fixtures.json"))
    ap.add_argument("--catalog", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "quarry_catalog.json"))
    ap.add_argument("--cask-root")
    ap.add_argument("--cask-control")
    ap.add_argument("--late-half", action="append", default=[])
    ap.add_argument("--late-ms", type=int, default=400)
    args = ap.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.service = Service(args.access_key, args.secret_key, args.session_token)
    server.service.cask_root = args.cask_root
    server.service.cask_control = args.cask_control
    server.service.late_half = [text.encode("utf-8") for text in args.late_half]
    server.service.late_ms = args.late_ms
    if args.fixtures and os.path.exists(args.fixtures):
        with open(args.fixtures, encoding="utf-8") as f:
            server.service.fixtures = json.load(f)
    if args.catalog and os.path.exists(args.catalog):
        with open(args.catalog, encoding="utf-8") as f:
            server.service.catalogs = json.load(f).get("catalogs", [])
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    fake_server.serve(server, args.lifetime)


if __name__ == "__main__":
    main()
