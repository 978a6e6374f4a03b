#!/usr/bin/env python3
"""Checks the code references of the internals pages (docs/internals/*.md) against the tree.

A reference is a backticked `path/to/file.cc:Name` (any page, any line): the file must exist and
the name must occur in it as a whole word. A qualified name `Outer::Name` passes when that text
occurs, or when the file declares `class Outer` / `struct Outer` and `Name` occurs (a member
defined inside its class). Paths are relative to the repository root.

A reference into the build tree (`build/test/...`) is generated code: its list item (or table row,
or paragraph) must say "generated" and name its generator (`tools/gen_<what>.py`, which must exist). The file itself is
checked when the build folder exists (`--build-dir`, default build/test, stands in for the
`build/test/` prefix), and one missing there is a failure; without a build folder such references
are counted as unchecked, and `--require-generated` makes that a failure. The summary says why they
went unchecked: no build folder (none given and no build/test), or the one given does not exist.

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


def missing_build_folder(build_dir, given):
    """Why generated files cannot be checked in `build_dir`, or None when it is a folder."""
    if build_dir.is_dir():
        return None
    if not given:
        return "no build folder"
    return f"the build folder {build_dir} does not exist" if not build_dir.exists() else f"{build_dir} is no folder"


def check_reference(path_text, name, unit_text, build_dir, missing_folder, require_generated, counts):
    """None when the reference holds, else the reason. `missing_folder`: why `build_dir` cannot be
    read (missing_build_folder), or None."""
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
        if missing_folder:
            counts["unchecked"] += 1
            return missing_folder if require_generated else None
        if not path.is_file():
            in_build_dir = path_text.startswith(BUILD_PREFIX)
            return f"no such file in the build folder {build_dir}" if in_build_dir else "no such file"
        counts["generated"] += 1
    if not path.is_file():
        return "no such file"
    if not name_found(path.read_text(encoding="utf-8", errors="replace"), name):
        return f"{name} does not occur in the file"
    counts["checked"] += 1
    return None


def check_page(page, build_dir, missing_folder, require_generated, counts):
    failures = []
    for unit in units(page.read_text(encoding="utf-8").splitlines()):
        unit_text = " ".join(line for _, line in unit)
        for number, line in unit:
            for path_text, name in REFERENCE.findall(line):
                reason = check_reference(path_text, name, unit_text, build_dir, missing_folder, require_generated,
                                         counts)
                if reason:
                    failures.append(f"{os.path.relpath(page)}:{number}: {path_text}:{name}: {reason}")
    return failures


def main():
    parser = argparse.ArgumentParser(description="Checks the file:function references of docs/internals.")
    parser.add_argument("pages", nargs="*", type=pathlib.Path)
    parser.add_argument("--build-dir", type=pathlib.Path, help="default: build/test")
    parser.add_argument("--require-generated", action="store_true")
    args = parser.parse_args()
    pages = args.pages or sorted((ROOT / "docs" / "internals").glob("*.md"))
    if not pages:
        print("no pages under docs/internals", file=sys.stderr)
        return 1
    build_dir = (args.build_dir or ROOT / "build" / "test").resolve()
    missing_folder = missing_build_folder(build_dir, args.build_dir is not None)
    counts = {"checked": 0, "generated": 0, "unchecked": 0}
    failures = []
    for page in pages:
        failures += check_page(page, build_dir, missing_folder, args.require_generated, counts)
    for failure in failures:
        print(failure)
    if missing_folder:
        held = f"{counts['unchecked']} generated ones unchecked ({missing_folder})"
    else:
        held = f"{counts['generated']} of them generated files in {build_dir}"
    print(f"{counts['checked']} references hold, {held}, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
