#!/usr/bin/env bash
# Checks that every tracked C and C++ source is formatted by the committed .clang-format styles.
#   scripts/check-format.sh          names the files that differ and fails
#   scripts/check-format.sh --fix    formats them in place
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
if [ "${1:-}" = "--fix" ]; then
  git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 -n 40 -P "$(nproc)" clang-format -i
  exit 0
fi
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
if ! git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run --Werror 2>"$report"; then
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$report" | cut -d: -f1 | sort -u | sed 's/^/needs formatting: /' >&2
  echo "check-format: run scripts/check-format.sh --fix" >&2
  exit 1
fi
