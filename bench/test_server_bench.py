#!/usr/bin/env python3
"""The operator's test server (linecheck-test-server), measured and printed:

  1. HEAD /ip/ answers per second and p99 at 100 concurrent keep-alive
     connections (wrk, 2 threads, 10 s), side by side in the same run with
     nginx answering a fixed HEAD /ip/ with the same two headers, with as
     many workers as the server has threads (one), both writing one line
     per request to a file (nginx's access log, the server's event line),
     in turn five times (medians; LCS_ROUNDS); target at least 1.0 of nginx
  2. resident memory idle, and its growth per 1,000 idle connections (two
     steps of 1,000 connections from 100 loopback addresses each); targets
     under 8 MiB idle and under 2 MiB per 1,000
  3. trigger to first datagram: from sending a test trigger to the first
     datagram of the real iperf at the caller, p50 and p99 over 200 triggers
     from 20 loopback addresses; target p99 under 50 ms. Then the same with
     stream records kept and without, in turn (400 triggers each), and the
     records file's growth per 1,000 streams
  4. rate held (root only): 8 concurrent 50M streams (50 Mbit/s) from one
     server to 8 customers in network namespaces, each
     received by real iperf; each within 2 % of its rate
  5. honest service under attack: a customer on an address of its own sends
     HEAD /ip/ and a test trigger every 0.5 s (LCS_ATTACK_SECONDS, 20 s)
     while (a) 128 addresses hold every one of the 4,096 connections
     (one request each, then a byte now and then, reconnecting whatever
     is closed), (b) 16 addresses flood with 64 KiB of pipelined requests
     per connection; target at least 99 % of the customer's requests
     answered within 2 s, and the event output under the flood at most
     1 MB a minute (the flood runs at least two minutes: its first minute,
     when each address also spends its whole budget at once, and the
     minutes after are shown apart)
  6. refusal cost: the server's CPU time per refused request (an address
     past its budget that has had its 429: each new connection is reset
     unread) against a served HEAD /ip/ on a connection of its own, the way
     a refused client comes back; target at most 0.25 of a served one. The
     served HEAD /ip/ on kept connections is shown too

  bash tests/support/isolated_world.sh python3 bench/test_server_bench.py [SERVER]

SERVER defaults to build/test_server/linecheck-test-server. Run in an
isolated world (as root), the UDP port 5001 of the loopback addresses and
the namespaces are the run's own. Knobs: LCS_ONLY (items of "http memory
trigger records rate attack refusal"), LCS_SECONDS (wrk's run, 10), LCS_ROUNDS (wrk
runs of each server, 5), LCS_RATE_SECONDS (item 4, 10), LCS_ATTACK_SECONDS
(item 5, 20).
Traffic stays on loopback and in the run's own namespaces.
"""

import os
import re
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from bridged_hosts import BridgedHosts, inside, listening  # noqa: E402
from test_server_process import (  # noqa: E402
    TestServer, loopback, metric, request, wait_until)

NGINX = "/usr/sbin/nginx"
WRK = "/usr/bin/wrk"
WRK_HEAD = 'wrk.method = "HEAD"\n'
NGINX_CONF = """\
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log %(dir)s/nginx-access.log;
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
OPEN_LIMITS = ["requests_per_minute=1000000000", "connections_per_address=4096",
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


def item_http(scratch, seconds, rounds=5):
    """Both servers run side by side; wrk loads them in turn, `rounds`
    times, and the medians are compared (the machine is shared). Each
    writes a line per request: nginx its access log, the server its event
    line (to a file)."""
    # As many requests on a kept connection as nginx's default allows.
    server = TestServer(scratch, OPEN_LIMITS + ["keepalive_requests=1000"], output_to_file=True)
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
         "nginx %.0f; ratio %.2f (target >= 1.0); medians of %d runs of %d s each, runs %s"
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


def trigger_delays(scratch, extra=(), addresses=20, pause=0.0):
    """Milliseconds from each of 200 test triggers to the first datagram,
    from `addresses` loopback addresses in turn, `pause` seconds apart."""
    server = TestServer(scratch, OPEN_LIMITS + ["max_streams=32"] + list(extra),
                        output_to_file=True)
    ports = {}
    delays = []
    try:
        for n in range(addresses):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((loopback(2 + n), 5001))
            ports[n] = u
        for k in range(200):
            n = k % addresses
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
            time.sleep(pause)
    finally:
        for u in ports.values():
            u.close()
        server.stop()
    delays.sort()
    return delays


def p99_of(delays):
    return delays[int(round(0.99 * (len(delays) - 1)))]


def item_trigger(scratch):
    delays = trigger_delays(scratch)
    return [("trigger to first datagram, 200 triggers",
             "p50 %.1f ms, p99 %.1f ms" % (statistics.median(delays), p99_of(delays)),
             "max %.1f ms; target p99 < 50 ms" % delays[-1])]


def item_records(scratch):
    """Trigger to first datagram with stream records kept and without, in
    turn, twice each: 200 triggers from 200 addresses 50 ms apart, so that
    streams end (about 3 s after their start: 1 s of stream, then iperf's
    wait for the receiver's acknowledgement, which these sockets never
    send) and their records are written while later triggers come. Then
    the records' bytes per 1,000 streams."""
    runs = {False: [], True: []}
    records = os.path.join(scratch, "records")
    extra = ["max_streams=400", "total_rate=1G"]
    for keep in (False, True, False, True):
        one = tempfile.mkdtemp(dir=scratch)
        runs[keep] += trigger_delays(
            one, extra + (["records_dir=%s" % records] if keep else []), addresses=200,
            pause=0.05)
    lines = size = with_report = 0
    for name in os.listdir(records):
        with open(os.path.join(records, name), "rb") as f:
            text = f.read()
        lines += text.count(b"\n")
        size += len(text)
        with_report += text.count(b'"bytes_sent":')
    rows = []
    for keep in (False, True):
        delays = sorted(runs[keep])
        rows.append(("trigger to first datagram, 400 triggers, records %s" %
                     ("kept" if keep else "off"),
                     "p50 %.1f ms, p99 %.1f ms" % (statistics.median(delays), p99_of(delays)),
                     "max %.1f ms; target p99 < 50 ms" % delays[-1]))
    rows.append(("records file growth per 1,000 streams",
                 "%.0f KiB" % (size / max(lines, 1) * 1000 / 1024),
                 "%d records in %d bytes, %d with iperf's report" % (lines, size, with_report)))
    return rows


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


def cpu_seconds(pid):
    """User and system CPU time of `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HonestCustomer(threading.Thread):
    """HEAD /ip/ and a test trigger every 0.5 s from an address of its own;
    the time each took, None for one not answered 200."""

    def __init__(self, port, source, seconds):
        super().__init__(daemon=True)
        self.port, self.source, self.seconds = port, source, seconds
        self.times = []

    def one(self, method, path):
        began = time.monotonic()
        try:
            status, _, _ = request(self.port, method, path, source=self.source, timeout=5)
        except OSError:
            status = None
        self.times.append(time.monotonic() - began if status == 200 else None)

    def run(self):
        end = time.monotonic() + self.seconds
        tick = time.monotonic()
        while time.monotonic() < end:
            self.one("HEAD", "/ip/")
            self.one("GET", "/iperftest.php?v=1.0&t=1")
            tick += 0.5
            time.sleep(max(0.0, tick - time.monotonic()))

    def share_within(self, limit):
        return sum(1 for t in self.times if t is not None and t < limit) / max(1, len(self.times))


def hold_connections(port, addresses, per_address, stop):
    """Keeps addresses x per_address connections open: one request each,
    then a byte now and then; whatever the server closes is opened again.
    The number of reconnections."""
    selector = selectors.DefaultSelector()
    reopened = [0]

    def open_one(source):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2,
                                         source_address=(source, 0))
            s.sendall(b"HEAD /ip/ HTTP/1.1\r\nHost: x\r\n\r\n")
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, source)
        except OSError:
            pass

    for n in range(addresses):
        for _ in range(per_address):
            open_one(loopback(2 + n))
    last_trickle = time.monotonic()
    while not stop.is_set():
        for key, _ in selector.select(timeout=0.2):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                reopened[0] += 1
                open_one(key.data)
        if time.monotonic() - last_trickle > 3:
            last_trickle = time.monotonic()
            for key in list(selector.get_map().values()):
                try:
                    key.fileobj.send(b"G")
                except OSError:
                    pass
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    return reopened[0]


def pipelined_flood(port, source, stop, counts):
    """Connections with 64 KiB of pipelined requests each, until `stop`:
    counts[0] read to their end, counts[1] reset or refused."""
    flood = b"HEAD /ip/ HTTP/1.1\r\nHost: x\r\n\r\n" * (65536 // 34)
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2,
                                          source_address=(source, 0)) as s:
                s.sendall(flood)
                while s.recv(65536):
                    pass
            counts[0] += 1
        except OSError:
            counts[1] += 1


def item_attack(scratch, seconds):
    rows = []
    # Holding: 128 addresses x 32 = max_connections.
    server = TestServer(scratch, OPEN_LIMITS + ["requests_per_minute=300",
                                                "connections_per_address=32",
                                                "max_connections=4096"],
                        output_to_file=True)
    stop = threading.Event()
    result = {}
    holder = threading.Thread(
        target=lambda: result.update(reopened=hold_connections(server.port, 128, 32, stop)),
        daemon=True)
    try:
        holder.start()
        wait_until(lambda: False, 3)  # the connections are opened
        customer = HonestCustomer(server.port, loopback(1000), seconds)
        customer.start()
        customer.join(seconds + 30)
    finally:
        stop.set()
        holder.join(30)
        samples = server.metrics()
        server.stop()
    rows.append(("honest requests within 2 s, 4,096 connections held from 128 addresses",
                 "%.1f %%" % (100 * customer.share_within(2.0)),
                 "%d requests, slowest %s; %d evictions, %d reconnections by the holder; "
                 "target >= 99 %%" % (len(customer.times), _slowest(customer.times),
                                      metric(samples, "linecheck_connections_evicted_total"),
                                      result.get("reopened", 0))))

    # Pipelined floods from 16 addresses, for at least two minutes: the
    # event output is measured over whole minutes of the budget. The first
    # minute also spends each address's full budget, which a sustained
    # flood has only once; the minutes after show what it keeps writing.
    seconds = max(seconds, 120)
    server = TestServer(scratch, OPEN_LIMITS + ["requests_per_minute=300"], output_to_file=True)
    stop = threading.Event()
    counts = [0, 0]
    flooders = [threading.Thread(target=pipelined_flood,
                                 args=(server.port, loopback(2 + n), stop, counts), daemon=True)
                for n in range(16)]
    try:
        wait_until(lambda: False, 0.5)
        size_before = os.path.getsize(server.output_path)
        for f in flooders:
            f.start()
        began = time.monotonic()
        customer = HonestCustomer(server.port, loopback(1000), seconds)
        customer.start()
        customer.join(60)
        size_minute = os.path.getsize(server.output_path)
        minute = time.monotonic() - began
        customer.join(seconds + 30)
        stop.set()
        for f in flooders:
            f.join(30)
        took = time.monotonic() - began
        size_after = os.path.getsize(server.output_path)
        samples = server.metrics()
    finally:
        stop.set()
        server.stop()
    refused = metric(samples, "linecheck_tests_refused_total", reason="rate_limited")
    rows.append(("honest requests within 2 s, pipelined floods from 16 addresses",
                 "%.1f %%" % (100 * customer.share_within(2.0)),
                 "%d requests, slowest %s; %d flood connections (%d reset unread), %d refused "
                 "requests; target >= 99 %%" % (len(customer.times), _slowest(customer.times),
                                                 counts[0] + counts[1], counts[1], refused)))
    rows.append(("event output under the flood, its first minute", "%.2f MB/min"
                 % ((size_minute - size_before) / 1e6 * 60 / minute),
                 "each address's whole budget spent at once too; target <= 1 MB/min"))
    rows.append(("event output under the flood, the minutes after", "%.2f MB/min"
                 % ((size_after - size_minute) / 1e6 * 60 / (took - minute)),
                 "%.0f s; target <= 1 MB/min" % (took - minute)))
    return rows


def _slowest(times):
    answered = [t for t in times if t is not None]
    missed = len(times) - len(answered)
    text = "%.0f ms" % (1000 * max(answered)) if answered else "none answered"
    return text + (", %d unanswered" % missed if missed else "")


def connections_each(port, count, source, threads=8):
    """`count` HEAD /ip/ requests, each on a connection of its own from
    `source`, read until the server closes."""
    head = b"HEAD /ip/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"

    def client(n):
        for _ in range(n):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5,
                                              source_address=(source, 0)) as s:
                    s.sendall(head)
                    while s.recv(4096):
                        pass
            except OSError:
                pass

    workers = [threading.Thread(target=client, args=(count // threads,)) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return count // threads * threads


def item_refusal(scratch, seconds, count=20000):
    """The server's CPU time per request, refused against served. A refusal
    closes its connection, so a refused client comes back on a new one:
    refused requests (an address past its requests of the minute that has
    had its 429: each new connection is reset unread) are compared with
    served HEAD /ip/ that come the same way, one connection each from the
    same 8 client threads (as the controller's own probe comes). The
    served HEAD /ip/ on kept connections (wrk) is shown beside it."""
    def measured(settings, load):
        server = TestServer(scratch, OPEN_LIMITS + settings, output_to_file=True)
        try:
            # Spends a budget of 1 and has the 429 that says so.
            request(server.port, "HEAD", "/ip/", source=loopback(2))
            request(server.port, "HEAD", "/ip/", source=loopback(2))
            before = cpu_seconds(server.process.pid)
            done = load(server.port)
            return (cpu_seconds(server.process.pid) - before) / max(1, done), done
        finally:
            server.stop()

    def keep_alive(port):
        script = os.path.join(scratch, "head.lua")
        with open(script, "w") as f:
            f.write(WRK_HEAD)
        out = subprocess.run([WRK, "-t2", "-c100", "-d%ds" % seconds, "-s", script,
                              "http://127.0.0.1:%d/ip/" % port],
                             capture_output=True, text=True, timeout=seconds + 60).stdout
        return int(re.search(r"(\d+) requests in", out).group(1))

    # Interleaved, the served ones on either side of the refused ones.
    before, each_count = measured([], lambda port: connections_each(port, count, loopback(3)))
    refused, refused_count = measured(["requests_per_minute=1"],
                                      lambda port: connections_each(port, count, loopback(2)))
    after, _ = measured([], lambda port: connections_each(port, count, loopback(3)))
    served, served_count = measured([], keep_alive)
    each = (before + after) / 2
    return [("CPU per refused request / served HEAD /ip/, a connection each",
             "%.2f" % (refused / each),
             "refused %.1f us (%d), served %.1f us (%d, mean of a run before and after: "
             "%.1f and %.1f); target <= 0.25"
             % (refused * 1e6, refused_count, each * 1e6, each_count,
                before * 1e6, after * 1e6)),
            ("CPU per served HEAD /ip/ on kept connections", "%.1f us" % (served * 1e6),
             "%d answers from wrk; a refusal costs %.2f of it (its accept and reset alone "
             "cost more than a kept connection's answer)" % (served_count, refused / served))]


def main():
    only = os.environ.get("LCS_ONLY",
                          "http memory trigger records rate attack refusal").split()
    seconds = int(os.environ.get("LCS_SECONDS", "10"))
    rate_seconds = int(os.environ.get("LCS_RATE_SECONDS", "10"))
    if len(sys.argv) > 1:
        os.environ["LINECHECK_TEST_SERVER"] = os.path.abspath(sys.argv[1])
    # The holding attack keeps 4,096 connections open from here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    for need in (WRK, NGINX, "/usr/bin/iperf"):
        if not os.path.exists(need):
            log("%s is missing: bash scripts/install-deps.sh" % need)
            return 2
    rows = []
    rounds = int(os.environ.get("LCS_ROUNDS", "5"))
    attack_seconds = int(os.environ.get("LCS_ATTACK_SECONDS", "20"))
    items = [("http", lambda d: item_http(d, seconds, rounds)), ("memory", item_memory),
             ("trigger", item_trigger), ("records", item_records), ("rate", lambda d: item_rate(d, rate_seconds)),
             ("attack", lambda d: item_attack(d, attack_seconds)),
             ("refusal", lambda d: item_refusal(d, seconds))]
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
