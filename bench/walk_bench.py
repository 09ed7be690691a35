#!/usr/bin/env python3
"""Every page of a large user list from a server that takes time to answer:
the walk one page after another and with pages in flight, next to curl.

Starts the demo server with USERS users and DELAY ms per answer and times,
in interleaved rounds (medians):
  - corvane --all --limit 1000 --output jsonl --parallel 1
  - the same at the default --parallel (4)
  - one curl fetching the same page URLs one after another on one connection
  - curl -Z --parallel-max 4 fetching them four at a time
and prints each time as a ratio to curl one after another (target for the
default walk <= 0.40) and to curl -Z, with the walk's peak RSS (target
<= 48 MiB). Then, against the same server with no delay, the default walk
next to the walk of BASELINE_DIR's corvane (target: ratio <= 1.00, no
slower), and --parallel 1 beside them; skipped when no baseline is given.

usage: bench/walk_bench.py [BUILD_DIR] [ROUNDS] [DELAY_MS] [BASELINE_DIR] [USERS]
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
delay = int(sys.argv[3]) if len(sys.argv) > 3 else 20
baseline = sys.argv[4] if len(sys.argv) > 4 else ""
users = int(sys.argv[5]) if len(sys.argv) > 5 else 100_000
page = 1000
command = os.path.join(build, "corvane")
server_bin = os.path.join(build, "corvane-demo-server")



def run(argv, run_env):
    """Runs argv with standard output discarded; returns (seconds, peak RSS
    in bytes, exit status). The peak comes from GNU time: the child's own
    rusage would count the copy of this Python process it was forked from."""
    with tempfile.NamedTemporaryFile("r") as rss_file:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file.name] + argv,
                              env=run_env, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        peak = int(rss_file.read().split()[-1]) * 1024
    return elapsed, peak, done.returncode


def lines_of(argv, run_env):
    done = subprocess.run(argv, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return done.returncode, done.stdout.count(b"\n")


def serve(answer_delay):
    server = subprocess.Popen([server_bin, "--users", str(users), "--delay", str(answer_delay)],
                              stdout=subprocess.PIPE, env=env, text=True)
    return server, server.stdout.readline().strip()


def interleaved(runs, run_env):
    """{name: (median seconds, peak RSS)} of `runs` ({name: argv}), one of
    each per round."""
    times = {name: [] for name in runs}
    peaks = {name: 0 for name in runs}
    for _ in range(rounds):
        for name, argv in runs.items():
            t, peak, status = run(argv, run_env.get(name, env))
            assert status == 0, "%s failed (status %d)" % (name, status)
            times[name].append(t)
            peaks[name] = max(peaks[name], peak)
    return {name: (statistics.median(times[name]), peaks[name]) for name in runs}


def walk(binary, *extra):
    return [binary, "--all", "--limit", str(page), "--output", "jsonl"] + list(extra)


def corvane_env(base_url):
    return dict(env, CORVANE_BASE_URL=base_url, CORVANE_USER="admin", CORVANE_PASSWORD=password)


def with_delay():
    server, base_url = serve(delay)
    try:
        users_url = base_url + "/api/1.0/admin/users"
        # The same requests the walk sends: limit, then start.
        urls = ["%s?limit=%d&start=%d" % (users_url, page, s) for s in range(0, users, page)]
        curl = ["curl", "-s", "--fail", "-u", "admin:" + password]
        for u in urls:
            curl += [u, "-o", "/dev/null"]
        ours = corvane_env(base_url)
        runs = {
            "corvane --parallel 1": walk(command, "--parallel", "1"),
            "corvane (default, 4)": walk(command),
            "curl one after another": curl,
            "curl -Z --parallel-max 4": curl[:1] + ["-Z", "--parallel-max", "4"] + curl[1:],
        }
        for name in ("corvane --parallel 1", "corvane (default, 4)"):
            status, count = lines_of(runs[name], ours)
            assert status == 0 and count == users, "%s printed %d lines" % (name, count)
        result = interleaved(runs, {n: ours for n in runs if n.startswith("corvane")})
    finally:
        server.terminate()
        server.wait()
    one, four = result["curl one after another"][0], result["curl -Z --parallel-max 4"][0]
    print("%d users in pages of %d, %d ms per answer, median of %d interleaved rounds"
          % (users, page, delay, rounds))
    print("  %-26s %9s %8s %8s %9s" % ("", "time", "/ curl", "/ curl-Z", "peak RSS"))
    for name, (t, peak) in result.items():
        rss = "%6.1f MiB" % (peak / 2**20) if name.startswith("corvane") else ""
        print("  %-26s %7.0f ms %8.2f %8.2f %9s" % (name, t * 1e3, t / one, t / four, rss))
    t, peak = result["corvane (default, 4)"]
    print("  default walk / curl one after another: %.2f (target <= 0.40)" % (t / one))
    print("  default walk peak RSS: %.1f MiB (target <= 48)" % (peak / 2**20))


def against_baseline():
    server, base_url = serve(0)
    try:
        ours = corvane_env(base_url)
        runs = {
            "corvane (default, 4)": walk(command, "--timeout", "5m"),
            "corvane --parallel 1": walk(command, "--timeout", "5m", "--parallel", "1"),
            "baseline corvane": walk(os.path.join(baseline, "corvane"), "--timeout", "5m"),
        }
        result = interleaved(runs, {n: ours for n in runs})
    finally:
        server.terminate()
        server.wait()
    t, base = result["corvane (default, 4)"][0], result["baseline corvane"][0]
    print("no delay, median of %d interleaved rounds" % rounds)
    one = result["corvane --parallel 1"][0]
    print("  default walk %.0f ms, baseline walk %.0f ms: ratio %.2f (target <= 1.00)"
          % (t * 1e3, base * 1e3, t / base))
    print("  --parallel 1 %.0f ms: ratio %.2f to the baseline" % (one * 1e3, one / base))
    print("  peak RSS: %.1f MiB, baseline %.1f MiB" % (result["corvane (default, 4)"][1] / 2**20,
                                                      result["baseline corvane"][1] / 2**20))


with_delay()
if baseline:
    against_baseline()
