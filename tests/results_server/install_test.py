"""deploy/install.sh as an operator runs it, in a world of its own: the
machine's /etc/nginx, /etc/php and /var/lib seen through overlays whose
writes land in a scratch tmpfs, empty /opt, /run and /var/log, a network
namespace of its own, and nginx and PHP-FPM started by install.sh itself
(no systemd here). Then the relay's upload with the real wget, the pages
over HTTPS, the limits per client address, an upgrade that keeps the
stored test, and the store copied into a PostgreSQL of the test's own.

    python3 install_test.py    # as root; runs itself in isolated_world.sh

Exits 77 (skipped, with the reason) when not root or when nginx, PHP-FPM,
PostgreSQL or a tool it drives is missing. Every wait is bounded."""

import base64
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import results_load  # noqa: E402
import results_service as rs  # noqa: E402
from waiting import wait_until  # noqa: E402

INSTALL = os.path.join("deploy", "install.sh")
ROOT = "/opt/linecheck-results"
DATA = "/var/lib/linecheck-results"
# Private overlays on what install.sh reads and writes, and empty trees.
OVERLAID = ["/etc/nginx", "/etc/php", "/var/lib", "/etc/cron.d", "/etc/logrotate.d"]
# What install.sh writes under them: taken away in the overlay (the
# machine's own copies stay), so a service installed on this machine
# before is not what the install under test finds.
WRITTEN = ["/etc/nginx/linecheck-results", "/etc/nginx/sites-available/linecheck-results",
           "/etc/nginx/sites-enabled/linecheck-results", "/etc/nginx/sites-available/default.before-linecheck-results",
           "/etc/php/8.2/fpm/pool.d/linecheck-results.conf", "/var/lib/linecheck-results",
           "/etc/cron.d/linecheck-results", "/etc/logrotate.d/linecheck-results"]
EMPTIED = ["/opt", "/run", "/var/log", "/var/backups"]
PROGRAMS = ["/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/bin/php", "/usr/bin/openssl", "/usr/bin/wget",
            "/usr/bin/curl", "/usr/bin/sqlite3", "/usr/bin/psql", "/usr/bin/unshare",
            "/usr/lib/postgresql/15/bin/pg_ctl", "/usr/sbin/logrotate", "/usr/sbin/cron"]
# Without a proxy of the environment's: every request goes to this world's loopback.
PLAIN_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def run(command, timeout=120, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=PLAIN_ENV, **options)


def curl(*arguments, timeout=30):
    """curl's status line and headers, then the body; `-w` gives the code last."""
    result = run(["curl", "-sS", "--max-time", "20", "-D", "-", "-w", "\n%{http_code}", *arguments],
                 timeout=timeout)
    text, _, code = result.stdout.rpartition("\n")
    return int(code or 0), text


def connect(source, https):
    """A connection to the site from `source` (a loopback address of this
    world), to port 443 (its self-signed certificate taken as it is) or 80."""
    if https:
        return http.client.HTTPSConnection("127.0.0.1", 443, timeout=20, source_address=(source, 0),
                                           context=ssl._create_unverified_context())
    return http.client.HTTPConnection("127.0.0.1", 80, timeout=20, source_address=(source, 0))


def read_text(path):
    with open(path) as f:
        return f.read()


def pid_in(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="results-install-")
        cls.mounted = []
        cls.cluster = None
        try:
            cls.build_world()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def mount(cls, *arguments):
        subprocess.run(["mount", *arguments], check=True, capture_output=True, timeout=30)
        cls.mounted.append(arguments[-1])

    @classmethod
    def build_world(cls):
        layers = os.path.join(cls.scratch, "layers")
        os.makedirs(layers)
        cls.mount("-t", "tmpfs", "-o", "mode=0700", "install-test-layers", layers)
        for n, path in enumerate(OVERLAID):
            if not os.path.isdir(path):
                continue
            upper, work = os.path.join(layers, f"{n}.upper"), os.path.join(layers, f"{n}.work")
            os.makedirs(upper)
            os.makedirs(work)
            cls.mount("-t", "overlay", "-o", f"lowerdir={path},upperdir={upper},workdir={work}",
                      "install-test-overlay", path)
        for path in WRITTEN:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)
        for path in EMPTIED:
            cls.mount("-t", "tmpfs", "-o", "mode=0755", "install-test-empty", path)
        os.makedirs("/var/log/nginx")
        # Two copies of the service: the first install, and a newer one.
        cls.sources = []
        for n in (1, 2):
            copy = os.path.join(cls.scratch, f"service-{n}")
            shutil.copytree(os.path.join(rs.SOURCE_ROOT, "results_server"), copy)
            if n == 2:
                with open(os.path.join(copy, "README.md"), "a") as f:
                    f.write("\nA newer release.\n")
            cls.sources.append(copy)
        os.chmod(cls.scratch, 0o755)

    @classmethod
    def tearDownClass(cls):
        # nginx, then PHP-FPM: each by its pid file, each waited for.
        for pid_file in ("/run/nginx.pid", "/run/php/php8.2-fpm.pid"):
            pid = pid_in(pid_file)
            if pid and rs.alive(pid):
                os.kill(pid, signal.SIGQUIT)
                wait_until(lambda: not rs.alive(pid), 20, 0.1)
                if rs.alive(pid):
                    os.kill(pid, signal.SIGKILL)
        if cls.cluster is not None:
            cls.cluster.remove()
        for path in reversed(cls.mounted):
            subprocess.run(["umount", "-l", path], capture_output=True, timeout=30)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def install(self, source, *options):
        result = run(["bash", os.path.join(source, INSTALL), *options], timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def wait_healthy(self):
        if wait_until(lambda: curl("http://127.0.0.1/healthz")[0] == 200, 20, 0.2):
            return
        try:
            with open("/var/log/nginx/linecheck-results.error.log") as f:
                errors = f.read()[-2000:]
        except OSError as e:
            errors = str(e)
        code, text = curl("http://127.0.0.1/healthz")
        self.fail(f"/healthz did not answer 200 within 20 s: {code} {text}\nnginx's error log: {errors}")

    def relay_upload(self, url, log):
        """The relay's post: its body file and the real wget with its arguments."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        with open(os.path.join(folder, "duvorada.log"), "wb") as f:
            f.write(rs.relay_body(log))
        result = run(["wget", "-qO/dev/null", "--post-file=duvorada.log",
                      '--header=Content-Type: multipart/form-Data; boundary=FILEUPLOAD', url],
                     cwd=folder, timeout=60)
        return result.returncode

    @staticmethod
    def burst(count, source, path, body=None, headers=None, https=False):
        """`count` requests at once from `source`, one after another on new
        connections: the answers' statuses, and the seconds they took."""
        started = time.monotonic()
        codes = []
        for n in range(count):
            connection = connect(source, https)
            try:
                connection.request("POST" if body else "GET", path, body=body(n) if body else None,
                                   headers=headers or {})
                response = connection.getresponse()
                response.read()
                codes.append(response.status)
            finally:
                connection.close()
        return codes, time.monotonic() - started

    @staticmethod
    def answer(source, path, https, headers):
        """One GET from `source`: its status and headers."""
        connection = connect(source, https)
        try:
            connection.request("GET", path, headers=headers)
            response = connection.getresponse()
            response.read()
            return response
        finally:
            connection.close()

    def upload_burst(self, source, first_port, headers=None, count=16):
        return self.burst(count, source, rs.UPLOAD_PATH,
                          body=lambda n: rs.relay_body(results_load.numbered_log(first_port - 10000 + n)),
                          headers=dict(headers or {}, **{"Content-Type": rs.RELAY_CONTENT_TYPE}))

    def as_operator(self, *arguments):
        """curl as the operator's browser: one login, then its session
        cookie. The checks thus never count against the limit of logins per
        address, which the test tries out itself."""
        if not getattr(self, "session", ""):
            code, text = curl("-k", "-u", f"{rs.ADMIN_USER}:{rs.ADMIN_PASSWORD}", "https://127.0.0.1/results/")
            self.assertEqual(code, 200, text)
            cookie = re.search(r"(?im)^set-cookie: (results_session=[^;]+)", text)
            self.assertIsNotNone(cookie, text)
            self.session = cookie.group(1)
        return curl("-k", "-H", f"Cookie: {self.session}", *arguments)

    def exported(self):
        code, text = self.as_operator("https://127.0.0.1/results.jsonl")
        self.assertEqual(code, 200, text)
        body = text.split("\n\n", 1)[1]
        return [json.loads(line) for line in body.splitlines() if line.strip()]

    def test_install_upload_pages_limits_upgrade_and_copy(self):
        # The first install: a self-signed certificate, the balancer at 127.0.0.1.
        # Two proxy layers: 127.0.0.10 in front of 127.0.0.1.
        out = self.install(self.sources[0], "--server-name", "127.0.0.1", "--trusted-proxies",
                           "127.0.0.1,127.0.0.10")
        self.assertIn("results_url=http://127.0.0.1/raruzadizuvavavir.php", out)
        self.assertIn("self-signed", out)
        first_release = os.readlink(f"{ROOT}/current")
        data = os.stat(DATA)
        self.assertEqual((pwd.getpwuid(data.st_uid).pw_name, data.st_mode & 0o7777), ("www-data", 0o750))
        self.assertFalse(os.path.exists("/etc/nginx/sites-enabled/default"))
        # No systemd here: the purge runs from cron instead of its timer.
        self.assertIn("the hourly purge and the collection of streams run from cron", out)
        self.assertRegex(read_text("/etc/cron.d/linecheck-results"),
                         rf"(?m)^17 \* \* \* \* www-data php {ROOT}/current/bin/purge.php {DATA} ")
        self.assertRegex(read_text("/etc/cron.d/linecheck-results"),
                         rf"(?m)^\* \* \* \* \* www-data php {ROOT}/current/bin/collect-streams.php {DATA} "
                         r"2>&1 \| logger -t linecheck-results-collect$")
        # The logs hold the clients' addresses: not for every user.
        for log in ["access", "error"]:
            info = os.stat(f"/var/log/nginx/linecheck-results.{log}.log")
            self.assertEqual(info.st_mode & 0o777, 0o640, log)

        # The login as the operator's guide sets it, as root.
        login = run(["php", f"{ROOT}/current/bin/set-password.php", DATA, rs.ADMIN_USER],
                    input=rs.ADMIN_PASSWORD + "\n")
        self.assertEqual(login.returncode, 0, login.stderr)
        self.wait_healthy()

        with self.subTest("the relay's upload, then the page over HTTPS"):
            url = out.split("results_url=", 1)[1].split()[0]
            self.assertEqual(self.relay_upload(url, results_load.numbered_log(1)), 0)
            stored = self.exported()
            self.assertEqual([(t["client_address"], t["peer"]["peer_port"]) for t in stored],
                             [("127.0.0.1", 10001)])
            code, text = self.as_operator(f"https://127.0.0.1/results/{stored[0]['id']}")
            self.assertEqual(code, 200, text)
            self.assertIn("strict-transport-security: max-age=", text.lower())
            self.assertEqual(curl("-k", "https://127.0.0.1/results/")[0], 401)

        with self.subTest("plain HTTP pages go to HTTPS, unless a trusted balancer ended TLS"):
            for headers, source, want in [([], "127.0.0.1", 301),
                                          (["-H", "X-Forwarded-Proto: https"], "127.0.0.1", 401),
                                          (["-H", "X-Forwarded-Proto: https"], "127.0.0.2", 301)]:
                code, text = curl("--interface", source, *headers, "http://127.0.0.1/results/")
                self.assertEqual(code, want, (headers, source, text))
                if code == 301:
                    self.assertIn("location: https://127.0.0.1/results/", text.lower())
                    self.assertNotIn("strict-transport-security", text.lower())

        with self.subTest("uploads per client address: a burst of 10, then 429 and nothing stored"):
            before = len(self.exported())
            direct = self.upload_burst("127.0.0.3", 20000)
            forwarded = self.upload_burst("127.0.0.1", 30000, {"X-Forwarded-For": "198.51.100.7"})
            for codes, seconds in (direct, forwarded):
                # 30 a minute: one more every 2 s after the first 11.
                self.assertEqual(codes[:11], [200] * 11, codes)
                self.assertLessEqual(set(codes[11:]), {200, 429}, codes)
                self.assertIn(429, codes)
                self.assertLessEqual(codes.count(200), 11 + int(seconds / 2) + 1, (codes, seconds))
            # Another client is not held up by them.
            self.assertEqual(self.upload_burst("127.0.0.4", 40000, count=1)[0], [200])
            stored = self.exported()
            self.assertEqual(len(stored), before + direct[0].count(200) + forwarded[0].count(200) + 1)
            self.assertEqual(sum(t["client_address"] == "198.51.100.7" for t in stored), forwarded[0].count(200))

        with self.subTest("behind two proxy layers each relay has its own limit"):
            codes = []
            for n in range(20):
                connection = connect("127.0.0.1", False)
                try:
                    connection.request("POST", rs.UPLOAD_PATH, body=rs.relay_body(results_load.numbered_log(500 + n)),
                                       headers={"Content-Type": rs.RELAY_CONTENT_TYPE,
                                                "X-Forwarded-For": f"198.51.100.{100 + n}, 127.0.0.10"})
                    response = connection.getresponse()
                    response.read()
                    codes.append(response.status)
                finally:
                    connection.close()
            self.assertEqual(codes, [200] * 20)
            stored = {t["client_address"] for t in self.exported()}
            self.assertLessEqual({f"198.51.100.{100 + n}" for n in range(20)}, stored)

        with self.subTest("a path nginx and PHP would read two ways is refused, not stored"):
            before = len(self.exported())
            codes, _ = self.upload_burst("127.0.0.11", 50000, count=1)
            self.assertEqual(codes, [200])
            codes, _ = self.burst(20, "127.0.0.11", "//healthz|/raruzadizuvavavir.php",
                                  body=lambda n: rs.relay_body(results_load.numbered_log(600 + n)),
                                  headers={"Content-Type": rs.RELAY_CONTENT_TYPE}, https=True)
            self.assertEqual(set(codes), {400}, codes)
            self.assertEqual(len(self.exported()), before + 1)
            errors = read_text("/var/log/nginx/linecheck-results.error.log")
            self.assertIn("results: 400 POST - from 127.0.0.11: path not in its normal form", errors)

        with self.subTest("failed logins are limited whatever cookie comes with them"):
            wrong = "Basic " + base64.b64encode(f"{rs.ADMIN_USER}:wrong".encode()).decode()
            codes = [self.answer("127.0.0.12", "/results/", True, {"Authorization": wrong,
                                                                    "Cookie": "results_session=x"}).status
                     for _ in range(24)]
            self.assertEqual(codes[:20], [401] * 20, codes)
            self.assertEqual(codes[20:], [429] * 4, codes)
            self.assertIn("results: 429 GET /results/ from 127.0.0.12: too many failed logins",
                          read_text("/var/log/nginx/linecheck-results.error.log"))

        with self.subTest("pages without a session per client address: limited"):
            codes, seconds = self.burst(16, "127.0.0.5", "/results/", https=True)
            # 20 a minute: one more every 3 s after the first 11.
            self.assertEqual(codes[:11], [401] * 11, codes)
            self.assertLessEqual(set(codes[11:]), {401, 429}, codes)
            self.assertIn(429, codes)
            self.assertLessEqual(codes.count(401), 11 + int(seconds / 3) + 1, (codes, seconds))
            # A session, from HTTPS or from a trusted balancer that ended TLS,
            # is Secure, and it is not what that limit counts.
            basic = "Basic " + base64.b64encode(f"{rs.ADMIN_USER}:{rs.ADMIN_PASSWORD}".encode()).decode()
            for https, headers in [(True, {}), (False, {"X-Forwarded-Proto": "https"})]:
                answer = self.answer("127.0.0.1", "/results/", https, dict(headers, Authorization=basic))
                self.assertEqual(answer.status, 200, answer.headers)
                cookie = answer.headers["Set-Cookie"]
                self.assertRegex(cookie, r"^results_session=[^;]+;.*; Secure$")
            session = cookie.split(";", 1)[0]
            self.assertEqual(self.answer("127.0.0.5", "/results/", True, {"Cookie": session}).status, 200)
            self.assertEqual(self.answer("127.0.0.5", "/results/", True, {}).status, 429)

        # The upgrade: a newer copy, no options (the first run's are kept).
        certificate = read_text("/etc/nginx/linecheck-results/self-signed.pem")
        out = self.install(self.sources[1])
        second_release = os.readlink(f"{ROOT}/current")
        self.assertNotEqual(second_release, first_release)
        self.assertTrue(os.path.isdir(os.path.join(ROOT, first_release)))
        self.assertNotIn("self-signed", out)
        self.assertEqual(read_text("/etc/nginx/linecheck-results/self-signed.pem"), certificate)
        self.wait_healthy()
        kept = self.exported()
        self.assertIn(("127.0.0.1", 10001), [(t["client_address"], t["peer"]["peer_port"]) for t in kept])
        self.assertEqual(self.relay_upload(url, results_load.numbered_log(2)), 0)
        self.assertEqual(len(self.exported()), len(kept) + 1)
        # A certificate nginx cannot load: refused before any reload, the
        # previous files back, the service still serving.
        site = read_text("/etc/nginx/sites-available/linecheck-results")
        choices = read_text("/etc/nginx/linecheck-results/install.conf")
        bogus = os.path.join(self.scratch, "not-a-certificate.pem")
        with open(bogus, "w") as f:
            f.write("not a certificate\n")
        refused = run(["bash", os.path.join(self.sources[1], INSTALL), "--certificate", bogus,
                       "--certificate-key", bogus], timeout=300)
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("nginx -t", refused.stderr)
        self.assertEqual(read_text("/etc/nginx/sites-available/linecheck-results"), site)
        self.assertEqual(read_text("/etc/nginx/linecheck-results/install.conf"), choices)
        self.assertEqual(os.readlink(f"{ROOT}/current"), second_release)
        self.wait_healthy()
        # A certificate of the operator's: served from where it lies, and kept
        # by the runs after.
        given = os.path.join(self.scratch, "given")
        os.makedirs(given)
        made = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=results.test", "-keyout", f"{given}/key.pem", "-out", f"{given}/cert.pem"])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.install(self.sources[1], "--certificate", f"{given}/cert.pem", "--certificate-key", f"{given}/key.pem")
        self.wait_healthy()
        # nginx's reload returns before its new workers take over: the old
        # ones may serve the previous certificate for a moment.
        def served():
            out = run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "127.0.0.1"],
                      input="", timeout=30).stdout
            return out if "CN = results.test" in out else ""
        self.assertIn("CN = results.test", wait_until(served, timeout=30, interval=0.2))
        # Once more with the same copy: nothing changes.
        out = self.install(self.sources[1])
        self.assertEqual(os.readlink(f"{ROOT}/current"), second_release)
        self.assertNotIn("installed release", out)
        self.assertIn(f"certificate={given}/cert.pem", read_text("/etc/nginx/linecheck-results/install.conf"))

        # A log that is no report and no UTF-8 either: copied byte for byte below.
        odd_log = b"\xff\xfe\x00 not a report \x80\r\n"
        self.assertEqual(self.relay_upload(url, odd_log), 0)
        odd_id = self.exported()[0]["id"]

        # The purge as the timer or cron runs it.
        purge = run(["runuser", "-u", "www-data", "--", "php", f"{ROOT}/current/bin/purge.php", DATA])
        self.assertEqual(purge.returncode, 0, purge.stderr)
        self.assertIn("purged 0 tests", purge.stdout)
        # The collection as the timer or cron runs it, and as root (which works as the data directory's owner).
        for as_user in (["runuser", "-u", "www-data", "--"], []):
            collect = run(as_user + ["php", f"{ROOT}/current/bin/collect-streams.php", DATA])
            self.assertEqual((collect.returncode, collect.stdout), (0, "no test_servers set: nothing to collect\n"),
                             collect.stderr)
        # The purge after an upload's answer says what it did in PHP-FPM's log.
        settings = run(["runuser", "-u", "www-data", "--", "php", "-r",
                        'require $argv[1]; $p = $argv[2] . "/results.ini"; $t = file_get_contents($p);'
                        '$t = Results\\Settings::withValue($t, "retention_days", "1");'
                        'file_put_contents($p, Results\\Settings::withValue($t, "purge_every", "1"));',
                        f"{ROOT}/current/lib/settings.php", DATA])
        self.assertEqual(settings.returncode, 0, settings.stderr)
        aged = run(["runuser", "-u", "www-data", "--", "sqlite3", f"{DATA}/results.sqlite",
                    "UPDATE tests SET arrival = '2020-01-01T00:00:00.000000Z' WHERE id = (SELECT MIN(id) FROM tests)"])
        self.assertEqual(aged.returncode, 0, aged.stderr)
        self.assertEqual(self.relay_upload(url, results_load.numbered_log(4)), 0)
        fpm_log = "/var/log/php8.2-fpm.log"
        self.assertTrue(wait_until(lambda: "results: purged 1 tests for their age" in read_text(fpm_log), 20, 0.2),
                        read_text(fpm_log)[-2000:])
        settings = run(["runuser", "-u", "www-data", "--", "php", "-r",
                        'require $argv[1]; $p = $argv[2] . "/results.ini"; $t = file_get_contents($p);'
                        '$t = Results\\Settings::withValue($t, "retention_days", "0");'
                        'file_put_contents($p, Results\\Settings::withValue($t, "purge_every", "100"));',
                        f"{ROOT}/current/lib/settings.php", DATA])
        self.assertEqual(settings.returncode, 0, settings.stderr)

        # The operator's guide's back-up of the SQLite store: private, and whole.
        everything = self.exported()
        backup = run(["bash", "-c", """
            set -e
            install -d -m 0700 /var/backups/linecheck-results
            (umask 077 && sqlite3 /var/lib/linecheck-results/results.sqlite \\
              ".backup '/var/backups/linecheck-results/results-$(date +%F).sqlite'")
            install -m 0600 /var/lib/linecheck-results/results.ini /var/backups/linecheck-results/"""])
        self.assertEqual(backup.returncode, 0, backup.stderr)
        backups = os.listdir("/var/backups/linecheck-results")
        self.assertEqual(len(backups), 2)
        for name in backups:
            self.assertEqual(os.stat(os.path.join("/var/backups/linecheck-results", name)).st_mode & 0o777, 0o600)
        copy_of_sqlite = next(name for name in backups if name.endswith(".sqlite"))
        count = run(["sqlite3", os.path.join("/var/backups/linecheck-results", copy_of_sqlite),
                     "SELECT COUNT(*) FROM tests"])
        self.assertEqual(count.stdout.strip(), str(len(everything)))
        # The service's own files beside the database stay the service's.
        for name in os.listdir(DATA):
            self.assertEqual(pwd.getpwuid(os.stat(os.path.join(DATA, name)).st_uid).pw_name, "www-data", name)

        # The store copied into PostgreSQL, then the service switched to it.
        self.__class__.cluster = rs.PostgresCluster()
        if self.cluster.error:
            self.skipTest("PostgreSQL: " + self.cluster.error)
        self.cluster.psql("CREATE DATABASE copied")
        dsn = self.cluster.dsn().replace("dbname=postgres", "dbname=copied")
        copy = run(["runuser", "-u", "www-data", "--", "php", f"{ROOT}/current/bin/copy-store.php", DATA, dsn])
        self.assertEqual(copy.returncode, 0, copy.stderr)
        self.assertIn(f"copied {len(everything)} tests", copy.stdout)
        # Again, as root (it works as www-data): nothing new to copy.
        again = run(["php", f"{ROOT}/current/bin/copy-store.php", DATA, dsn])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("copied 0 tests", again.stdout)
        set_dsn = run(["runuser", "-u", "www-data", "--", "php", "-r",
                       'require $argv[1]; $p = $argv[2] . "/results.ini";'
                       'file_put_contents($p, Results\\Settings::withValue(file_get_contents($p), "dsn", $argv[3]));',
                       f"{ROOT}/current/lib/settings.php", DATA, dsn])
        self.assertEqual(set_dsn.returncode, 0, set_dsn.stderr)
        self.assertEqual(self.exported(), everything)
        code, text = self.as_operator("-o", os.path.join(self.scratch, "odd"),
                                      f"https://127.0.0.1/results/{odd_id}/log")
        self.assertEqual(code, 200, text)
        with open(os.path.join(self.scratch, "odd"), "rb") as f:
            self.assertEqual(f.read(), odd_log)
        # And back from PostgreSQL into a new SQLite file: the same tests.
        back = os.path.join(self.scratch, "back.sqlite")
        copy = run(["php", f"{ROOT}/current/bin/copy-store.php", dsn, "sqlite:" + back])
        self.assertEqual(copy.returncode, 0, copy.stderr)
        rows = run(["sqlite3", back, f"SELECT COUNT(*), hex((SELECT log FROM tests WHERE id = {odd_id})) FROM tests"])
        self.assertEqual(rows.stdout.strip(), f"{len(everything)}|{odd_log.hex().upper()}")
        self.assertEqual(self.relay_upload(url, results_load.numbered_log(3)), 0)
        after = self.exported()
        self.assertEqual(len(after), len(everything) + 1)
        self.assertGreater(after[0]["id"], max(t["id"] for t in everything))

        # The operator's guide's back-up of a PostgreSQL store.
        conninfo = f"host={self.cluster.socket_dir} dbname=copied user=results"
        dump = run(["bash", "-c", """
            set -e
            (umask 077 && pg_dump --format=custom \\
              --file=/var/backups/linecheck-results/results-$(date +%F).dump "$1")""", "dump", conninfo])
        self.assertEqual(dump.returncode, 0, dump.stderr)
        dumped = next(name for name in os.listdir("/var/backups/linecheck-results") if name.endswith(".dump"))
        dumped = os.path.join("/var/backups/linecheck-results", dumped)
        self.assertEqual(os.stat(dumped).st_mode & 0o777, 0o600)
        listing = run(["pg_restore", "--list", dumped])
        self.assertIn("TABLE DATA public tests", listing.stdout)

        with self.subTest("logrotate rotates the site's logs and nginx writes the new ones"):
            access = "/var/log/nginx/linecheck-results.access.log"
            self.assertEqual(curl("http://127.0.0.1/healthz")[0], 200)
            wait_until(lambda: os.path.getsize(access) > 0, 10, 0.1)
            state = os.path.join(self.scratch, "logrotate.state")
            rotated = run(["logrotate", "--force", "--state", state, "/etc/logrotate.d/linecheck-results"])
            self.assertEqual(rotated.returncode, 0, rotated.stderr)
            self.assertTrue(os.path.exists(access + ".1"))
            before = os.path.getsize(access + ".1")
            self.assertEqual(curl("http://127.0.0.1/healthz?after-rotation")[0], 200)
            self.assertTrue(wait_until(lambda: "after-rotation" in read_text(access), 10, 0.1),
                            "nginx did not reopen its log")
            self.assertEqual(os.path.getsize(access + ".1"), before)
            # Debian's own nginx entry, read after it, leaves these logs to it.
            together = run(["logrotate", "--debug", "--state", state, "/etc/logrotate.conf"])
            self.assertEqual(together.returncode, 0, together.stderr)
            self.assertNotRegex(together.stderr, r"(?m)^error:")
            self.assertIn("ignore duplicate log entry for " + access, together.stderr)

        with self.subTest("with neither systemd nor cron, install.sh says so and fails"):
            cron = subprocess.run(["sh", "-c", "command -v cron"], capture_output=True, text=True).stdout.strip()
            os.unlink("/etc/cron.d/linecheck-results")
            hidden = os.path.join(self.scratch, "no-cron")
            open(hidden, "w").close()
            os.chmod(hidden, 0o644)
            subprocess.run(["mount", "--bind", hidden, cron], check=True, timeout=30)
            try:
                again = run(["bash", os.path.join(self.sources[1], INSTALL)], timeout=300)
            finally:
                subprocess.run(["umount", cron], check=True, timeout=30)
            self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
            self.assertIn("nothing runs the hourly purge: neither systemd nor cron is here", again.stderr)
            self.assertFalse(os.path.exists("/etc/cron.d/linecheck-results"))
            self.wait_healthy()


def main():
    if os.geteuid() != 0:
        print("SKIPPED: install.sh and its world of its own need root")
        return rs.SKIP
    missing = rs.missing_program(PROGRAMS)
    if missing:
        print(f"SKIPPED: {missing} is not installed (scripts/install-deps.sh installs it)")
        return rs.SKIP
    # install.sh installs what is missing from Debian: not from inside a test.
    with open(os.path.join(rs.SOURCE_ROOT, "results_server", INSTALL)) as f:
        packages = re.search(r"^readonly PACKAGES=\((.*)\)$", f.read(), re.M).group(1).split()
    for package in packages:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
        if "install ok installed" not in status.stdout:
            print(f"SKIPPED: {package} is not installed (scripts/install-deps.sh installs it)")
            return rs.SKIP
    if not os.environ.get("LINECHECK_ISOLATED_WORLD"):
        # Never on the machine's own /etc, /run or network.
        world = os.path.join(rs.SOURCE_ROOT, "tests", "support", "isolated_world.sh")
        return subprocess.run(["bash", world, sys.executable, os.path.abspath(__file__), *sys.argv[1:]]).returncode
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read().split():
            print("SKIPPED: the kernel has no overlay file system for the private /etc")
            return rs.SKIP
    result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
