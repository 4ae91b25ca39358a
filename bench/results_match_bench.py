"""The upload path with and without matching its stream, in one run: two
results services (nginx + PHP-FPM) on one SQLite store filled with
100,000 tests and 100,000 streams over 30 days, one with test_servers set
(each upload matched) and one without, take the relay's upload in turns,
each from a loopback address whose stream (collected from a stand-in test
server) ended a second before, in pairs, each side first in every other
pair. Halfway the two services swap roles (the
service reads test_servers per request), so what one nginx and PHP-FPM
pair costs more than the other weighs on both sides alike. Prints each
side's median and p95 per upload and their ratio. Loopback only; bounded
in count.

    python3 bench/results_match_bench.py [--uploads 1000] [--tests 100000] [--streams 100000]

The store's own share of it: php bench/results_match_bench.php DATA_DIR."""

import argparse
import datetime
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import results_load  # noqa: E402
import results_service as rs  # noqa: E402
from streams_stand_in import StreamsStandIn, record  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOG = rs.crlf("[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1 port 40000\n"
              + "".join(f"[  1] {s}.0000-{s + 1}.0000 sec  11.9 MBytes  100 Mbits/sec   0.012 ms 0/8503 (0%)\n"
                        for s in range(10))
              + "[  1] 0.0000-10.0011 sec  119 MBytes  100 Mbits/sec   0.012 ms 0/85034 (0%)\n")


def address(n: int) -> str:
    return f"127.1.{n // 250}.{n % 250 + 1}"


def upload(port: int, source: str) -> float:
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        connection.request("POST", rs.UPLOAD_PATH, body=rs.relay_body(LOG),
                           headers={"Content-Type": rs.RELAY_CONTENT_TYPE})
        answer = connection.getresponse()
        answer.read()
    finally:
        connection.close()
    assert answer.status == 200, answer.status
    return (time.monotonic() - started) * 1000


def set_test_servers(service, value: str) -> None:
    """Rewrites the service's test_servers line; the next request reads it."""
    path = os.path.join(service.data_dir, "results.ini")
    with open(path) as f:
        lines = [f"test_servers={value}\n" if line.startswith("test_servers=") else line for line in f]
    with open(path + ".new", "w") as f:
        f.writelines(lines)
    os.replace(path + ".new", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uploads", type=int, default=1000)
    parser.add_argument("--tests", type=int, default=100000)
    parser.add_argument("--streams", type=int, default=100000)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="results-match-bench-")
    os.chmod(scratch, 0o755)
    dsn = f"sqlite:{scratch}/shared.sqlite"
    server = StreamsStandIn(address="127.0.0.1")
    matching = rs.ResultsService(settings={"dsn": dsn, "test_servers": server.url, "purge_every": "0"})
    plain = rs.ResultsService(settings={"dsn": dsn, "test_servers": "", "purge_every": "0"})
    try:
        subprocess.run(["php", os.path.join(HERE, "results_fill.php"), matching.data_dir, str(args.tests), "30"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["php", os.path.join(HERE, "results_fill_streams.php"), matching.data_dir,
                        str(args.streams), "0.9", "30"], check=True, stdout=subprocess.DEVNULL)
        now = datetime.datetime.now(datetime.timezone.utc)
        server.records = [record(n + 1, address(n), now - datetime.timedelta(seconds=11),
                                 now - datetime.timedelta(seconds=1), server="bench")
                          for n in range(2 * args.uploads)]
        collect = subprocess.run(["php", os.path.join(rs.SERVICE_DIR, "bin", "collect-streams.php"),
                                  matching.data_dir], capture_output=True, text=True, check=True)
        assert f"{2 * args.uploads} new streams" in collect.stdout, collect.stdout + collect.stderr
        spent = {"with": [], "without": []}
        for n in range(2 * args.uploads):
            if n == args.uploads:
                # Halfway: the other service matches from now on.
                set_test_servers(plain, server.url)
                set_test_servers(matching, "")
                matching, plain = plain, matching
            # In pairs, each side first in every other pair.
            with_matching = (n % 2 == 0) != (n // 2 % 2 == 1)
            service = matching if with_matching else plain
            spent["with" if with_matching else "without"].append(upload(service.port, address(n)))
        matched = subprocess.run(["sqlite3", f"{scratch}/shared.sqlite",
                                  "SELECT COUNT(*) FROM streams WHERE server = 'bench' AND test_id IS NOT NULL"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        print(f"| The relay's upload through nginx + PHP-FPM, SQLite with {args.tests:,} tests and "
              f"{args.streams:,} streams, {args.uploads} uploads each, in turns | Median | p95 |")
        print("|---|---|---|")
        figures = {}
        for side in ("without", "with"):
            figures[side] = (statistics.median(spent[side]), results_load.percentile(spent[side], 0.95))
            name = "with matching" + f" ({matched} of {args.uploads} matched)" if side == "with" \
                else "without matching (test_servers empty)"
            print(f"| {name} | {figures[side][0]:.2f} ms | {figures[side][1]:.2f} ms |")
        print(f"| ratio with ÷ without | {figures['with'][0] / figures['without'][0]:.3f} | "
              f"{figures['with'][1] / figures['without'][1]:.3f} |")
    finally:
        matching.remove()
        plain.remove()
        server.close()
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    main()
