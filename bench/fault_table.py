#!/usr/bin/env python3
"""The fault table of the corvane command: every case of the fault-injecting
server, with the command's outcome, exit status, wall time and peak RSS.

    bench/fault_table.py BUILD_DIR

BUILD_DIR holds corvane and corvane-fault-server, built in Release:
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release -j6 --target corvane corvane-fault-server

Each case runs the command once, with its default settings (6-second
deadline, 128 MiB cap on one answer); the peak RSS is the child's own
(getrusage of the waited-for process). The command runs under a 2 GiB
address-space limit, so that a regression cannot take the machine's memory.
"""
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

ADDRESS_SPACE_LIMIT = 2 << 30


def build_type(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "(none)"
    except OSError:
        pass
    return "(unknown)"


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


def run_case(build_dir, name):
    server = subprocess.Popen([os.path.join(build_dir, "corvane-fault-server"), name],
                              stdout=subprocess.PIPE, text=True)
    try:
        url, _, ca = server.stdout.readline().rstrip("\n").partition("\t")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(CORVANE_PASSWORD="pw")
        if ca:
            env["SSL_CERT_FILE"] = ca
        with tempfile.TemporaryFile() as out:
            start = time.monotonic()
            child = subprocess.Popen(
                [os.path.join(build_dir, "corvane"), "--base-url", url + "/rest", "--user",
                 "admin"], stdout=out, stderr=subprocess.STDOUT, env=env,
                preexec_fn=limit_memory)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.monotonic() - start
            child.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            first = out.read(4096).decode("utf-8", "replace").split("\n", 1)[0]
        return first, child.returncode, wall, usage.ru_maxrss / 1024.0
    finally:
        server.terminate()
        server.wait()


def shorten(text, width=72):
    # The request's URL differs from run to run; the cause after it is what counts.
    text = re.sub(r'^Get "http[^"]*/rest/api/1.0/admin/users": ', 'Get "URL": ', text)
    text = text.replace("|", "\\|")
    return text if len(text) <= width else text[:width - 3] + "..."


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build_dir = sys.argv[1]
    names = subprocess.run([os.path.join(build_dir, "corvane-fault-server"), "--list"],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    print(f"corvane built as {build_type(build_dir)}; default settings\n")
    print("| case | outcome (first line of output) | exit | wall time | peak RSS |")
    print("|---|---|---|---|---|")
    for name in names:
        first, code, wall, rss = run_case(build_dir, name)
        print(f"| {name} | {shorten(first)} | {code} | {wall:.2f} s | {rss:.1f} MB |", flush=True)


if __name__ == "__main__":
    main()
