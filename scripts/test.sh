#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs every
# test (unit and end-to-end) through CTest.
#   TSAN=1 scripts/test.sh   also runs the threaded tests (label threads: runtime, SDK, driver handles
#                            and statement lock) under ThreadSanitizer, built with clang.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Each CTest test is a test program or a shard of one (cmake/QuarryTargets.cmake says how to run a
# single test); no test body waits more than 20 s and every program has a watchdog, so a shard that
# takes minutes is stuck.
# Formatting first: every C and C++ source keeps the committed .clang-format styles.
"$ROOT/scripts/check-format.sh"

"$ROOT/scripts/build.sh" test
# The walks in docs/internals name real files and functions (generated ones in this build).
python3 "$ROOT/tools/check_doc_hops.py" --build-dir "$ROOT/build/test" --require-generated
(cd "$ROOT/build/test" && ctest --output-on-failure -j "$(nproc)" --timeout 300)

if [ "${TSAN:-0}" = "1" ]; then
  "$ROOT/scripts/build.sh" tsan
  (cd "$ROOT/build/tsan" && ctest --output-on-failure -j "$(nproc)" -L threads --timeout 300)
fi
