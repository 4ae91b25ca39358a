"""1. FetchHeaderText latency against curl -sI, through bench/http_latency.sh."""
import os
import re
import subprocess

from results_table import ratio, verdict
from session import BenchError, log


def _figure(output, label):
    """The last column of the line of http_latency.sh that starts with label."""
    for line in output.splitlines():
        if line.startswith(label):
            return re.split(r"  +", line.strip())[-1]
    raise BenchError("http_latency.sh gave no figure for %r:\n%s" % (label, output))


def run(bench, table):
    log("FetchHeaderText latency against curl -sI (%d requests, best of 3 rounds)" % bench.requests)
    script = os.path.join(bench.root, "bench/http_latency.sh")
    done = subprocess.run(["bash", script, bench.build, str(bench.requests)], capture_output=True,
                          text=True, timeout=1800)
    if done.returncode != 0:
        raise BenchError("http_latency.sh failed:\n%s%s" % (done.stdout, done.stderr))
    ours = _figure(done.stdout, "fetch_header_bench, one process per request")
    curl = _figure(done.stdout, "curl -sI, one process per request")
    value, text = ratio(float(ours), float(curl), 2)
    table.row("FetchHeaderText latency, one process per request", ours + " ms",
              "curl -sI %s ms" % curl, text, "<= 1.20", verdict(value, "<=", 1.2))
    inside = _figure(done.stdout, "fetch_header_bench, all in one process")
    start = _figure(done.stdout, "process start alone")
    table.row("  the same, all requests in one process", inside + " ms",
              "process start %s ms" % start, "-", "-", "-")
