#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh [test|release|tsan|bench|gcc-check|plain] [extra cmake args...]
#     test      : AddressSanitizer + UndefinedBehaviorSanitizer, tests on, warnings are errors -> build/test
#     release   : optimised driver, no tests, warnings are errors            -> build/release
#     tsan      : ThreadSanitizer, tests on, warnings are errors             -> build/tsan
#     bench     : optimised, benchmarks on, warnings are errors              -> build/bench
#     gcc-check : gcc, optimised as release, tests on, no sanitizers, warnings are errors; compiles
#                 every object (libraries, tests, generated sources) and links nothing -> build/gcc-check
#     plain     : gcc, -O2 with the assertions kept (no NDEBUG), no sanitizers, tests on, warnings are
#                 errors; builds only the programs of the tests that must run without a sanitizer
#                 (target quarry_fork_tests, CTest label fork)                  -> build/plain
# The sanitizer flavours (test, tsan) build with clang, whose sanitizers are the reference ones; the
# release, bench and gcc-check flavours with gcc, so every change builds with both. gcc-check is the
# one that holds the tests to gcc's warnings: several of them (-Warray-bounds, -Wstringop-overread,
# -Wmaybe-uninitialized) come only from the optimiser, so it compiles with the release's flags, whose
# library objects it then shares through ccache; linking would only repeat what the test flavour
# already proves. It stays at the release's -O3: at -O2, gcc 12 reported none of the optimiser's
# warnings this tree has met (planted back, each reported at -O3; docs/internals/tests.md).
# plain is where the tests run that no sanitizer build can hold, the fork tests: AddressSanitizer's
# allocator is not fork-safe (a child forked while another thread was inside it can block in its first
# allocation), so those tests skip themselves under it. It keeps the assertions, as the test flavour
# does: the checks that only the builds with assertions make (the driver's handle-lock rule,
# CheckNoHandleLockHeld in src/driver/odbc_handle.h) hold in the very programs whose children free
# handles. Its objects are therefore its own, never gcc-check's or the release's (which define
# NDEBUG): from a cold compiler cache it compiles the libraries the fork programs link once more, and
# a clone in another folder reads them back from an earlier build on the machine.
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
# The test programs compile with a precompiled <gtest/gtest.h> (cmake/QuarryTargets.cmake). ccache
# caches the compiles that make or read one only when told that it need not see the definitions and
# time macros inside it (pch_defines, time_macros), and that a header written moments before a compile
# reads it (the precompiled one, just made) is no reason to compile anew (include_file_mtime,
# include_file_ctime).
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime${CCACHE_SLOPPINESS:+,$CCACHE_SLOPPINESS}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

case "$FLAVOUR" in
  test)    ARGS=(-DCMAKE_BUILD_TYPE=Debug -DQUARRY_SANITIZE="address;undefined" -DQUARRY_BUILD_TESTS=ON -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  release) ARGS=(-DCMAKE_BUILD_TYPE=Release -DQUARRY_BUILD_TESTS=OFF -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  tsan)    ARGS=(-DCMAKE_BUILD_TYPE=Debug -DQUARRY_SANITIZE=thread -DQUARRY_BUILD_TESTS=ON -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  bench)   ARGS=(-DCMAKE_BUILD_TYPE=Release -DQUARRY_BUILD_TESTS=OFF -DQUARRY_BUILD_BENCH=ON -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  gcc-check) ARGS=(-DCMAKE_BUILD_TYPE=Release -DQUARRY_SANITIZE= -DQUARRY_BUILD_TESTS=ON -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  plain)   ARGS=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2
                 -DQUARRY_SANITIZE= -DQUARRY_BUILD_TESTS=ON -DQUARRY_WARNINGS_AS_ERRORS=ON) ;;
  *) echo "unknown flavour: $FLAVOUR" >&2; exit 2 ;;
esac
case "$FLAVOUR" in
  test|tsan) export CC="${CC:-clang}" CXX="${CXX:-clang++}" ;;
  release|bench|gcc-check|plain) export CC="${CC:-gcc}" CXX="${CXX:-g++}" ;;
esac

BUILD_DIR="${BUILD_DIR:-$ROOT/build/$FLAVOUR}"
echo "build.sh: $FLAVOUR flavour in $BUILD_DIR with $("${CXX:-c++}" --version | head -1)"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja "${ARGS[@]}" "$@" >/dev/null
if [ "$FLAVOUR" = gcc-check ]; then
  # The object files of every target, by the compile rules that make them (ninja makes the generated
  # sources they need first); no archive, library or program.
  mapfile -t OBJECTS < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\([^:]*\.o\): C\(XX\)\{0,1\}_COMPILER__.*/\1/p')
  [ "${#OBJECTS[@]}" -gt 0 ] || { echo "build.sh: no object files in $BUILD_DIR" >&2; exit 1; }
  # Its objects are never linked or run: only gcc's warnings count. So the definitions that name the
  # checkout's own folders stay out of the compiler cache's key, and a clone in another folder (CI's)
  # reads those objects back instead of compiling them again at -O3. They are read from the configured
  # build's compile commands: every -D whose value is a path inside the checkout or the build folder.
  CCACHE_IGNOREOPTIONS="$(python3 - "$BUILD_DIR/compile_commands.json" "$ROOT" "$BUILD_DIR" <<'EOF'
import json, os, shlex, sys
commands, *folders = sys.argv[1:]
folders = [os.path.realpath(f) for f in folders]
names = set()
for entry in json.load(open(commands)):
    for arg in entry.get("arguments") or shlex.split(entry["command"]):
        name, eq, value = arg[2:].partition("=")
        value = value.strip('"')
        if arg.startswith("-D") and eq and value.startswith("/"):
            path = os.path.realpath(value)
            if any(path == f or path.startswith(f + os.sep) for f in folders):
                names.add(name)
print(" ".join("-D%s=*" % name for name in sorted(names)))
EOF
)"
  export CCACHE_IGNOREOPTIONS
  # -k 0: every object that gcc refuses is named, not only the first.
  ninja -C "$BUILD_DIR" -k 0 -j "${BUILD_JOBS:-$(nproc)}" "${OBJECTS[@]}"
elif [ "$FLAVOUR" = plain ]; then
  cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-$(nproc)}" --target quarry_fork_tests
else
  cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-$(nproc)}"
fi
