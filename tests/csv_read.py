#!/usr/bin/env python3
"""Reads CSV from standard input with Python's csv module, as a spreadsheet's
importer would, and prints each row as one line of JSON (a list of its cells,
non-ASCII characters as escapes), for tests/command_output_test.cpp."""
import csv
import io
import json
import sys

text = io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", newline="")
for row in csv.reader(text, strict=True):
    print(json.dumps(row))
