#!/usr/bin/env bash
# compare_fetch.sh - the driver's fetch speed side by side with psqlODBC and libpq, through the peer
# harness (run_psqlodbc.sh: the same odbc_fetch client, the same 1,000,000-row table, interleaved
# repetitions, medians).
#
#   bench/compare_fetch.sh                        # the driver of build/bench on every road
#   QUARRY_DRIVERS="before=/tmp/old.so now=build/bench/src/driver/libquarryodbc.so" bench/compare_fetch.sh
#
# The driver reads the rows from bench/quarry_bench_service (built with `scripts/build.sh bench`),
# which serves the harness's table, exported once from its PostgreSQL server, over the result pages
# (ResultFetcher=GetQueryResults), the streamed batches (GetQueryResultsStream) and the result file in
# the object store (Cask). Each driver adds three labels to the round-robin: "<name> paged",
# "<name> streamed" and "<name> result-file", each in the harness's bound and getdata modes.
#
# Environment: ANCHORS (the harness folder, default ../shared/bench-anchors beside the project, else
#   /work/shared/bench-anchors), REPS (default 3), OUT (default /tmp/bench-anchors), QUARRY_DRIVERS
#   (name=path pairs), BUILD_DIR (default build/bench). Writes only under /tmp.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
ANCHORS=${ANCHORS:-}
if [ -z "$ANCHORS" ]; then
    for candidate in "$ROOT/../shared/bench-anchors" /work/shared/bench-anchors; do
        if [ -x "$candidate/run_psqlodbc.sh" ]; then ANCHORS=$(cd "$candidate" && pwd); break; fi
    done
fi
[ -n "$ANCHORS" ] || { echo "the peer harness (run_psqlodbc.sh) was not found; set ANCHORS" >&2; exit 2; }
SERVICE="$BUILD_DIR/bench/quarry_bench_service"
[ -x "$SERVICE" ] || { echo "$SERVICE is missing: run scripts/build.sh bench" >&2; exit 2; }
QUARRY_DRIVERS=${QUARRY_DRIVERS:-quarry=$BUILD_DIR/src/driver/libquarryodbc.so}
WORK=/tmp/quarry-fetch-compare
mkdir -p "$WORK"
# The service's own files are per run, so two comparisons can run side by side.
RUN=$(mktemp -d /tmp/quarry-fetch-run.XXXXXX)

"$ANCHORS/setup_pg.sh"
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
PGPORT=${PGPORT:-55432}
TABLE="$WORK/bench.tsv"
if [ ! -s "$TABLE" ]; then
    echo "exporting the table to $TABLE"
    "$PGBIN/psql" -X -q -h 127.0.0.1 -p "$PGPORT" -U postgres -d odbcbench \
        -c "\\copy (SELECT * FROM bench ORDER BY id) TO '$TABLE.part'"
    mv "$TABLE.part" "$TABLE"
fi

# The service lives at most two hours and is stopped when this script ends.
"$SERVICE" "$TABLE" 7200 >"$RUN/service.out" 2>"$RUN/service.err" &
SERVICE_PID=$!
trap 'kill "$SERVICE_PID" 2>/dev/null || true; rm -rf "$RUN"' EXIT
for _ in $(seq 1 600); do
    grep -q '^rows ' "$RUN/service.out" 2>/dev/null && break
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$RUN/service.err" >&2; exit 1; }
    sleep 0.1
done
PORT=$(awk '/^port /{print $2}' "$RUN/service.out")
[ -n "$PORT" ] || { echo "the service did not start in 60 s" >&2; exit 1; }
echo "service on 127.0.0.1:$PORT, $(awk '/^rows /{print $2}' "$RUN/service.out") rows"

ENDPOINT="http://127.0.0.1:$PORT"
COMMON="AuthenticationType=Warden Credentials;UID=AKIDBENCHMARK;PWD=bench-secret;TavRegion=us-east-1"
COMMON="$COMMON;EndpointOverride=$ENDPOINT;StreamingEndpointOverride=$ENDPOINT;CaskEndpointOverride=$ENDPOINT"
COMMON="$COMMON;MinQueryExecutionPollingInterval=1"
ARGS=()
for pair in $QUARRY_DRIVERS; do
    name=${pair%%=*}
    path=$(cd "$(dirname "${pair#*=}")" && pwd)/$(basename "${pair#*=}")
    [ -f "$path" ] || { echo "no driver at $path" >&2; exit 2; }
    ARGS+=("$name paged=DRIVER=$path;$COMMON;ResultFetcher=GetQueryResults;RowsToFetchPerBlock=1000")
    ARGS+=("$name streamed=DRIVER=$path;$COMMON;ResultFetcher=GetQueryResultsStream;RowsToFetchPerBlock=10000")
    ARGS+=("$name result-file=DRIVER=$path;$COMMON;ResultFetcher=Cask")
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$ANCHORS/run_psqlodbc.sh" "${ARGS[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
