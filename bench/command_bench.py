#!/usr/bin/env python3
"""Times the whole corvane command against the demo server next to curl
fetching the same URL, interleaved in one run, and prints the ratios of the
medians and of peak memory:

  - the 100,000-user answer, gzip-compressed on the wire: corvane next to
    `curl -s --compressed URL -o /dev/null` (fetch and inflate only), and
    corvane's peak RSS over the size of the decoded body;
  - the 25-user answer: corvane next to `curl -s -u USER:PASSWORD URL -o
    /dev/null`, and its peak RSS over the body;
  - the command's start-up alone (against a closed port).

Every run is started through bench/peak_rss, which reports its peak RSS.

usage: bench/command_bench.py [BUILD_DIR] [ROUNDS] [USERS]

Each round runs the four commands once each for the large answer and five
times each for the small one, taking turns. Build in Release for figures
worth quoting (cmake -DCMAKE_BUILD_TYPE=Release).
"""
import os
import resource
import socket
import statistics
import subprocess
import sys
import time

import demo_server
from demo_server import env, password

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
many = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
command = os.path.join(build, "corvane")
peak_rss = os.path.join(build, "bench", "peak_rss")


def run(argv, run_env):
    """Wall time, exit status and peak RSS (bytes) of one run, started
    through peak_rss (see bench/peak_rss.cpp) for a true peak."""
    start = time.perf_counter()
    done = subprocess.run([peak_rss] + argv, env=run_env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    kib, status = done.stderr.split()
    return elapsed, int(status), int(kib) * 1024


servers = []
try:
    small, small_url = demo_server.start(build, ["--users", "25"])
    servers.append(small)
    large, large_url = demo_server.start(
        build, ["--users", str(many), "--page-size", str(many), "--gzip"])
    servers.append(large)

    def peers(base_url, compressed):
        users_url = base_url + "/api/1.0/admin/users"
        ours = ([command], dict(env, CORVANE_BASE_URL=base_url, CORVANE_USER="admin",
                                CORVANE_PASSWORD=password))
        curl = ["curl", "-s", "-u", "admin:" + password, users_url, "-o", "/dev/null"]
        if compressed:
            curl.insert(2, "--compressed")
        body = len(subprocess.run(curl[:-2] + ["-o", "-"], env=env, stdout=subprocess.PIPE,
                                  check=True).stdout)
        return ours, (curl, env), body

    cases = {
        "large": peers(large_url, True),
        "small": peers(small_url, False),
    }
    times = {name: ([], []) for name in cases}
    rss = {name: [] for name in cases}
    # Both must work before they are timed; the first runs also warm the
    # server's page cache.
    for name, (ours, theirs, _) in cases.items():
        assert run(*ours)[1] == 0, "corvane failed against the demo server (%s)" % name
        assert run(*theirs)[1] == 0, "curl failed against the demo server (%s)" % name

    for _ in range(rounds):
        for name, repeat in (("large", 1), ("small", 5)):
            ours, theirs, _ = cases[name]
            for _ in range(repeat):
                elapsed, status, peak = run(*ours)
                assert status == 0
                times[name][0].append(elapsed)
                rss[name].append(peak)
                times[name][1].append(run(*theirs)[0])

    # Start-up alone: a port that nobody listens on answers at once.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    closed_env = dict(cases["small"][0][1], CORVANE_BASE_URL="http://127.0.0.1:%d/rest" % closed)
    startup = [run([command], closed_env)[0] for _ in range(5 * rounds)]

    for name, title, peer, target in (
            ("large", "%d users, gzip on the wire" % many, "curl --compressed", 3.0),
            ("small", "25 users", "curl", 1.10)):
        ours, theirs = times[name]
        body = cases[name][2]
        m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
        peak = max(rss[name])
        print("%s: body %.1f MB decoded, median of %d interleaved runs"
              % (title, body / 1e6, len(ours)))
        print("  corvane       : %8.2f ms, peak RSS %.1f MB" % (m_ours * 1e3, peak / 1e6))
        print("  %-14s: %8.2f ms" % (peer, m_theirs * 1e3))
        print("  time ratio    : %8.2f (target <= %.2f)" % (m_ours / m_theirs, target))
        if name == "large":
            print("  RSS / body    : %8.2f (target <= 2.50)" % (peak / body))
        else:
            print("  RSS / body    : %8.2f" % (peak / body))
    print("start-up: corvane against a closed port %.2f ms" % (statistics.median(startup) * 1e3))
finally:
    for server in servers:
        server.terminate()
        server.wait()
