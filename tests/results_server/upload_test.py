"""The results service on real nginx + PHP-FPM: uploads in every iperf 2
format the relay reads, the relay's own upload (real Benchrelay, iperf and
wget), hostile inputs, the login, the list's filters and the exports.

    RESULTS_TEST_DATABASE=sqlite|postgresql BENCHRELAY=path python3 upload_test.py

Exits 77 (skipped) when nginx, PHP-FPM or the chosen database is missing."""

import csv
import io
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import results_service as rs  # noqa: E402
from waiting import wait_until  # noqa: E402

TESTDATA = os.path.join(rs.SOURCE_ROOT, "relay", "testdata")
MIB = 1024 * 1024
BACKEND = None


def fixture_log(name: str) -> bytes:
    """A captured iperf 2.1.8 report as the relay logs it: from the line of
    the new test on, each line ended by CR LF."""
    with open(os.path.join(TESTDATA, name), encoding="latin-1") as f:
        lines = f.read().splitlines()
    first = next(i for i, line in enumerate(lines) if "connected with" in line)
    return rs.crlf("\n".join(lines[first:]))


def interval(start, end, size, rate, jitter, lost, total):
    return {"start": start, "end": end, "bytes": round(size), "bits_per_second": rate,
            "jitter_ms": jitter, "lost": lost, "total": total}


M = 1048576.0
# Each format the relay reads, with the numbers the log says: peer, summary
# and (first, last, count of) intervals.
FORMAT_CASES = [
    ("clean 3 s, four decimals", fixture_log("iperf218_clean_3s.txt"),
     ("127.0.0.1", 51324, "127.0.0.1", 15001),
     interval(0, 3.0011, 3.75 * M, 10.5e6, 0.001, 0, 2678),
     interval(0, 1, 1.25 * M, 10.5e6, 0.005, 0, 893), interval(2, 3, 1.25 * M, 10.5e6, 0.0, 0, 891), 3),
    ("2 s test", fixture_log("iperf218_2s.txt"), ("127.0.0.1", 55723, "127.0.0.1", 15001),
     interval(0, 2.0007, 2.5 * M, 10.5e6, 0.001, 0, 1786),
     interval(0, 1, 1.25 * M, 10.5e6, 0.001, 0, 893), interval(1, 2, 1.25 * M, 10.5e6, 0.001, 0, 892), 2),
    ("unpadded loss in hundreds", fixture_log("iperf218_small_loss.txt"),
     ("127.0.0.1", 59561, "127.0.0.1", 15001),
     interval(0, 3.0002, 43.1 * M, 120e6, 0.0, 1371, 32103),
     interval(0, 1, 14.3 * M, 120e6, 0.002, 519, 10702), interval(2, 3, 14.5 * M, 122e6, 0.0, 350, 10699), 3),
    ("six-digit loss, padded rate", fixture_log("iperf218_six_digit_loss.txt"),
     ("127.0.0.1", 55623, "127.0.0.1", 15001),
     interval(0, 4.996, 43.8 * M, 73.6e6, 0.002, 300930, 760289),
     interval(0, 1, 3.69 * M, 30.9e6, 0.0, 91862, 130546),
     interval(4, 4.996, 14.6 * M, 123e6, 0.002, 19503, 172935), 5),
    ("out-of-order notices", fixture_log("iperf218_out_of_order.txt"),
     ("127.0.0.1", 34475, "127.0.0.1", 15001),
     interval(0, 3.1988, 4.49 * M, 11.8e6, 0.002, 0, 3201),
     interval(0, 1, 1.40 * M, 11.8e6, 0.002, 0, 1001), interval(2, 3, 1.40 * M, 11.8e6, 0.003, 0, 1000), 3),
    ("classic 0.0- 1.0 with padded loss", rs.crlf(
        "[  3] local 203.0.113.2 port 5001 connected with 198.51.100.1 port 40000\n"
        "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams\n"
        "[  3]  0.0- 1.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms    0/  852 (0%)\n"
        "[  3]  1.0- 2.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms   14/  852 (1.6%)\n"
        "[  3]  2.0- 3.0 sec   128 KBytes  1.05 Mbits/sec   0.020 ms    0/   89 (0%)\n"
        "[  3]  0.0- 3.0 sec  2.51 MBytes  7.02 Mbits/sec   0.032 ms   14/ 1793 (0.78%)\n"
        "[  3]  0.0- 3.0 sec  1 datagrams received out-of-order\n"),
     ("198.51.100.1", 40000, "203.0.113.2", 5001),
     interval(0, 3, 2.51 * M, 7.02e6, 0.032, 14, 1793),
     interval(0, 1, 1.19 * M, 10e6, 0.02, 0, 852), interval(2, 3, 128 * 1024, 1.05e6, 0.02, 0, 89), 3),
    ("two decimals with enhanced fields and [ *1]", rs.crlf(
        "[  1] local 127.0.0.1%lo port 5001 connected with 127.0.0.1 port 44411 (sock=3) (peer 2.1.8)\n"
        "[  1] 0.00-1.00 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 3/892 (0.34%) 0.1/0.0/0.9/0.0 ms\n"
        "[  1] 1.00-2.00 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 0/892 (0%) 0.1/0.0/0.9/0.0 ms\n"
        "[ *1] 0.00-2.50 sec  3.12 MBytes  10.5 Mbits/sec   0.011 ms 3/2230 (0.13%)\n"),
     ("127.0.0.1", 44411, "127.0.0.1", 5001),
     interval(0, 2.5, 3.12 * M, 10.5e6, 0.011, 3, 2230),
     interval(0, 1, 1.25 * M, 10.5e6, 0.011, 3, 892), interval(1, 2, 1.25 * M, 10.5e6, 0.011, 0, 892), 2),
    ("[*1] without spaces, long test", rs.crlf(
        "[  1] local 2001:db8::2 port 5001 connected with 2001:db8::1 port 50000\n"
        + "".join(f"[  1] {i}.0000-{i + 1}.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\n"
                  for i in range(60))
        + "[*1] 0.0000-60.0004 sec  75.0 MBytes  10.5 Mbits/sec   0.001 ms 7/53520 (0.013%)\n"),
     ("2001:db8::1", 50000, "2001:db8::2", 5001),
     interval(0, 60.0004, 75 * M, 10.5e6, 0.001, 7, 53520),
     interval(0, 1, 1.25 * M, 10.5e6, 0.001, 0, 892), interval(59, 60, 1.25 * M, 10.5e6, 0.001, 0, 892), 60),
]


class ServiceTest(unittest.TestCase):
    """One service for the class; each test sees only what it stored."""

    @classmethod
    def setUpClass(cls):
        cls.service = BACKEND.service()

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()

    def assertInterval(self, got, want):
        self.assertEqual(set(got), set(want))
        for key, value in want.items():
            self.assertAlmostEqual(got[key], value, places=6, msg=key)

    def stored_ids(self):
        return [t["id"] for t in self.service.exported()]


class FormatTest(ServiceTest):
    def test_each_iperf2_format_is_stored_and_parsed(self):
        for name, log, peer, summary, first, last, count in FORMAT_CASES:
            with self.subTest(name):
                answer = self.service.upload(log)
                self.assertEqual(answer.status, 200, answer.text())
                test = self.service.exported()[0]
                self.assertTrue(test["parsed"])
                self.assertEqual((test["peer"]["peer_address"], test["peer"]["peer_port"],
                                  test["peer"]["local_address"], test["peer"]["local_port"]), peer)
                self.assertInterval(test["summary"], summary)
                self.assertEqual(len(test["intervals"]), count)
                self.assertInterval(test["intervals"][0], first)
                self.assertInterval(test["intervals"][-1], last)
                self.assertEqual(test["log_size"], len(log))
                self.assertEqual(self.service.get(f"/results/{test['id']}/log").body, log)

    def test_a_log_that_does_not_parse_is_kept_unparsed(self):
        for name, log in [("text", b"hello\r\nnot a report\r\n"), ("empty", b""),
                          ("header only", rs.crlf("[ ID] Interval       Transfer     Bandwidth"))]:
            with self.subTest(name):
                self.assertEqual(self.service.upload(log).status, 200)
                test = self.service.exported()[0]
                self.assertFalse(test["parsed"])
                self.assertIsNone(test["summary"])
                self.assertEqual(test["intervals"], [])
                self.assertEqual(self.service.get(f"/results/{test['id']}/log").body, log)
                page = self.service.get(f"/results/{test['id']}")
                self.assertEqual(page.status, 200)
                self.assertIn("not a report iperf 2 writes", page.text())


class RelayUploadTest(unittest.TestCase):
    """The relay's own upload: real Benchrelay running Debian's iperf 2,
    a real iperf client, the real wget posting to the service."""

    def setUp(self):
        benchrelay = os.environ.get("BENCHRELAY", "")
        for program in ("iperf", "wget"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")
        if not os.path.exists(benchrelay):
            self.skipTest("BENCHRELAY does not name the built Benchrelay")
        self.service = BACKEND.service()
        self.addCleanup(self.service.remove)
        self.tree = tempfile.mkdtemp(prefix="results-relay-")
        self.addCleanup(shutil.rmtree, self.tree, True)
        for sub in ("bin", "work", "temp"):
            os.makedirs(os.path.join(self.tree, sub))
        shutil.copy(benchrelay, os.path.join(self.tree, "bin", "Benchrelay"))
        with open(os.path.join(self.tree, "bin", "linecheck.ini"), "w") as f:
            f.write(f"results_url={self.service.url(rs.UPLOAD_PATH)}\n")

    def test_the_relays_upload_is_stored_with_its_address_and_intervals(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C", "HOME": "/nonexistent",
               "TEMP": os.path.join(self.tree, "temp")}
        relay = subprocess.Popen([os.path.join(self.tree, "bin", "Benchrelay")], cwd=os.path.join(self.tree, "work"),
                                 env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.assertTrue(wait_until(self._iperf_listens, 15),
                            "the relay's iperf does not listen on UDP 5001")
            subprocess.run(["iperf", "-c", "127.0.0.1", "-u", "-t", "3"], check=True, capture_output=True,
                           timeout=30)
            tests = wait_until(self.service.exported, 20, interval=0.2)
        finally:
            os.killpg(relay.pid, signal.SIGKILL)
            relay.wait(10)
        self.assertEqual(len(tests), 1)
        test = tests[0]
        with open(os.path.join(self.tree, "work", "iperf.log"), "rb") as f:
            log = f.read()
        self.assertEqual(self.service.get(f"/results/{test['id']}/log").body, log)
        self.assertEqual(test["client_address"], "127.0.0.1")
        self.assertEqual(test["file_name"], "duvorada.log")
        self.assertEqual(test["content_type"], rs.RELAY_CONTENT_TYPE)
        self.assertTrue(test["parsed"])
        # The stored numbers are the log's: read here on their own.
        lines = [line for line in log.decode("latin-1").split("\r\n") if " sec " in line and "ms" in line]
        reports = [re.search(r"(\d+\.\d+)-\s*(\d+\.\d+) sec .* ([\d.]+) ms +(\d+)/\s*(\d+)", line).groups()
                   for line in lines]
        summary = reports[-1]
        self.assertEqual(float(summary[0]), 0.0)
        self.assertAlmostEqual(test["summary"]["end"], float(summary[1]))
        self.assertEqual((test["summary"]["lost"], test["summary"]["total"]), (int(summary[3]), int(summary[4])))
        self.assertEqual(len(test["intervals"]), len(reports) - 1)
        for got, want in zip(test["intervals"], reports[:-1]):
            self.assertEqual((got["start"], got["end"], got["jitter_ms"], got["lost"], got["total"]),
                             (float(want[0]), float(want[1]), float(want[2]), int(want[3]), int(want[4])))
        self.assertIn("connected with 127.0.0.1", log.decode("latin-1"))

    @staticmethod
    def _iperf_listens() -> bool:
        with open("/proc/net/udp") as f:
            return any(":1389 " in line for line in f)  # 5001


HOSTILE_LOG = (b"[  1] local 127.0.0.1 port 5001 connected with 127.0.0.1 port 4000\r\n"
               b"<script>alert(1)</script><img src=x onerror=alert(2)>\r\n"
               b"\x00\x01\x07\x1b[31m bell and escape \xff\xfe bytes\r\n"
               b"[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\r\n"
               b"[  1] 1.0000-2.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 5/892 (0.56%)\r\n"
               b"[  1] 2.0000-3.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\r\n"
               b"[  1] 0.0000-3.0018 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 5/2676 (0.19%)\r\n")


class HostileInputTest(ServiceTest):
    def test_html_and_control_bytes_are_stored_as_they_came_and_shown_as_text(self):
        self.assertEqual(self.service.upload(HOSTILE_LOG).status, 200)
        test = self.service.exported()[0]
        self.assertEqual(self.service.get(f"/results/{test['id']}/log").body, HOSTILE_LOG)
        page = self.service.get(f"/results/{test['id']}")
        self.assertEqual(page.status, 200)
        html = page.text()
        self.assertNotIn("<script", html)
        self.assertNotIn("<img", html)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", html)
        self.assertNotRegex(html, "[\x00-\x08\x0b\x0c\x0e-\x1f]")
        policy = page.headers["Content-Security-Policy"]
        self.assertIn("default-src 'none'", policy)
        self.assertNotIn("script-src", policy)
        self.assertNotIn("unsafe-inline", policy)
        self.assertEqual(page.headers["X-Content-Type-Options"], "nosniff")
        download = self.service.get(f"/results/{test['id']}/log")
        self.assertEqual(download.headers["Content-Type"], "application/octet-stream")
        self.assertIn("attachment", download.headers["Content-Disposition"])

    def test_a_log_value_is_never_a_spreadsheet_formula(self):
        log = rs.crlf("[  1] local =HYPERLINK(\"x\") port 5001 connected with @SUM(A1) port 40000\n"
                      "[  1] 0.0000-3.0018 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)")
        self.assertEqual(self.service.upload(log).status, 200)
        test = self.service.exported()[0]
        self.assertEqual(test["peer"]["peer_address"], "@SUM(A1)")
        rows = list(csv.DictReader(io.StringIO(self.service.get("/results.csv").text())))
        row = next(r for r in rows if int(r["id"]) == test["id"])
        self.assertEqual(row["peer_address"], "'@SUM(A1)")
        self.assertEqual(row["local_address"], "'=HYPERLINK(\"x\")")

    def test_refused_requests_store_nothing(self):
        before = self.stored_ids()
        boundary = "FILEUPLOAD"
        other_field = (b"--FILEUPLOAD\r\nContent-Disposition: form-data; name='other'; filename='duvorada.log'\r\n"
                       b"Content-Type: text/plain\r\n\r\nx\r\n--FILEUPLOAD--\r\n")
        cases = [
            ("a body of 2 MiB", "POST", rs.relay_body(b"x" * (2 * MIB)), rs.RELAY_CONTENT_TYPE, 413),
            ("a body just over 1 MiB", "POST", rs.relay_body(b"x" * MIB), rs.RELAY_CONTENT_TYPE, 413),
            ("not multipart", "POST", b"userfile=abc", "application/x-www-form-urlencoded", 400),
            ("no content type", "POST", rs.relay_body(b"x\r\n"), None, 400),
            ("no userfile part", "POST", other_field, f"multipart/form-data; boundary={boundary}", 400),
            ("a GET", "GET", None, None, 405),
            ("a PUT", "PUT", rs.relay_body(b"x\r\n"), rs.RELAY_CONTENT_TYPE, 405),
        ]
        for name, method, body, content_type, status in cases:
            with self.subTest(name):
                headers = {} if content_type is None else {"Content-Type": content_type}
                answer = self.service.request(method, rs.UPLOAD_PATH, body=body, headers=headers)
                self.assertEqual(answer.status, status, answer.text())
        self.assertEqual(self.stored_ids(), before)

    def test_a_log_of_just_under_1_mib_is_taken(self):
        line = b"[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\r\n"
        log = line * ((MIB - 200) // len(line))
        self.assertLessEqual(len(rs.relay_body(log)), MIB)
        self.assertEqual(self.service.upload(log).status, 200)
        test = self.service.exported()[0]
        self.assertEqual(self.service.get(f"/results/{test['id']}/log").body, log)

    def test_a_forged_forwarded_address_from_a_client_is_ignored(self):
        self.assertEqual(self.service.upload(b"x\r\n", {"X-Forwarded-For": "203.0.113.77"}).status, 200)
        self.assertEqual(self.service.exported()[0]["client_address"], "127.0.0.1")

    def test_unknown_paths_are_not_found(self):
        for path in ["/", "/results/0", "/results/abc", "/results/1/log/x", "/lib/store.php",
                     "/public/results.php", "/results.ini", "/results.sqlite", "/router.php"]:
            with self.subTest(path):
                self.assertEqual(self.service.get(path).status, 404)


class LoginTest(ServiceTest):
    PAGES = ["/results/", "/results/1", "/results/1/log", "/results.jsonl", "/results.csv",
             "/results/?address=127.0.0.1"]

    @classmethod
    def setUpClass(cls):
        # Four wrong logins on each page: more than the failed logins an
        # address may have (LoginLimitTest tries that limit).
        cls.service = BACKEND.service(settings={"failed_logins_per_hour": "0"})

    def test_the_pages_need_the_login(self):
        self.assertEqual(self.service.upload(HOSTILE_LOG).status, 200)
        for login in [None, (rs.ADMIN_USER, "wrong password"), ("someone", rs.ADMIN_PASSWORD),
                      (rs.ADMIN_USER, ""), ("", "")]:
            for path in self.PAGES:
                with self.subTest(login=login, path=path):
                    answer = self.service.get(path, login=login)
                    self.assertEqual(answer.status, 401)
                    self.assertIn("Basic", answer.headers["WWW-Authenticate"])
                    self.assertNotIn(b"127.0.0.1", answer.body)
                    self.assertNotIn(b"script", answer.body)
        for path in self.PAGES:
            with self.subTest(path=path):
                self.assertEqual(self.service.get(path).status, 200)

    def test_without_a_password_hash_every_page_is_closed(self):
        for settings in [None, {"admin_user": rs.ADMIN_USER, "admin_password_hash": ""}]:
            service = BACKEND.service(settings=settings, login=False)
            try:
                self.assertEqual(service.upload(b"x\r\n").status, 200)
                for path in self.PAGES:
                    with self.subTest(settings=settings, path=path):
                        self.assertEqual(service.get(path).status, 401)
                        self.assertEqual(service.get(path, login=("", "")).status, 401)
                if settings is None:  # created with the defaults, all empty
                    with open(os.path.join(service.data_dir, "results.ini")) as f:
                        text = f.read()
                    self.assertIn("admin_password_hash=\n", text)
            finally:
                service.remove()


class SetPasswordTest(unittest.TestCase):
    def test_the_login_it_writes_opens_the_pages_and_other_settings_stay(self):
        service = BACKEND.service(settings={"trusted_proxies": "127.0.0.1"}, login=False)
        try:
            ini = os.path.join(service.data_dir, "results.ini")
            with open(ini) as f:
                before = f.read()
            script = os.path.join(rs.SERVICE_DIR, "bin", "set-password.php")
            for user, password, code in [("op", "short", 2), ("has space", "long enough 1", 2),
                                         ("op", "long enough 1", 0)]:
                with self.subTest(user=user, password=password):
                    run = subprocess.run(["php", script, service.data_dir, user], input=password + "\n",
                                         capture_output=True, text=True)
                    self.assertEqual(run.returncode, code, run.stderr)
            with open(ini) as f:
                after = f.read()
            self.assertNotIn("long enough 1", after)
            for line in before.splitlines():
                if not line.startswith(("admin_user=", "admin_password_hash=")):
                    self.assertIn(line, after.splitlines())
            self.assertEqual(service.get("/results/", login=("op", "long enough 1")).status, 200)
            self.assertEqual(service.get("/results/", login=("op", "long enough 2")).status, 401)
        finally:
            service.remove()


class ProxyTest(unittest.TestCase):
    def test_a_trusted_proxys_forwarded_address_is_kept(self):
        service = BACKEND.service(settings={"trusted_proxies": "192.0.2.9, 127.0.0.1"})
        try:
            cases = [("203.0.113.5", "203.0.113.5"), ("198.51.100.7, 203.0.113.6", "203.0.113.6"),
                     ("203.0.113.8, 192.0.2.9", "203.0.113.8"), ("not-an-address", "127.0.0.1"),
                     ("", "127.0.0.1")]
            for header, stored in cases:
                with self.subTest(header):
                    self.assertEqual(service.upload(b"x\r\n", {"X-Forwarded-For": header}).status, 200)
                    self.assertEqual(service.exported()[0]["client_address"], stored)
        finally:
            service.remove()


class ListAndExportTest(unittest.TestCase):
    """A store with tests from several addresses and days."""

    @classmethod
    def setUpClass(cls):
        cls.service = BACKEND.service(settings={"trusted_proxies": "127.0.0.1"})
        cls.addresses = ["203.0.113.5", "203.0.113.50", "203.0.113.6", "198.51.100.5"] * 20
        for n, address in enumerate(cls.addresses):
            log = FORMAT_CASES[n % len(FORMAT_CASES)][1]
            assert cls.service.upload(log, {"X-Forwarded-For": address}).status == 200

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()

    def test_filters_by_address_exact_or_prefix(self):
        cases = [("203.0.113.5", 20), ("203.0.113.5*", 40), ("203.0.113.*", 60), ("198.51.100.5", 20),
                 ("*", 80), ("", 80), ("192.0.2.1", 0)]
        for address, count in cases:
            with self.subTest(address):
                tests = self.service.exported(address=address)
                self.assertEqual(len(tests), count)
                if address.endswith("*"):
                    self.assertTrue(all(t["client_address"].startswith(address[:-1]) for t in tests))
                elif address:
                    self.assertTrue(all(t["client_address"] == address for t in tests))

    def test_filters_by_date(self):
        today = time.strftime("%Y-%m-%d", time.gmtime())
        for query, count in [({"from": today}, 80), ({"to": today}, 80), ({"from": today, "to": today}, 80),
                             ({"to": "2001-01-01"}, 0), ({"from": "2999-12-31"}, 0),
                             ({"from": today, "address": "203.0.113.6"}, 20)]:
            with self.subTest(query):
                self.assertEqual(len(self.service.exported(**query)), count)

    def test_list_is_newest_first_and_paged(self):
        tests = self.service.exported()
        self.assertEqual([t["id"] for t in tests], sorted((t["id"] for t in tests), reverse=True))
        self.assertEqual(len(tests), 80)
        first = self.service.get("/results/")
        self.assertEqual(first.status, 200)
        html = first.text()
        self.assertEqual(html.count('<tr class="loss">') + html.count("<tr><td"), 50)
        self.assertIn(f'href="/results/{tests[0]["id"]}"', html)
        self.assertIn('rel="next" href="/results/?page=2"', html)
        second = self.service.get("/results/", page="2").text()
        self.assertIn(f'href="/results/{tests[-1]["id"]}"', second)
        self.assertNotIn('rel="next"', second)
        self.assertIn('rel="prev"', second)
        filtered = self.service.get("/results/", address="203.0.113.5*").text()
        self.assertNotIn("198.51.100.5<", filtered)
        self.assertIn("203.0.113.50", filtered)

    def test_bad_queries_are_refused(self):
        for query in [{"address": "<script>"}, {"address": "1.2.3.4'--"}, {"from": "2026-13-01"},
                      {"to": "yesterday"}, {"page": "0"}, {"page": "-1"}, {"page": "x"}]:
            for path in ["/results/", "/results.jsonl", "/results.csv"]:
                with self.subTest(query=query, path=path):
                    answer = self.service.get(path, **query)
                    self.assertEqual(answer.status, 400)
                    self.assertNotIn("<script>", answer.text())

    def test_jsonl_and_csv_carry_the_same_tests(self):
        tests = self.service.exported(address="203.0.113.6")
        answer = self.service.get("/results.csv", address="203.0.113.6")
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.headers["Content-Type"].startswith("text/csv"))
        rows = list(csv.DictReader(io.StringIO(answer.text())))
        self.assertEqual([int(r["id"]) for r in rows], [t["id"] for t in tests])
        for row, test in zip(rows, tests):
            self.assertEqual(row["client_address"], test["client_address"])
            self.assertEqual(float(row["bits_per_second"]), test["summary"]["bits_per_second"])
            self.assertEqual(int(row["lost"]), test["summary"]["lost"])
            self.assertEqual(int(row["intervals"]), len(test["intervals"]))
        for test in tests:
            for key in ["id", "arrival", "client_address", "parsed", "summary", "intervals"]:
                self.assertIn(key, test)
            self.assertRegex(test["arrival"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
            for i in test["intervals"]:
                self.assertEqual(set(i), {"start", "end", "bytes", "bits_per_second", "jitter_ms", "lost",
                                          "total"})

    def test_a_test_page_shows_summary_chart_and_intervals(self):
        tests = self.service.exported()
        lossy = next(t for t in tests if t["summary"]["lost"] > 0)
        html = self.service.get(f"/results/{lossy['id']}").text()
        self.assertIn("<svg", html)
        points = re.findall(r'<circle class="point( loss)?"', html)
        self.assertEqual(len(points), len(lossy["intervals"]))
        self.assertEqual(sum(1 for p in points if p), sum(1 for i in lossy["intervals"] if i["lost"] > 0))
        self.assertEqual(html.count("<tr") - 1, len(lossy["intervals"]))
        self.assertIn(f'href="/results/{lossy["id"]}/log"', html)
        self.assertEqual(self.service.get(f"/results/{tests[0]['id'] + 1000}").status, 404)


class StoreFailureTest(unittest.TestCase):
    def test_a_store_that_cannot_be_written_answers_503_and_says_why(self):
        service = rs.ResultsService(settings={"dsn": "sqlite:/nonexistent/results.sqlite"})
        try:
            answer = service.upload(HOSTILE_LOG)
            self.assertEqual(answer.status, 503)
            self.assertEqual(answer.headers["Retry-After"], "30")
            self.assertNotIn(b"OK", answer.body)
            self.assertEqual(service.get("/results/").status, 503)
            # The operator sees why, on the service's own output.
            line = "results: 503 POST /raruzadizuvavavir.php from 127.0.0.1: store unreachable"
            wait_until(lambda: line in service.log(), 5)
            self.assertIn(line, service.log())
        finally:
            service.remove()


class RunScriptTest(unittest.TestCase):
    def test_ended_it_leaves_no_process_and_no_files(self):
        service = rs.ResultsService()
        try:
            self.assertEqual(len(os.listdir(service.tmp)), 1)  # its run-time directory
            self.assertEqual(service.upload(b"x\r\n").status, 200)
            children = rs.descendants(service.process.pid)
            names = set()
            for pid in children:
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        names.add(f.read().strip())
                except OSError:
                    pass
            self.assertIn("nginx", names)
            self.assertTrue(any(n.startswith("php-fpm") for n in names), names)
            service.stop()
            self.assertEqual(service.process.returncode, 0)
            wait_until(lambda: not any(rs.alive(p) for p in children), 5)
            self.assertEqual([p for p in children if rs.alive(p)], [])
            self.assertEqual(os.listdir(service.tmp), [])
        finally:
            service.remove()

    def test_without_nginx_php_serves_the_same_paths(self):
        service = rs.ResultsService(environment={"RESULTS_NGINX": "/nonexistent/nginx"})
        try:
            self.assertIn("built-in server serves instead", service.log())
            self.assertEqual(service.upload(HOSTILE_LOG).status, 200)
            self.assertEqual(service.upload(b"x" * (2 * MIB)).status, 413)
            test = service.exported()[0]
            self.assertEqual(service.get(f"/results/{test['id']}/log").body, HOSTILE_LOG)
            self.assertEqual(service.get(f"/results/{test['id']}", login=None).status, 401)
            self.assertEqual(service.get("/lib/store.php").status, 404)
            children = rs.descendants(service.process.pid)
            service.stop()
            self.assertEqual(service.process.returncode, 0)
            wait_until(lambda: not any(rs.alive(p) for p in children), 5)
            self.assertEqual([p for p in children if rs.alive(p)], [])
        finally:
            service.remove()

    def test_the_schema_carries_its_version(self):
        if BACKEND.name != "sqlite":
            self.skipTest("reads the SQLite file")
        service = rs.ResultsService()
        try:
            self.assertEqual(service.upload(b"x\r\n").status, 200)
            with sqlite3.connect(os.path.join(service.data_dir, "results.sqlite")) as db:
                self.assertEqual(db.execute("SELECT version FROM schema_version ORDER BY version").fetchall(),
                                 [(1,), (2,), (3,), (4,), (5,)])
                self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
                indexes = {row[1] for row in db.execute("SELECT * FROM sqlite_master WHERE type = 'index'")}
                self.assertTrue({"tests_by_arrival", "tests_by_address", "tests_for_overview", "tests_for_verification",
                                 "streams_by_client", "streams_by_test", "streams_by_start"} <= indexes)
        finally:
            service.remove()


class DeploymentTest(unittest.TestCase):
    """The production examples under deploy/ as Debian's nginx and
    PHP-FPM read them (-t: read and check, nothing started)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="results-deploy-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.deploy = os.path.join(rs.SERVICE_DIR, "deploy")

    def test_the_nginx_site_is_accepted(self):
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed")
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=results.example.net"], check=True, capture_output=True)
        proxies = os.path.join(self.dir, "trusted-proxies.conf")
        with open(proxies, "w") as f:
            f.write("10.0.0.0/8 1;\n2001:db8::/32 1;\n")
        real_ip = os.path.join(self.dir, "real-ip.conf")
        with open(real_ip, "w") as f:
            f.write("set_real_ip_from 10.0.0.0/8;\nset_real_ip_from 2001:db8::/32;\n"
                    "real_ip_header X-Forwarded-For;\nreal_ip_recursive on;\n")
        # Filled in as install.sh does, every path of the machine's moved here.
        with open(os.path.join(self.deploy, "nginx-site.conf.in")) as f:
            site = f.read()
        for name, value in [("@SERVER_NAME@", "results.example.net"), ("@SERVER_URL_NAME@", "results.example.net"),
                            ("@CERTIFICATE@", cert), ("@CERTIFICATE_KEY@", key),
                            ("@SESSION_COOKIE@", "results_session"),
                            ("/etc/nginx/linecheck-results/trusted-proxies.conf", proxies),
                            ("/etc/nginx/linecheck-results/real-ip.conf", real_ip),
                            ("/opt/linecheck-results/current/deploy/", self.deploy + "/"),
                            ("/var/log/nginx/", self.dir + "/"),
                            ("/run/php/", self.dir + "/")]:
            self.assertIn(name, site)
            site = site.replace(name, value)
        with open(os.path.join(self.dir, "site.conf"), "w") as f:
            f.write(site)
        shutil.copy("/etc/nginx/fastcgi_params", self.dir)
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(f"pid {self.dir}/nginx.pid;\nevents {{}}\nhttp {{ include {self.dir}/site.conf; }}\n")
        check = subprocess.run(["/usr/sbin/nginx", "-t", "-e", "stderr", "-p", self.dir, "-c",
                                os.path.join(self.dir, "nginx.conf")], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_the_php_fpm_pool_is_accepted(self):
        config = os.path.join(self.dir, "php-fpm.conf")
        with open(config, "w") as f:
            f.write(f"[global]\nerror_log = {self.dir}/php-fpm.log\n"
                    f"include = {os.path.join(self.deploy, 'php-fpm-pool.conf')}\n")
        check = subprocess.run(["/usr/sbin/php-fpm8.2", "-t", "-y", config], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)


if __name__ == "__main__":
    sys.exit(rs.run_unit_tests_on_backend(sys.modules[__name__]))
