#!/usr/bin/env bash
# Installs what is missing, builds the release driver, registers it with iODBC through temporary
# odbcinst.ini/odbc.ini files and drives it through the driver manager, printing what it answers.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build/release}"
"$ROOT/scripts/build.sh" release
DRIVER="$BUILD_DIR/src/driver/libquarryodbc.so"
echo "demo: built $DRIVER"

WORK="$(mktemp -d /tmp/quarry-demo-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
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

[QuarryDemo]
Driver = Quarry

[QUARRY_WIDE_SETTINGS]
LogLevel = INFO
LogPath = $WORK/logs
UseTavLogger = 0
INI

CLIENT="$BUILD_DIR/quarry_demo"
cc -O2 -Wall -I/usr/include/iodbc "$ROOT/scripts/demo/quarry_demo.c" -o "$CLIENT" -liodbc -ldl

echo
ODBCINI="$WORK/odbc.ini" ODBCINSTINI="$WORK/odbcinst.ini" "$CLIENT" "$DRIVER"

echo
echo "demo: a query against the local Quarry service"
coproc SERVICE { exec python3 "$ROOT/tests/fakes/quarry_service.py" --lifetime 120; }
read -r _ PORT <&"${SERVICE[0]}"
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
sed -i 's/^QuarryDemo = Quarry$/QuarryDemo = Quarry\nQuarryLocal = Quarry/' "$WORK/odbc.ini"
QUERY="${DEMO_QUERY:-SELECT ROWS 5 COLS 3}"
ODBCINI="$WORK/odbc.ini" ODBCINSTINI="$WORK/odbcinst.ini" "$CLIENT" --query QuarryLocal "$QUERY"
if command -v iodbctest >/dev/null; then
    echo
    echo "demo: iodbctest runs the same query"
    printf '%s\nquit\n' "$QUERY" | ODBCINI="$WORK/odbc.ini" ODBCINSTINI="$WORK/odbcinst.ini" iodbctest "DSN=QuarryLocal" | sed 's/^/  /'
    echo
    echo "demo: iodbctest browses the tables of the local service"
    printf 'tables\nquit\n' | ODBCINI="$WORK/odbc.ini" ODBCINSTINI="$WORK/odbcinst.ini" iodbctest "DSN=QuarryLocal" \
        | sed -e 's/  */ /g' -e 's/--*/-/g' -e 's/^/  /'
fi
exec {SERVICE[1]}>&-

echo
echo "demo: the driver log ($WORK/logs):"
cat "$WORK"/logs/*.log 2>/dev/null | sed 's/^/  /' | head -25 || true
