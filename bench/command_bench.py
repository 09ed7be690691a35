#!/usr/bin/env python3
"""Times the whole corvane command against the demo server next to curl
fetching the same URL, interleaved in one run, and prints the ratio of the
medians. Also times the command's start-up alone (against a closed port).

usage: bench/command_bench.py [BUILD_DIR] [ROUNDS]
"""
import os
import secrets
import socket
import statistics
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
command = os.path.join(build, "corvane")
server_bin = os.path.join(build, "corvane-demo-server")

password = secrets.token_urlsafe(18)
env = dict(os.environ, CORVANE_DEMO_PASSWORD=password)
for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
    env.pop(name, None)
server = subprocess.Popen([server_bin, "--users", "25"], stdout=subprocess.PIPE, env=env, text=True)
try:
    base_url = server.stdout.readline().strip()
    users_url = base_url + "/api/1.0/admin/users"
    corvane_env = dict(env, CORVANE_BASE_URL=base_url, CORVANE_USER="admin", CORVANE_PASSWORD=password)

    def timed(argv, run_env):
        start = time.perf_counter()
        done = subprocess.run(argv, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        return elapsed, done.returncode

    curl = ["curl", "-s", "-u", "admin:" + password, users_url, "-o", "/dev/null"]
    # Both must work before they are timed.
    assert timed([command], corvane_env)[1] == 0, "corvane failed against the demo server"
    assert timed(curl, env)[1] == 0, "curl failed against the demo server"

    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(timed([command], corvane_env)[0])
        theirs.append(timed(curl, env)[0])

    # Start-up alone: a port that nobody listens on answers at once.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    closed_env = dict(corvane_env, CORVANE_BASE_URL="http://127.0.0.1:%d/rest" % closed)
    startup = [timed([command], closed_env)[0] for _ in range(rounds)]
    version = [timed([command, "--version"], corvane_env)[0] for _ in range(rounds)]

    m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
    print("whole command against the demo server, median of %d interleaved runs" % rounds)
    print("  corvane : %7.2f ms" % (m_ours * 1e3))
    print("  curl    : %7.2f ms" % (m_theirs * 1e3))
    print("  ratio   : %7.2f (target <= 1.10)" % (m_ours / m_theirs))
    print("start-up")
    print("  corvane against a closed port : %7.2f ms" % (statistics.median(startup) * 1e3))
    print("  corvane --version             : %7.2f ms" % (statistics.median(version) * 1e3))
finally:
    server.terminate()
    server.wait()
