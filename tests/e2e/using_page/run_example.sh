#!/usr/bin/env bash
# Runs the C program of docs/using.md (CTest's quarry_using_page_example builds it from the page) as
# the page runs it: the driver registered in odbcinst.ini as "Quarry", the data source QuarryLocal of
# the page in odbc.ini, against the local Quarry service (tests/fakes/quarry_service.py). Fails, naming
# the case, unless
#   - "DSN=QuarryLocal" and the page's DRIVER={Quarry} string each run "SELECT ROWS 3 COLS 2" and
#     print the columns c1 and c2, the service's three rows and "3 rows";
#   - a failing query prints its diagnostic record (SQLSTATE HY000 and the service's message) and the
#     program exits 1;
#   - a failing query whose message holds "straße", "城市" and "𝄞" (beyond the 16-bit range) prints the
#     whole message in a UTF-8 locale (the program reads it with SQLGetDiagRecW: iODBC's narrow
#     SQLGetDiagRec would cut it to as many bytes as it has characters);
#   - a failing query whose message is longer than the program's buffer of 1,024 bytes (1,172
#     characters) prints the message's start and says that it was cut;
#   - a connection string without TavRegion prints the connect's record naming the missing key;
#   - in a UTF-8 locale (LANG=C.UTF-8), "SELECT 'Grüße, 中文' AS ü" prints the row "Grüße, 中文" (and
#     an empty column name: iODBC's narrow SQLDescribeCol copies as many bytes of the name "ü" as it
#     has characters, one, where "ü" needs two, and leaves the buffer as it was), and a value longer than the buffer (700 letters "é", 1,400 bytes: the buffer's
#     1,023 bytes end inside a letter) is printed whole;
#   - in the C locale (LANG=C), where iODBC would refuse such a query or hand it on cut short (a cut
#     "SHOW TABLES in salesß_城市" lists the schema sales), the program stops (exit status 2) before it
#     connects, naming the locale's character set, and the service receives nothing;
#   - in a UTF-8 locale, a Latin-1 byte in the query ("SHOW TABLES in sales\xDF_城市") or in the
#     connection string ("Workgroup=primary\xE4x"), where iODBC's conversion would stop as well, stops
#     the program (exit status 2) before it connects, naming the argument, and the service receives
#     nothing;
#   - a locale that is not installed (setlocale fails) stops the program before it connects;
#   - every query the service received is one the program was given, whole: none arrived cut.
#   tests/e2e/using_page/run_example.sh <libquarryodbc.so> <quarry_example>
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
DRIVER="$1"
PROGRAM="$2"

# shellcheck source=../../../scripts/demo/local-setup.sh
. "$ROOT/scripts/demo/local-setup.sh"
quarry_work_dir quarry-using
quarry_start_service 60
quarry_register_driver "$DRIVER"
{
    printf '[ODBC Data Sources]\nQuarryLocal = Quarry\n\n'
    quarry_local_source
} > "$WORK/odbc.ini"
export ODBCINI="$WORK/odbc.ini" ODBCINSTINI="$WORK/odbcinst.ini"
# The program's locale comes from LANG (the program calls setlocale(LC_ALL, "")).
unset LC_ALL LC_CTYPE
export LANG=C.UTF-8

FAILED=0
# The queries the program is given, and the service's record: "clear" empties it, "requests" counts
# its requests, "queries" prints the text of each query it was asked to start.
GIVEN=()
service() {
    python3 - "$PORT" "$1" <<'EOF'
import json, sys, urllib.request
port, what = sys.argv[1], sys.argv[2]
target = "Fake.Clear" if what == "clear" else "Fake.Requests"
request = urllib.request.Request("http://127.0.0.1:%s/" % port, data=b"{}", headers={"X-Crv-Target": target})
with urllib.request.urlopen(request, timeout=10) as reply:
    answer = json.load(reply)
if what == "requests":
    print(len(answer))
elif what == "queries":
    for r in answer:
        if r.get("target") == "CorvaneQuarry.StartQueryExecution":
            print(json.loads(r["body"])["QueryString"])
EOF
}
# run <case> <expected exit status> <expected standard output> <texts standard error must hold, one a
# line, or "" for an empty standard error> <args...>
run() {
    local name="$1" status="$2" out="$3" err="$4"
    shift 4
    GIVEN+=("${@: -1}")
    local rc=0 err_ok=1
    timeout 20 "$PROGRAM" "$@" > "$WORK/out" 2> "$WORK/err" || rc=$?
    if [ -z "$err" ]; then
        [ ! -s "$WORK/err" ] || err_ok=0
    else
        while IFS= read -r want; do
            grep -qF -- "$want" "$WORK/err" || err_ok=0
        done <<< "$err"
    fi
    if [ "$rc" != "$status" ] || [ "$(cat "$WORK/out")" != "$out" ] || [ "$err_ok" != 1 ]; then
        echo "FAILED: $name: exit $rc (expected $status)"
        echo "  standard output:"; sed 's/^/    /' "$WORK/out"
        echo "  expected:"; printf '%s\n' "$out" | sed 's/^/    /'
        echo "  standard error:"; sed 's/^/    /' "$WORK/err"
        echo "  expected: ${err:-nothing}"
        FAILED=1
    else
        echo "ok: $name"
    fi
}

ROWS="$(printf 'c1\tc2\nr1c1\tr1c2\nr2c1\tr2c2\nr3c1\tr3c2\n3 rows')"
run "query through the data source" 0 "$ROWS" "" "DSN=QuarryLocal" "SELECT ROWS 3 COLS 2"
run "query through DRIVER={Quarry}" 0 "$ROWS" "" \
    "DRIVER={Quarry};TavRegion=us-east-1;UID=QUARRYTESTKEYID;PWD=quarry/test+secret;EndpointOverride=http://127.0.0.1:$PORT;StreamingEndpointOverride=http://127.0.0.1:$PORT" \
    "SELECT ROWS 3 COLS 2"
run "a failing query's diagnostic" 1 "" "query: SQLSTATE HY000: [CorvaneQuarry][QuarryClientError]: ErrorType: 1000, ExceptionMessage: SYNTAX_ERROR" \
    "DSN=QuarryLocal" "FAIL here"
# The message: the driver's prefix, "A" and 1,100 letters "x" (tests/fakes/quarry_service.py, FAIL TEXT).
LONG_HEAD="query: SQLSTATE HY000: [CorvaneQuarry][QuarryClientError]: ErrorType: 1000, ExceptionMessage: A$(printf 'x%.0s' {1..900})"
run "a diagnostic longer than the buffer" 1 "" "$LONG_HEAD
[cut: 1172 characters in all]" "DSN=QuarryLocal" "FAIL TEXT 41 PAD 1100"
run "a missing key's diagnostic" 1 "" "connect: SQLSTATE HY000: Required connection parameter is missing: TavRegion" \
    "DRIVER={Quarry};UID=QUARRYTESTKEYID;PWD=quarry/test+secret" "SELECT ROWS 3 COLS 2"
GREETING="SELECT 'Grüße, 中文' AS ü"
run "text beyond ASCII in a UTF-8 locale" 0 "$(printf '\nGrüße, 中文\n1 rows')" "" "DSN=QuarryLocal" "$GREETING"
LONG_VALUE="$(printf 'é%.0s' {1..700})"
run "a value longer than the buffer, read in pieces" 0 "$(printf 'v\n%s\n1 rows' "$LONG_VALUE")" "" \
    "DSN=QuarryLocal" "SELECT '$LONG_VALUE' AS v"
run "a failing query's message beyond ASCII, whole" 1 "" \
    "query: SQLSTATE 42000: [CorvaneQuarry][QuarryClientError]: ErrorType: 1006, ExceptionMessage: SCHEMA_NOT_FOUND: line 1:16: Schema 'straße_城市' does not exist" \
    "DSN=QuarryLocal" "SHOW TABLES in straße_城市"
# The message "Table 'default.straße' does not exist; 城市 𝄞" (tests/fakes/quarry_service.py, FAIL MESSAGE).
NAMED="$(printf "Table 'default.straße' does not exist; 城市 𝄞" | od -An -tx1 | tr -d ' \n')"
run "a service's message beyond ASCII, whole" 1 "" \
    "query: SQLSTATE HY000: [CorvaneQuarry][QuarryClientError]: ErrorType: 1000, ExceptionMessage: Table 'default.straße' does not exist; 城市 𝄞" \
    "DSN=QuarryLocal" "FAIL MESSAGE $NAMED"
LANG=qq_QQ.UTF-8 run "a locale that is not installed" 2 "" \
    "setlocale: the environment's locale (LANG, LC_ALL) is not installed: see locale -a" \
    "DSN=QuarryLocal" "SELECT ROWS 3 COLS 2"
# Every query that reached the service is one the program was given, whole.
while IFS= read -r query; do
    found=0
    for given in "${GIVEN[@]}"; do [ "$query" != "$given" ] || found=1; done
    if [ "$found" != 1 ]; then
        echo "FAILED: the service received a query the program was not given: '$query'"
        FAILED=1
    fi
done < <(service queries)
# In the C locale iODBC refuses a query beyond ASCII or hands it on cut short: the program runs none.
# iODBC's buffer for the converted text comes from malloc, which AddressSanitizer fills with 0xbe (a
# text the driver refuses); a release build's malloc may give zeroed memory, where the text ends at its
# first character beyond ASCII and is sent so ("SHOW TABLES in sales"). A zero fill shows that case.
ZERO_FILL="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_fill_byte=0"
service clear
NOT_UTF8="setlocale: the locale's character set is ANSI_X3.4-1968, not UTF-8: run the program in a UTF-8 locale (LANG=C.UTF-8, say)"
LANG=C ASAN_OPTIONS="$ZERO_FILL" run "a schema beyond ASCII in the C locale" 2 "" "$NOT_UTF8" \
    "DSN=QuarryLocal" "SHOW TABLES in salesß_城市"
LANG=C run "text beyond ASCII in the C locale" 2 "" "$NOT_UTF8" "DSN=QuarryLocal" "$GREETING"
LANG=C ASAN_OPTIONS="$ZERO_FILL" run "ASCII in the C locale" 2 "" "$NOT_UTF8" "DSN=QuarryLocal" "SELECT ROWS 3 COLS 2"
# In a UTF-8 locale a byte that is not UTF-8 (Latin-1 "ß", "ä") stops iODBC's conversion too: the query
# would run cut ("SHOW TABLES in sales"), the connect in the work group "primary". The program stops.
LANG=C.UTF-8 ASAN_OPTIONS="$ZERO_FILL" run "a Latin-1 byte in the query in a UTF-8 locale" 2 "" \
    "the query is not UTF-8 text: give it in UTF-8" "DSN=QuarryLocal" "$(printf 'SHOW TABLES in sales\xDF_城市')"
LANG=C.UTF-8 ASAN_OPTIONS="$ZERO_FILL" run "a Latin-1 byte in the connection string in a UTF-8 locale" 2 "" \
    "the connection string is not UTF-8 text: give it in UTF-8" \
    "$(printf 'DSN=QuarryLocal;Workgroup=primary\xE4x')" "SELECT ROWS 3 COLS 2"
RECEIVED="$(service requests)"
if [ "$RECEIVED" != 0 ]; then
    echo "FAILED: in the C locale, or given text that is not UTF-8, the service received $RECEIVED requests (expected none):"
    service queries | sed 's/^/    query: /'
    FAILED=1
fi
exit "$FAILED"
