"""The results service under load, its stores side by side in one run:
uploads per second and the 99th percentile answer time for 1,000 uploads
from 50 parallel clients, for the file store of before (PHP's built-in
server writing files, bench/results_file_store/), SQLite and PostgreSQL
(both on nginx + PHP-FPM as run.sh starts them; PostgreSQL durable: fsync
and synchronous_commit on), with the CPU time per upload of each process
kind and of the clients. The three stores run at once and take their
loads in turn, round after round (other work on the machine then weighs
on all of them alike), after a warm-up of each; a round loads each store
with a 10-second report (12 lines) and with a 60-second one (62 lines,
the relay's default test).
Then, on both databases, honest relays among attackers through the
production nginx site (its limits), and a PostgreSQL restart during
1,000 uploads; then the list page's answer time with 100,000 stored
tests. Loopback only (the clients bind 127.0.0.2 and up); bounded in
count and time, every request times out.

    python3 bench/results_service_bench.py [--tests 100000] [--uploads 1000] [--rounds 3] [--flood-seconds 40]

(--tests 0: the uploads alone.)

Run it as root inside tests/support/isolated_world.sh (PostgreSQL runs as
the postgres user); figures go to standard output as Markdown tables."""

import argparse
import concurrent.futures
import http.client
import os
import threading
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


def load(port, uploads, clients, seconds_of_report=10, first=0):
    """`uploads` uploads of a report of `seconds_of_report` seconds, numbered
    from `first`: what was answered, uploads a second, p99 in ms."""
    make = results_load.numbered_log if seconds_of_report == 10 else sixty_second_log
    started = time.monotonic()
    answers = results_load.post_all(port, uploads, clients, make=make, first=first)
    seconds = time.monotonic() - started
    statuses = {}
    for _, status, _ in answers:
        statuses[status] = statuses.get(status, 0) + 1
    # Every other answer shown by its status (0: the request failed outright).
    ok = ", ".join([f"{statuses.get(200, 0)} answered 200"] + [f"{n} × {status}" for status, n in sorted(statuses.items())
                                                  if status != 200])
    return ok, uploads / seconds, results_load.percentile([t for *_, t in answers], 0.99) * 1000


def cpu_seconds(pids):
    """User and system CPU seconds of these processes and their reaped
    children, by the kind of program (/proc/PID/comm)."""
    ticks = os.sysconf("SC_CLK_TCK")
    kinds = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        kind = "php-fpm" if name.startswith("php-fpm") else "postgres" if name.startswith("postgres") else name
        kinds[kind] = kinds.get(kind, 0.0) + sum(int(v) for v in fields[11:15]) / ticks
    return kinds


def world_pids():
    """Every process of this world but the benchmark itself (the clients'
    CPU is counted apart)."""
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != os.getpid()]


def sixty_second_log(n: int) -> bytes:
    """A 60-second report as the relay uploads it (62 lines, about 5 KiB)."""
    lines = [f"[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1 port {10000 + n % 50000}"]
    for s in range(60):
        lines.append(f"[  1] {s}.0000-{s + 1}.0000 sec  5.96 MBytes  50.0 Mbits/sec   0.011 ms {s % 3}/4252 (0%)")
    lines.append("[  1] 0.0000-60.0011 sec   358 MBytes  50.0 Mbits/sec   0.012 ms 60/255120 (0.024%)")
    return rs.crlf("\n".join(lines))


def post_from(port, source, body, timeout=60):
    """One upload from a loopback address: status (0: failed outright), seconds, answer text."""
    started = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
        try:
            connection.request("POST", rs.UPLOAD_PATH, body=body, headers={"Content-Type": rs.RELAY_CONTENT_TYPE})
            response = connection.getresponse()
            return response.status, time.monotonic() - started, response.read()
        finally:
            connection.close()
    except OSError:
        return 0, time.monotonic() - started, b""


def flood(name, seconds):
    """50 honest relays, each uploading a 60-second report every 2 s from
    an address of its own, while 16 attacker addresses send logs of 1 MiB
    as fast as the production site's limits let them (the next one as
    soon as an answer comes; 0.2 s after a 429). What the honest relays
    got: share stored, p99 answer; what the attackers got through."""
    backend = rs.Backend(name, durable=True)
    try:
        if backend.error:
            print(f"| {name} | skipped: {backend.error} | | | |")
            return
        service = backend.service()
        site = rs.DeployedSite(service)
        try:
            stop = threading.Event()
            honest, attacks = [], []
            big = rs.relay_body(b"[  1] local 203.0.113.2 port 5001 connected with 198.51.100.9 port 9\r\n"
                                + b"[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\r\n"
                                * ((1048576 - 500) // 78))

            def relay(r):
                k, next_at = 0, time.monotonic() + r * 2.0 / 50
                while not stop.is_set():
                    time.sleep(max(0.0, next_at - time.monotonic()))
                    if stop.is_set():
                        break
                    status, took, text = post_from(site.http_port, f"127.0.1.{1 + r}",
                                                   rs.relay_body(sixty_second_log(r * 1000 + k)))
                    honest.append((status, took, text))
                    k += 1
                    next_at += 2.0

            def attacker(a):
                while not stop.is_set():
                    status, _, _ = post_from(site.http_port, f"127.0.2.{1 + a}", big)
                    attacks.append(status)
                    if status != 200:
                        stop.wait(0.2)

            with concurrent.futures.ThreadPoolExecutor(max_workers=66) as pool:
                running = [pool.submit(relay, r) for r in range(50)] + [pool.submit(attacker, a) for a in range(16)]
                stop.wait(seconds)
                stop.set()
                for future in running:
                    future.result()
            answered = sum(1 for status, _, _ in honest if status == 200)
            ids = {int(text.split()[1]) for status, _, text in honest if status == 200}
            stored = ids & {t["id"] for t in service.exported()}
            p99 = results_load.percentile([took for _, took, _ in honest], 0.99)
            print(f"| {name} | {len(honest)} | {100.0 * len(stored) / max(1, len(honest)):.1f} % "
                  f"({answered} answered 200) | {p99:.2f} s | {attacks.count(200)} of {len(attacks)} "
                  f"({attacks.count(429)} × 429) |")
        finally:
            site.remove()
            service.remove()
    finally:
        backend.remove()


def restart_during_uploads(uploads, clients):
    """A PostgreSQL restart (pg_ctl restart -m fast) once a third of the
    uploads are answered: how many were not answered 200, or not stored."""
    backend = rs.Backend("postgresql", durable=True)
    try:
        if backend.error:
            print(f"- PostgreSQL restart during {uploads} uploads: skipped: {backend.error}")
            return
        service = backend.service()
        try:
            answers = []
            restarted = threading.Event()

            def watch():
                while len(answers) < uploads // 3:
                    time.sleep(0.01)
                result = backend.cluster.restart()
                assert result.returncode == 0, result.stderr
                restarted.set()

            watcher = threading.Thread(target=watch)
            watcher.start()

            def post(n):
                answer = post_from(service.port, "127.0.0.1", rs.relay_body(results_load.numbered_log(n)))
                answers.append(answer)
                return answer

            with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
                done = list(pool.map(post, range(uploads)))
            watcher.join(120)
            ids = {int(text.split()[1]) for status, _, text in done if status == 200}
            stored = ids & {t["id"] for t in service.exported()}
            lost = uploads - len(stored)
            print(f"- PostgreSQL restarted during {uploads} uploads from {clients} clients "
                  f"({'after' if restarted.is_set() else 'NOT'} {uploads // 3} answers): "
                  f"{sum(1 for s, _, _ in done if s == 200)} answered 200, {len(stored)} stored, {lost} lost; "
                  f"p99 answer {results_load.percentile([t for _, t, _ in done], 0.99):.2f} s")
        finally:
            service.remove()
    finally:
        backend.remove()


def page_times(service, path, rounds=30):
    times = []
    for _ in range(rounds):
        started = time.monotonic()
        answer = service.get(path)
        times.append((time.monotonic() - started) * 1000)
        assert answer.status == 200, answer.status
    return statistics.median(times), results_load.percentile(times, 0.95)


def throughput(args):
    """The three stores at once, loaded in turn: every round's figures,
    the ratios of the median rates, and the CPU time per upload of each
    kind of process over all rounds, the clients' included."""
    stores, backends = {}, []
    try:
        stores["files"] = FileStore()
        for name in ("sqlite", "postgresql"):
            backend = rs.Backend(name, durable=True)
            backends.append(backend)
            if backend.error:
                print(f"- {name}: skipped: {backend.error}")
                continue
            stores[name] = backend.service()
        ports = {name: store.port for name, store in stores.items()}
        # Every worker started and every kept connection open, as in a
        # service that has run for a while.
        for name, port in ports.items():
            load(port, min(args.uploads, 200), args.clients, first=10**6)

        rates, cpu, counted = {}, {}, {}
        print(f"| Round | Report | Store | Uploads ({args.uploads}, {args.clients} clients) | Uploads/s | p99 answer "
              "| Load average |")
        print("|---|---|---|---|---|---|---|")
        first = 0
        for round_number in range(1, args.rounds + 1):
            for seconds in (10, 60):
                for name, port in ports.items():
                    pids = [stores[name].process.pid] if name == "files" else world_pids()
                    before = cpu_seconds(pids)
                    client = time.process_time()
                    ok, rate, p99 = load(port, args.uploads, args.clients, seconds, first)
                    after = cpu_seconds(pids)
                    # The clients are this process's threads.
                    after["client"] = after.get("client", 0.0) + time.process_time() - client
                    first += args.uploads
                    kinds = cpu.setdefault((name, seconds), {})
                    for kind, value in after.items():
                        kinds[kind] = kinds.get(kind, 0.0) + value - before.get(kind, 0.0)
                    counted[(name, seconds)] = counted.get((name, seconds), 0) + args.uploads
                    rates.setdefault((name, seconds), []).append(rate)
                    print(f"| {round_number} | {seconds} s | {name} | {ok} | {rate:.0f} | {p99:.0f} ms "
                          f"| {os.getloadavg()[0]:.1f} |")
        print()
        stored = {"files": stores["files"].stored()}
        for name in ("sqlite", "postgresql"):
            if name in stores:
                stored[name] = len(stores[name].exported())
        expected = min(args.uploads, 200) + args.rounds * 2 * args.uploads
        print("- Stored (warm-up included, " + f"{expected} each): "
              + ", ".join(f"{name} {n}" for name, n in stored.items()))
        # Targets: PostgreSQL at least half the file store's rate, SQLite 0.3 of it.
        for seconds in (10, 60):
            files = statistics.median(rates[("files", seconds)])
            for name, target in (("sqlite", 0.3), ("postgresql", 0.5)):
                if (name, seconds) not in rates:
                    continue
                ratio = statistics.median(rates[(name, seconds)]) / files
                each = " ".join(f"{r / f:.2f}" for r, f in zip(rates[(name, seconds)], rates[("files", seconds)]))
                print(f"- {seconds} s report, {name}: {ratio:.2f} x the file store's median uploads/s "
                      f"(rounds: {each}; target >= {target:.2f} x): {'met' if ratio >= target else 'NOT MET'}")
        for (name, seconds), kinds in cpu.items():
            n = counted[(name, seconds)]
            shown = ", ".join(f"{kind} {1000 * v / n:.2f} ms" for kind, v in sorted(kinds.items(), key=lambda kv: -kv[1])
                              if v > 0.005)
            print(f"- CPU per upload, {seconds} s report, {name}: {shown}")
    finally:
        for store in stores.values():
            store.remove()
        for backend in backends:
            backend.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", type=int, default=100000)
    parser.add_argument("--uploads", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--flood-seconds", type=int, default=40)
    args = parser.parse_args()

    throughput(args)

    print()
    print(f"| Honest relays among attackers ({args.flood_seconds} s, production site) | Honest uploads | "
          "Stored | Honest p99 | Attackers' 1 MiB uploads taken |")
    print("|---|---|---|---|---|")
    for name in ("sqlite", "postgresql"):
        flood(name, args.flood_seconds)
    print()
    restart_during_uploads(args.uploads, args.clients)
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
