#!/usr/bin/env python3
"""The operator's test server (linecheck-test-server), measured and printed:

  1. HEAD /ip/ answers per second and p99 at 100 concurrent keep-alive
     connections (wrk, 2 threads, 10 s), side by side in the same run with
     nginx (one worker, as the server has one event loop) answering a fixed
     HEAD /ip/ with the same two headers, in turn three times (medians;
     LCS_ROUNDS);
     the server writes its event line per request to a file, nginx keeps
     no access log; target at least 0.8 of nginx
  2. resident memory idle, and its growth per 1,000 idle connections (two
     steps of 1,000 connections from 100 loopback addresses each); targets
     under 8 MiB idle and under 2 MiB per 1,000
  3. trigger to first datagram: from sending a test trigger to the first
     datagram of the real iperf at the caller, p50 and p99 over 200 triggers
     from 20 loopback addresses; target p99 under 50 ms
  4. rate held (root only): 8 concurrent 50M streams (50 Mbit/s) from one
     server to 8 customers in network namespaces, each
     received by real iperf; each within 2 % of its rate

  bash tests/support/isolated_world.sh python3 bench/test_server_bench.py [SERVER]

SERVER defaults to build/test_server/linecheck-test-server. Run in an
isolated world (as root), the UDP port 5001 of the loopback addresses and
the namespaces are the run's own. Knobs: LCS_ONLY (items of "http memory
trigger rate"), LCS_SECONDS (wrk's run, 10), LCS_ROUNDS (wrk runs of each
server, 3), LCS_RATE_SECONDS (item 4, 10).
Traffic stays on loopback and in the run's own namespaces.
"""

import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from bridged_hosts import BridgedHosts, inside, listening  # noqa: E402
from test_server_process import TestServer, loopback, request, wait_until  # noqa: E402

NGINX = "/usr/sbin/nginx"
WRK = "/usr/bin/wrk"
WRK_HEAD = 'wrk.method = "HEAD"\n'
NGINX_CONF = """\
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    server {
        listen 127.0.0.1:%(port)d;
        location = /ip/ {
            add_header Client-IP-Address $remote_addr;
            add_header Network KELM-FTTX;
            return 200;
        }
    }
}
"""
# The server, opened up for load from one address: the limits of an
# internet-facing setup would refuse the benchmark itself.
OPEN_LIMITS = ["requests_per_minute=1000000", "connections_per_address=4096",
               "network=KELM-FTTX 127.0.0.0/8 rate=1M", "iperf=/usr/bin/iperf"]


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wrk(port, seconds):
    """(answers per second, p99 in ms, non-2xx answers) of wrk's run."""
    script = os.path.join(tempfile.gettempdir(), "lcs-head.lua")
    with open(script, "w") as f:
        f.write(WRK_HEAD)
    out = subprocess.run([WRK, "-t2", "-c100", "-d%ds" % seconds, "--latency", "-s", script,
                          "http://127.0.0.1:%d/ip/" % port],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    value, unit = re.search(r"\s99%\s+([0-9.]+)(us|ms|s)", out).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, p99, int(bad.group(1)) if bad else 0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def item_http(scratch, seconds, rounds=3):
    """Both servers run side by side; wrk loads them in turn, `rounds`
    times, and the medians are compared (the machine is shared)."""
    server = TestServer(scratch, OPEN_LIMITS, output_to_file=True)
    port = free_port()
    with open(os.path.join(scratch, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF % {"dir": scratch, "port": port})
    nginx = subprocess.Popen([NGINX, "-p", scratch, "-c", os.path.join(scratch, "nginx.conf"),
                              "-g", "daemon off;"], stderr=subprocess.DEVNULL)
    ours, theirs = [], []
    try:
        if not wait_until(lambda: _connects(port), 10, 0.05):
            raise RuntimeError("nginx did not listen")
        for _ in range(rounds):
            ours.append(wrk(server.port, seconds))
            theirs.append(wrk(port, seconds))
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)
        server.stop()

    def median(runs, at):
        return statistics.median(run[at] for run in runs)

    rate, nginx_rate = median(ours, 0), median(theirs, 0)
    return [
        ("HEAD /ip/ answers/s, 100 keep-alive connections", "%.0f" % rate,
         "nginx %.0f; ratio %.2f (target >= 0.8); medians of %d runs of %d s each, runs %s"
         % (nginx_rate, rate / nginx_rate, rounds, seconds,
            " ".join("%.0f/%.0f" % (o[0], t[0]) for o, t in zip(ours, theirs)))),
        ("HEAD /ip/ p99", "%.2f ms" % median(ours, 1), "nginx %.2f ms" % median(theirs, 1)),
        ("answers other than 2xx", "%d" % sum(o[2] for o in ours),
         "nginx %d" % sum(t[2] for t in theirs)),
    ]


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def item_memory(scratch):
    server = TestServer(scratch, OPEN_LIMITS + ["connections_per_address=16"], output_to_file=True)
    held = []
    try:
        wait_until(lambda: False, 0.5)  # let start-up allocations settle
        idle = rss_kib(server.process.pid)
        steps = []
        for step in range(2):
            for n in range(100):
                source = loopback(2 + step * 100 + n)
                for _ in range(10):
                    held.append(socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                                         source_address=(source, 0)))
            # Every connection accepted: a request from a fresh address answers.
            request(server.port, "HEAD", "/ip/", source=loopback(1000 + step))
            steps.append(rss_kib(server.process.pid))
        growth = (steps[-1] - idle) / 2.0
    finally:
        for s in held:
            s.close()
        server.stop()
    return [
        ("resident memory idle", "%.2f MiB" % (idle / 1024.0), "target < 8 MiB"),
        ("growth per 1,000 idle connections", "%.2f MiB" % (growth / 1024.0),
         "after 1,000: %.2f MiB, 2,000: %.2f MiB; target < 2 MiB"
         % (steps[0] / 1024.0, steps[1] / 1024.0)),
    ]


def item_trigger(scratch):
    server = TestServer(scratch, OPEN_LIMITS + ["max_streams=32"], output_to_file=True)
    ports = {}
    delays = []
    try:
        for n in range(20):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((loopback(2 + n), 5001))
            ports[n] = u
        for k in range(200):
            n = k % 20
            u = ports[n]
            u.setblocking(False)
            try:
                while True:
                    u.recv(65536)
            except BlockingIOError:
                pass
            u.settimeout(5)
            began = time.monotonic()
            status, _, _ = request(server.port, "GET", "/iperftest.php?v=1.0&t=1",
                                   source=loopback(2 + n))
            if status != 200:
                raise RuntimeError("trigger %d answered %d" % (k, status))
            u.recv(65536)
            delays.append((time.monotonic() - began) * 1000.0)
    finally:
        for u in ports.values():
            u.close()
        server.stop()
    delays.sort()
    p99 = delays[int(round(0.99 * (len(delays) - 1)))]
    return [("trigger to first datagram, 200 triggers",
             "p50 %.1f ms, p99 %.1f ms" % (statistics.median(delays), p99),
             "max %.1f ms; target p99 < 50 ms" % delays[-1])]


def item_rate(scratch, seconds):
    if os.geteuid() != 0:
        return [("8 x 50M to namespaced customers", "skipped", "needs root")]
    customers = {"lcr-c%d" % n: "203.0.113.%d" % (10 + n) for n in range(1, 9)}
    hosts = dict(customers)
    hosts["lcr-server"] = "198.51.100.1"
    network = BridgedHosts("lcr-hub", hosts).build()
    receivers = []
    server = None
    try:
        server = TestServer(scratch, ["listen=0.0.0.0:8080",
                                      "network=KELM-FTTX 203.0.113.0/24 rate=50M",
                                      "iperf=/usr/bin/iperf"], prefix=inside("lcr-server"))
        logs = {}
        for ns in customers:
            logs[ns] = os.path.join(scratch, ns + ".log")
            with open(logs[ns], "wb") as out:
                receivers.append(subprocess.Popen(
                    inside(ns, "iperf", "-s", "-u", "-p", "5001", "-i", "1"),
                    stdout=out, stderr=subprocess.STDOUT))
        for ns in customers:
            if not wait_until(lambda: listening(ns, "udp", 5001), 10, 0.05):
                raise RuntimeError("%s: iperf did not listen" % ns)
        for ns in customers:
            subprocess.run(inside(ns, "curl", "-sS", "-o", "/dev/null", "-m", "10",
                                  "http://198.51.100.1:8080/iperftest.php?v=1.0&t=%d" % seconds),
                           check=True)
        expected = 50.0

        def summary(path):
            """The receiver's report over the whole stream: (Mbit/s, lost, total)."""
            text = open(path, errors="replace").read()
            for end, value, unit, lost, total in re.findall(
                    r"0\.0+-([0-9.]+) sec +[0-9.]+ [KMG]?Bytes +([0-9.]+) ([KMG]?)bits/sec +"
                    r"[0-9.]+ ms +(\d+)/ *(\d+)", text):
                if float(end) >= seconds * 0.9:
                    scale = {"G": 1000.0, "M": 1.0, "K": 0.001, "": 1e-6}[unit]
                    return float(value) * scale, int(lost), int(total)
            return None

        wait_until(lambda: all(summary(p) for p in logs.values()), seconds + 20, 0.2)
        for r in receivers:
            r.terminate()
            r.wait(timeout=10)
        rows = []
        worst = 0.0
        for ns, path in sorted(logs.items()):
            got = summary(path)
            if not got:
                rows.append("none")
                worst = 1.0
                continue
            worst = max(worst, abs(got[0] - expected) / expected)
            rows.append("%.2f" % got[0])
        return [("8 x 50M at once, Mbit/s each (expected %.2f)" % expected, " ".join(rows),
                 "worst %.2f %% off; target within 2 %%" % (worst * 100))]
    finally:
        for r in receivers:
            if r.poll() is None:
                r.kill()
                r.wait()
        if server:
            server.stop()
        network.remove()


def main():
    only = os.environ.get("LCS_ONLY", "http memory trigger rate").split()
    seconds = int(os.environ.get("LCS_SECONDS", "10"))
    rate_seconds = int(os.environ.get("LCS_RATE_SECONDS", "10"))
    if len(sys.argv) > 1:
        os.environ["LINECHECK_TEST_SERVER"] = os.path.abspath(sys.argv[1])
    for need in (WRK, NGINX, "/usr/bin/iperf"):
        if not os.path.exists(need):
            log("%s is missing: bash scripts/install-deps.sh" % need)
            return 2
    rows = []
    rounds = int(os.environ.get("LCS_ROUNDS", "3"))
    items = [("http", lambda d: item_http(d, seconds, rounds)), ("memory", item_memory),
             ("trigger", item_trigger), ("rate", lambda d: item_rate(d, rate_seconds))]
    for name, item in items:
        if name not in only:
            continue
        scratch = tempfile.mkdtemp(prefix="lcs_bench_")
        try:
            log("== %s" % name)
            rows += item(scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    width = max(len(r[0]) for r in rows)
    for what, figure, note in rows:
        print("%-*s  %-28s  %s" % (width, what, figure, note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
