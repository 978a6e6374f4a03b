#!/usr/bin/env python3
"""The demo's own check (scripts/demo/check-demo.py) on outputs of the demo client kept here.

The quarry_demo test passes only when check-demo.py accepts what the client showed, so a check that
accepts too much lets a broken demo through unseen. Each case runs check-demo.py on one output (a
fixture file of this folder, optionally with one text replaced) and expects its exit status and a
text of what it prints:

    query-5-rows.txt    the client's output for "SELECT ROWS 5 COLS 3" against the local service
    query-3-rows.txt    the same with rows 4 and 5 missing
    tables-13-rows.txt  the client's catalog browse of tests/fakes/quarry_catalog.json
    answers.txt         what the driver manager and the driver answer, the two failures on purpose
                        labelled expected

and the demo's last line (done), which says that every step went well only for a query and a browse
that showed rows.

    check_demo_test.py <scripts/demo/check-demo.py> <tests/fakes/quarry_catalog.json>

Exits 1 and names each case that answered otherwise. Python 3 standard library only.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

DONE = ("demo: done, every step went well: the query showed 5 rows of 3 columns and the catalog browse 13 tables "
        "of the local service")

# (what, fixture, (text, replacement) or None, exit status, a text of the output); "done" also reads
# tables-13-rows.txt, as the browse's output
CASES = [
    ("query", "query-5-rows.txt", None, 0, "shows the 5 rows of 3 columns the service serves"),
    ("query", "query-3-rows.txt", None, 1, "3 rows shown, 5 expected"),
    ("query", "query-5-rows.txt", ('"r4c2"', '"r4c9"'), 1, "shown, not expected: ['r4c1', 'r4c9', 'r4c3']"),
    ("query", "query-5-rows.txt", ("c3(type", "c4(type"), 1, "columns ['c1', 'c2', 'c4']"),
    ("tables", "tables-13-rows.txt", None, 0, "shows the 13 rows of 5 columns the service serves"),
    ("tables", "tables-13-rows.txt", ('  row 13: "mortar_cat" "odd\\"schema\'" "quoted" "TABLE" ""\n', ""), 1,
     "12 rows shown, 13 expected"),
    ("answers", "answers.txt", None, 0, "the failing ones are those labelled expected"),
    ("answers", "answers.txt", (" (expected: no connection is open yet)", ""), 1,
     "SQLGetFunctions(SQLFetchScroll) before connect answers -1, not labelled expected"),
    ("answers", "answers.txt", ("SQLFreeHandle(DBC)                       -> 0", "SQLFreeHandle(DBC)                       -> -2"),
     1, "SQLFreeHandle(DBC) answers -2, not labelled expected"),
    ("answers", "answers.txt", ("-> -1 (expected: QuarryDemo", "-> 0 (expected: QuarryDemo"), 1,
     "SQLDriverConnect(DSN=QuarryDemo) answers 0, labelled expected"),
    ("done", "query-5-rows.txt", None, 0, DONE),
    ("done", "query-3-rows.txt", None, 0, "the query showed 3 rows of 3 columns and the catalog browse 13 tables"),
    ("done", "query-5-rows.txt", ("  row ", "  no row "), 1, "the demo did not go well: the query showed no columns or no rows"),
]


def run(checker, catalog, what, fixture, edit):
    with open(os.path.join(HERE, fixture), encoding="utf-8") as f:
        text = f.read()
    if edit is not None:
        if edit[0] not in text:
            return None, f"the fixture {fixture} holds no {edit[0]!r}"
        text = text.replace(edit[0], edit[1])
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as out:
        out.write(text)
    try:
        extra = ["--tables", os.path.join(HERE, "tables-13-rows.txt")] if what == "done" else []
        done = subprocess.run([sys.executable, checker, what, out.name, "--catalog", catalog] + extra,
                              capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(out.name)
    return done.returncode, done.stdout + done.stderr


def main():
    checker, catalog = sys.argv[1], sys.argv[2]
    failures = 0
    for what, fixture, edit, want_status, want_text in CASES:
        name = f"{what} {fixture}" + (f" with {edit[0].strip()!r} -> {edit[1].strip()!r}" if edit else "")
        status, output = run(checker, catalog, what, fixture, edit)
        if status != want_status or want_text not in output:
            failures += 1
            print(f"FAIL {name}: exit {status} (expected {want_status}), expected the text {want_text!r} in:")
            print("".join("    " + line + "\n" for line in output.splitlines()), end="")
        else:
            print(f"ok   {name}: exit {status}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
