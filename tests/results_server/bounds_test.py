"""The results service's bounds on real nginx + PHP-FPM (memory limit
64 MB): exports of large stores in bounded memory, an export that fails
part-way seen as broken, the CSV read back as a spreadsheet would.

    RESULTS_TEST_DATABASE=sqlite|postgresql python3 bounds_test.py

Exits 77 (skipped) when nginx, PHP-FPM or the chosen database is missing."""

import base64
import csv
import grp
import hashlib
import hmac
import http.client
import io
import json
import math
import os
import pwd
import re
import shutil
import tempfile
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import results_service as rs  # noqa: E402
from results_load import INTERVAL_LINE, MIB, large_log  # noqa: E402
from waiting import wait_until  # noqa: E402

BACKEND = None


def store_directly(service, log: bytes) -> None:
    """Stores a log through the service's own store code, as an upload
    would be but without the upload's size limit."""
    code = ("require $argv[1] . '/lib/service.php';"
            "$log = stream_get_contents(STDIN);"
            "Results\\Store::add(Results\\Database::open(Results\\Settings::load($argv[2])), ["
            "'name' => 'duvorada.log', 'content_type' => 'text/plain', 'log' => $log,"
            "'client_address' => '127.0.0.1', 'arrival' => gmdate('Y-m-d\\TH:i:s.000000\\Z')]);")
    subprocess.run(["php", "-d", "memory_limit=1G", "-r", code, rs.SERVICE_DIR, service.data_dir],
                   input=log, check=True, capture_output=True)


def run_sql(service, statement: str) -> list:
    """Runs one statement on the service's store, beside the service; the
    rows it gives, each a tuple of texts."""
    if BACKEND.cluster is None:
        with sqlite3.connect(os.path.join(service.data_dir, "results.sqlite")) as db:
            return [tuple(str(v) for v in row) for row in db.execute(statement).fetchall()]
    with open(os.path.join(service.data_dir, "results.ini")) as f:
        dsn = next(line for line in f if line.startswith("dsn="))
    database = dsn.split("dbname=")[1].split(";")[0].strip()
    cluster = BACKEND.cluster
    run = subprocess.run(cluster.as_user + ["/usr/bin/psql", "-h", cluster.socket_dir, "-U", "results", "-d",
                                            database, "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", statement],
                         check=True, capture_output=True, text=True)
    return [tuple(line.split("\t")) for line in run.stdout.splitlines() if line and not line.startswith(("UPDATE",
                                                                                                         "ALTER",
                                                                                                         "CREATE",
                                                                                                         "DROP",
                                                                                                         "DELETE"))]


def read_whole(service, path):
    """GET with the login: the status and the body, or IncompleteRead when
    the answer's chunked stream was cut."""
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=120)
    try:
        import base64
        token = base64.b64encode(f"{rs.ADMIN_USER}:{rs.ADMIN_PASSWORD}".encode()).decode()
        connection.request("GET", path, headers={"Authorization": "Basic " + token})
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


class LargeExportTest(unittest.TestCase):
    """Seven uploads of just under 1 MiB of intervals each, and one test of
    100,000 intervals: every export is whole under PHP-FPM's 64 MB."""

    @classmethod
    def setUpClass(cls):
        cls.service = BACKEND.service()
        cls.per_upload = (MIB - 400) // len(INTERVAL_LINE) - 1  # the last is the summary
        for n in range(7):
            answer = cls.service.upload(large_log(40000 + n))
            assert answer.status == 200, answer.text()
        store_directly(cls.service, INTERVAL_LINE * 100001)

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()

    def test_the_full_jsonl_export_is_whole(self):
        status, headers, body = read_whole(self.service, "/results.jsonl")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
        tests = [json.loads(line) for line in body.splitlines()]
        self.assertEqual(sorted(len(t["intervals"]) for t in tests), [self.per_upload] * 7 + [100000])
        self.assertEqual(sorted(t["peer"]["peer_port"] for t in tests if t["peer"]), list(range(40000, 40007)))
        for test in tests:
            self.assertEqual(test["intervals"][-1], {"start": 0.0, "end": 1.0, "bytes": 1310720,
                                                     "bits_per_second": 10.5e6, "jitter_ms": 0.001, "lost": 0,
                                                     "total": 892})

    def test_the_full_csv_export_is_whole(self):
        status, _, body = read_whole(self.service, "/results.csv")
        self.assertEqual(status, 200)
        rows = list(csv.DictReader(io.StringIO(body.decode())))
        self.assertEqual(sorted(int(r["intervals"]) for r in rows), [self.per_upload] * 7 + [100000])

    def test_the_test_of_100000_intervals_has_its_log_and_list_entry(self):
        big = next(t for t in self.service.exported() if len(t["intervals"]) == 100000)
        page = self.service.get("/results/")
        self.assertEqual(page.status, 200)
        self.assertIn(f'href="/results/{big["id"]}"', page.text())
        log = self.service.get(f"/results/{big['id']}/log")
        self.assertEqual(log.body, INTERVAL_LINE * 100001)


class BrokenExportTest(unittest.TestCase):
    def test_an_export_that_fails_after_its_start_is_cut(self):
        service = BACKEND.service()
        self.addCleanup(service.remove)
        for n in range(3):
            self.assertEqual(service.upload(large_log(41000 + n)).status, 200)
        oldest = min(t["id"] for t in service.exported())
        # The oldest test's intervals now fail to read (an integer overflow
        # in both databases), so an export fails after the newer tests went
        # out with its 200.
        run_sql(service, "ALTER TABLE intervals RENAME TO intervals_kept")
        run_sql(service, "CREATE VIEW intervals AS SELECT * FROM intervals_kept WHERE CASE WHEN test_id = "
                         f"{oldest} THEN abs(lost - lost - 9223372036854775807 - 1) ELSE 0 END = 0")
        for path in ["/results.jsonl", "/results.csv"]:
            with self.subTest(path):
                with self.assertRaises(http.client.IncompleteRead) as cut:
                    read_whole(service, path)
                if path.endswith("jsonl"):
                    first = cut.exception.partial.splitlines()[0]
                    self.assertEqual(len(json.loads(first)["intervals"]), (MIB - 400) // len(INTERVAL_LINE) - 1)
        # The operator sees why, on the service's own output.
        wait_until(lambda: "results: /results.csv: SQLSTATE" in service.log(), 10, 0.1)
        self.assertIn("results: /results.jsonl: SQLSTATE", service.log())
        self.assertIn("results: /results.csv: SQLSTATE", service.log())


class CsvTest(unittest.TestCase):
    def test_values_stay_one_cell_and_never_a_formula(self):
        service = BACKEND.service()
        self.addCleanup(service.remove)
        cases = [("a\\\",=1+1,\\\"", "a\\\",=1+1,\\\""), ("=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"),
                 ("@SUM(A1)", "'@SUM(A1)"), ("+1+1", "'+1+1"), ("-1+1", "'-1+1"), ("a\"b\\", "a\"b\\"),
                 ("-5", "-5")]
        for peer, cell in cases:
            log = rs.crlf(f"[  1] local 203.0.113.2 port 5001 connected with {peer} port 40000\n"
                          "[  1] 0.0000-3.0018 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)")
            self.assertEqual(service.upload(log).status, 200)
        answer = service.get("/results.csv")
        self.assertEqual(answer.status, 200)
        rows = list(csv.reader(io.StringIO(answer.text(), newline="")))
        header, rows = rows[0], rows[1:]
        self.assertEqual(len(rows), len(cases))
        for row, (peer, cell) in zip(reversed(rows), cases):
            with self.subTest(peer):
                self.assertEqual(len(row), len(header))
                self.assertEqual(row[header.index("peer_address")], cell)
                self.assertEqual(row[header.index("local_address")], "203.0.113.2")


class PurgeTest(unittest.TestCase):
    """The store's bounds: the oldest tests go, the newest stay."""

    def service(self, **settings):
        service = BACKEND.service(settings={k: str(v) for k, v in settings.items()})
        self.addCleanup(service.remove)
        return service

    def purge(self, service):
        run = subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "purge.php"), service.data_dir],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def ids(self, service):
        return [t["id"] for t in service.exported()]

    def test_tests_past_the_retention_go(self):
        service = self.service(retention_days=30, purge_every=0)
        for n in range(6):
            self.assertEqual(service.upload(f"test {n}\r\n".encode()).status, 200)
        ids = sorted(self.ids(service))
        for test_id, days in zip(ids, [400, 40, 31]):
            arrival = time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime(time.time() - days * 86400))
            run_sql(service, f"UPDATE tests SET arrival = '{arrival}' WHERE id = {test_id}")
        arrival = time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime(time.time() - 29 * 86400))
        run_sql(service, f"UPDATE tests SET arrival = '{arrival}' WHERE id = {ids[3]}")
        self.assertIn("purged 3 tests older than 30 days", self.purge(service))
        self.assertEqual(sorted(self.ids(service)), ids[3:])
        self.assertIn("purged 0 tests", self.purge(service))

    def test_the_oldest_go_down_to_the_size_bound(self):
        service = self.service(max_store_mb=5, purge_every=0)
        for n in range(5):
            self.assertEqual(service.upload(large_log(42000 + n)).status, 200)
        ids = self.ids(service)
        self.assertIn("purged 0 tests older than 0 days and 3 for the size bound of 5 MB", self.purge(service))
        self.assertEqual(self.ids(service), ids[:2])
        # Each test is about 2 MB: 1 MiB of log and its rows.
        self.assertEqual([t["peer"]["peer_port"] for t in service.exported()], [42004, 42003])

    def test_uploads_purge_after_their_answer(self):
        service = self.service(max_store_mb=5, purge_every=1)
        for n in range(5):
            self.assertEqual(service.upload(large_log(43000 + n)).status, 200)
        wait_until(lambda: len(self.ids(service)) <= 2, 30, 0.2)
        self.assertEqual([t["peer"]["peer_port"] for t in service.exported()], [43004, 43003])
        self.assertIn("for the size bound", service.log())


def rate_log(rate_mbit: float, lost: int) -> bytes:
    return rs.crlf("[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1 port 40000\n"
                   f"[  1] 0.0000-10.0000 sec  12.5 MBytes  {rate_mbit} Mbits/sec   0.001 ms {lost}/8900 (0%)")


def intervals_log(rate_mbit: float) -> bytes:
    """A 3-second report: three intervals and the summary."""
    return rs.crlf("[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1 port 40000\n"
                   + "".join(f"[  1] {s}.0000-{s + 1}.0000 sec  1.25 MBytes  {rate_mbit} Mbits/sec   0.001 ms "
                             f"0/890 (0%)\n" for s in range(3))
                   + f"[  1] 0.0000-3.0000 sec  3.75 MBytes  {rate_mbit} Mbits/sec   0.001 ms 0/2670 (0%)")


class OverviewTest(unittest.TestCase):
    """The overview's numbers against the stored tests, computed here."""

    DAYS = {"2026-03-01": [(r, 1 if r % 30 == 0 else 0) for r in range(10, 120, 10)],
            "2026-03-02": [(55.5, 0), (12.25, 3), (99.0, 0), (70.0, 0)],
            "2026-03-04": [(33.0, 5)]}

    @classmethod
    def setUpClass(cls):
        cls.service = BACKEND.service(settings={"trusted_proxies": "127.0.0.0/8"})
        for day, tests in cls.DAYS.items():
            for n, (rate, lost) in enumerate(tests):
                address = "203.0.113.%d" % (n + 1) if n % 3 else "198.51.100.%d" % (n + 1)
                answer = cls.service.upload(rate_log(rate, lost), {"X-Forwarded-For": address})
                assert answer.status == 200
                test_id = int(answer.text().split()[1])
                run_sql(cls.service, f"UPDATE tests SET arrival = '{day}T{10 + n:02d}:00:00.000000Z' "
                                     f"WHERE id = {test_id}")
        answer = cls.service.upload(b"not a report\r\n")
        run_sql(cls.service, f"UPDATE tests SET arrival = '2026-03-04T12:00:00.000000Z' "
                             f"WHERE id = {int(answer.text().split()[1])}")

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()

    def expected(self, address_prefix=""):
        by_day = {}
        for test in self.service.exported(**{"from": "2026-02-28", "to": "2026-03-05"}):
            if test["client_address"].startswith(address_prefix):
                by_day.setdefault(test["arrival"][:10], []).append(test)
        rows = {}
        for day, tests in by_day.items():
            rates = sorted(t["summary"]["bits_per_second"] for t in tests if t["summary"])
            n = len(rates)
            rows[day] = {"tests": len(tests), "rated": n,
                         "median": rates[math.ceil(n / 2) - 1] if n else None,
                         "p10": rates[-(-n // 10) - 1] if n else None,
                         "lossy": sum(1 for t in tests if t["summary"] and t["summary"]["lost"] > 0)}
        return rows

    def shown(self, **query):
        answer = self.service.get("/results/overview", **query)
        self.assertEqual(answer.status, 200, answer.text())
        html = answer.text()
        self.assertNotIn("<script", html)
        self.assertEqual(html.count("<svg"), 3)
        rows = {}
        pattern = (r'<tr class="day"><td class="text">([\d-]+)</td><td class="tests">(\d+)</td>'
                   r'<td class="median" data-value="([^"]*)">.*?<td class="p10" data-value="([^"]*)">.*?'
                   r'<td class="lossy" data-lossy="(\d+)" data-rated="(\d+)">')
        for day, tests, median, p10, lossy, rated in re.findall(pattern, html):
            rows[day] = {"tests": int(tests), "rated": int(rated), "median": float(median) if median else None,
                         "p10": float(p10) if p10 else None, "lossy": int(lossy)}
        return rows

    def test_each_day_against_the_stored_tests(self):
        rows = self.shown(**{"from": "2026-02-28", "to": "2026-03-05"})
        self.assertEqual(list(rows), ["2026-02-28", "2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04",
                                      "2026-03-05"])
        expected = self.expected()
        self.assertEqual(expected["2026-03-01"]["median"], 60e6)  # 11 rates: the 6th
        self.assertEqual(expected["2026-03-01"]["p10"], 20e6)  # ceil(1.1) = the 2nd
        self.assertEqual(expected["2026-03-04"]["tests"], 2)  # one does not parse
        for day, row in rows.items():
            with self.subTest(day):
                self.assertEqual(row, expected.get(day, {"tests": 0, "rated": 0, "median": None, "p10": None,
                                                         "lossy": 0}))

    def test_the_address_filter(self):
        rows = self.shown(**{"from": "2026-03-01", "to": "2026-03-04", "address": "203.0.113.*"})
        expected = self.expected("203.0.113.")
        self.assertEqual({d: r for d, r in rows.items() if r["tests"]}, expected)

    def test_bad_ranges_are_refused(self):
        for query in [{"from": "2026-03-05", "to": "2026-03-01"}, {"from": "2020-01-01", "to": "2026-01-01"},
                      {"to": "2026-02-30"}]:
            with self.subTest(query):
                self.assertEqual(self.service.get("/results/overview", **query).status, 400)
        self.assertEqual(self.service.get("/results/overview", login=None).status, 401)


class SchemaTest(unittest.TestCase):
    def test_a_store_of_the_first_schema_migrates_on_first_use(self):
        service = BACKEND.service()
        self.addCleanup(service.remove)
        self.assertEqual(service.upload(rate_log(10.0, 0)).status, 200)
        # Back to the first version, as the release before left it.
        run_sql(service, "DROP INDEX tests_for_overview")
        run_sql(service, "DROP INDEX tests_for_verification")
        run_sql(service, "ALTER TABLE tests DROP COLUMN sent_bps")
        run_sql(service, "ALTER TABLE tests DROP COLUMN received_share")
        run_sql(service, "DROP TABLE streams")
        run_sql(service, "DROP TABLE stream_cursors")
        run_sql(service, "DROP TABLE login_failures")
        run_sql(service, "DROP TABLE copied_from")
        run_sql(service, "DELETE FROM schema_version WHERE version >= 2")
        self.assertEqual(run_sql(service, "SELECT version FROM schema_version"), [("1",)])
        # The service started anew (as after an upgrade) moves it on.
        service.stop()
        again = rs.ResultsService(data_dir=service.data_dir, login=False)
        self.addCleanup(again.remove)
        self.assertEqual(again.upload(rate_log(20.0, 0)).status, 200)
        self.assertEqual(run_sql(service, "SELECT version FROM schema_version ORDER BY version"),
                         [("1",), ("2",), ("3",), ("4",), ("5",)])
        self.assertEqual(len(again.exported()), 2)
        self.assertEqual(again.get("/results/overview").status, 200)

    def test_a_store_of_the_release_before_migrates_and_keeps_its_tests(self):
        service = BACKEND.service()
        self.addCleanup(service.remove)
        for rate in (10.0, 20.0):
            self.assertEqual(service.upload(intervals_log(rate)).status, 200)
        before = service.exported()
        # As the release before left it: on PostgreSQL each interval row
        # checked against its test.
        if BACKEND.cluster is not None:
            run_sql(service, "ALTER TABLE intervals ADD CONSTRAINT intervals_test_id_fkey FOREIGN KEY (test_id) "
                             "REFERENCES tests (id) ON DELETE CASCADE")
        run_sql(service, "DELETE FROM schema_version WHERE version >= 5")
        service.stop()
        # The first request after the upgrade is an upload, on a new worker.
        again = rs.ResultsService(data_dir=service.data_dir, login=False)
        self.addCleanup(again.remove)
        self.assertEqual(again.upload(intervals_log(30.0)).status, 200)
        self.assertEqual(run_sql(service, "SELECT version FROM schema_version ORDER BY version"),
                         [("1",), ("2",), ("3",), ("4",), ("5",)])
        if BACKEND.cluster is not None:
            self.assertEqual(run_sql(service, "SELECT conname FROM pg_constraint WHERE conrelid = 'intervals'::regclass "
                                              "AND contype = 'f'"), [])
        after = again.exported()
        self.assertEqual(after[1:], before)
        self.assertEqual([len(t["intervals"]) for t in after], [3, 3, 3])
        self.assertEqual(after[0]["summary"]["bits_per_second"], 30e6)


class FullDiskTest(unittest.TestCase):
    def test_a_full_disk_answers_503_and_loses_no_acknowledged_upload(self):
        if BACKEND.cluster is not None:
            self.skipTest("the SQLite file is the store that fills here")
        if os.environ.get("LINECHECK_ISOLATED_WORLD") != "1":
            self.skipTest("needs a mount namespace of its own (run as root under isolated_world.sh)")
        disk = tempfile.mkdtemp(prefix="results-full-")
        self.addCleanup(shutil.rmtree, disk, True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "results-full", disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        data = os.path.join(disk, "data")
        os.mkdir(data)
        service = rs.ResultsService(data_dir=data)
        self.addCleanup(service.remove)
        taken, refused = [], []
        for n in range(12):
            answer = service.upload(large_log(44000 + n))
            if answer.status == 200:
                taken.append(int(answer.text().split()[1]))
            else:
                refused.append((answer.status, answer.headers["Retry-After"]))
        self.assertTrue(taken)
        self.assertTrue(refused, "a 4 MB disk took twelve uploads of 1 MiB")
        self.assertEqual(set(refused), {(503, "30")})
        # The cause, for the operator: the disk filled under a statement or
        # under the commit.
        cause = re.compile(r"results: 503 POST /raruzadizuvavavir\.php from 127\.0\.0\.1: (not stored|commit failed): "
                           r".*disk is full")
        self.assertTrue(wait_until(lambda: cause.search(service.log()), 10, 0.1), service.log()[-2000:])
        self.assertEqual(sorted(t["id"] for t in service.exported()), sorted(taken))


class SettingsFileTest(unittest.TestCase):
    """set-password.php on a data directory owned by the service's user
    (nobody here), run by root and by that user."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: changes owners")
        self.user, self.group = pwd.getpwnam("nobody"), grp.getgrnam("nogroup")
        self.dir = tempfile.mkdtemp(prefix="results-settings-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data, 0o750)
        os.chown(self.data, self.user.pw_uid, self.group.gr_gid)
        self.ini = os.path.join(self.data, "results.ini")
        self.victim = os.path.join(self.dir, "victim")
        with open(self.victim, "w") as f:
            f.write("precious\n")

    def set_password(self, as_user=False):
        script = os.path.join(rs.SERVICE_DIR, "bin", "set-password.php")
        prefix = []
        if as_user:
            # The checkout may lie where that user cannot read (/root):
            # the user runs a copy the test made readable.
            script = os.path.join(self.readable_copy(), "bin", "set-password.php")
            prefix = ["runuser", "-u", "nobody", "--"]
        return subprocess.run(prefix + ["php", script, self.data, "op"], input="long enough 1\n",
                              capture_output=True, text=True)

    def readable_copy(self):
        copy = os.path.join(self.dir, "service")
        if not os.path.isdir(copy):
            shutil.copytree(os.path.join(rs.SERVICE_DIR, "bin"), os.path.join(copy, "bin"))
            shutil.copytree(os.path.join(rs.SERVICE_DIR, "lib"), os.path.join(copy, "lib"))
            for root, dirs, files in os.walk(copy):
                os.chmod(root, 0o755)
                for name in files:
                    os.chmod(os.path.join(root, name), 0o644)
        return copy

    def assert_victim_untouched(self):
        with open(self.victim) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertEqual(os.stat(self.victim).st_uid, 0)

    def test_as_root_the_file_is_the_data_directorys_and_keeps_the_rest(self):
        with open(self.ini, "wb") as f:
            f.write(b"\xef\xbb\xbftrusted_proxies=10.0.0.0/8\r\ndsn=\r\n")
        os.chmod(self.ini, 0o600)
        # Root works as the directory's owner: a file left to root by an
        # older release is not read with root's rights.
        run = self.set_password()
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot be read (it must belong to the owner of", run.stderr)
        os.chown(self.ini, self.user.pw_uid, self.group.gr_gid)
        run = self.set_password()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("owner nobody, group nogroup, mode 0640", run.stdout)
        info = os.lstat(self.ini)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777),
                         (self.user.pw_uid, self.group.gr_gid, 0o640))
        with open(self.ini) as f:
            values = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        self.assertEqual(values["trusted_proxies"], "10.0.0.0/8")
        self.assertEqual(values["admin_user"], "op")
        self.assertRegex(values["session_key"], "^[0-9a-f]{64}$")
        self.assertEqual(os.listdir(self.data), ["results.ini"])
        # The user of the directory reads it, as PHP-FPM will.
        read = subprocess.run(["runuser", "-u", "nobody", "--", "cat", self.ini], capture_output=True)
        self.assertEqual(read.returncode, 0)
        # A second run keeps the session key.
        self.assertEqual(self.set_password().returncode, 0)
        with open(self.ini) as f:
            self.assertIn("session_key=" + values["session_key"], f.read())

    def test_a_planted_link_is_never_followed(self):
        for name in ["results.ini.new", ".results.ini.new", "results.ini.tmp"]:
            os.symlink(self.victim, os.path.join(self.data, name))
        run = self.set_password()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_victim_untouched()
        self.assertFalse(os.path.islink(self.ini))
        # A link in the settings file's own place is refused, not followed.
        os.remove(self.ini)
        os.symlink(self.victim, self.ini)
        run = self.set_password()
        self.assertEqual(run.returncode, 1)
        self.assertIn("not a plain file", run.stderr)
        self.assertTrue(os.path.islink(self.ini))
        self.assert_victim_untouched()
        self.assertEqual(sorted(os.listdir(self.data)),
                         sorted([".results.ini.new", "results.ini", "results.ini.new", "results.ini.tmp"]))

    def test_the_purge_as_root_follows_no_planted_link_and_leaves_the_owners_files(self):
        with open(self.ini, "w") as f:
            f.write("max_store_mb=1\n")
        os.chown(self.ini, self.user.pw_uid, self.group.gr_gid)
        target = os.path.join(self.dir, "nologin")
        os.symlink(target, os.path.join(self.data, "purge.lock"))
        run = subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "purge.php"), self.data],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertIn("purge.lock is not a plain file", run.stderr)
        self.assertFalse(os.path.lexists(target))
        os.remove(os.path.join(self.data, "purge.lock"))
        run = subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "purge.php"), self.data],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        for name in os.listdir(self.data):
            info = os.lstat(os.path.join(self.data, name))
            self.assertEqual((info.st_uid, info.st_gid), (self.user.pw_uid, self.group.gr_gid), name)
        self.assertIn("results.sqlite", os.listdir(self.data))

    def test_as_the_directorys_user(self):
        with open(self.ini, "w") as f:
            f.write("dsn=\n")
        os.chmod(self.ini, 0o600)  # root's, as an earlier run as root left it
        run = self.set_password(as_user=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot be read", run.stderr)
        self.assertNotIn("Error", run.stderr)
        os.chown(self.ini, self.user.pw_uid, self.group.gr_gid)
        run = self.set_password(as_user=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        info = os.lstat(self.ini)
        self.assertEqual((info.st_uid, info.st_mode & 0o7777), (self.user.pw_uid, 0o640))


class SessionTest(unittest.TestCase):
    """The session cookie a login sets, through nginx."""

    def setUp(self):
        self.service = BACKEND.service(settings={"session_key": "a" * 64})
        self.addCleanup(self.service.remove)

    def settings(self):
        with open(os.path.join(self.service.data_dir, "results.ini")) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)

    def forged(self, user, expiry, password_hash=None, key=None):
        """A cookie made here from the settings, as the service makes one."""
        values = self.settings()
        message = f"{user}\n{expiry}\n{password_hash or values['admin_password_hash']}".encode()
        mac = hmac.new((key or values["session_key"]).encode(), message, hashlib.sha256).hexdigest()
        name = base64.urlsafe_b64encode(user.encode()).decode().rstrip("=")
        return f"{name}.{expiry}.{mac}"

    def page(self, cookie):
        return self.service.request("GET", "/results/", headers={"Cookie": f"results_session={cookie}"})

    def test_a_login_sets_a_cookie_that_opens_the_pages(self):
        answer = self.service.get("/results/")
        self.assertEqual(answer.status, 200)
        cookie = answer.headers["Set-Cookie"]
        self.assertRegex(cookie, r"^results_session=[\w-]+\.\d+\.[0-9a-f]{64}; Path=/; Max-Age=28800; HttpOnly; "
                                 r"SameSite=Strict$")  # plain HTTP here: not Secure
        value = cookie.split(";")[0].split("=", 1)[1]
        expiry = int(value.split(".")[1])
        self.assertAlmostEqual(expiry, time.time() + 8 * 3600, delta=60)
        self.assertEqual(value, self.forged(rs.ADMIN_USER, expiry))
        answer = self.page(value)
        self.assertEqual(answer.status, 200)
        self.assertNotIn("Set-Cookie", answer.headers)
        for path in ["/results.csv", "/results.jsonl"]:
            self.assertEqual(self.service.request("GET", path, headers={"Cookie": f"results_session={value}"}).status,
                             200)
        # Over HTTPS, as a trusted balancer says, the cookie is Secure.
        proxied = BACKEND.service(settings={"session_key": "b" * 64, "trusted_proxies": "127.0.0.0/8"})
        self.addCleanup(proxied.remove)
        answer = proxied.request("GET", "/results/", login=(rs.ADMIN_USER, rs.ADMIN_PASSWORD),
                                 headers={"X-Forwarded-Proto": "https"})
        self.assertTrue(answer.headers["Set-Cookie"].endswith("; Secure"))

    def test_altered_expired_or_old_cookies_are_refused(self):
        answer = self.service.get("/results/")
        value = answer.headers["Set-Cookie"].split(";")[0].split("=", 1)[1]
        now = int(time.time())
        altered = [value[:n] + chr(ord(value[n]) ^ 1) + value[n + 1:] for n in range(0, len(value), 7)]
        cases = [("expired", self.forged(rs.ADMIN_USER, now - 1)),
                 ("past eight hours", self.forged(rs.ADMIN_USER, now + 9 * 3600)),
                 ("another user", self.forged("admin", now + 3600)),
                 ("another key", self.forged(rs.ADMIN_USER, now + 3600, key="c" * 64))]
        cases += [(f"altered {n}", cookie) for n, cookie in enumerate(altered)]
        for name, cookie in cases:
            with self.subTest(name):
                answer = self.page(cookie)
                self.assertEqual(answer.status, 401)
                self.assertNotIn("Set-Cookie", answer.headers)
        self.assertEqual(self.page(self.forged(rs.ADMIN_USER, now + 3600)).status, 200)
        # A new password ends the session.
        run = subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "set-password.php"), self.service.data_dir,
                              rs.ADMIN_USER], input=rs.ADMIN_PASSWORD + "\n", capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.page(value).status, 401)
        self.assertEqual(self.service.get("/results/").status, 200)

    def test_failed_logins_are_logged_with_the_address(self):
        self.assertEqual(self.service.get("/results/", login=("op", "guess")).status, 401)
        wait_until(lambda: "failed login" in self.service.log(), 10, 0.1)
        self.assertIn('results: failed login as "op" from 127.0.0.1', self.service.log())


class ProxyPrefixTest(unittest.TestCase):
    def test_trusted_proxies_by_prefix_and_forged_hops(self):
        service = BACKEND.service(settings={"trusted_proxies": "127.0.0.0/8, 2001:db8::/32"})
        self.addCleanup(service.remove)
        cases = [("203.0.113.5, 127.9.9.9", "203.0.113.5"), ("203.0.113.5, 127.0.0.0/8", "127.0.0.1"),
                 ("[2001:DB9::0001]:443", "2001:db9::1"), ("198.51.100.7:8080, [2001:db8::5]", "198.51.100.7")]
        for header, stored in cases:
            with self.subTest(header):
                self.assertEqual(service.upload(b"x\r\n", {"X-Forwarded-For": header}).status, 200)
                self.assertEqual(service.exported()[0]["client_address"], stored)


if __name__ == "__main__":
    sys.exit(rs.run_unit_tests_on_backend(sys.modules[__name__]))
