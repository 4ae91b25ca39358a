"""Two linecheck-test-servers behind one nginx stream balancer
(`hash $remote_addr consistent`, `proxy_protocol on`), with four customers,
in network namespaces this test builds (root only; skipped with a message
otherwise). All hosts share one bridge:

  lcs-s1 198.51.100.1, lcs-s2 198.51.100.2   the test servers (port 8080)
  lcs-lb 198.51.100.10                         nginx, port 80
  lcs-c1 .. lcs-c4 203.0.113.11 .. .14         customers with real iperf

Each customer's address probe, kill trigger and test trigger go through
the balancer; its probe and its stream come straight from one server, the
same for both; the servers' /metrics add up to the four tests."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridged_hosts import BridgedHosts, inside, listening  # noqa: E402
from test_server_process import (  # noqa: E402
    TestServer, metric, parse_metrics, run_unit_tests, wait_until)

SERVERS = {"lcs-s1": "198.51.100.1", "lcs-s2": "198.51.100.2"}
BALANCER = ("lcs-lb", "198.51.100.10")
CUSTOMERS = {"lcs-c%d" % n: "203.0.113.1%d" % n for n in range(1, 5)}
HUB = "lcs-hub"
NGINX = "/usr/sbin/nginx"
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

# The balancer as the operator's guide (docs/operator.md) gives it.
NGINX_CONF = """\
load_module %(module)s;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/nginx-error.log info;
events { worker_connections 256; }
stream {
    upstream linecheck_test_servers {
        hash $remote_addr consistent;
        server 198.51.100.1:8080;
        server 198.51.100.2:8080;
    }
    server {
        listen 198.51.100.10:80;
        proxy_pass linecheck_test_servers;
        proxy_protocol on;
    }
}
"""


NETWORK = BridgedHosts(HUB, dict(SERVERS, **{BALANCER[0]: BALANCER[1]}, **CUSTOMERS))


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def curl(namespace, url):
    """(status, headers text, body) of one request from `namespace`."""
    result = subprocess.run(
        inside(namespace, "curl", "-sS", "--noproxy", "*", "-m", "10", "-D", "-", "-o",
               "/dev/stderr", url), capture_output=True, timeout=20)
    head = result.stdout.decode("latin-1")
    match = re.match(r"HTTP/1\.[01] (\d+)", head)
    return (int(match.group(1)) if match else 0), head, result.stderr


class BalancedServersCase(unittest.TestCase):
    """Hosts of `network` on a bridge, a scratch directory, and the
    processes a case starts (ended at its end); the balancer in front of
    the test servers. `needs` are the files a case cannot run without."""
    network = NETWORK
    scratch_prefix = "lc_scale_out_"
    needs = (NGINX, STREAM_MODULE, "/usr/bin/iperf", "/usr/bin/curl")

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to build network namespaces; skipped")
        for need in self.needs:
            if not os.path.exists(need):
                self.skipTest("%s is missing (scripts/install-deps.sh installs it)" % need)
        self.scratch = tempfile.mkdtemp(prefix=self.scratch_prefix)
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.addCleanup(self.network.remove)
        self.network.build()
        self.processes = []
        self.addCleanup(self.end_processes)

    def end_processes(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def server_settings(self):
        """A test server's settings behind the balancer: the customers'
        network, PROXY headers from the balancer only, real iperf."""
        return ["listen=0.0.0.0:8080",
                "network=KELM-FTTX 203.0.113.0/24 rate=2M",
                "proxy_protocol_from=%s/32" % BALANCER[1],
                "metrics_from=127.0.0.1/32",
                "iperf=/usr/bin/iperf"]

    def start_balancer(self):
        with open(os.path.join(self.scratch, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF % {"module": STREAM_MODULE, "dir": self.scratch})
        nginx = subprocess.Popen(
            inside(BALANCER[0], NGINX, "-p", self.scratch, "-c",
                   os.path.join(self.scratch, "nginx.conf"), "-g", "daemon off;"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(nginx)
        ready = wait_until(
            lambda: nginx.poll() is not None or listening(BALANCER[0], "tcp", 80), 10, 0.05)
        self.assertTrue(ready and nginx.poll() is None, "nginx did not start")


class ScaleOutTest(BalancedServersCase):
    def start_servers(self):
        servers = {}
        for namespace, address in SERVERS.items():
            directory = os.path.join(self.scratch, namespace)
            os.mkdir(directory)
            server = TestServer(directory, self.server_settings(), prefix=inside(namespace))
            self.addCleanup(server.stop)
            servers[address] = (namespace, server)
        return servers

    def metrics_of(self, namespace):
        status, _, body = curl(namespace, "http://127.0.0.1:8080/metrics")
        self.assertEqual(status, 200)
        return parse_metrics(body.decode())

    def test_each_customer_stays_on_one_server_and_its_stream_arrives(self):
        servers = self.start_servers()
        self.start_balancer()
        base = "http://%s" % BALANCER[1]
        served_by = {}
        for customer, address in sorted(CUSTOMERS.items()):
            with self.subTest(customer=customer):
                status, head, _ = curl(customer, base + "/ip/")
                self.assertEqual(status, 200)
                self.assertIn("Client-IP-Address: %s\r\nNetwork: KELM-FTTX\r\n" % address, head)

                # The probe burst: the port opens after the kill trigger, as
                # the controller's handshake opens it, takes one datagram
                # and closes.
                status, _, _ = curl(customer, base + "/iperfkill.php?v=1.0")
                self.assertEqual(status, 200)
                catcher = subprocess.Popen(
                    inside(customer, sys.executable, "-c", PROBE_CATCHER, address),
                    stdout=subprocess.PIPE)
                self.processes.append(catcher)
                self.assertEqual(catcher.stdout.readline().strip(), b"ready")
                probe = catcher.stdout.readline().decode().split()
                catcher.wait(timeout=15)
                catcher.stdout.close()
                self.assertEqual(probe[0], "KELMP", probe)
                prober = probe[1]
                self.assertIn(prober, servers)
                # No late probe may reach the receiver started next.
                bursts = len(served_by) + 1
                self.assertTrue(wait_until(lambda: sum(
                    metric(self.metrics_of(ns), "linecheck_probe_bursts_total")
                    for ns, _ in servers.values()) == bursts, 15, 0.1))

                receiver_log = os.path.join(self.scratch, customer + "-iperf.log")
                with open(receiver_log, "wb") as log:
                    receiver = subprocess.Popen(
                        inside(customer, "iperf", "-s", "-u", "-p", "5001", "-i", "1"),
                        stdout=log, stderr=subprocess.STDOUT)
                self.processes.append(receiver)
                self.assertTrue(wait_until(lambda: listening(customer, "udp", 5001), 10, 0.05))
                status, _, _ = curl(customer, base + "/iperftest.php?v=1.0&t=2")
                self.assertEqual(status, 200)
                connected = "connected with %s port" % prober
                self.assertTrue(wait_until(
                    lambda: connected in read_text(receiver_log), 10, 0.05),
                    read_text(receiver_log))
                # The stream ends: the sender of that server was reaped.
                namespace, server = servers[prober]
                self.assertTrue(wait_until(lambda: metric(
                    self.metrics_of(namespace), "linecheck_streams_active") == 0, 15, 0.2))
                receiver.terminate()
                receiver.wait(timeout=10)
                report = read_text(receiver_log)
                self.assertRegex(report, r"\d+/ *\d+ \(")
                served_by[address] = prober

        # Only the balancer may speak PROXY, and its connections must.
        forged = ("PROXY TCP4 203.0.113.99 198.51.100.1 5555 8080\r\n"
                  "HEAD /ip/ HTTP/1.1\r\nHost: x\r\n\r\n")
        for what, namespace, data in [
                ("a customer's forged PROXY header", "lcs-c1", forged),
                ("the balancer without a PROXY header", BALANCER[0],
                 "HEAD /ip/ HTTP/1.1\r\nHost: x\r\n\r\n")]:
            with self.subTest(what):
                answer = subprocess.run(
                    inside(namespace, sys.executable, "-c", SEND_RAW, "198.51.100.1", "8080"),
                    input=data.encode(), capture_output=True, timeout=20).stdout
                self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer)
                self.assertNotIn(b"203.0.113.99", answer)

        # Each server counted the kills and tests of its own customers alone,
        # and the two add up to the four tests.
        started = []
        for address, (namespace, _) in servers.items():
            own = sum(1 for prober in served_by.values() if prober == address)
            samples = self.metrics_of(namespace)
            with self.subTest(server=address):
                self.assertEqual(metric(samples, "linecheck_tests_started_total"), own)
                for path in ("/iperfkill.php", "/iperftest.php"):
                    self.assertEqual(metric(samples, "linecheck_http_requests_total", path=path),
                                     own, path)
            started.append(metric(samples, "linecheck_tests_started_total"))
        self.assertEqual(sum(started), 4, started)
        print("\ncustomers per server: %s" % {
            s: sorted(a for a, p in served_by.items() if p == s) for s in servers},
            file=sys.stderr)


# Binds the customer's UDP 5001, says "ready", prints the first datagram and
# its sender, then closes the port: the server's burst then stops.
PROBE_CATCHER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 5001))
s.settimeout(12)
print("ready", flush=True)
data, sender = s.recvfrom(64)
print(data.decode("latin-1"), sender[0], flush=True)
s.close()
"""


# Sends standard input to HOST PORT and prints what comes back until the
# server closes (at most 10 s).
SEND_RAW = """
import socket, sys
with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as s:
    s.sendall(sys.stdin.buffer.read())
    while True:
        part = s.recv(65536)
        if not part:
            break
        sys.stdout.buffer.write(part)
"""


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIPPED: needs root to build network namespaces", file=sys.stderr)
        sys.exit(77)
    sys.exit(run_unit_tests())
