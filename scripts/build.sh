#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh [test|release|tsan|bench] [extra cmake args...]
#     test    : AddressSanitizer + UndefinedBehaviorSanitizer, tests on, warnings are errors -> build/test
#     release : optimised driver, no tests, warnings are errors            -> build/release
#     tsan    : ThreadSanitizer, tests on, warnings are errors             -> build/tsan
#     bench   : optimised, benchmarks on, warnings are errors              -> build/bench
# The sanitizer flavours (test, tsan) build with clang, whose sanitizers are the reference ones; the
# release and bench flavours with the default compiler (gcc), so every change builds with both.
# CC/CXX in the environment override the choice.
# BUILD_JOBS limits parallel jobs (default: all processors).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FLAVOUR="${1:-test}"
shift || true

# A fresh clone elsewhere reuses the cache of this one: paths are hashed relative to the root.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-/root}/.cache/quarry-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

case "$FLAVOUR" in
  test)    ARGS=(-DCMAKE_BUILD_TYPE=Debug -DQUARRY_SANITIZE="address;undefined" -DQUARRY_BUILD_TESTS=ON -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  release) ARGS=(-DCMAKE_BUILD_TYPE=Release -DQUARRY_BUILD_TESTS=OFF -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  tsan)    ARGS=(-DCMAKE_BUILD_TYPE=Debug -DQUARRY_SANITIZE=thread -DQUARRY_BUILD_TESTS=ON -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  bench)   ARGS=(-DCMAKE_BUILD_TYPE=Release -DQUARRY_BUILD_TESTS=OFF -DQUARRY_BUILD_BENCH=ON -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  *) echo "unknown flavour: $FLAVOUR" >&2; exit 2 ;;
esac
case "$FLAVOUR" in
  test|tsan) export CC="${CC:-clang}" CXX="${CXX:-clang++}" ;;
esac

BUILD_DIR="${BUILD_DIR:-$ROOT/build/$FLAVOUR}"
echo "build.sh: $FLAVOUR flavour in $BUILD_DIR with $("${CXX:-c++}" --version | head -1)"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja "${ARGS[@]}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-$(nproc)}"
