"""2. FetchToFile of a 256 MiB file against curl and wget on loopback, and
against the line rate of a 1 Gbit/s shaped link."""
import filecmp
import os
import statistics

from results_table import ratio, verdict
from session import (CUSTOMER_NS, SERVER_ADDRESS, SERVER_NS, BenchError, in_namespace, log,
                     timed_run, wait_for_line)

FILE_BYTES = 256 * 1024 * 1024
CLIENTS = ("ours", "curl", "wget")
DOWNLOAD_TIMEOUT = 600
# tbf counts whole frames (Ethernet header included), so the most a TCP
# stream carries is 1448 payload bytes per 1514-byte frame: that is the line
# rate a download can reach.
LINE_MBPS = round(1e9 / 8 * 1448 / 1514 / 1e6, 2)


def _client(bench, name, url):
    return {
        "ours": [os.path.join(bench.build, "bench/fetch_file_bench"), url, "/dev/null"],
        "curl": ["curl", "-sf", "-o", "/dev/null", url],
        "wget": ["wget", "-q", "-O", "/dev/null", url],
    }[name]


def _download_rounds(bench, url, prefix=()):
    """One download per client and round, the clients in turn (a different
    one first each round); the median MB/s of each client."""
    mbps = {name: [] for name in CLIENTS}
    for round_number in range(1, bench.rounds + 1):
        for i in range(3):
            name = CLIENTS[(i + round_number) % 3]
            ns = timed_run([*prefix, *_client(bench, name, url)], DOWNLOAD_TIMEOUT)
            if ns is None:
                raise BenchError("%s failed on %s" % (name, url))
            mbps[name].append(round(FILE_BYTES / (ns / 1e9) / 1e6, 1))
    log("  MB/s per round: FetchToFile %s; curl %s; wget %s" %
        tuple(" ".join("%.1f" % v for v in mbps[name]) for name in CLIENTS))
    # The middle one; of an even count the lower middle.
    return {name: statistics.median_low(values) for name, values in mbps.items()}


def _start_file_server(bench, name, host, prefix=()):
    output = bench.session.path(name + ".out")
    script = os.path.join(bench.root, "bench/file_server.py")
    server = bench.session.start([*prefix, bench.python, script, bench.session.path("file.bin"),
                                  "--host", host, "--port", "0"], output)
    found = wait_for_line(output, r"^listening on (\S+)")
    if not found:
        raise BenchError("file server %s did not start" % name)
    return server, "http://%s/file.bin" % found.group(1)


def run(bench, table):
    log("FetchToFile of a 256 MiB file (%d downloads per client, median)" % bench.rounds)
    session = bench.session
    with open(session.path("file.bin"), "wb") as out:
        for _ in range(FILE_BYTES // (1 << 20)):
            out.write(os.urandom(1 << 20))
    server, url = _start_file_server(bench, "file-server", "127.0.0.1")

    # The bench program must fetch the right bytes before its speed counts.
    fetched = session.path("fetched.bin")
    if timed_run(_client(bench, "ours", url)[:-1] + [fetched], DOWNLOAD_TIMEOUT) is None or \
            not filecmp.cmp(session.path("file.bin"), fetched, shallow=False):
        raise BenchError("FetchToFile did not fetch the file unchanged")
    os.remove(fetched)

    median = _download_rounds(bench, url)
    session.end(server)
    for reference, target in (("curl", ">= 0.50"), ("wget", "-")):
        value, text = ratio(median["ours"], median[reference], 2)
        table.row("FetchToFile 256 MiB, loopback, vs " + reference, "%.1f MB/s" % median["ours"],
                  "%s %.1f MB/s" % (reference, median[reference]), text, target,
                  verdict(value, ">=", 0.5) if target != "-" else "-")

    if not bench.as_root:
        table.row("FetchToFile 256 MiB, 1 Gbit/s link", "skipped: needs root", "", "", ">= 0.97",
                  "-")
        return
    # The link: tbf at 1 Gbit/s on the server's egress. Server and clients
    # run with a real-time priority here, so that the line and not the other
    # work on this shared machine sets the pace (they wait for the line most
    # of the time).
    session.line_up("--direct", "--rate", "1gbit", "--burst", "256kb", "--latency", "20ms")
    server, url = _start_file_server(bench, "file-server-line", SERVER_ADDRESS,
                             [*in_namespace(SERVER_NS), "chrt", "-f", "10"])
    median = _download_rounds(bench, url, [*in_namespace(CUSTOMER_NS), "chrt", "-f", "10"])
    session.end(server)
    session.line_down()
    os.remove(session.path("file.bin"))

    value, text = ratio(median["ours"], LINE_MBPS, 3)
    line = "line %.2f MB/s" % LINE_MBPS
    table.row("FetchToFile 256 MiB, 1 Gbit/s shaped link", "%.1f MB/s" % median["ours"], line, text,
              ">= 0.97", verdict(value, ">=", 0.97))
    for name in ("curl", "wget"):
        table.row("  %s on the same link" % name, "%.1f MB/s" % median[name], line,
                  ratio(median[name], LINE_MBPS, 3)[1], "-", "-")
    table.row("  FetchToFile vs curl on the same link", "%.1f MB/s" % median["ours"],
              "curl %.1f MB/s" % median["curl"], ratio(median["ours"], median["curl"], 3)[1], "-",
              "-")
