#!/usr/bin/env python3
"""Checks what the demo client showed against what the local Quarry service serves.

    check-demo.py query   <output of quarry_demo --query>   [--catalog F]
    check-demo.py tables  <output of quarry_demo --tables>  --catalog F
    check-demo.py answers <output of quarry_demo <driver>>
    check-demo.py done    <output of quarry_demo --query>   --tables <output of quarry_demo --tables>

query:  the columns and rows shown must be those the service (tests/fakes/quarry_service.py) answers
        to "SELECT ROWS 5 COLS 3": the columns c1, c2, c3 and five rows "r<i>c<j>", in order. The
        expectation is that text whatever query the demo ran, so a misspelt query fails here.
tables: the rows of the catalog browse must be one per table of the service's catalog model (F, the
        file the service was started with), each (catalog, schema, table, "TABLE", ""), every table
        once (the order is the driver's: the catalog test holds it).
answers: what the driver manager and the driver answer: every call shown failing (any negative
        answer: SQL_ERROR, -1, and SQL_INVALID_HANDLE, -2) is one the demo fails on purpose,
        labelled "(expected: ...)", and only those are labelled.
done:   the demo's last line, once every step has run: what the query and the browse showed (any
        query: this is no comparison with the service), or a failure when either showed no columns
        or no rows.

Reads the rows as quarry_demo.c prints them ('  row <n>: "<cell>" ... ' with escapes, NULL bare) and
prints the differences; exits 1 when the shown result differs, 0 when it matches. Python 3
standard library only.
"""
import argparse
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
import quarry_service  # noqa: E402  (the service's own scripts and catalog model)

EXPECTED_QUERY = "SELECT ROWS 5 COLS 3"
CELL = re.compile(rb' "((?:[^"\\]|\\.)*)"| NULL')
ESCAPE = re.compile(rb"\\(x[0-9a-f]{2}|.)")


def unescape(cell):
    def one(m):
        e = m.group(1)
        if e in (b"n", b"t"):
            return b"\n" if e == b"n" else b"\t"
        return bytes([int(e[1:], 16)]) if len(e) == 3 else e
    return ESCAPE.sub(one, cell).decode("utf-8", "surrogateescape")


def shown(path):
    """(column names, rows) of a client's output; a row is a list of str or None."""
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    columns, rows = None, []
    for line in lines:
        if line.startswith(b"  columns:"):
            columns = [name.decode() for name in re.findall(rb" (\S+)\(type -?\d+\)", line)]
            continue
        m = re.match(rb"  row (\d+):", line)
        if not m:
            continue
        rest = line[m.end():]
        cells = []
        while rest:
            c = CELL.match(rest)
            if not c:
                raise SystemExit(f"check-demo: cannot read row {m.group(1).decode()}: {line!r}")
            cells.append(None if c.group(1) is None else unescape(c.group(1)))
            rest = rest[c.end():]
        if int(m.group(1)) != len(rows) + 1:
            raise SystemExit(f"check-demo: row {m.group(1).decode()} shown after {len(rows)} rows")
        rows.append(cells)
    return columns, rows


def expected_query():
    q = quarry_service.Query("demo", EXPECTED_QUERY, {})
    quarry_service.scenario_for(q)
    columns = [c["Name"] for c in q.columns]
    assert len(columns) == 3 and len(q.rows) == 5, "the service no longer answers 5 rows of 3 columns"
    return columns, q.rows


def expected_tables(catalog_file):
    service = quarry_service.Service("", "", None)
    with open(catalog_file, encoding="utf-8") as f:
        service.catalogs = json.load(f).get("catalogs", [])
    rows = []
    for catalog in service.catalogs:
        for schema in service.schemas(catalog["CatalogName"]):
            for table in service.tables(catalog["CatalogName"], schema["Name"]):
                rows.append([catalog["CatalogName"], schema["Name"], table["Name"], "TABLE", ""])
    return ["TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"], rows


def unexpected_answers(path):
    """The answer lines ('  <call> -> <return code>...') that fail unlabelled or are labelled
    expected without failing. Every negative return code is a failure: an invalid handle (-2) says
    the demo lost track of its handles, which is as broken as an error (-1)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    problems, answers = [], 0
    for line in lines:
        m = re.match(r"  (\S.*?)\s+-> (-?\d+)(.*)$", line)
        if not m:
            continue
        answers += 1
        failed, labelled = int(m.group(2)) < 0, "(expected: " in m.group(3)
        if failed != labelled:
            what = "not labelled expected" if failed else "labelled expected"
            problems.append(f"{m.group(1)} answers {m.group(2)}, {what}")
    if answers == 0:
        problems.append("no answers shown")
    return problems, answers


def counted(n, what):
    return f"{n} {what}" + ("" if n == 1 else "s")


def done_line(query_output, tables_output):
    """The demo's last line, and the problems that keep it from saying the demo went well."""
    (query_columns, query_rows), (_, tables) = shown(query_output), shown(tables_output)
    problems = []
    if not query_columns or not query_rows:
        problems.append("the query showed no columns or no rows")
    if not tables:
        problems.append("the catalog browse showed no tables")
    if problems:
        return None, problems
    return (f"demo: done, every step went well: the query showed {counted(len(query_rows), 'row')} of "
            f"{counted(len(query_columns), 'column')} and the catalog browse {counted(len(tables), 'table')} of the "
            "local service"), []


def differences(what, expected, got, ordered):
    (want_columns, want_rows), (got_columns, got_rows) = expected, got
    problems = []
    if got_columns != want_columns:
        problems.append(f"{what}: columns {got_columns}, expected {want_columns}")
    if not ordered:
        want_rows, got_rows = sorted(want_rows), sorted(got_rows, key=lambda r: [c or "" for c in r])
    if got_rows != want_rows:
        problems.append(f"{what}: {len(got_rows)} rows shown, {len(want_rows)} expected")
        rows = [f"  shown, not expected: {row!r}" for row in got_rows if row not in want_rows]
        rows += [f"  expected, not shown: {row!r}" for row in want_rows if row not in got_rows]
        problems += rows or ["  the same rows, in another order or repeated"]
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["query", "tables", "answers", "done"])
    ap.add_argument("output")
    ap.add_argument("--catalog", default=os.path.join(ROOT, "tests", "fakes", "quarry_catalog.json"))
    ap.add_argument("--tables", help="done: the output of quarry_demo --tables")
    args = ap.parse_args()
    if args.what == "done":
        if not args.tables:
            ap.error("done needs --tables")
        line, problems = done_line(args.output, args.tables)
        for p in problems:
            print("check-demo: the demo did not go well: " + p, file=sys.stderr)
        if line:
            print(line)
        return 1 if problems else 0
    if args.what == "answers":
        problems, answers = unexpected_answers(args.output)
        for p in problems:
            print("check-demo: the answers: " + p, file=sys.stderr)
        if not problems:
            print(f"check-demo: of the {answers} answers shown, the failing ones are those labelled expected")
        return 1 if problems else 0
    got = shown(args.output)
    if args.what == "query":
        problems = differences(f'the query (expected: "{EXPECTED_QUERY}")', expected_query(), got, True)
    else:
        problems = differences("the catalog browse", expected_tables(args.catalog), got, False)
    for p in problems:
        print("check-demo: " + p, file=sys.stderr)
    if not problems:
        what = "the query" if args.what == "query" else "the catalog browse"
        print(f"check-demo: {what} shows the {len(got[1])} rows of {len(got[0])} columns the service serves")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
