"""The results service under load, its stores side by side in one run:
uploads per second and the 99th percentile answer time for 1,000 uploads
from 50 parallel clients, for the file store of before (PHP's built-in
server writing files, bench/results_file_store/), SQLite and PostgreSQL
(both on nginx + PHP-FPM); then the list page's answer time with 100,000
stored tests. Loopback only; bounded in count, every request times out.

    python3 bench/results_service_bench.py [--tests 100000] [--uploads 1000]

(--tests 0: the uploads alone.)

Run it as root inside tests/support/isolated_world.sh (PostgreSQL runs as
the postgres user); figures go to standard output as a Markdown table."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import results_load  # noqa: E402
import results_service as rs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class FileStore:
    """The store of before: PHP's built-in server, a pair of files per upload."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="results-files-")
        self.port = rs.free_port()
        env = dict(os.environ, RESULTS_STORE_DIR=self.dir)
        self.process = subprocess.Popen(
            ["php", "-d", "upload_max_filesize=16M", "-d", "post_max_size=16M", "-S", f"127.0.0.1:{self.port}",
             os.path.join(HERE, "results_file_store", "router.php")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rs.wait_for_port(self.port)

    def stored(self):
        return sum(1 for name in os.listdir(self.dir) if name.endswith(".json"))

    def remove(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def load(port, uploads, clients):
    started = time.monotonic()
    answers = results_load.post_all(port, uploads, clients)
    seconds = time.monotonic() - started
    ok = sum(1 for _, status, _ in answers if status == 200)
    return ok, uploads / seconds, results_load.percentile([t for *_, t in answers], 0.99) * 1000


def page_times(service, path, rounds=30):
    times = []
    for _ in range(rounds):
        started = time.monotonic()
        answer = service.get(path)
        times.append((time.monotonic() - started) * 1000)
        assert answer.status == 200, answer.status
    return statistics.median(times), results_load.percentile(times, 0.95)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", type=int, default=100000)
    parser.add_argument("--uploads", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=50)
    args = parser.parse_args()

    print(f"| Store | Uploads ({args.uploads}, {args.clients} clients) | Stored | Uploads/s | p99 answer |")
    print("|---|---|---|---|---|")
    figures = {}
    files = FileStore()
    try:
        ok, rate, p99 = load(files.port, args.uploads, args.clients)
        figures["files"] = (rate, p99)
        print(f"| files, PHP built-in server (before) | {ok} answered 200 | {files.stored()} | {rate:.0f} | {p99:.0f} ms |")
    finally:
        files.remove()
    for name in ("sqlite", "postgresql"):
        backend = rs.Backend(name)
        try:
            if backend.error:
                print(f"| {name} | skipped: {backend.error} | | | |")
                continue
            service = backend.service()
            try:
                ok, rate, p99 = load(service.port, args.uploads, args.clients)
                stored = len(service.exported())
                figures[name] = (rate, p99)
                print(f"| {name}, nginx + PHP-FPM | {ok} answered 200 | {stored} | {rate:.0f} | {p99:.0f} ms |")
            finally:
                service.remove()
        finally:
            backend.remove()
    # Targets: each database store at least the file store's rate, p99 under 250 ms.
    print()
    for name in ("sqlite", "postgresql"):
        if name in figures:
            rate, p99 = figures[name]
            ratio = rate / figures["files"][0]
            verdict = "met" if ratio >= 1 and p99 < 250 else "NOT MET"
            print(f"- {name}: {ratio:.2f} x the file store's uploads/s, p99 {p99:.0f} ms "
                  f"(target >= 1.00 x and < 250 ms): {verdict}")
    if args.tests == 0:
        return

    print()
    print(f"| List page with {args.tests:,} stored tests (SQLite, nginx + PHP-FPM) | Median | p95 |")
    print("|---|---|---|")
    # One store, filled once; the login's hash is swapped between rounds
    # (the settings are read on every request).
    service = rs.ResultsService()
    try:
        started = time.monotonic()
        subprocess.run(["php", os.path.join(HERE, "results_fill.php"), service.data_dir, str(args.tests)],
                       check=True, stdout=subprocess.DEVNULL)
        print(f"| (filled in {time.monotonic() - started:.0f} s) | | |")
        some = service.exported(address="10.1.2*")
        day = some[0]["arrival"][:10]
        for cost, label in ((4, "login hash of bcrypt cost 4"), (10, "login hash of PHP's default cost (bcrypt 10)")):
            with open(os.path.join(service.data_dir, "results.ini"), "w") as f:
                f.write(f"admin_user={rs.ADMIN_USER}\n"
                        f"admin_password_hash={rs.password_hash(rs.ADMIN_PASSWORD, cost)}\n")
            for path, what in [("/results/", "first page"), ("/results/?page=200", "page 200"),
                               ("/results/?address=10.1.2*", "address prefix"),
                               (f"/results/?address={some[0]['client_address']}", "exact address"),
                               (f"/results/?from={day}&to={day}", "one day")]:
                median, p95 = page_times(service, path)
                print(f"| {what}, {label} | {median:.1f} ms | {p95:.1f} ms |")
    finally:
        service.remove()


if __name__ == "__main__":
    main()
