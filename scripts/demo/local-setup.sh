# Sourced by scripts/demo/run-demo.sh and tests/e2e/using_page/run_example.sh, which set ROOT (the
# checkout) first: a folder of their own, the driver registered there, and the local Quarry service.
#   quarry_work_dir <name>            WORK: a new folder /tmp/<name>-XXXXXX, removed when the script
#                                     exits, which also stops the service
#   quarry_register_driver <library>  $WORK/odbcinst.ini, with the library as the driver "Quarry"
#   quarry_start_service <lifetime> [service args...]
#                                     starts tests/fakes/quarry_service.py on a loopback port: PORT
#   quarry_local_source               prints the odbc.ini section of the data source QuarryLocal, the
#                                     service's (after quarry_start_service)
# The service stops when its standard input (the coprocess pipe) closes, or after its lifetime.

SERVICE_PID=""

quarry_work_dir() {
    WORK="$(mktemp -d "/tmp/$1-XXXXXX")"
    trap quarry_cleanup EXIT
}

quarry_cleanup() {
    [ -z "$SERVICE_PID" ] || kill "$SERVICE_PID" 2>/dev/null || true
    rm -rf "$WORK"
}

quarry_register_driver() {
    cat > "$WORK/odbcinst.ini" <<INI
[ODBC Drivers]
Quarry = Installed

[Quarry]
Driver = $1
INI
}

quarry_start_service() {
    local lifetime="$1"
    shift
    coproc SERVICE { exec python3 "$ROOT/tests/fakes/quarry_service.py" --lifetime "$lifetime" "$@"; }
    read -r -t 30 _ PORT <&"${SERVICE[0]}" || { echo "the local Quarry service did not start" >&2; exit 1; }
}

quarry_local_source() {
    cat <<INI
[QuarryLocal]
Driver                    = Quarry
TavRegion                 = us-east-1
AuthenticationType        = Warden Credentials
UID                       = QUARRYTESTKEYID
PWD                       = quarry/test+secret
EndpointOverride          = http://127.0.0.1:$PORT
StreamingEndpointOverride = http://127.0.0.1:$PORT
INI
}
