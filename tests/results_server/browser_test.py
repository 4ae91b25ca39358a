"""A real browser on the results pages: Debian's Chromium, headless, opens
the list, one test's page, the overview and the streams never reported of
the service (nginx + PHP-FPM + SQLite, streams collected from a stand-in
test server) with the login, and the rendered DOM is checked: one chart
point per interval, losses marked, the hostile log line shown as text,
the test verified against its stream, a bar and a table row per day with
its verification counts. Screenshots of the four pages go to
RESULTS_SCREENSHOT_DIR (default: the current directory).

Exits 77 (skipped) when Chromium, nginx or PHP-FPM is missing."""

import datetime
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import results_service as rs  # noqa: E402
from streams_stand_in import StreamsStandIn, record  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
# Nothing but the page: no sync, updates, first-run pages or QUIC probes.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-extensions", "--disable-default-apps", "--hide-scrollbars"]

HOSTILE_LINE = "<script>document.title='owned'</script><b onmouseover=alert(1)>bold?</b>"


def report(address_port, rates, losses, tail):
    lines = [f"[  1] local 203.0.113.2 port 5001 connected with {address_port}",
             "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams"]
    total = 0
    for second, (rate, lost) in enumerate(zip(rates, losses)):
        count = int(rate * 1e6 / 8 / 1470)
        total += count
        lines.append(f"[  1] {second}.0000-{second + 1}.0000 sec  {rate / 8 * 1e6 / 1048576:.2f} MBytes  "
                     f"{rate:.1f} Mbits/sec   0.0{second % 7 + 1}0 ms {lost}/{count} ({100 * lost / count:.2g}%)")
    mean = sum(rates) / len(rates)
    lines.append(f"[  1] 0.0000-{len(rates)}.0012 sec  {mean * len(rates) / 8 * 1e6 / 1048576:.1f} MBytes  "
                 f"{mean:.1f} Mbits/sec   0.031 ms {sum(losses)}/{total} ({100 * sum(losses) / total:.2g}%)")
    return rs.crlf("\n".join(lines + tail))


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StreamsStandIn(address="127.0.0.1")
        cls.service = rs.ResultsService(settings={"trusted_proxies": "127.0.0.1", "test_servers": cls.server.url})
        cls.scratch = tempfile.mkdtemp(prefix="results-browser-")
        cls.shots = os.environ.get("RESULTS_SCREENSHOT_DIR", os.getcwd())
        rates = [48.9, 49.6, 47.2, 31.5, 49.8, 49.1, 42.0, 49.7, 49.9, 49.5]
        losses = [0, 0, 12, 1450, 0, 0, 377, 0, 0, 3]
        uploads = [
            ("198.51.100.23", report("198.51.100.1 port 40311", [20.0] * 10, [0] * 10, [])),
            ("198.51.100.42", report("198.51.100.1 port 40999", [9.9, 10.1, 10.0, 9.8, 10.0], [0, 0, 0, 0, 2], [])),
            ("203.0.113.7", report("198.51.100.1 port 41202", rates, losses, [HOSTILE_LINE])),
        ]
        for address, log in uploads:
            assert cls.service.upload(log, {"X-Forwarded-For": address}).status == 200
        # Earlier days for the overview: a test or two a day, some slower.
        cls.earlier = []
        for day in range(1, 29, 2):
            for n in range(1 + day % 3):
                rate = 40.0 + (day * 7 + n * 13) % 10 - (12.0 if day % 5 == 0 else 0.0)
                answer = cls.service.upload(report(f"198.51.100.1 port {42000 + day * 10 + n}", [rate] * 5,
                                                   [0, 0, 0, 0, 40 if (day + n) % 4 == 0 else 0], []),
                                            {"X-Forwarded-For": f"198.51.100.{100 + n}"})
                assert answer.status == 200
                test_id = int(answer.text().split()[1])
                arrival = time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime(time.time() - day * 86400))
                with sqlite3.connect(os.path.join(cls.service.data_dir, "results.sqlite")) as db:
                    db.execute("UPDATE tests SET arrival = ? WHERE id = ?", (arrival, test_id))
                cls.earlier.append(test_id)
        # The test server's side: the stream behind the last upload, sent at
        # 50 Mbit/s, and a stream whose upload never came.
        now = datetime.datetime.now(datetime.timezone.utc)
        cls.lost_stream_start = now - datetime.timedelta(seconds=900)
        cls.server.records = [
            record(1, "198.51.100.77", cls.lost_stream_start, cls.lost_stream_start + datetime.timedelta(seconds=10),
                   server="ts2", rate_bps=100000000),
            record(2, "203.0.113.7", now - datetime.timedelta(seconds=12), now, rate_bps=50000000)]
        collect = subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "collect-streams.php"),
                                  cls.service.data_dir], capture_output=True, text=True, timeout=60)
        assert "2 new streams, 0 refused records, 1 uploads matched" in collect.stdout, collect.stdout + collect.stderr
        cls.test = cls.service.exported()[0]
        cls.profiles = 0

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()
        cls.server.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def chromium(self, path, *extra, login=True):
        """Chromium on `path` with a fresh profile; its standard output."""
        type(self).profiles += 1
        url = self.service.url(path)
        if login:
            url = url.replace("http://", f"http://{rs.ADMIN_USER}:{rs.ADMIN_PASSWORD}@")
        profile = os.path.join(self.scratch, f"profile{self.profiles}")
        run = subprocess.run([CHROMIUM] + CHROMIUM_FLAGS + [f"--user-data-dir={profile}"] + list(extra) + [url],
                             capture_output=True, timeout=90, cwd=self.scratch)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        return run.stdout.decode("utf-8", "replace")

    def test_the_test_page_as_the_browser_renders_it(self):
        dom = self.chromium(f"/results/{self.test['id']}", "--dump-dom")
        intervals = self.test["intervals"]
        self.assertEqual(len(intervals), 10)
        points = re.findall(r'<circle class="point( loss)?"', dom)
        self.assertEqual(len(points), len(intervals))
        self.assertEqual([bool(p) for p in points], [i["lost"] > 0 for i in intervals])
        # The hostile line is text in the log: no element came of it.
        self.assertNotIn("<script", dom)
        self.assertNotIn("<b ", dom)
        self.assertIn(HOSTILE_LINE.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"), dom)
        self.assertNotIn("owned", re.search(r"<title>(.*?)</title>", dom).group(1))
        self.assertIn("203.0.113.7", dom)
        self.assertRegex(dom, r'<p class="verified">Verified: sent by ts1 at 50 Mbit/s for 10 s from [^;]+ UTC; '
                              r'received 46\.7 Mbit/s \(93\.4 % of the rate sent\), lost 4\.64 %</p>')

    def test_the_list_as_the_browser_renders_it(self):
        dom = self.chromium("/results/", "--dump-dom")
        rows = re.findall(r'<tr(?: class="loss")?><td class="text"><a href="/results/(\d+)">', dom)
        self.assertEqual(rows, [str(t["id"]) for t in self.service.exported()])
        for address in ["198.51.100.23", "198.51.100.42", "203.0.113.7"]:
            self.assertIn(address, dom)
        self.assertEqual(dom.count('<td class="text verified">yes, ts1</td>'), 1)

    def test_the_overview_as_the_browser_renders_it(self):
        dom = self.chromium("/results/overview", "--dump-dom")
        today = time.strftime("%Y-%m-%d", time.gmtime())
        days = re.findall(r'<tr class="day"><td class="text">([\d-]+)</td><td class="tests">(\d+)</td>', dom)
        self.assertEqual(len(days), 30)
        self.assertEqual(days[-1], (today, "3"))
        self.assertEqual(sum(int(n) for _, n in days), 3 + len(self.earlier))
        # The three charts of the tests, and two of their verification.
        self.assertEqual(dom.count("<svg"), 5)
        rows = re.findall(r'<tr class="day"><td class="text">([\d-]+)</td>.*?<td class="verified">(\d+)</td>'
                          r'<td class="unverified">(\d+)</td><td class="unreported">(\d+)</td>', dom)
        counts = {day: (int(v), int(u), int(n)) for day, v, u, n in rows}
        lost_day = self.lost_stream_start.strftime("%Y-%m-%d")
        self.assertEqual(counts[today][0], 1)
        self.assertEqual(sum(c[1] for c in counts.values()), 2 + len(self.earlier))
        self.assertEqual(counts[lost_day][2], 1)
        tests = self.service.exported()
        lossy_days = {t["arrival"][:10] for t in tests if t["summary"]["lost"] > 0}
        # A bar a day with tests, and one for each day's share with loss.
        self.assertEqual(dom.count('<rect class="bar"'), len({t["arrival"][:10] for t in tests}) + len(lossy_days))
        self.assertIn("2 of 3 (66.7 %)", dom)  # two of today's three lost datagrams
        self.assertNotIn("<script", dom)

    def test_the_streams_never_reported_as_the_browser_renders_them(self):
        dom = self.chromium("/results/unreported", "--dump-dom")
        self.assertEqual(re.findall(r'<td class="text client">([^<]*)</td>', dom), ["198.51.100.77"])
        self.assertIn("ts2 #1", dom)

    def test_without_the_login_the_browser_gets_nothing(self):
        # Headless Chromium meets the login prompt and renders no page.
        dom = self.chromium(f"/results/{self.test['id']}", "--dump-dom", login=False)
        self.assertNotIn("203.0.113.7", dom)
        self.assertNotIn("<svg", dom)
        self.assertNotIn("script", dom)

    def test_screenshots(self):
        for name, path, size in [("results-test-page.png", f"/results/{self.test['id']}", "1000,1250"),
                                 ("results-list.png", "/results/", "1000,420"),
                                 ("results-overview.png", "/results/overview", "1300,1900"),
                                 ("results-unreported.png", "/results/unreported", "1000,420")]:
            with self.subTest(name):
                target = os.path.join(self.shots, name)
                if os.path.exists(target):
                    os.remove(target)
                self.chromium(path, f"--screenshot={target}", f"--window-size={size}")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                self.assertGreater(os.path.getsize(target), 10000)


def main():
    return rs.run_unit_tests((CHROMIUM, "/usr/sbin/nginx", "/usr/sbin/php-fpm8.2"),
                             "chromium, nginx, php8.2-fpm")


if __name__ == "__main__":
    sys.exit(main())
