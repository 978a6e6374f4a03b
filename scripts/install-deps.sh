#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, including what a test would
# otherwise skip without: the locale sources and character maps (locales) from which the tests of
# the driver's independence of the application's locale build the locale they set (localedef into a
# folder of their own, LOCPATH: no locale of the system is generated or changed), the symbolizer
# (addr2line, binutils), the openssl command, nginx, iODBC's iodbctest, and elfutils, whose eu-stack
# writes each thread's frames of a child that a test kills at its bound (tests/support/reap.h:WriteStacks;
# it takes them in a fraction of a second on a busy machine, where gdb's attach took several).
# libclang-rt-14-dev holds clang's sanitizer runtimes and libFuzzer (the secret registry's fuzz target).
# Idempotent: returns quickly when everything is already present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ binutils clang libclang-rt-14-dev ccache pkg-config clang-format
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev
  libcjson-dev libtinyxml2-dev rapidjson-dev
  libiodbc2-dev iodbc
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography
  locales
  nginx-light nghttp2-server curl
  python3-hpack python3-h2 nghttp2-client
  chromium chromium-driver
  elfutils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
