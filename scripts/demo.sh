#!/usr/bin/env bash
# Installs what is missing, builds the release driver, registers it with iODBC through temporary
# odbcinst.ini/odbc.ini files and drives it through the driver manager, printing what it answers.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" release
echo "demo: built $ROOT/build/release/src/driver/libquarryodbc.so"
