#!/usr/bin/env bash
# Drives a built driver through the iODBC driver manager with the demo client: registers the driver
# in temporary odbcinst.ini/odbc.ini files, prints what the driver manager and the driver answer,
# then, against the local Quarry service (tests/fakes/quarry_service.py on a loopback port), runs a
# query and a catalog browse. Fails when the query or the browse fails or brings no rows.
#   scripts/demo/run-demo.sh <libquarryodbc.so> <quarry_demo client>
# scripts/demo.sh runs it on the release build; the test run (CTest's quarry_demo, with DEMO_CHECK=1)
# on the driver it built, with the client compiled as part of that build.
#   DEMO_QUERY    the query (default "SELECT ROWS 5 COLS 3")
#   DEMO_CHECK=1  also fails unless the query shows the service's 5 rows of 3 columns for
#                 "SELECT ROWS 5 COLS 3" (whatever DEMO_QUERY says) and the browse every table of the
#                 service's catalog, value for value, and unless every failing answer shown first is
#                 one labelled expected (scripts/demo/check-demo.py)
#   DEMO_IODBCTEST=1  also runs the query and the browse with iodbctest when it is installed
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DRIVER="$1"
CLIENT="$2"

WORK="$(mktemp -d /tmp/quarry-demo-XXXXXX)"
SERVICE_PID=""
cleanup() {
    [ -z "$SERVICE_PID" ] || kill "$SERVICE_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/logs"

cat > "$WORK/odbcinst.ini" <<INI
[ODBC Drivers]
Quarry = Installed

[Quarry]
Driver = $DRIVER
INI

cat > "$WORK/odbc.ini" <<INI
[ODBC Data Sources]
QuarryDemo = Quarry
QuarryLocal = Quarry

[QuarryDemo]
Driver = Quarry

[QUARRY_WIDE_SETTINGS]
LogLevel = INFO
LogPath = $WORK/logs
UseTavLogger = 0
INI
export ODBCINI="$WORK/odbc.ini" ODBCINSTINI="$WORK/odbcinst.ini"

"$CLIENT" "$DRIVER" | tee "$WORK/answers.txt"
[ "${DEMO_CHECK:-0}" != 1 ] || python3 "$ROOT/scripts/demo/check-demo.py" answers "$WORK/answers.txt"

echo
echo "demo: a query against the local Quarry service"
# The service stops when its standard input (the coprocess pipe) closes, or after its lifetime.
CATALOG="$ROOT/tests/fakes/quarry_catalog.json"
coproc SERVICE { exec python3 "$ROOT/tests/fakes/quarry_service.py" --lifetime 120 --catalog "$CATALOG"; }
SERVICE_PID=$SERVICE_PID
read -r -t 30 _ PORT <&"${SERVICE[0]}" || { echo "demo: the local Quarry service did not start" >&2; exit 1; }
echo "demo: local Quarry service on 127.0.0.1:$PORT"
cat >> "$WORK/odbc.ini" <<INI

[QuarryLocal]
Driver = Quarry
TavRegion = us-east-1
AuthenticationType = Warden Credentials
UID = QUARRYTESTKEYID
PWD = quarry/test+secret
EndpointOverride = http://127.0.0.1:$PORT
StreamingEndpointOverride = http://127.0.0.1:$PORT
INI
QUERY="${DEMO_QUERY:-SELECT ROWS 5 COLS 3}"
"$CLIENT" --query QuarryLocal "$QUERY" | tee "$WORK/query.txt"
[ "${DEMO_CHECK:-0}" != 1 ] || python3 "$ROOT/scripts/demo/check-demo.py" query "$WORK/query.txt"
echo
echo "demo: the catalog browse of the local service"
"$CLIENT" --tables QuarryLocal | tee "$WORK/tables.txt"
[ "${DEMO_CHECK:-0}" != 1 ] || python3 "$ROOT/scripts/demo/check-demo.py" tables "$WORK/tables.txt" --catalog "$CATALOG"

if [ "${DEMO_IODBCTEST:-0}" = 1 ] && command -v iodbctest >/dev/null; then
    echo
    echo "demo: iodbctest runs the same query"
    printf '%s\nquit\n' "$QUERY" | iodbctest "DSN=QuarryLocal" | sed 's/^/  /'
    echo
    echo "demo: iodbctest browses the tables of the local service"
    printf 'tables\nquit\n' | iodbctest "DSN=QuarryLocal" | sed -e 's/  */ /g' -e 's/--*/-/g' -e 's/^/  /'
fi

echo
# The log folder is the demo's temporary one, removed when the demo ends: shown, not named.
echo "demo: the driver log, its first 25 lines (the log folder goes with the demo's temporary files):"
cat "$WORK"/logs/*.log 2>/dev/null | sed 's/^/  /' | head -25 || true
