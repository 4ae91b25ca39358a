"""Many relays at once: uploads posted to the results service from parallel
clients, each answer's status and time kept. Bounded: a fixed count, and
every request has a time-out."""

import concurrent.futures
import http.client
import time

from results_service import RELAY_CONTENT_TYPE, UPLOAD_PATH, crlf, relay_body


MIB = 1024 * 1024
INTERVAL_LINE = b"[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\r\n"


def large_log(port: int) -> bytes:
    """A log of short interval lines whose upload is just under 1 MiB."""
    peer = f"[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1 port {port}\r\n".encode()
    return peer + INTERVAL_LINE * ((MIB - 400) // len(INTERVAL_LINE))


def numbered_log(n: int) -> bytes:
    """A 10-second report whose sender port (10000 + n) tells the uploads apart."""
    lines = [f"[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1 port {10000 + n}"]
    for s in range(10):
        lines.append(f"[  1] {s}.0000-{s + 1}.0000 sec  5.96 MBytes  50.0 Mbits/sec   0.011 ms {s % 3}/4252 (0%)")
    lines.append("[  1] 0.0000-10.0011 sec  59.6 MBytes  50.0 Mbits/sec   0.012 ms 9/42520 (0.021%)")
    return crlf("\n".join(lines))


def post_all(port: int, count: int, clients: int, timeout: float = 30.0, make=numbered_log, first: int = 0):
    """Posts `count` uploads, logs made by `make` from their numbers
    (`first` on), from `clients` threads. Returns a list of (n, status,
    seconds); status 0 for a request that failed outright."""

    def post(n: int):
        started = time.monotonic()
        body = relay_body(make(n))
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
            try:
                connection.request("POST", UPLOAD_PATH, body=body, headers={"Content-Type": RELAY_CONTENT_TYPE})
                response = connection.getresponse()
                response.read()
                status = response.status
            finally:
                connection.close()
        except OSError:
            status = 0
        return n, status, time.monotonic() - started

    with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
        return list(pool.map(post, range(first, first + count)))


def percentile(values, fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def get_all(port: int, path: str, count: int, clients: int, headers: dict, timeout: float = 30.0):
    """GETs `path` `count` times from `clients` threads with `headers`.
    Returns a list of (status, seconds, Set-Cookie or None); status 0 for
    a request that failed outright."""

    def get(_):
        started = time.monotonic()
        cookie = None
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
            try:
                connection.request("GET", path, headers=headers)
                response = connection.getresponse()
                response.read()
                status, cookie = response.status, response.getheader("Set-Cookie")
            finally:
                connection.close()
        except OSError:
            status = 0
        return status, time.monotonic() - started, cookie

    with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
        return list(pool.map(get, range(count)))
