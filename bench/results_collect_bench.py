"""The stream collector's speed: collect-streams.php takes 10,000 records
from one stand-in test server on loopback (pages of 1,000, each record
checked, stored and matched) into SQLite and into PostgreSQL 15, with
1,000 uploads already stored for some of them to match. Bounded in count.

    python3 bench/results_collect_bench.py [--records 10000]

Figures go to standard output as a Markdown table."""

import argparse
import datetime
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import results_service as rs  # noqa: E402
from streams_stand_in import StreamsStandIn, record  # noqa: E402

COLLECT = os.path.join(rs.SERVICE_DIR, "bin", "collect-streams.php")
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=10000)
    args = parser.parse_args()
    print(f"| {args.records:,} records from one server | Collected in | Records a second |")
    print("|---|---|---|")
    for name in ("sqlite", "postgresql"):
        backend = rs.Backend(name, durable=True)
        try:
            if backend.error:
                print(f"| {name} | skipped: {backend.error} | |")
                continue
            server = StreamsStandIn(address="127.0.0.1")
            service = backend.service(settings={"test_servers": server.url})
            try:
                subprocess.run(["php", os.path.join(HERE, "results_fill.php"), service.data_dir, "1000", "1"],
                               check=True, stdout=subprocess.DEVNULL, env=dict(os.environ))
                start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
                server.records = [record(n, f"10.{n % 4}.{n // 250 % 256}.{n % 250 + 1}",
                                         start + datetime.timedelta(seconds=8 * n),
                                         start + datetime.timedelta(seconds=8 * n + 10)) for n in
                                  range(1, args.records + 1)]
                started = time.monotonic()
                run = subprocess.run(["php", COLLECT, service.data_dir], capture_output=True, text=True, timeout=600)
                seconds = time.monotonic() - started
                if run.returncode != 0 or f"{args.records} new streams" not in run.stdout:
                    raise RuntimeError(run.stdout + run.stderr)
                print(f"| {name} | {seconds:.2f} s | {args.records / seconds:,.0f} |")
            finally:
                service.remove()
                server.close()
        finally:
            backend.remove()


if __name__ == "__main__":
    main()
