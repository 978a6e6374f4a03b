#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs every
# test (unit and end-to-end, and a minute of the secret registry's fuzz target, label fuzz) through
# CTest; while the tests run, gcc compiles the whole tree, tests included.
# Then it builds the plain flavour (gcc -O2 with the assertions kept, no sanitizer, build/plain: only
# the programs of the tests labelled fork) and runs the tests that must run without a sanitizer, those
# that fork while other threads of the program call (ctest -L fork): the cases among them that
# AddressSanitizer's allocator cannot hold (it is not fork-safe) skip themselves in the sanitizer build,
# and run there, each with the driver's assertions in. Every ctest run here fails when it selects no
# test (--no-tests=error), and a fork test fails when its filter selects no case or a case skips
# (cmake/QuarryTargets.cmake: quarry_fork_tests).
#   TSAN=1 scripts/test.sh      also runs the threaded tests (label threads: runtime, SDK, driver
#                               threads and handles) under ThreadSanitizer, built with clang.
#   GCC_CHECK=0 scripts/test.sh leaves out the gcc compile.
#
# The gcc compile (scripts/build.sh gcc-check, build/gcc-check, its output in
# build/gcc-check.log) keeps the tests, and not only the driver, free of gcc's warnings, some of
# which come only from its optimiser, so it compiles with the release's flags (-O3: at -O2 gcc
# missed the ones this tree has met, docs/internals/tests.md). It costs little wall time: it
# compiles objects and links nothing (the sanitizer build links and runs the same
# sources); it goes through the shared ccache, so a tree compiled once before (an earlier build on
# this machine, a clone elsewhere included) mostly reads it back; and it runs in the background at the lowest
# priority while the tests run, on the processors that the tests' waits on their peers leave idle
# (started beside the clang build instead, it slowed that build and the whole run by minutes). Its
# failure fails this script after the tests have run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

gcc_pid=""
# Starts the gcc compile in the background.
start_gcc_check() {
  [ "${GCC_CHECK:-1}" != "0" ] || return 0
  mkdir -p "$ROOT/build"
  set -m # a process group of its own, so that an early failure stops all of it
  # Every processor, at the lowest priority: the tests keep theirs, gcc takes what they leave idle.
  (CC=gcc CXX=g++ BUILD_JOBS="${BUILD_JOBS:-$(nproc)}" exec nice -n 19 "$ROOT/scripts/build.sh" gcc-check) \
    >"$ROOT/build/gcc-check.log" 2>&1 &
  gcc_pid=$!
  set +m
  trap 'kill -- -"$gcc_pid" 2>/dev/null; exit 130' INT TERM
}
# Waits for the gcc compile; on failure shows its errors and fails.
finish_gcc_check() {
  [ -n "$gcc_pid" ] || return 0
  if ! wait "$gcc_pid"; then
    echo "test.sh: gcc does not compile the tree warning-free (build/gcc-check.log):" >&2
    grep -E -B2 -A6 'error:|warning:|FAILED:' "$ROOT/build/gcc-check.log" | head -n 120 >&2 ||
      tail -n 60 "$ROOT/build/gcc-check.log" >&2
    return 1
  fi
}

# Each CTest test is a test program or a shard of one (cmake/QuarryTargets.cmake says how to run a
# single test); no test body waits more than 20 s and every program has a watchdog, so a shard that
# takes minutes is stuck.
# Formatting first: every C and C++ source keeps the committed .clang-format styles.
"$ROOT/scripts/check-format.sh"

"$ROOT/scripts/build.sh" test
# The walks in docs/internals name real files and functions (generated ones in this build).
python3 "$ROOT/tools/check_doc_hops.py" --build-dir "$ROOT/build/test" --require-generated
start_gcc_check
status=0
(cd "$ROOT/build/test" && ctest --output-on-failure --no-tests=error -j "$(nproc)" --timeout 300) || status=$?
finish_gcc_check || status=1
# The fork tests without a sanitizer. Their programs' other cases run in the sanitizer build above.
"$ROOT/scripts/build.sh" plain || status=1
(cd "$ROOT/build/plain" && ctest --output-on-failure --no-tests=error -j "$(nproc)" -L fork --timeout 300) ||
  status=1
[ "$status" -eq 0 ] || exit "$status"

if [ "${TSAN:-0}" = "1" ]; then
  "$ROOT/scripts/build.sh" tsan
  (cd "$ROOT/build/tsan" && ctest --output-on-failure --no-tests=error -j "$(nproc)" -L threads --timeout 300)
fi
