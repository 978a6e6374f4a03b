#!/usr/bin/env bash
# Installs what is missing, builds the release driver and the demo client, and drives the driver
# through the iODBC driver manager (scripts/demo/run-demo.sh): what the driver manager and the
# driver answer, a query and a catalog browse against the local Quarry service, and the same two
# through iodbctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build/release}"
"$ROOT/scripts/build.sh" release
DRIVER="$BUILD_DIR/src/driver/libquarryodbc.so"
echo "demo: built $DRIVER"

CLIENT="$BUILD_DIR/quarry_demo"
cc -O2 -Wall -Werror -I/usr/include/iodbc "$ROOT/scripts/demo/quarry_demo.c" -o "$CLIENT" -liodbc -ldl
echo
DEMO_IODBCTEST=1 exec "$ROOT/scripts/demo/run-demo.sh" "$DRIVER" "$CLIENT"
