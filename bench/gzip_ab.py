#!/usr/bin/env python3
"""gzip decoding in two builds, A and B, taking turns, and B over A (below
1: B is faster):

  - in process: each round runs one round of A's bench/gzip_bench, then one
    of B's; the median microseconds of a decode through NewGzipReader, per
    page of 25, 1,000 and 100,000 users;
  - the whole command: A's demo server sends gzip pages, and A's and B's
    corvane take turns fetching one page of 25, 1,000 or 100,000 users, or all
    100 pages of 1,000 users (100000/1000); the median wall time and CPU
    time (user and system) of a run.

usage: bench/gzip_ab.py BUILD_A BUILD_B [ROUNDS]
Build both in Release for figures worth quoting.
"""
import os
import secrets
import statistics
import subprocess
import sys
import time

builds = sys.argv[1:3]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 15


def in_process():
    times, sizes = {}, {}  # (build, users) -> [us]; users -> gzip bytes
    for _ in range(rounds):
        for build in builds:
            out = subprocess.run([build + "/bench/gzip_bench", "1"], check=True, text=True,
                                 capture_output=True).stdout
            for line in out.splitlines():
                fields = dict(kv.split("=") for kv in line.split())
                users = int(fields["users"])
                sizes[users] = fields["gzip_bytes"]
                times.setdefault((build, users), []).append(float(fields["reader_us"]))
    print("in process, one decode:")
    print("%8s %10s %10s %10s %7s" % ("users", "gzip_bytes", "A_us", "B_us", "B/A"))
    for users in sorted(sizes):
        a = statistics.median(times[(builds[0], users)])
        b = statistics.median(times[(builds[1], users)])
        print("%8d %10s %10.1f %10.1f %7.3f" % (users, sizes[users], a, b, b / a))


def timed(argv, env):
    """Wall and CPU seconds of one run of argv."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    assert os.waitstatus_to_exitcode(status) == 0, argv
    return wall, usage.ru_utime + usage.ru_stime


def command(users, page, extra, runs):
    password = secrets.token_urlsafe(18)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["CORVANE_DEMO_PASSWORD"] = password
    server = subprocess.Popen([builds[0] + "/corvane-demo-server", "--users", str(users),
                               "--page-size", str(page), "--gzip"],
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        env.update(CORVANE_BASE_URL=server.stdout.readline().strip(), CORVANE_USER="admin",
                   CORVANE_PASSWORD=password)
        wall, cpu = {b: [] for b in builds}, {b: [] for b in builds}
        for _ in range(runs):
            for build in builds:
                w, c = timed([build + "/corvane", "--output", "jsonl", "--timeout", "5m"] + extra,
                             env)
                wall[build].append(w)
                cpu[build].append(c)
    finally:
        server.terminate()
        server.wait()
    med = lambda xs: statistics.median(xs) * 1000
    a, b = builds
    print("%8s %10.2f %10.2f %7.3f %10.2f %10.2f %7.3f" %
          (users if page == users else "%d/%d" % (users, page), med(wall[a]), med(wall[b]), med(wall[b]) / med(wall[a]), med(cpu[a]),
           med(cpu[b]), med(cpu[b]) / med(cpu[a])))


in_process()
print("the command:")
print("%8s %10s %10s %7s %10s %10s %7s" %
      ("users", "A_wall_ms", "B_wall_ms", "B/A", "A_cpu_ms", "B_cpu_ms", "B/A"))
for users in (25, 1000):
    command(users, users, [], rounds * 10)
# One page of 100,000 users, an edge case.
command(100000, 100000, [], rounds)
# A walk of 100 pages of 1,000 users (the server compresses every page).
command(100000, 1000, ["--all", "--limit", "1000"], rounds)
