#!/usr/bin/env python3
"""Every page of a large user list through the corvane command, next to curl.

Starts the demo server with 100,000 users and times, in interleaved rounds:
  - corvane --all --limit 1000 --output jsonl  (standard output discarded)
  - one curl invocation fetching the same 100 page URLs over one connection
and prints the ratio of the medians (target <= 1.5). Then prints the peak
resident memory of the jsonl run (target <= 40 MB) and of
corvane --all --limit 1000 --output json against the size of the JSON it
prints (target <= 2.5).

usage: bench/pages_bench.py [BUILD_DIR] [ROUNDS] [USERS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from demo_server import env, password

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
users = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
page = 1000
command = os.path.join(build, "corvane")
server_bin = os.path.join(build, "corvane-demo-server")



def run(argv, run_env, capture=False):
    """Runs argv; returns (seconds, peak RSS in bytes, exit status, stdout bytes or None).

    The peak comes from GNU time: the child's own rusage would count the
    copy of this Python process it was forked from."""
    with tempfile.NamedTemporaryFile("r") as rss_file:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file.name] + argv,
                              env=run_env, stderr=subprocess.DEVNULL,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        peak = int(rss_file.read().split()[-1]) * 1024
    return elapsed, peak, done.returncode, done.stdout


server = subprocess.Popen([server_bin, "--users", str(users)], stdout=subprocess.PIPE, env=env,
                          text=True)
try:
    base_url = server.stdout.readline().strip()
    users_url = base_url + "/api/1.0/admin/users"
    corvane_env = dict(env, CORVANE_BASE_URL=base_url, CORVANE_USER="admin",
                       CORVANE_PASSWORD=password)
    # The same requests corvane sends: limit, then start.
    urls = ["%s?limit=%d&start=%d" % (users_url, page, s) for s in range(0, users, page)]
    curl = ["curl", "-s", "--fail", "-u", "admin:" + password]
    for u in urls:
        curl += [u, "-o", "/dev/null"]
    jsonl = [command, "--all", "--limit", str(page), "--output", "jsonl", "--timeout", "5m"]
    json_all = [command, "--all", "--limit", str(page), "--output", "json", "--timeout", "5m"]

    # Both must work before they are timed.
    _, _, status, out = run(jsonl, corvane_env, capture=True)
    assert status == 0, "corvane failed against the demo server"
    assert out.count(b"\n") == users, "corvane printed %d lines" % out.count(b"\n")
    assert run(curl, env)[2] == 0, "curl failed against the demo server"

    ours, theirs, rss = [], [], []
    for _ in range(rounds):
        t, peak, _, _ = run(jsonl, corvane_env)
        ours.append(t)
        rss.append(peak)
        theirs.append(run(curl, env)[0])
    _, json_peak, status, printed = run(json_all, corvane_env, capture=True)
    assert status == 0, "corvane --output json failed"

    m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
    print("%d users in pages of %d, median of %d interleaved runs" % (users, page, rounds))
    print("  corvane --all --output jsonl : %8.1f ms" % (m_ours * 1e3))
    print("  curl, the same %d URLs       : %8.1f ms" % (len(urls), m_theirs * 1e3))
    print("  time ratio                   : %8.2f (target <= 1.50)" % (m_ours / m_theirs))
    print("  peak RSS, jsonl              : %8.1f MB (target <= 40)" % (max(rss) / 1e6))
    print("corvane --all --output json")
    print("  JSON printed                 : %8.1f MB" % (len(printed) / 1e6))
    print("  peak RSS                     : %8.1f MB" % (json_peak / 1e6))
    print("  RSS / JSON ratio             : %8.2f (target <= 2.50)" % (json_peak / len(printed)))
finally:
    server.terminate()
    server.wait()
