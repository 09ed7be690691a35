"""The demo server as the benchmarks start it: a password of its own, an
environment without proxies for the server and its clients, and a server of
a given build."""
import os
import secrets
import subprocess

password = secrets.token_urlsafe(18)
env = dict(os.environ, CORVANE_DEMO_PASSWORD=password)
for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
    env.pop(name, None)


def start(build, args):
    """Starts BUILD's corvane-demo-server with ARGS; returns it and its base URL."""
    server = subprocess.Popen([os.path.join(build, "corvane-demo-server")] + args,
                              stdout=subprocess.PIPE, env=env, text=True)
    return server, server.stdout.readline().strip()
