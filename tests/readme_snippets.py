#!/usr/bin/env python3
"""Checks that each code block of a Markdown file marked
<!-- snippet of PATH --> is taken from PATH (relative to the file's folder):
every line of the block, indentation aside, is a line of PATH, in the same
order. So a program that a test builds and runs keeps what the document
shows of it true.

    readme_snippets.py README.md
"""
import os
import re
import sys

MARK = re.compile(r"<!-- snippet of (\S+) -->\n```[a-z]*\n(.*?)\n```", re.S)


def missing_line(block, source):
    """The first line of block not found in source after the previous one."""
    lines = [line.strip() for line in source.splitlines()]
    at = 0
    for line in block.splitlines():
        wanted = line.strip()
        if not wanted:
            continue
        try:
            at = lines.index(wanted, at) + 1
        except ValueError:
            return wanted
    return None


def main(path):
    text = open(path, encoding="utf-8").read()
    snippets = MARK.findall(text)
    if not snippets:
        print(f"{path}: no marked snippets")
        return 1
    failed = 0
    for name, block in snippets:
        source = open(os.path.join(os.path.dirname(path), name), encoding="utf-8").read()
        line = missing_line(block, source)
        if line is not None:
            print(f"{path}: the snippet of {name} has a line that {name} lacks (or has "
                  f"earlier):\n  {line}")
            failed += 1
    print(f"{len(snippets) - failed} of {len(snippets)} snippets found in their sources")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
