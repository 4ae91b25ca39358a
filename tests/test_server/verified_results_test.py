"""The operator's two services joined: two linecheck-test-servers behind
the nginx stream balancer (as in scale_out_test), each keeping its stream
records, and one results service (run.sh) whose collector
(bin/collect-streams.php) asks each server directly. Root only; skipped
with a message otherwise. All hosts share one bridge:

  lcs-s1 198.51.100.1 (ts1), lcs-s2 198.51.100.2 (ts2)  test servers, :8080
  lcs-lb 198.51.100.10                                 nginx, port 80
  lcs-rs 198.51.100.20                                 results service
  lcs-c1 .. lcs-c4 203.0.113.11 .. .14                 customers
  lcs-c5 203.0.113.15                                  uploads, never tests

Each customer triggers a real test through the balancer and receives the
stream with real iperf 2; customers 1 to 3 then post that iperf report to
the results service in the relay's upload format (the relay's body, sent
by curl from the customer's own address; the Linecheck and Benchrelay
programs themselves are not run here). Customer 4 never uploads, customer
5 uploads without a stream. After a collection every customer's upload is
verified by the stream of the server that sent it, customer 5's is not,
and customer 4's stream is listed as unreported. One test server is then
restarted on the same records: nothing it recorded is lost, and the next
collection stores nothing twice and picks up the stream made since."""

import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import results_service as rs  # noqa: E402
from bridged_hosts import BridgedHosts, inside, listening  # noqa: E402
from scale_out_test import (  # noqa: E402
    BALANCER, HUB, PROBE_CATCHER, BalancedServersCase, curl, read_text)
from test_server_process import TestServer, metric, parse_metrics, run_unit_tests, wait_until  # noqa: E402

SERVERS = {"lcs-s1": ("198.51.100.1", "ts1"), "lcs-s2": ("198.51.100.2", "ts2")}
RESULTS = ("lcs-rs", "198.51.100.20")
CUSTOMERS = {"lcs-c%d" % n: "203.0.113.1%d" % n for n in range(1, 6)}
COLLECT = os.path.join(rs.SERVICE_DIR, "bin", "collect-streams.php")

NETWORK = BridgedHosts(HUB, dict({ns: a for ns, (a, _) in SERVERS.items()},
                                 **{BALANCER[0]: BALANCER[1], RESULTS[0]: RESULTS[1]}, **CUSTOMERS))


class VerifiedResultsTest(BalancedServersCase):
    network = NETWORK
    scratch_prefix = "lc_verified_"
    needs = BalancedServersCase.needs + ("/usr/sbin/php-fpm8.2",)

    def start_server(self, namespace):
        address, name = SERVERS[namespace]
        directory = os.path.join(self.scratch, namespace)
        records = os.path.join(directory, "records")
        os.makedirs(records, exist_ok=True)
        server = TestServer(directory, [
            "listen=0.0.0.0:8080",
            "network=KELM-FTTX 203.0.113.0/24 rate=2M",
            "proxy_protocol_from=%s/32" % BALANCER[1],
            "metrics_from=127.0.0.1/32",
            "iperf=/usr/bin/iperf",
            "server_name=" + name,
            "records_dir=" + records,
            "records_from=%s/32" % RESULTS[1],
        ], prefix=inside(namespace))
        self.addCleanup(server.stop)
        return server

    def bursts(self):
        total = 0
        for namespace in SERVERS:
            status, _, body = curl(namespace, "http://127.0.0.1:8080/metrics")
            self.assertEqual(status, 200)
            total += metric(parse_metrics(body.decode()), "linecheck_probe_bursts_total")
        return total

    def run_test(self, customer):
        """The controller's road through the balancer: kill trigger, probe,
        test trigger, the stream into real iperf. The prober's address and
        the receiver's report."""
        address = CUSTOMERS[customer]
        base = "http://%s" % BALANCER[1]
        bursts = self.bursts()
        status, _, _ = curl(customer, base + "/iperfkill.php?v=1.0")
        self.assertEqual(status, 200)
        catcher = subprocess.Popen(inside(customer, sys.executable, "-c", PROBE_CATCHER, address),
                                   stdout=subprocess.PIPE)
        self.processes.append(catcher)
        self.assertEqual(catcher.stdout.readline().strip(), b"ready")
        probe = catcher.stdout.readline().decode().split()
        catcher.wait(timeout=15)
        catcher.stdout.close()
        self.assertEqual(probe[0], "KELMP", probe)
        self.assertTrue(wait_until(lambda: self.bursts() == bursts + 1, 15, 0.1))
        receiver_log = os.path.join(self.scratch, "%s-%d-iperf.log" % (customer, bursts))
        with open(receiver_log, "wb") as log:
            receiver = subprocess.Popen(inside(customer, "iperf", "-s", "-u", "-p", "5001", "-i", "1"),
                                        stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(receiver)
        self.assertTrue(wait_until(lambda: listening(customer, "udp", 5001), 10, 0.05))
        status, _, _ = curl(customer, base + "/iperftest.php?v=1.0&t=1")
        self.assertEqual(status, 200)
        # The receiver's closing report: the stream has ended.
        self.assertTrue(wait_until(lambda: re.search(r"0\.0+-\s*1\.\d+ sec.*\d+/ *\d+ \(",
                                                     read_text(receiver_log)), 15, 0.05),
                        read_text(receiver_log))
        receiver.terminate()
        receiver.wait(timeout=10)
        return probe[1], read_text(receiver_log)

    def upload(self, customer, report):
        """The relay's upload of `report` from the customer's address; the
        stored test's id."""
        body = os.path.join(self.scratch, customer + "-upload")
        with open(body, "wb") as f:
            f.write(rs.relay_body(rs.crlf(report)))
        answer = subprocess.run(inside(
            customer, "curl", "-sS", "--noproxy", "*", "-m", "20", "-w", "\n%{http_code}",
            "-H", "Content-Type: " + rs.RELAY_CONTENT_TYPE, "--data-binary", "@" + body,
            "http://%s:%d%s" % (RESULTS[1], self.results.port, rs.UPLOAD_PATH)),
            capture_output=True, text=True, timeout=30).stdout
        text, status = answer.rsplit("\n", 1)
        self.assertEqual(status, "200", text)
        return int(text.split()[1])

    def admin(self, path):
        answer = subprocess.run(inside(
            RESULTS[0], "curl", "-sS", "--noproxy", "*", "-m", "20", "-f", "-u",
            "%s:%s" % (rs.ADMIN_USER, rs.ADMIN_PASSWORD),
            "http://%s:%d%s" % (RESULTS[1], self.results.port, path)),
            capture_output=True, text=True, timeout=30)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        return answer.stdout

    def exported(self):
        return {t["id"]: t for t in map(json.loads, self.admin("/results.jsonl").splitlines())}

    def collect(self):
        done = subprocess.run(inside(RESULTS[0], "php", COLLECT, self.results.data_dir),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def records(self, namespace):
        """The stream records the server keeps, as the collector reads them."""
        status, _, body = curl(RESULTS[0], "http://%s:8080/streams?after=0&limit=1000"
                               % SERVERS[namespace][0])
        self.assertEqual(status, 200, body)
        return [json.loads(line) for line in body.decode().splitlines()]

    def test_uploads_are_verified_by_the_stream_of_the_server_that_sent_it(self):
        servers = {ns: self.start_server(ns) for ns in SERVERS}
        self.start_balancer()
        urls = ["http://%s:8080" % address for address, _ in SERVERS.values()]
        self.results = rs.ResultsService(
            settings={"test_servers": ",".join(urls), "unreported_after_seconds": "1"},
            listen=RESULTS[1] + ":0", prefix=inside(RESULTS[0]))
        self.addCleanup(self.results.remove)
        name_of = {address: name for address, name in SERVERS.values()}

        sent_by, uploads = {}, {}
        for customer in ("lcs-c1", "lcs-c2", "lcs-c3", "lcs-c4"):
            sent_by[customer], report = self.run_test(customer)
            if customer != "lcs-c4":
                uploads[customer] = self.upload(customer, report)
        stray = self.upload("lcs-c5", "[  3] local 203.0.113.15 port 5001 connected with "
                                      "198.51.100.1 port 40000\n"
                                      "[  3]  0.0- 1.0 sec   244 KBytes  2.00 Mbits/sec"
                                      "   0.020 ms    0/  170 (0%)\n")
        self.collect()

        tests = self.exported()
        for customer, test_id in uploads.items():
            with self.subTest(customer=customer):
                stream = tests[test_id]["stream"]
                self.assertIsNotNone(stream, tests[test_id])
                self.assertEqual((stream["server"], stream["client"], stream["network"]),
                                 (name_of[sent_by[customer]], CUSTOMERS[customer], "KELM-FTTX"))
        self.assertIsNone(tests[stray]["stream"])
        self.assertEqual(sorted(tests), sorted(list(uploads.values()) + [stray]))

        # Customer 4's stream ended a second ago with no upload.
        def unreported():
            page = self.admin("/results/unreported")
            return re.findall(r'<td class="text client">([^<]*)</td>', page)
        self.assertTrue(wait_until(lambda: unreported() == [CUSTOMERS["lcs-c4"]], 15, 0.2),
                        unreported())

        # The server that sent customer 1's stream restarts on its records.
        namespace = next(ns for ns, (a, _) in SERVERS.items() if a == sent_by["lcs-c1"])
        before = self.records(namespace)
        self.assertTrue(before)
        servers[namespace].stop()
        servers[namespace] = self.start_server(namespace)
        after_restart = self.records(namespace)
        self.assertEqual(after_restart, before)

        # Nothing new: the collection stores nothing twice.
        self.collect()
        self.assertEqual(self.exported(), tests)
        self.assertEqual(unreported(), [CUSTOMERS["lcs-c4"]])

        again, report = self.run_test("lcs-c1")
        self.assertEqual(again, sent_by["lcs-c1"])
        new_id = self.upload("lcs-c1", report)
        records = self.records(namespace)
        self.assertEqual(records[:len(before)], before)
        self.assertEqual(len(records), len(before) + 1)
        # The restarted server goes on from its last id; it never reuses one.
        self.assertGreater(records[-1]["id"], before[-1]["id"])
        self.collect()
        tests_now = self.exported()
        stream = tests_now[new_id]["stream"]
        self.assertIsNotNone(stream, tests_now[new_id])
        self.assertEqual((stream["server"], stream["id"]),
                         (name_of[sent_by["lcs-c1"]], records[-1]["id"]))
        self.assertEqual({i: t for i, t in tests_now.items() if i != new_id}, tests)
        self.assertEqual(unreported(), [CUSTOMERS["lcs-c4"]])


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIPPED: needs root to build network namespaces", file=sys.stderr)
        sys.exit(77)
    sys.exit(run_unit_tests())
