#!/usr/bin/env python3
"""The corvane command of two builds, A (the baseline) and B, against the
same demo server in interleaved rounds, and the ratios B/A of the medians
of wall time and of CPU time (user + system) for:

  - one page of 25 users
  - one page of 1,000 users (--limit 1000)
  - a walk of 100 pages of 1,000 users (--all --limit 1000 --output jsonl)
  - one page of 100,000 users, gzip-compressed on the wire (an edge case)

Each round runs every case for A and for B, which goes first alternating
from round to round; a one-page case runs five times a round. A ratio below
1 says B is faster. Build both in Release (cmake -DCMAKE_BUILD_TYPE=Release).

usage: bench/ab_bench.py BUILD_A BUILD_B [ROUNDS]
"""
import os
import resource
import statistics
import subprocess
import sys
import time

import demo_server
from demo_server import env, password

if len(sys.argv) < 3:
    sys.exit(__doc__)
builds = {"A": sys.argv[1], "B": sys.argv[2]}
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10


def run(argv, run_env):
    """Wall and CPU seconds of one run, which must succeed."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(argv, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert done.returncode == 0, "%s failed: %s" % (argv[0], done.stderr.decode()[-500:])
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


servers = []
try:
    small, small_url = demo_server.start(builds["B"], ["--users", "25"])
    servers.append(small)
    large, large_url = demo_server.start(builds["B"], ["--users", "100000"])
    servers.append(large)
    huge, huge_url = demo_server.start(
        builds["B"], ["--users", "100000", "--page-size", "100000", "--gzip"])
    servers.append(huge)

    def command_env(base_url):
        return dict(env, CORVANE_BASE_URL=base_url, CORVANE_USER="admin",
                    CORVANE_PASSWORD=password)

    cases = [  # name, server URL, arguments, runs a round
        ("one page of 25 users", small_url, [], 5),
        ("one page of 1,000 users", large_url, ["--limit", "1000"], 5),
        ("100 pages of 1,000 users", large_url,
         ["--all", "--limit", "1000", "--output", "jsonl", "--timeout", "5m"], 1),
        ("one page of 100,000 users", huge_url, ["--limit", "100000", "--timeout", "5m"], 1),
    ]
    times = {(case[0], b): ([], []) for case in cases for b in builds}
    for _, url, args, _ in cases:  # both must work before they are timed
        for build in builds.values():
            run([os.path.join(build, "corvane")] + args, command_env(url))

    for r in range(rounds):
        order = ["A", "B"] if r % 2 == 0 else ["B", "A"]
        for name, url, args, repeat in cases:
            for _ in range(repeat):
                for b in order:
                    wall, cpu = run([os.path.join(builds[b], "corvane")] + args, command_env(url))
                    times[(name, b)][0].append(wall)
                    times[(name, b)][1].append(cpu)

    print("A: %s\nB: %s\nmedians of %d interleaved rounds" % (builds["A"], builds["B"], rounds))
    print("%-26s %10s %10s %8s %10s %10s %8s" %
          ("case", "A wall ms", "B wall ms", "B/A", "A cpu ms", "B cpu ms", "B/A"))
    for name, _, _, _ in cases:
        (a_wall, a_cpu), (b_wall, b_cpu) = times[(name, "A")], times[(name, "B")]
        aw, bw = statistics.median(a_wall), statistics.median(b_wall)
        ac, bc = statistics.median(a_cpu), statistics.median(b_cpu)
        print("%-26s %10.2f %10.2f %8.3f %10.2f %10.2f %8.3f" %
              (name, aw * 1e3, bw * 1e3, bw / aw, ac * 1e3, bc * 1e3, bc / ac if ac else 0))
finally:
    for server in servers:
        server.terminate()
        server.wait()
