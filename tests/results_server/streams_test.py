"""The results service's stream collector and verification on real nginx +
PHP-FPM: collect-streams.php against stand-ins of the test servers on
127.0.0.x (pages, a refusal with 403, a server that does not answer, one
that stalls, a malformed record, the same records from two addresses) and
against the real test server refusing the collector's address,
then uploads from addresses with and without a stream: the test page's
Verified / Not verified line, the list's column and filter, the exports,
/results/unreported and the overview's rows.

    RESULTS_TEST_DATABASE=sqlite|postgresql python3 streams_test.py

Exits 77 (skipped) when nginx, PHP-FPM or the chosen database is missing."""

import csv
import datetime
import http.client
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import results_service as rs  # noqa: E402
from streams_stand_in import StreamsStandIn, record  # noqa: E402
from test_server_process import TestServer, server_program as test_server_program  # noqa: E402

COLLECT = os.path.join(rs.SERVICE_DIR, "bin", "collect-streams.php")
BACKEND = None
LOG = rs.crlf("[  3] local 127.0.0.1 port 5001 connected with 127.0.0.1 port 40000\n"
              "[  3]  0.0-10.0 sec  22.6 MBytes  19.0 Mbits/sec   0.020 ms   85/17007 (0.5%)\n")


def utc_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def closed_port(address: str) -> int:
    """A port on `address` with nothing listening: connections are refused."""
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def upload_from(service, source: str, log: bytes = LOG) -> int:
    """The relay's upload from the loopback address `source`; the new test's id."""
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30, source_address=(source, 0))
    try:
        connection.request("POST", rs.UPLOAD_PATH, body=rs.relay_body(log),
                           headers={"Content-Type": rs.RELAY_CONTENT_TYPE})
        answer = connection.getresponse()
        text = answer.read().decode()
    finally:
        connection.close()
    if answer.status != 200:
        raise AssertionError(f"upload from {source} answered {answer.status}: {text}")
    return int(text.split()[1])


def collect(service, timeout=60) -> subprocess.CompletedProcess:
    return subprocess.run(["php", COLLECT, service.data_dir], capture_output=True, text=True, timeout=timeout)


class CollectTest(unittest.TestCase):
    def stand_in(self, **kwargs) -> StreamsStandIn:
        server = StreamsStandIn(**kwargs)
        self.addCleanup(server.close)
        return server

    def service(self, urls):
        service = BACKEND.service(settings={"test_servers": ",".join(urls)})
        self.addCleanup(service.remove)
        return service

    def test_pages_refusals_and_servers_that_fail(self):
        start = utc_now() - datetime.timedelta(hours=2)
        records = [record(n, f"198.51.100.{n % 250 + 1}", start + datetime.timedelta(seconds=n),
                          start + datetime.timedelta(seconds=n + 10), sent=n % 2 == 0) for n in range(1, 2501)]
        # One line that is no JSON object and one record with a client that is no address.
        records[1499] = (1500, '{"id": 1500, "server": "ts1", "client"')
        records[1599] = dict(records[1599], client="customer.example")
        good = self.stand_in(address="127.0.0.2", records=records)
        forbidden = self.stand_in(address="127.0.0.3", mode="forbidden")
        stalled = self.stand_in(address="127.0.0.4", mode="stall")
        twin = self.stand_in(address="127.0.0.5", records=records[:10])
        refused = f"http://127.0.0.6:{closed_port('127.0.0.6')}"
        service = self.service([good.url, forbidden.url, refused, stalled.url, twin.url])

        started = time.monotonic()
        run = collect(service)
        seconds = time.monotonic() - started
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # Pages of 1000 after the cursor, until a short one.
        self.assertEqual([q["after"] for q in good.asked], ["0", "1000", "2000"])
        self.assertEqual({q["limit"] for q in good.asked}, {"1000"})
        self.assertIn(f"{good.url}: 2498 new streams, 2 refused records, 0 uploads matched; cursor at 2500",
                      run.stdout)
        self.assertIn(f"{good.url}: record refused: not JSON", run.stdout)
        self.assertIn(f"{good.url}: record refused: record 1600: client: an IP address expected", run.stdout)
        self.assertIn(f"{forbidden.url}: not reached: answered 403 (this address is not allowed)", run.stderr)
        self.assertIn(f"{refused}: not reached: ", run.stderr)
        self.assertIn(f"{stalled.url}: not reached: ", run.stderr)
        # The same server under a second address: its records stored once.
        self.assertIn(f"{twin.url}: 0 new streams, 0 refused records", run.stdout)
        # A server that stalls costs its own time-out, not the others' turn.
        self.assertLess(seconds, 30)

        # The next run asks from the cursor and stores nothing twice.
        again = collect(service)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(good.asked[-1]["after"], "2500")
        self.assertIn(f"{good.url}: 0 new streams, 0 refused records, 0 uploads matched; cursor at 2500",
                      again.stdout)
        # Every stored stream is an unreported one here: the first page of them, newest first.
        page = service.get("/results/unreported")
        self.assertEqual(page.status, 200)
        self.assertEqual(len(re.findall(r'<tr class="stream">', page.text())), 50)
        self.assertIn("ts1 #2500", page.text())

    def test_what_a_real_test_server_answers_is_said_apart_from_no_connection(self):
        """The real linecheck-test-server whose records_from leaves the
        collector out, with a budget of two requests a minute: two 403s,
        the 429 of its rate limit, then a connection reset before any
        answer; beside it a port where nothing listens."""
        program = test_server_program()
        if not os.access(program, os.X_OK):
            self.skipTest(f"{program} is not built (LINECHECK_TEST_SERVER names it)")
        directory = tempfile.mkdtemp(prefix="lc_collect_refused_")
        self.addCleanup(shutil.rmtree, directory, True)
        server = TestServer(directory, ["listen=127.0.0.8:0", "network=KELM-FTTX 203.0.113.0/24",
                                        "records_from=127.0.0.9/32",
                                        "requests_per_minute=2", "records_dir=" + directory],
                            program=program)
        self.addCleanup(server.stop)
        url = f"http://127.0.0.8:{server.port}"
        refused = f"http://127.0.0.6:{closed_port('127.0.0.6')}"
        service = self.service([url, refused])
        said = []
        for _ in range(4):
            run = collect(service)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertIn(f"{refused}: not reached: could not reach the server: Connection refused\n",
                          run.stderr)
            said.append(re.search(re.escape(url) + r": not reached: (.*)\n", run.stderr).group(1))
        self.assertEqual(said, ["answered 403 (this address is not allowed)"] * 2 + [
            "answered 429 (too many requests from this address)",
            "connected, but the server closed the connection without an answer"
            " (as a test server does to an address past its requests_per_minute)"])

    def test_no_server_reached_is_a_failure(self):
        refused = f"http://127.0.0.7:{closed_port('127.0.0.7')}"
        service = self.service([refused])
        run = collect(service)
        self.assertEqual(run.returncode, 1)
        self.assertIn(f"{refused}: not reached: ", run.stderr)
        self.assertIn("collect-streams failed: none of the 1 test servers could be reached", run.stderr)
        unset = BACKEND.service(settings={"test_servers": ""})
        self.addCleanup(unset.remove)
        run = collect(unset)
        self.assertEqual((run.returncode, run.stdout), (0, "no test_servers set: nothing to collect\n"))


class VerifiedTest(unittest.TestCase):
    """Four addresses: .11 uploads before its stream is collected, .12
    after; .13 uploads with no stream; .14's stream never reports; .15's
    ended just now (not yet unreported)."""

    @classmethod
    def setUpClass(cls):
        cls.server = StreamsStandIn(address="127.0.0.10")
        cls.service = BACKEND.service(settings={"test_servers": cls.server.url})
        now = utc_now()
        ago = datetime.timedelta(seconds=1)
        cls.server.records = [record(1, "127.0.0.11", now - 10 * ago, now - ago, server="ts1"),
                              record(2, "127.0.0.14", now - 3600 * ago, now - 3590 * ago, server="ts2",
                                     sent=False, end="killed")]
        cls.first = upload_from(cls.service, "127.0.0.11")
        cls.first_run = collect(cls.service)
        cls.server.records.append(record(3, "127.0.0.12", utc_now() - 10 * ago, utc_now(), server="ts1"))
        cls.server.records.append(record(4, "127.0.0.15", utc_now() - 10 * ago, utc_now(), server="ts1"))
        cls.second_run = collect(cls.service)
        cls.second = upload_from(cls.service, "127.0.0.12")
        cls.unverified = upload_from(cls.service, "127.0.0.13")

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()
        cls.server.close()

    def test_collection_matched_the_upload_that_came_first(self):
        self.assertEqual(self.first_run.returncode, 0, self.first_run.stderr)
        self.assertIn("2 new streams, 0 refused records, 1 uploads matched; cursor at 2", self.first_run.stdout)
        self.assertIn("2 new streams, 0 refused records, 0 uploads matched; cursor at 4", self.second_run.stdout)

    def test_each_test_page_says_whether_it_was_verified(self):
        today = utc_now().strftime("%Y-%m-%d")
        for test_id, verified in [(self.first, True), (self.second, True), (self.unverified, False)]:
            page = self.service.get(f"/results/{test_id}").text()
            if verified:
                self.assertRegex(page, r'<p class="verified">Verified: sent by ts1 at 20 Mbit/s for 10 s from '
                                 + today + r' \d\d:\d\d:\d\d UTC; received 19 Mbit/s \(95\.0 % of the rate sent\), '
                                 r'lost 0\.5 %</p>')
            else:
                self.assertIn('<p class="unverified">Not verified: no stream from the operator&apos;s servers '
                              'reached this address at that time</p>', page)

    def test_without_test_servers_the_page_says_nothing(self):
        quiet = BACKEND.service(settings={"test_servers": ""})
        self.addCleanup(quiet.remove)
        test_id = quiet.upload(LOG).text().split()[1]
        page = quiet.get(f"/results/{test_id}")
        self.assertEqual(page.status, 200)
        self.assertIn("<h1>Test ", page.text())
        self.assertNotIn("verified:", page.text().lower())

    def test_the_list_shows_and_filters_verification(self):
        page = self.service.get("/results/").text()
        self.assertEqual(page.count('<td class="text verified">yes, ts1</td>'), 2)
        self.assertEqual(page.count('<td class="text verified">no</td>'), 1)
        verified = self.service.get("/results/", verified="yes").text()
        self.assertEqual(sorted(int(i) for i in re.findall(r'href="/results/(\d+)"', verified)),
                         sorted([self.first, self.second]))
        unverified = self.service.get("/results/", verified="no").text()
        self.assertEqual([int(i) for i in re.findall(r'href="/results/(\d+)"', unverified)], [self.unverified])
        self.assertEqual(self.service.get("/results/", verified="maybe").status, 400)

    def test_the_exports_carry_the_stream(self):
        tests = {t["id"]: t for t in self.service.exported()}
        stream = tests[self.first]["stream"]
        self.assertEqual({k: stream[k] for k in ("server", "id", "client", "network", "rate_bps", "seconds", "end",
                                                 "datagrams_sent", "bytes_sent")},
                         {"server": "ts1", "id": 1, "client": "127.0.0.11", "network": "KELM-FTTX",
                          "rate_bps": 20000000, "seconds": 10, "end": "completed", "datagrams_sent": 17006,
                          "bytes_sent": 25000000})
        self.assertIsNone(tests[self.unverified]["stream"])
        self.assertEqual(list(tests[self.second])[-1], "intervals")
        rows = {int(r["id"]): r for r in csv.DictReader(io.StringIO(self.service.get("/results.csv").text()))}
        self.assertEqual((rows[self.second]["verified"], rows[self.second]["stream_id"],
                          rows[self.second]["stream_server"], rows[self.second]["stream_rate_bps"]),
                         ("true", "3", "ts1", "20000000"))
        self.assertEqual((rows[self.unverified]["verified"], rows[self.unverified]["stream_id"]), ("false", ""))
        only = self.service.exported(verified="no")
        self.assertEqual([t["id"] for t in only], [self.unverified])

    def test_unreported_streams_are_listed_and_filtered(self):
        page = self.service.get("/results/unreported").text()
        self.assertEqual(re.findall(r'<td class="text client">([^<]*)</td>', page), ["127.0.0.14"])
        self.assertIn("ts2 #2", page)
        self.assertIn("<td class=\"text\">killed</td>", page)
        today = utc_now().strftime("%Y-%m-%d")
        for query, found in [({"address": "127.0.0.*"}, 1), ({"address": "127.0.0.13"}, 0),
                             ({"from": "2000-01-01", "to": "2000-01-02"}, 0)]:
            page = self.service.get("/results/unreported", **query).text()
            self.assertEqual(page.count('<tr class="stream">'), found, query)
        # The stream of an hour ago started today or, just after midnight, yesterday.
        started = (utc_now() - datetime.timedelta(seconds=3600)).strftime("%Y-%m-%d")
        page = self.service.get("/results/unreported", **{"from": started, "to": today}).text()
        self.assertEqual(page.count('<tr class="stream">'), 1)
        self.assertEqual(self.service.get("/results/unreported", address="<x>").status, 400)
        self.assertEqual(self.service.get("/results/unreported", login=None).status, 401)

    def test_the_overview_counts_per_day(self):
        page = self.service.get("/results/overview").text()
        rows = re.findall(r'<td class="verified">(\d+)</td><td class="unverified">(\d+)</td>'
                          r'<td class="unreported">(\d+)</td><td class="ratio-median" data-value="([^"]*)">', page)
        totals = [sum(int(r[i]) for r in rows) for i in range(3)]
        self.assertEqual(totals, [2, 1, 1])
        self.assertIn("0.95", [r[3] for r in rows])
        self.assertIn("Verified tests, unverified uploads, streams never reported", page)


if __name__ == "__main__":
    sys.exit(rs.run_unit_tests_on_backend(sys.modules[__name__]))
