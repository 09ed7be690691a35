#!/usr/bin/env python3
"""gzip decoding in two builds, A and B, taking turns: each round runs one
round of A's bench/gzip_bench and then one of B's. Prints, per page, the
median microseconds of a decode through NewGzipReader in each build and
B over A (below 1: B is faster).

usage: bench/gzip_ab.py BUILD_A BUILD_B [ROUNDS]
"""
import statistics
import subprocess
import sys

builds = sys.argv[1:3]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
times = {}  # (build, users) -> [us]
sizes = {}
for _ in range(rounds):
    for build in builds:
        out = subprocess.run([build + "/bench/gzip_bench", "1"], check=True, text=True,
                             capture_output=True).stdout
        for line in out.splitlines():
            fields = dict(kv.split("=") for kv in line.split())
            users = int(fields["users"])
            sizes[users] = fields["gzip_bytes"]
            times.setdefault((build, users), []).append(float(fields["reader_us"]))

print("%8s %10s %12s %12s %8s" % ("users", "gzip_bytes", "A_us", "B_us", "B/A"))
for users in sorted(sizes):
    a = statistics.median(times[(builds[0], users)])
    b = statistics.median(times[(builds[1], users)])
    print("%8d %10s %12.1f %12.1f %8.3f" % (users, sizes[users], a, b, b / a))
