"""Load on the results service as nginx + PHP-FPM serve it: 1,000 uploads
from 50 parallel clients over loopback, with SQLite and with PostgreSQL.
Every upload must be answered 200 and stored exactly once. Then 1,000
list pages from 50 clients on the session cookie of one login: every one
answered 200, none asking for a new session. Bounded: the counts are
fixed and each request times out after 30 s.

Exits 77 (skipped) when nginx or PHP-FPM is missing; the PostgreSQL case
alone is skipped, with its reason, where PostgreSQL cannot start."""

import collections
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import results_load  # noqa: E402
import results_service as rs  # noqa: E402

UPLOADS = 1000
CLIENTS = 50


class LoadTest(unittest.TestCase):
    def check_store_under_load(self, backend_name):
        backend = rs.Backend(backend_name)
        self.addCleanup(backend.remove)
        if backend.error:
            self.skipTest(f"{backend_name}: {backend.error}")
        service = backend.service(settings={"session_key": "5e" * 32})
        self.addCleanup(service.remove)

        started = time.monotonic()
        answers = results_load.post_all(service.port, UPLOADS, CLIENTS)
        seconds = time.monotonic() - started
        statuses = collections.Counter(status for _, status, _ in answers)
        print(f"\n{backend_name}: {UPLOADS} uploads from {CLIENTS} clients in {seconds:.1f} s "
              f"({UPLOADS / seconds:.0f}/s), p99 {results_load.percentile([t for *_, t in answers], 0.99) * 1000:.0f} ms, "
              f"answers {dict(statuses)}", file=sys.stderr)
        self.assertEqual(statuses, {200: UPLOADS})

        stored = service.exported()
        ports = collections.Counter(t["peer"]["peer_port"] for t in stored)
        self.assertEqual(len(stored), UPLOADS)
        self.assertEqual(set(ports), {10000 + n for n in range(UPLOADS)})
        self.assertEqual(max(ports.values()), 1)
        self.assertTrue(all(len(t["intervals"]) == 10 and t["summary"]["lost"] == 9 for t in stored))
        self.assertEqual(len({t["id"] for t in stored}), UPLOADS)

        # The pages on one login's session, as a browser keeps it.
        cookie = service.get("/results/").headers["Set-Cookie"].split(";")[0]
        started = time.monotonic()
        pages = results_load.get_all(service.port, "/results/", UPLOADS, CLIENTS, {"Cookie": cookie})
        seconds = time.monotonic() - started
        times = [t for _, t, _ in pages]
        print(f"{backend_name}: {UPLOADS} list pages on a session from {CLIENTS} clients in {seconds:.1f} s "
              f"({UPLOADS / seconds:.0f}/s), p50 {results_load.percentile(times, 0.5) * 1000:.0f} ms, "
              f"p99 {results_load.percentile(times, 0.99) * 1000:.0f} ms", file=sys.stderr)
        self.assertEqual(collections.Counter(status for status, _, _ in pages), {200: UPLOADS})
        self.assertEqual([c for _, _, c in pages if c is not None], [])

    def test_sqlite(self):
        self.check_store_under_load("sqlite")

    def test_postgresql(self):
        self.check_store_under_load("postgresql")


def main():
    return rs.run_unit_tests(("/usr/sbin/nginx", "/usr/sbin/php-fpm8.2"), "nginx, php8.2-fpm")


if __name__ == "__main__":
    sys.exit(main())
