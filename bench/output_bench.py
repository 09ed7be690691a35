#!/usr/bin/env python3
"""Times the command's output formats against each other on one listing of
many users, interleaved in one run, and prints the medians and the ratios of
json, jsonl, csv and tsv to the text form (the peer: every format decodes
the same pages; they differ in what they write): of the wall time, which
the demo server's time shares, and of the command's own CPU time (user and
system), which it does not.

usage: bench/output_bench.py [BUILD_DIR] [ROUNDS] [USERS] [PAGE_SIZE]

Each round runs every format once, taking turns, with `--all --limit
PAGE_SIZE`, standard output to /dev/null. Build in Release for figures worth
quoting (cmake -DCMAKE_BUILD_TYPE=Release).
"""
import os
import resource
import statistics
import subprocess
import sys
import time

import demo_server
from demo_server import env, password

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
many = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
page = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
command = os.path.join(build, "corvane")

# CORVANE_BENCH_FORMATS picks others, e.g. "text json jsonl" for a build without csv.
formats = os.environ.get("CORVANE_BENCH_FORMATS", "text json jsonl csv tsv").split()

server, base_url = demo_server.start(build, ["--users", str(many), "--page-size", str(page)])
try:
    run_env = dict(env, CORVANE_BASE_URL=base_url, CORVANE_USER="admin",
                   CORVANE_PASSWORD=password)

    def cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime

    def run(output):
        """The wall time and the CPU time of one run."""
        argv = [command, "--all", "--limit", str(page), "--output", output, "--timeout", "5m"]
        start, start_cpu = time.perf_counter(), cpu()
        done = subprocess.run(argv, env=run_env, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        assert done.returncode == 0, "corvane --output %s failed" % output
        return elapsed, cpu() - start_cpu

    for output in formats:  # each must work before it is timed
        run(output)
    wall = {output: [] for output in formats}
    cpu_time = {output: [] for output in formats}
    for _ in range(rounds):
        for output in formats:
            elapsed, used = run(output)
            wall[output].append(elapsed)
            cpu_time[output].append(used)

    text_wall = statistics.median(wall["text"])
    text_cpu = statistics.median(cpu_time["text"])
    print("%d users in pages of %d, median of %d interleaved runs" % (many, page, rounds))
    for output in formats:
        w, c = statistics.median(wall[output]), statistics.median(cpu_time[output])
        print("  %-6s: wall %8.1f ms (%s/text %.2f)   cpu %8.1f ms (%s/text %.2f)"
              % (output, w * 1e3, output, w / text_wall, c * 1e3, output, c / text_cpu))
finally:
    server.kill()
    server.wait()
