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

Each customer runs the real Linecheck of this build in its namespace (on
a terminal of its own, answering N at the prompt), which starts the real
Benchrelay: it receives the stream through the balancer with Debian's
iperf 2 and has wget post the log to the results service named in its
linecheck.ini. The four test at once. Customer 4's settings name a
results service where nothing listens; customer 5 posts a log by hand
(curl) without any stream. After a collection every stored test is
verified by the stream of the server that sent it, customer 5's is not,
and customer 4's stream is listed as unreported. One test server is then
restarted on the same records: nothing it recorded is lost, and the next
collection stores nothing twice and picks up the stream made since."""

import concurrent.futures
import html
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
from bridged_hosts import BridgedHosts, inside, namespace_processes  # noqa: E402
from customer_programs import CustomerPrograms, missing_programs  # noqa: E402
from scale_out_test import BALANCER, HUB, BalancedServersCase, curl  # noqa: E402
from test_server_process import TestServer, run_unit_tests, wait_until  # noqa: E402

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
        server = TestServer(directory, self.server_settings() + [
            "server_name=" + name,
            "records_dir=" + records,
            "records_from=%s/32" % RESULTS[1],
        ], prefix=inside(namespace))
        self.addCleanup(server.stop)
        return server

    def customer_programs(self, customer, results_url):
        """The customer's Linecheck and Benchrelay with a bundle's settings:
        the balancer as the test server, `results_url` for the upload."""
        return CustomerPrograms(os.path.join(self.scratch, customer), "http://%s" % BALANCER[1],
                                results_url, name="lc-" + customer)

    def run_linecheck(self, customer, programs):
        """One line check of 3 s, answered N at the prompt: the test ran,
        and the relay with its iperf and wget has ended."""
        run = programs.run(3, prefix=inside(customer), timeout=90)
        self.assertFalse(run.timed_out, run.text())
        self.assertEqual(run.exit_code, 0, run.text())
        # The window title names the address tested and the time.
        self.assertIn("%s Test time 3 seconds" % CUSTOMERS[customer], run.output)
        self.assertIn("Test Stop", run.text())
        self.assertTrue(wait_until(lambda: not namespace_processes(customer), 30, 0.1),
                        "still running in %s: %s" % (customer, namespace_processes(customer)))
        return run

    def uploaded(self, count):
        """The stored tests once `count` are there (the relay posts after
        its report has ended)."""
        tests = wait_until(lambda: (lambda t: len(t) >= count and t)(self.exported()), 30, 0.2)
        self.assertTrue(tests, "fewer than %d uploads stored: %s\n%s" % (
            count, sorted(t["client_address"] for t in self.exported().values()), self.results.log()[-3000:]))
        return tests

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

    def admin_bytes(self, path):
        answer = subprocess.run(inside(
            RESULTS[0], "curl", "-sS", "--noproxy", "*", "-m", "20", "-f", "-u",
            "%s:%s" % (rs.ADMIN_USER, rs.ADMIN_PASSWORD),
            "http://%s:%d%s" % (RESULTS[1], self.results.port, path)),
            capture_output=True, timeout=30)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        return answer.stdout

    def admin(self, path):
        return self.admin_bytes(path).decode("utf-8", "replace")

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

    def recorded(self, clients):
        """Waits until the servers' records hold a stream to each of
        `clients`: a sender's record is written when it ends, which can be
        after the relay's upload is stored."""
        def seen():
            return {r["client"] for ns in SERVERS for r in self.records(ns)}
        self.assertTrue(wait_until(lambda: set(clients) <= seen(), 30, 0.2),
                        "streams recorded to %s, not to all of %s" % (sorted(seen()), sorted(clients)))

    def test_uploads_are_verified_by_the_stream_of_the_server_that_sent_it(self):
        missing = missing_programs()
        if missing:
            self.skipTest("not built: %s" % ", ".join(missing))
        servers = {ns: self.start_server(ns) for ns in SERVERS}
        self.start_balancer()
        urls = ["http://%s:8080" % address for address, _ in SERVERS.values()]
        self.results = rs.ResultsService(
            settings={"test_servers": ",".join(urls), "unreported_after_seconds": "1"},
            listen=RESULTS[1] + ":0", prefix=inside(RESULTS[0]))
        self.addCleanup(self.results.remove)
        name_of = {address: name for address, name in SERVERS.values()}
        results_url = "http://%s:%d%s" % (RESULTS[1], self.results.port, rs.UPLOAD_PATH)
        # Customer 4's bundle names a port of the results host where
        # nothing listens: its wget is refused.
        nowhere = "http://%s:9%s" % (RESULTS[1], rs.UPLOAD_PATH)
        programs = {c: self.customer_programs(c, nowhere if c == "lcs-c4" else results_url)
                    for c in ("lcs-c1", "lcs-c2", "lcs-c3", "lcs-c4")}

        # The four customers test at once, each through the balancer.
        with concurrent.futures.ThreadPoolExecutor(len(programs)) as pool:
            list(pool.map(lambda c: self.run_linecheck(c, programs[c]), programs))
        stray = self.upload("lcs-c5", "[  3] local 203.0.113.15 port 5001 connected with "
                                      "198.51.100.1 port 40000\n"
                                      "[  3]  0.0- 1.0 sec   244 KBytes  2.00 Mbits/sec"
                                      "   0.020 ms    0/  170 (0%)\n")
        self.uploaded(4)
        self.recorded([CUSTOMERS[c] for c in programs])
        self.collect()

        tests = self.exported()
        by_client = {t["client_address"]: t for t in tests.values()}
        self.assertEqual(sorted(by_client), sorted(CUSTOMERS[c] for c in ("lcs-c1", "lcs-c2", "lcs-c3", "lcs-c5")))
        for customer in ("lcs-c1", "lcs-c2", "lcs-c3"):
            with self.subTest(customer=customer):
                test = by_client[CUSTOMERS[customer]]
                # The relay's own upload: its log as iperf wrote it, the
                # stream from the server that sent it.
                self.assertEqual(self.admin_bytes("/results/%d/log" % test["id"]), programs[customer].log())
                sender = test["peer"]["peer_address"]
                self.assertIn(sender, name_of, test["peer"])
                stream = test["stream"]
                self.assertIsNotNone(stream, test)
                self.assertEqual((stream["server"], stream["client"], stream["network"]),
                                 (name_of[sender], CUSTOMERS[customer], "KELM-FTTX"))
                page = html.unescape(self.admin("/results/%d" % test["id"]))
                self.assertIn("Verified: sent by %s at 2 Mbit/s for 3 s" % name_of[sender], page)
        self.assertIsNone(tests[stray]["stream"])
        self.assertIn("Not verified: no stream from the operator's servers reached this address",
                      html.unescape(self.admin("/results/%d" % stray)))

        # Customer 4's upload never arrived; its stream is on the list.
        def unreported():
            page = self.admin("/results/unreported")
            return re.findall(r'<td class="text client">([^<]*)</td>', page)
        self.assertTrue(wait_until(lambda: unreported() == [CUSTOMERS["lcs-c4"]], 15, 0.2),
                        unreported())

        # The server that sent customer 1's stream restarts on its records.
        sent_by = by_client[CUSTOMERS["lcs-c1"]]["peer"]["peer_address"]
        namespace = next(ns for ns, (a, _) in SERVERS.items() if a == sent_by)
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

        self.run_linecheck("lcs-c1", programs["lcs-c1"])
        tests_now = self.uploaded(len(tests) + 1)
        new_id = max(tests_now)
        self.assertEqual(tests_now[new_id]["peer"]["peer_address"], sent_by)
        # Its record, once its sender has ended.
        records = wait_until(lambda: (lambda r: len(r) > len(before) and r)(self.records(namespace)), 30, 0.2)
        self.assertTrue(records, "no new stream recorded by %s" % namespace)
        self.assertEqual(records[:len(before)], before)
        self.assertEqual(len(records), len(before) + 1)
        # The restarted server goes on from its last id; it never reuses one.
        self.assertGreater(records[-1]["id"], before[-1]["id"])
        self.collect()
        tests_now = self.exported()
        stream = tests_now[new_id]["stream"]
        self.assertIsNotNone(stream, tests_now[new_id])
        self.assertEqual((stream["server"], stream["id"]), (name_of[sent_by], records[-1]["id"]))
        self.assertEqual({i: t for i, t in tests_now.items() if i != new_id}, tests)
        self.assertEqual(unreported(), [CUSTOMERS["lcs-c4"]])


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIPPED: needs root to build network namespaces", file=sys.stderr)
        sys.exit(77)
    sys.exit(run_unit_tests())
