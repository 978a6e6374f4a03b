#!/usr/bin/env bash
# fork_cost.sh - what a fork costs a program whose threads are busy querying over https, with the
# release driver loaded at each log level and without the driver, side by side in one run.
#
#   bench/fork_cost.sh                       # the driver of build/bench
#   FORKS=500 THREADS=8 ROUNDS=5 bench/fork_cost.sh
#   QUARRY_DRIVERS="before=/tmp/old.so now=build/bench/src/driver/libquarryodbc.so" bench/fork_cost.sh
#
# The program (bench/fork_cost.cc, built by `scripts/build.sh bench`) forks FORKS times in all for
# each variant while THREADS threads query the loopback service of tests/fakes (quarry_service.py,
# serving TLS with a self-signed certificate made here): "none", the same program with the driver
# not loaded (its threads POST a query body with libcurl over https); "off", the driver at LogLevel
# OFF; "trace", the driver at TRACE with the SDK's log bridged into it (UseTavLogger=1), the driver
# and the SDK writing every request's lines, query bodies among them. The variants take turns, in
# ROUNDS programs each (FORKS/ROUNDS forks a program), so that a change of the machine's load falls
# on all of them. Prints, per variant, the fork's median, p99 and largest time (from before fork()
# to its return in the parent) and the part of it spent in the fork handlers' preparation (the
# driver's and the SDK's mutexes taken), the threads' queries per second during the forks and the
# program's resident size; and the load average before and after.
#
# Environment: FORKS (default 500), THREADS (default 8), ROUNDS (default 5), VARIANTS (default
#   "none off trace"; also "trace-driver", TRACE without the SDK's log), QUERY (default a 20-row,
#   3-column query with a 2 KB comment, so that each request body is a longer line), BUILD_DIR
#   (default build/bench), QUARRY_DRIVERS (name=path pairs, default the driver of BUILD_DIR; with
#   more than one, each driver variant is run with each, labelled "<name> <variant>"), KEEP=1 keeps
#   the work folder. Writes only under /tmp.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
PROGRAM="$BUILD_DIR/bench/fork_cost"
QUARRY_DRIVERS=${QUARRY_DRIVERS:-quarry=$BUILD_DIR/src/driver/libquarryodbc.so}
FORKS=${FORKS:-500}
THREADS=${THREADS:-8}
ROUNDS=${ROUNDS:-5}
VARIANTS=${VARIANTS:-none off trace}
[ -x "$PROGRAM" ] || { echo "$PROGRAM is missing: run scripts/build.sh bench" >&2; exit 2; }
declare -A DRIVER_PATH VARIANT_OF
LABELS=()
set -- $QUARRY_DRIVERS
for variant in $VARIANTS; do
    if [ "$variant" = none ]; then LABELS+=(none); VARIANT_OF[none]=none; continue; fi
    for pair in "$@"; do
        name=${pair%%=*}
        path=$(cd "$(dirname "${pair#*=}")" && pwd)/$(basename "${pair#*=}")
        [ -f "$path" ] || { echo "no driver at $path" >&2; exit 2; }
        label=$variant
        [ $# -eq 1 ] || label="$name-$variant"
        DRIVER_PATH[$label]=$path
        VARIANT_OF[$label]=$variant
        LABELS+=("$label")
    done
done
PADDING=$(printf 'x%.0s' $(seq 1 2048))
QUERY=${QUERY:-SELECT ROWS 20 COLS 3 /* $PADDING */}

WORK=$(mktemp -d /tmp/quarry-fork-cost.XXXXXX)
SERVICE_PID=""
cleanup() {
    [ -z "$SERVICE_PID" ] || kill "$SERVICE_PID" 2>/dev/null || true
    [ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/key.pem" \
    -out "$WORK/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null

# The service stops when its standard input (the coprocess pipe) closes, or after an hour.
coproc SERVICE {
    exec python3 "$ROOT/tests/fakes/quarry_service.py" --lifetime 3600 --tls-cert "$WORK/cert.pem" \
        --tls-key "$WORK/key.pem" 2>"$WORK/service.err"
}
read -r -t 30 _ PORT <&"${SERVICE[0]}" || { echo "the service did not start" >&2; cat "$WORK/service.err" >&2; exit 1; }
ENDPOINT="https://127.0.0.1:$PORT"
CONNECTION="AuthenticationType=Warden Credentials;UID=QUARRYTESTKEYID;PWD=quarry/test+secret;TavRegion=us-east-1"
CONNECTION="$CONNECTION;EndpointOverride=$ENDPOINT;StreamingEndpointOverride=$ENDPOINT"
CONNECTION="$CONNECTION;ResultFetcher=GetQueryResults;MinQueryExecutionPollingInterval=1;TrustedCerts=$WORK/cert.pem"
BODY="{\"QueryString\": \"$QUERY\"}"

# One odbc.ini per level; the driver reads its driver-wide settings from the file ODBCINI names.
write_ini() {  # <variant> <level> <UseTavLogger>
    mkdir -p "$WORK/$1/logs"
    printf '[QUARRY_WIDE_SETTINGS]\nLogLevel = %s\nLogPath = %s\nUseTavLogger = %s\n' "$2" "$WORK/$1/logs" "$3" \
        >"$WORK/$1/odbc.ini"
}
write_ini off OFF 0
write_ini trace TRACE 1
write_ini trace-driver TRACE 0

PER_ROUND=$(((FORKS + ROUNDS - 1) / ROUNDS))
echo "service on $ENDPOINT; $THREADS threads, $PER_ROUND forks a program, $ROUNDS programs a variant"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"
for round in $(seq 1 "$ROUNDS"); do
    for label in "${LABELS[@]}"; do
        out="$WORK/$label.$round.out"
        variant=${VARIANT_OF[$label]}
        if [ "$variant" = none ]; then
            "$PROGRAM" none "$ENDPOINT/" "$WORK/cert.pem" "$BODY" "$THREADS" "$PER_ROUND" >"$out"
        else
            ODBCINI="$WORK/$variant/odbc.ini" "$PROGRAM" driver "${DRIVER_PATH[$label]}" "$CONNECTION" "$QUERY" \
                "$THREADS" "$PER_ROUND" >"$out"
        fi
        rm -rf "$WORK/$variant/logs"/*
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$WORK" "${LABELS[@]}" <<'PY'
import glob, os, sys

work, variants = sys.argv[1], sys.argv[2:]

def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]

print("%-20s %6s  %-29s %-29s %9s %8s" % ("variant", "forks", "fork us (median p99 max)",
                                          "handlers us (median p99 max)", "queries/s", "rss MB"))
for variant in variants:
    total, handlers, rounds, seconds, rss = [], [], 0, 0.0, []
    for out in sorted(glob.glob(os.path.join(work, variant + ".*.out"))):
        for line in open(out):
            fields = line.split()
            if fields[0] == "fork":
                total.append(float(fields[1]))
                handlers.append(float(fields[2]))
            elif fields[0] == "rounds":
                rounds += int(fields[1])
                seconds += float(fields[2])
            elif fields[0] == "rss":
                rss.append(int(fields[1]) / 1024.0)
    if not total:
        print("%-20s no forks" % variant)
        continue
    print("%-20s %6d  %8.0f %8.0f %10.0f  %8.0f %8.0f %10.0f  %9.0f %8.0f" % (
        variant, len(total), pct(total, 50), pct(total, 99), max(total), pct(handlers, 50), pct(handlers, 99),
        max(handlers), rounds / seconds, sum(rss) / len(rss)))
PY
