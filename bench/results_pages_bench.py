"""The results pages with a large store: answer times of the list page
with the password (PHP's default bcrypt cost) against the session cookie
the login sets, and of the overview, at 100,000 stored tests arriving over
30 days (SQLite, nginx + PHP-FPM); with --streams, as many streams of the
test servers over the same days (a share of them matched with the tests,
the rest never reported) and the overview with its verification rows.
Loopback only; bounded in count.

    python3 bench/results_pages_bench.py [--tests 100000] [--days 30] [--streams 100000]

Figures go to standard output as a Markdown table."""

import argparse
import os
import secrets
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import results_load  # noqa: E402
import results_service as rs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def times(service, path, headers, login, rounds):
    spent = []
    for _ in range(rounds):
        started = time.monotonic()
        answer = service.request("GET", path, headers=headers, login=login)
        spent.append((time.monotonic() - started) * 1000)
        assert answer.status == 200, (path, answer.status)
    return statistics.median(spent), results_load.percentile(spent, 0.95)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", type=int, default=100000)
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--streams", type=int, default=0)
    parser.add_argument("--matched", type=float, default=0.9, help="share of the streams matched with a test")
    args = parser.parse_args()

    settings = {"session_key": secrets.token_hex(32)}
    if args.streams:
        # Only read by the pages (verification shown); no collector runs here.
        settings["test_servers"] = "http://ts1.invalid:8080"
    service = rs.ResultsService(settings=settings)
    try:
        started = time.monotonic()
        subprocess.run(["php", os.path.join(HERE, "results_fill.php"), service.data_dir, str(args.tests),
                        str(args.days)], check=True, stdout=subprocess.DEVNULL)
        if args.streams:
            fill = subprocess.run(["php", os.path.join(HERE, "results_fill_streams.php"), service.data_dir,
                                   str(args.streams), str(args.matched), str(args.days)],
                                  check=True, capture_output=True, text=True)
            print(fill.stdout.strip())
        filled = time.monotonic() - started
        login = (rs.ADMIN_USER, rs.ADMIN_PASSWORD)
        cookie = service.get("/results/").headers["Set-Cookie"].split(";")[0]
        today = time.strftime("%Y-%m-%d", time.gmtime())
        month_ago = time.strftime("%Y-%m-%d", time.gmtime(time.time() - (args.days - 1) * 86400))
        streams = f" and {args.streams:,} streams" if args.streams else ""
        print(f"| {args.tests:,} stored tests{streams} over {args.days} days (SQLite, nginx + PHP-FPM; "
              f"filled in {filled:.0f} s) | Median | p95 |")
        print("|---|---|---|")
        cases = [("list page, password (bcrypt, PHP's default cost)", "/results/", {}, login),
                 ("list page, session cookie", "/results/", {"Cookie": cookie}, None),
                 ("list page 200, session cookie", "/results/?page=200", {"Cookie": cookie}, None),
                 (f"overview of {args.days} days, session cookie",
                  f"/results/overview?from={month_ago}&to={today}", {"Cookie": cookie}, None),
                 ("overview of one address prefix, session cookie",
                  f"/results/overview?from={month_ago}&to={today}&address=10.1.*", {"Cookie": cookie}, None)]
        for name, path, headers, with_login in cases:
            median, p95 = times(service, path, headers, with_login, args.rounds)
            print(f"| {name} | {median:.1f} ms | {p95:.1f} ms |")
    finally:
        service.remove()


if __name__ == "__main__":
    main()
