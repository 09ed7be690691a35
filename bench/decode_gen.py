#!/usr/bin/env python3
"""Writes a paged user list like the server's user listing, for the decoding
benchmark: decode_gen.py OUTPUT [COUNT]  (COUNT defaults to 100000)."""

import json
import sys


def user(i):
    name = f"user{i}"
    return {
        "name": name,
        "emailAddress": f"{name}@example.com",
        "id": i,
        "displayName": f"User Number {i}",
        "active": i % 7 != 0,
        "slug": name,
        "type": "NORMAL",
        "directoryName": "Bitbucket Internal Directory",
        "deletable": True,
        "lastAuthenticationTimestamp": 1700000000000 + i * 1373,
        "links": {"self": [{"href": f"http://localhost:7990/users/{name}"}]},
    }


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    page = {
        "size": count,
        "limit": count,
        "isLastPage": True,
        "start": 0,
        "values": [user(i) for i in range(count)],
    }
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        json.dump(page, out, separators=(",", ":"))


if __name__ == "__main__":
    main()
