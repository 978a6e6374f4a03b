#!/usr/bin/env python3
"""Checks the code references of the internals pages (docs/internals/*.md) against the tree.

A reference is a backticked `path/to/file.cc:Name` (any page, any line): the file must exist and
the name must occur in it as a whole word. A qualified name `Outer::Name` passes when that text
occurs, or when the file declares `class Outer` / `struct Outer` and `Name` occurs (a member
defined inside its class). Paths are relative to the repository root.

A reference into the build tree (`build/test/...`) is generated code: its list item (or table row,
or paragraph) must say "generated" and name its generator (`tools/gen_<what>.py`, which must exist). The file itself is
checked when the build folder exists (`--build-dir`, default build/test, stands in for the
`build/test/` prefix); without a build folder such references are counted as unchecked, and
`--require-generated` makes that a failure.

    tools/check_doc_hops.py [--build-dir DIR] [--require-generated] [PAGE.md ...]

Prints one line per failure ("page:line: reference: reason") and a summary line; exits 1 on any
failure, 0 otherwise. Python 3 standard library only.
"""
import argparse
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_PREFIX = "build/test/"
SOURCE_SUFFIXES = r"(?:cc|c|h|inc|py)"
REFERENCE = re.compile(r"`([\w./+-]+\." + SOURCE_SUFFIXES + r"):([A-Za-z_~][\w:~]*(?:operator\S+)?)`")
GENERATOR = re.compile(r"tools/gen_\w+\.py")


def occurs(text, name, qualified):
    # Whole words: no identifier character (nor "::" for a qualified name) right before or after.
    before = r"(?<![\w:])" if qualified else r"(?<!\w)"
    return re.search(before + re.escape(name) + r"(?![\w])", text) is not None


def name_found(text, name):
    if occurs(text, name, "::" in name):
        return True
    if "::" not in name:
        return False
    outer, member = name.rsplit("::", 1)
    outer = outer.rsplit("::", 1)[-1]
    declared = re.search(r"\b(?:class|struct)\s+" + re.escape(outer) + r"\b", text) is not None
    return declared and occurs(text, member, False)


UNIT_START = re.compile(r"\s*(?:\d+\.|[-*])\s|\||#")


def units(lines):
    """Numbered lines grouped into list items, table rows, headings and paragraphs."""
    unit = []
    for number, line in enumerate(lines, start=1):
        if not line.strip() or UNIT_START.match(line):
            if unit:
                yield unit
            unit = []
        if line.strip():
            unit.append((number, line))
    if unit:
        yield unit


def check_reference(path_text, name, unit_text, build_dir, require_generated, counts):
    """None when the reference holds, else the reason."""
    path = ROOT / path_text
    if path_text.startswith("build/"):
        generators = GENERATOR.findall(unit_text)
        if "generated" not in unit_text or not generators:
            return "a build-tree file; its item must say generated and name its generator"
        missing = [g for g in generators if not (ROOT / g).is_file()]
        if missing:
            return "no generator " + ", ".join(missing)
        if path_text.startswith(BUILD_PREFIX):
            path = build_dir / path_text[len(BUILD_PREFIX):]
        if not build_dir.is_dir():
            counts["unchecked"] += 1
            return f"no build folder {build_dir}" if require_generated else None
    if not path.is_file():
        return "no such file"
    if not name_found(path.read_text(encoding="utf-8", errors="replace"), name):
        return f"{name} does not occur in the file"
    counts["checked"] += 1
    return None


def check_page(page, build_dir, require_generated, counts):
    failures = []
    for unit in units(page.read_text(encoding="utf-8").splitlines()):
        unit_text = " ".join(line for _, line in unit)
        for number, line in unit:
            for path_text, name in REFERENCE.findall(line):
                reason = check_reference(path_text, name, unit_text, build_dir, require_generated, counts)
                if reason:
                    failures.append(f"{os.path.relpath(page)}:{number}: {path_text}:{name}: {reason}")
    return failures


def main():
    parser = argparse.ArgumentParser(description="Checks the file:function references of docs/internals.")
    parser.add_argument("pages", nargs="*", type=pathlib.Path)
    parser.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build" / "test")
    parser.add_argument("--require-generated", action="store_true")
    args = parser.parse_args()
    pages = args.pages or sorted((ROOT / "docs" / "internals").glob("*.md"))
    if not pages:
        print("no pages under docs/internals", file=sys.stderr)
        return 1
    counts = {"checked": 0, "unchecked": 0}
    failures = []
    for page in pages:
        failures += check_page(page, args.build_dir.resolve(), args.require_generated, counts)
    for failure in failures:
        print(failure)
    print(f"{counts['checked']} references hold, {counts['unchecked']} generated ones unchecked (no build "
          f"folder), {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
