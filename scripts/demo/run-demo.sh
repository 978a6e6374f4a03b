#!/usr/bin/env bash
# Drives a built driver through the iODBC driver manager with the demo client: registers the driver
# in temporary odbcinst.ini/odbc.ini files, prints what the driver manager and the driver answer,
# then, against the local Quarry service (tests/fakes/quarry_service.py on a loopback port), runs a
# query and a catalog browse. Fails when the query or the browse fails or brings no rows; its last line
# says that every step went well, with what the query and the browse showed.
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

# shellcheck source=local-setup.sh
. "$ROOT/scripts/demo/local-setup.sh"
quarry_work_dir quarry-demo
mkdir -p "$WORK/logs"
quarry_register_driver "$DRIVER"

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
CATALOG="$ROOT/tests/fakes/quarry_catalog.json"
quarry_start_service 120 --catalog "$CATALOG"
echo "demo: local Quarry service on 127.0.0.1:$PORT"
{ echo; quarry_local_source; } >> "$WORK/odbc.ini"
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
echo "demo: the driver log, its first 25 lines (its ERROR lines are those of the connect to QuarryDemo,"
echo "which the demo fails on purpose; the log folder goes with the demo's temporary files):"
cat "$WORK"/logs/*.log 2>/dev/null | sed 's/^/  /' | head -25 || true

# Reached only when every step above succeeded (set -e): says so, and what the query and the browse
# showed.
echo
python3 "$ROOT/scripts/demo/check-demo.py" done "$WORK/query.txt" --tables "$WORK/tables.txt"
