"""The results service against faults and tricks, through run.sh on real
nginx + PHP-FPM: a PostgreSQL restart during a stream of uploads, a flood
of large uploads on SQLite, texts that are not UTF-8, a store bound that a
flood must not slip past, paths that nginx and PHP could read two ways,
failed logins with a cookie, report values out of range, the error
log's line for every refusal, and a move to PostgreSQL during uploads
that keeps every verification and unreported stream.

    RESULTS_TEST_DATABASE=sqlite|postgresql python3 faults_test.py

Exits 77 (skipped) when nginx, PHP-FPM or the chosen database is missing."""

import concurrent.futures
import datetime
import functools
import http.client
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import results_load  # noqa: E402
import results_service as rs  # noqa: E402
from streams_stand_in import StreamsStandIn, record  # noqa: E402
from results_load import MIB, large_log  # noqa: E402
from waiting import wait_until  # noqa: E402

BACKEND = None


def post(port, body, content_type=rs.RELAY_CONTENT_TYPE, source="127.0.0.1", path=rs.UPLOAD_PATH, timeout=60):
    """One upload from a loopback address of its own: status, seconds, and
    the Retry-After header; status 0 for a request that failed outright."""
    started = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
        try:
            connection.request("POST", path, body=body, headers={"Content-Type": content_type})
            response = connection.getresponse()
            text = response.read()
            return response.status, time.monotonic() - started, response.getheader("Retry-After"), text
        finally:
            connection.close()
    except OSError:
        return 0, time.monotonic() - started, None, b""


def multipart(log: bytes, file_name: bytes, part_type: bytes = b"text/plain") -> bytes:
    return (b"--FILEUPLOAD\r\nContent-Disposition: form-data; name='userfile'; filename='" + file_name + b"'\r\n"
            b"Content-Type: " + part_type + b"\r\n\r\n" + log + b"\r\n--FILEUPLOAD--\r\n")


def run_sql(service, statement: str) -> list:
    """One statement on the service's store beside the service: its rows,
    each a tuple of texts (bytes that are not UTF-8 shown as \\ufffd)."""
    if BACKEND.cluster is None:
        with sqlite3.connect(os.path.join(service.data_dir, "results.sqlite")) as db:
            db.text_factory = lambda b: b.decode("utf-8", "replace")
            return [tuple(str(v) for v in row) for row in db.execute(statement).fetchall()]
    dsn = next(line for line in open(os.path.join(service.data_dir, "results.ini")) if line.startswith("dsn="))
    database = dsn.split("dbname=")[1].split(";")[0].strip()
    cluster = BACKEND.cluster
    run = subprocess.run(cluster.as_user + ["/usr/bin/psql", "-h", cluster.socket_dir, "-U", "results", "-d",
                                            database, "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", statement],
                         check=True, capture_output=True)
    return [tuple(line.split("\t")) for line in run.stdout.decode("utf-8", "replace").splitlines() if line]


def run_sql_sqlite(service, statement: str) -> list:
    """One statement on the service's SQLite store, whatever the backend."""
    with sqlite3.connect(os.path.join(service.data_dir, "results.sqlite")) as db:
        return db.execute(statement).fetchall()


def log_lines(service, text: str) -> list:
    return [line for line in service.log().splitlines() if text in line and "FastCGI sent" not in line]


class RestartTest(unittest.TestCase):
    def test_a_database_restart_during_a_stream_of_uploads_loses_none(self):
        if BACKEND.cluster is None:
            self.skipTest("PostgreSQL only: SQLite has no server to restart")
        service = BACKEND.service()
        self.addCleanup(service.remove)
        answers, stop = [], threading.Event()

        def relay(n):
            k = 0
            while not stop.is_set() and k < 200:
                status, _, _, text = post(service.port, rs.relay_body(results_load.numbered_log(n * 1000 + k)))
                answers.append((status, text))
                k += 1

        # More relays at once than PHP-FPM starts workers with: every
        # worker holds a connection when the database goes.
        threads = [threading.Thread(target=relay, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        try:
            self.assertTrue(wait_until(lambda: len(answers) >= 40, 60, 0.05))
            cluster = BACKEND.cluster
            # The server's output to its log, as at its start: not to a pipe
            # this test would wait on for the server's life.
            restart = subprocess.run(cluster.as_user + [f"{cluster.BIN}/pg_ctl", "-D", cluster.data, "-m", "fast",
                                                        "-w", "-t", "30", "-l",
                                                        os.path.join(cluster.data, "server.log"), "restart"],
                                     capture_output=True, text=True, timeout=60)
            self.assertEqual(restart.returncode, 0, restart.stderr)
            after = len(answers)
            self.assertTrue(wait_until(lambda: len(answers) >= after + 60, 60, 0.05))
        finally:
            stop.set()
            for thread in threads:
                thread.join(90)
        self.assertEqual([a for a in answers if a[0] != 200], [], service.log()[-3000:])
        stored = {t["id"] for t in service.exported()}
        self.assertEqual(stored, {int(text.split()[1]) for _, text in answers})
        # Whether a worker meets its broken connection (and says so) depends
        # on the moment: PHP's driver also reconnects an idle kept
        # connection by itself, without a word. What the relays see is the
        # point: every upload answered 200 and stored.
        # Each worker's health check is 200 from the first request on.
        for status, _, _ in results_load.get_all(service.port, "/healthz", 24, 8, {}):
            self.assertEqual(status, 200)

    def test_a_database_down_answers_503_with_retry_after(self):
        if BACKEND.cluster is None:
            self.skipTest("PostgreSQL only")
        service = BACKEND.service(settings={"dsn": f"pgsql:host={tempfile.gettempdir()}/no-such-socket-dir;"
                                                   "dbname=x;user=results"})
        self.addCleanup(service.remove)
        status, _, retry_after, _ = post(service.port, rs.relay_body(b"x\r\n"))
        self.assertEqual((status, retry_after), (503, "30"))
        self.assertTrue(wait_until(lambda: log_lines(service, "results: 503 POST /raruzadizuvavavir.php"), 10, 0.1))
        self.assertIn("store unreachable", log_lines(service, "results: 503 POST")[0])


class FloodTest(unittest.TestCase):
    def test_a_flood_of_large_uploads_waits_and_loses_none(self):
        service = BACKEND.service()
        self.addCleanup(service.remove)
        large = rs.relay_body(large_log(40000))
        small = rs.relay_body(results_load.numbered_log(1))
        # As a flood once came: 100 logs of 1 MiB, 50 at a time from as many
        # addresses, with honest relays among them.
        with concurrent.futures.ThreadPoolExecutor(max_workers=60) as pool:
            flood = [pool.submit(post, service.port, large, source=f"127.0.0.{2 + n % 50}") for n in range(100)]
            honest = [pool.submit(post, service.port, small, source=f"127.0.1.{1 + n}") for n in range(10)]
            flood = [f.result() for f in flood]
            honest = [f.result() for f in honest]
        self.assertEqual([a[0] for a in flood], [200] * 100)
        self.assertEqual([a[0] for a in honest], [200] * 10)
        self.assertEqual(len(service.exported()), 110)
        print(f"honest uploads among 100 of 1 MiB: longest answer {max(a[1] for a in honest):.2f} s",
              file=sys.stderr)


class TextTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = BACKEND.service()

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()

    def test_every_stored_text_is_utf8_without_nul_and_bounded(self):
        peer = (b"[  1] local 203.0.113.\xe9 port 5001 connected with 198.51.\xff\x00100.1 port 40000\r\n"
                b"[  1] 0.0000-3.0018 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)\r\n")
        cases = [
            ("a Latin-1 file name", multipart(peer, b"r\xe9sultat.log"), rs.RELAY_CONTENT_TYPE,
             "r\ufffdsultat.log", 14),
            ("a file name of 1,000,000 bytes", multipart(b"x\r\n", b"n" * 1000000), rs.RELAY_CONTENT_TYPE,
             "n" * 255, 255),
            ("UTF-8 cut inside a character", multipart(b"x\r\n", "é".encode() * 200), rs.RELAY_CONTENT_TYPE,
             "é" * 127, 254),
        ]
        for name, body, content_type, stored_name, name_bytes in cases:
            with self.subTest(name):
                status, _, _, text = post(self.service.port, body, content_type)
                self.assertEqual(status, 200, text)
                test_id = int(text.split()[1])
                row = run_sql(self.service, f"SELECT file_name, content_type FROM tests WHERE id = {test_id}")
                self.assertEqual(row[0][0], stored_name)
                length = "LENGTH(CAST(file_name AS BLOB))" if BACKEND.cluster is None else "OCTET_LENGTH(file_name)"
                self.assertEqual(run_sql(self.service, f"SELECT {length} FROM tests WHERE id = {test_id}"),
                                 [(str(name_bytes),)])
        exported = [t for t in self.service.exported() if t["peer"]]
        self.assertEqual(exported[-1]["peer"]["local_address"], "203.0.113.\ufffd")
        self.assertEqual(exported[-1]["peer"]["peer_address"], "198.51.\ufffd\ufffd100.1")
        # The log itself stays bytes.
        log = self.service.get(f"/results/{exported[-1]['id']}/log").body
        self.assertEqual(log, peer)

    def test_report_values_out_of_range_are_no_report(self):
        huge = "9" * 400
        log = rs.crlf(f"[  1] 0.0000-10.0000 sec  {huge} MBytes  {huge} Mbits/sec   0.001 ms 0/8900 (0%)\n"
                      f"[  1] 0.0000-3.0000 sec  1 MBytes  {huge}.5 Mbits/sec   0.001 ms {huge}/8900 (0%)")
        answer = self.service.upload(log)
        self.assertEqual(answer.status, 200)
        test = self.service.exported()[0]
        self.assertEqual((test["parsed"], test["summary"]), (False, None))
        page = self.service.get(f"/results/{test['id']}").text()
        self.assertNotIn("0.00 Mbit/s", page)
        self.assertIn("not a report iperf 2 writes", page)


class StoreBoundTest(unittest.TestCase):
    def test_a_flood_of_the_largest_uploads_keeps_the_store_near_its_bound(self):
        service = BACKEND.service(settings={"max_store_mb": "4", "purge_every": "1"})
        self.addCleanup(service.remove)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            answers = list(pool.map(lambda n: post(service.port, rs.relay_body(large_log(41000 + n)))[0], range(12)))
        self.assertEqual(answers, [200] * 12)
        # Long file names count too: forty of them once made a 41 MB store
        # under a bound of 2 MB.
        for n in range(12):
            status, _, _, text = post(service.port, multipart(b"x\r\n", b"n" * 1000000))
            self.assertEqual(status, 200, text)
        # Once the purges after the last answers are done, one more finds
        # nothing above the bound.
        purges = []

        def purge_runs():
            purges.append(subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "purge.php"), service.data_dir],
                                         capture_output=True, text=True, timeout=120))
            return purges[-1].returncode != 0 or "another purge" not in purges[-1].stdout
        self.assertTrue(wait_until(purge_runs, 60, 0.2))
        purge = purges[-1]
        self.assertEqual(purge.returncode, 0, purge.stderr)
        self.assertIn("and 0 for the size bound", purge.stdout)
        stored_mb = float(purge.stdout.split(";")[1].split()[0])
        self.assertLessEqual(stored_mb, 4.0, purge.stdout)
        if BACKEND.cluster is None:
            # What the file holds, counted by SQLite itself.
            with sqlite3.connect(os.path.join(service.data_dir, "results.sqlite")) as db:
                used = (db.execute("PRAGMA page_count").fetchone()[0]
                        - db.execute("PRAGMA freelist_count").fetchone()[0]) * db.execute("PRAGMA page_size").fetchone()[0]
            self.assertLessEqual(used, 4 * MIB)
        self.assertIn(41011, [t["peer"]["peer_port"] for t in service.exported() if t["peer"]])
        # The purges after the uploads' answers said what they did.
        self.assertTrue(wait_until(lambda: "for the size bound" in service.log(), 10, 0.1))


class PathTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = BACKEND.service(settings={"failed_logins_per_hour": "5"})

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()

    def test_a_path_not_in_its_normal_form_is_refused_before_any_handler(self):
        before = len(self.service.exported())
        for path in ["//healthz|/raruzadizuvavavir.php", "//raruzadizuvavavir.php", "/./raruzadizuvavavir.php",
                     "/raruzadizuvavavir%2Ephp", "/x/../raruzadizuvavavir.php", "%2Fraruzadizuvavavir.php"]:
            with self.subTest(path):
                status, _, _, text = post(self.service.port, rs.relay_body(b"x\r\n"), path=path)
                self.assertEqual(status, 400, text)
        for path in ["//healthz|/results/", "/results//", "/results/%31", "/results/./1", "/results%2F"]:
            with self.subTest(path):
                self.assertEqual(self.service.get(path).status, 400)
        self.assertEqual(len(self.service.exported()), before)
        self.assertEqual(self.service.get("/results/").status, 200)

    def test_failed_logins_count_whatever_cookie_comes(self):
        codes = []
        for n in range(8):
            answer = self.service.request("GET", "/results/", login=(rs.ADMIN_USER, f"guess {n}"),
                                          headers={"Cookie": "results_session=x"})
            codes.append(answer.status)
        self.assertEqual(codes, [401] * 5 + [429] * 3)
        self.assertTrue(wait_until(lambda: log_lines(self.service, "results: 429 GET /results/"), 10, 0.1))
        self.assertIn("from 127.0.0.1: too many failed logins (5 in the last hour)",
                      log_lines(self.service, "results: 429 GET /results/")[0])


class MoveTest(unittest.TestCase):
    def test_a_move_to_postgresql_during_uploads_loses_none(self):
        if BACKEND.cluster is None:
            self.skipTest("needs PostgreSQL to move to")
        # A test server's streams to customers .21 to .24: .21 uploads and
        # is matched before the first copy; .22 uploads before it and its
        # stream arrives after it; .23's stream comes before the first copy
        # and its upload after it; .24 never uploads.
        now = datetime.datetime.now(datetime.timezone.utc)
        streams = {customer: record(n, f"127.0.0.2{customer}", now - datetime.timedelta(seconds=20),
                                    now - datetime.timedelta(seconds=10))
                   for n, customer in enumerate((1, 3, 4, 2), 1)}
        server = StreamsStandIn(address="127.0.0.31", records=[streams[n] for n in (1, 3, 4)])
        self.addCleanup(server.close)
        service = rs.ResultsService(settings={"failed_logins_per_hour": "0", "test_servers": server.url,
                                              "unreported_after_seconds": "1"})
        self.addCleanup(service.remove)

        def collect():
            run = subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "collect-streams.php"),
                                  service.data_dir], capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            return run.stdout

        def customer_upload(n):
            log = rs.crlf(f"[  3] local 127.0.0.2{n} port 5001 connected with 127.0.0.31 port 40000\n"
                          "[  3]  0.0-10.0 sec  22.6 MBytes  19.0 Mbits/sec   0.020 ms   85/17007 (0.5%)\n")
            self.assertEqual(post(service.port, rs.relay_body(log), source=f"127.0.0.2{n}")[0], 200)

        def verification(store):
            """Each customer's test (by address and arrival) with its
            stream and the rate sent and received share the overview
            counts, and the unreported streams; `store` runs a query on
            the store the service uses."""
            shares = {(client, arrival): (int(sent), round(float(share), 9)) for client, arrival, sent, share
                      in store("SELECT client_address, arrival, sent_bps, received_share FROM tests"
                               " WHERE sent_bps IS NOT NULL")}
            tests = {(t["client_address"], t["arrival"]): (t["stream"], shares.get((t["client_address"], t["arrival"])))
                     for t in service.exported() if t["client_address"].startswith("127.0.0.2")}
            unreported = re.findall(r'<td class="text client">([^<]*)</td>', service.get("/results/unreported").text())
            return tests, unreported

        customer_upload(1)
        customer_upload(2)
        self.assertIn("3 new streams, 0 refused records, 1 uploads matched", collect())
        # A test stored by an older release: a file name that is not UTF-8.
        self.assertEqual(service.upload(b"old\r\n").status, 200)
        with sqlite3.connect(os.path.join(service.data_dir, "results.sqlite")) as db:
            db.execute("UPDATE tests SET file_name = CAST(X'72E9' AS TEXT)")
        BACKEND.cluster.psql("CREATE DATABASE moved")
        dsn = BACKEND.cluster.dsn().replace("dbname=postgres", "dbname=moved")
        answers, stop = [], threading.Event()

        def relay(n):
            # Until the move is over (bounded): the steps before the switch
            # can take longer than a few hundred uploads on a loaded machine.
            k = 0
            while not stop.is_set() and k < 3000:
                number = n * 10000 + k
                answers.append((number, post(service.port, rs.relay_body(results_load.numbered_log(number)))[0]))
                k += 1

        def copy(source=service.data_dir):
            run = subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "copy-store.php"), source, dsn],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            return run.stdout

        threads = [threading.Thread(target=relay, args=(n,)) for n in range(3)]
        for thread in threads:
            thread.start()
        try:
            self.assertTrue(wait_until(lambda: len(answers) >= 20, 30, 0.05))
            self.assertRegex(copy(), r"^copied \d+ tests and \d+ intervals, 3 streams and 1 of their matches")
            server.records.append(streams[2])
            self.assertIn("1 new streams, 0 refused records, 1 uploads matched", collect())
            customer_upload(3)
            before = verification(lambda statement: run_sql_sqlite(service, statement))
            self.assertEqual(sorted(stream["id"] for stream, _ in before[0].values()), [1, 2, 4])
            self.assertEqual({share for _, share in before[0].values()}, {(20000000, 0.95)})
            self.assertEqual(before[1], ["127.0.0.24"])
            # The guide's step: the service switched to the new store.
            ini = os.path.join(service.data_dir, "results.ini")
            with open(ini) as f:
                text = f.read().replace("dsn=\n", f"dsn={dsn}\n")
            with open(ini + ".new", "w") as f:
                f.write(text)
            os.replace(ini + ".new", ini)
            switched = len(answers)
            self.assertTrue(wait_until(lambda: len(answers) >= switched + 20, 30, 0.05))
        finally:
            stop.set()
            for thread in threads:
                thread.join(60)
        # Again from the SQLite file: the data directory names the new store now.
        sqlite_file = "sqlite:" + os.path.join(service.data_dir, "results.sqlite")
        later = copy(sqlite_file)
        self.assertIn(", 1 streams and 2 of their matches", later)
        # Verification and the unreported list as they were; the collector
        # goes on from the copied cursor.
        in_postgresql = functools.partial(run_sql_dsn, dsn)
        self.assertEqual(verification(in_postgresql), before)
        self.assertIn("0 new streams, 0 refused records, 0 uploads matched; cursor at 4", collect())
        self.assertEqual(server.asked[-1]["after"], "4")
        self.assertEqual([a for a in answers if a[1] != 200], [])
        moved = service.exported()
        relayed = [t for t in moved if not t["client_address"].startswith("127.0.0.2")]
        ports = sorted(t["peer"]["peer_port"] - 10000 for t in relayed if t["peer"])
        self.assertEqual(ports, sorted(number for number, _ in answers))
        self.assertEqual(len(relayed), len(answers) + 1, later)
        old = next(t for t in relayed if not t["peer"])
        self.assertEqual(run_sql_dsn(dsn, f"SELECT file_name FROM tests WHERE id = {old['id']}"), [("r\ufffd",)])
        # Nothing more to copy; ids stay unique.
        self.assertIn("copied 0 tests and 0 intervals, 0 streams and 0 of their matches", copy(sqlite_file))
        self.assertEqual(verification(in_postgresql), before)
        self.assertEqual(len({t["id"] for t in service.exported()}), len(moved))


def run_sql_dsn(dsn, statement):
    cluster = BACKEND.cluster
    database = dsn.split("dbname=")[1].split(";")[0]
    run = subprocess.run(cluster.as_user + ["/usr/bin/psql", "-h", cluster.socket_dir, "-U", "results", "-d",
                                            database, "-At", "-F", "\t", "-c", statement],
                         check=True, capture_output=True)
    return [tuple(line.split("\t")) for line in run.stdout.decode().splitlines() if line]


class DeployedSiteTest(unittest.TestCase):
    """The production nginx site, filled in as install.sh fills it, on
    loopback ports in front of the service's PHP-FPM."""

    @classmethod
    def setUpClass(cls):
        cls.service = BACKEND.service(settings={"trusted_proxies": "127.0.0.1, 127.0.0.10"})
        try:
            cls.site = rs.DeployedSite(cls.service, ["127.0.0.1", "127.0.0.10"])
        except BaseException:
            cls.service.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.site.remove()
        cls.service.remove()

    def uploads(self, count, source, path=rs.UPLOAD_PATH, forwarded=lambda n: None, first=0):
        codes = []
        for n in range(count):
            headers = {"Content-Type": rs.RELAY_CONTENT_TYPE}
            if forwarded(n):
                headers["X-Forwarded-For"] = forwarded(n)
            connection = http.client.HTTPConnection("127.0.0.1", self.site.http_port, timeout=30,
                                                    source_address=(source, 0))
            try:
                connection.request("POST", path, body=rs.relay_body(results_load.numbered_log(first + n)),
                                   headers=headers)
                response = connection.getresponse()
                response.read()
                codes.append(response.status)
            finally:
                connection.close()
        return codes

    def test_behind_two_proxy_layers_each_relay_has_its_own_limit(self):
        codes = self.uploads(20, "127.0.0.1", forwarded=lambda n: f"198.51.100.{100 + n}, 127.0.0.10", first=100)
        self.assertEqual(codes, [200] * 20)
        stored = {t["client_address"] for t in self.service.exported()}
        self.assertLessEqual({f"198.51.100.{100 + n}" for n in range(20)}, stored)
        # One relay behind them is still limited, and the log names it.
        codes = self.uploads(14, "127.0.0.1", forwarded=lambda n: "198.51.100.99, 127.0.0.10", first=200)
        self.assertEqual(codes[:11], [200] * 11)
        self.assertIn(429, codes)
        self.assertTrue(wait_until(lambda: 'zone "results_uploads", client: 198.51.100.99' in self.site.error_log(),
                                   10, 0.1))

    def test_the_upload_under_another_paths_limit_is_refused(self):
        before = len(self.service.exported())
        # Plain HTTP sends it to HTTPS; over HTTPS it reaches PHP, which refuses it.
        self.assertEqual(set(self.uploads(3, "127.0.0.21", path="//healthz|/raruzadizuvavavir.php")), {301})
        codes = []
        for n in range(20):
            connection = http.client.HTTPSConnection("127.0.0.1", self.site.https_port, timeout=30,
                                                     source_address=("127.0.0.21", 0),
                                                     context=__import__("ssl")._create_unverified_context())
            try:
                connection.request("POST", "//healthz|/raruzadizuvavavir.php",
                                   body=rs.relay_body(results_load.numbered_log(300 + n)),
                                   headers={"Content-Type": rs.RELAY_CONTENT_TYPE})
                response = connection.getresponse()
                response.read()
                codes.append(response.status)
            finally:
                connection.close()
        self.assertEqual(set(codes), {400}, codes)
        self.assertEqual(len(self.service.exported()), before)
        self.assertIn("from 127.0.0.21: path not in its normal form", self.site.error_log())


class RefusalLogTest(unittest.TestCase):
    def test_every_refusal_leaves_one_line_with_its_reason_and_client(self):
        service = BACKEND.service()
        self.addCleanup(service.remove)
        other = (b"--FILEUPLOAD\r\nContent-Disposition: form-data; name='other'; filename='a'\r\n\r\nx\r\n"
                 b"--FILEUPLOAD--\r\n")
        two = multipart(b"first\r\n", b"a.log")[:-len(b"--FILEUPLOAD--\r\n")] + multipart(b"second\r\n", b"b.log")
        cases = [("127.0.0.7", rs.UPLOAD_PATH, other, 400, "results: 400 POST /raruzadizuvavavir.php from 127.0.0.7: "
                  "no userfile part"),
                 ("127.0.0.6", rs.UPLOAD_PATH, two, 400, "results: 400 POST /raruzadizuvavavir.php from 127.0.0.6: "
                  "more than one file part"),
                 ("127.0.0.8", "//x/raruzadizuvavavir.php", rs.relay_body(b"x\r\n"), 400,
                  "from 127.0.0.8: path not in its normal form: //x/raruzadizuvavavir.php"),
                 ("127.0.0.9", rs.UPLOAD_PATH, rs.relay_body(b"x" * (2 * MIB)), 413,
                  "client intended to send too large body")]
        for source, path, body, status, line in cases:
            with self.subTest(line):
                self.assertEqual(post(service.port, body, source=source, path=path)[0], status)
                self.assertTrue(wait_until(lambda: log_lines(service, line), 10, 0.1), service.log()[-2000:])
                self.assertEqual(len(log_lines(service, line)), 1)
                if status == 413:
                    self.assertIn("client: 127.0.0.9", log_lines(service, line)[0])
        self.assertEqual(service.exported(), [])


if __name__ == "__main__":
    sys.exit(rs.run_unit_tests_on_backend(sys.modules[__name__]))
