"""5. Peak memory of Linecheck and Benchrelay over a whole run: Linecheck 5
against the operator's test server, with the results server beside it, all
on the loopback of the line's customer namespace (as root), so UDP port
5001 of the machine itself stays free for others. Linecheck ends one
process named "iperf" by image name at its start and end, so this item
runs last."""
import os
import re
import shutil
import subprocess

from results_store import stored_uploads
from results_table import verdict
from session import CUSTOMER_NS, BenchError, in_namespace, log, tcp_port_open
from session import wait_for_line, wait_until

MEMORY_TARGET_KB = 8192
PROMPT = "Press Y to test again, N to exit."


def _start_servers(bench, run, prefix):
    """The test and results servers on 127.0.0.1; their ports."""
    session = bench.session
    settings = os.path.join(run, "test-server.conf")
    with open(settings, "w") as f:
        f.write("listen=127.0.0.1:0\nnetwork=KELM-FTTX 127.0.0.0/8\niperf=%s\ndrain_seconds=0\n"
                % shutil.which("iperf"))
    session.start([*prefix, os.path.join(bench.build, "test_server/linecheck-test-server"),
                   "--config", settings], os.path.join(run, "test-server.out"))
    session.start([*prefix, "bash", os.path.join(bench.root, "results_server/run.sh"),
                   "127.0.0.1:0", os.path.join(run, "uploads")],
                  os.path.join(run, "results-server.out"))
    test = wait_for_line(os.path.join(run, "test-server.out"),
                         r'"event":"listening","listen":"[0-9.]+:([0-9]+)"')
    if not test:
        raise BenchError("test server did not start")
    results = wait_for_line(os.path.join(run, "results-server.out"), r"^([0-9]+)$")
    if not results or not wait_until(
            lambda: tcp_port_open(prefix, "127.0.0.1", results.group(1)), 10, 0.1):
        raise BenchError("results server did not start")
    return test.group(1), results.group(1)


def _uploads(run):
    return stored_uploads(os.path.join(run, "uploads"))


def run(bench, table):
    log("Peak memory of Linecheck and Benchrelay over a whole run (Linecheck 5)")
    session = bench.session
    run = session.path("run")
    prefix = in_namespace(CUSTOMER_NS) if bench.as_root else []
    for sub in ("bin", "work", "temp", "uploads"):
        os.makedirs(os.path.join(run, sub))
    linecheck = os.path.join(run, "bin/lc-bench")
    relay = os.path.join(run, "bin/Benchrelay")
    shutil.copy(os.path.join(bench.build, "controller/Linecheck"), linecheck)
    shutil.copy(os.path.join(bench.build, "relay/Benchrelay"), relay)
    test_port, results_port = _start_servers(bench, run, prefix)
    with open(os.path.join(run, "bin/linecheck.ini"), "w") as settings:
        settings.write("test_server_url=http://127.0.0.1:%s\n"
                       "results_url=http://127.0.0.1:%s/raruzadizuvavavir.php\n" %
                       (test_port, results_port))

    peak_out = os.path.join(run, "peak.out")
    sampler = session.start([bench.python, os.path.join(bench.root, "bench/peak_memory.py"),
                             "--timeout", "60", linecheck, relay], peak_out)
    if not wait_for_line(peak_out, r"^ready"):
        raise BenchError("memory sampler did not start")
    # N is answered at the prompt, once the test's log has been uploaded.
    output = os.path.join(run, "linecheck.out")
    env = dict(os.environ, TEMP=os.path.join(run, "temp"))
    program = session.start([*prefix, linecheck, "5"], output, env=env,
                            cwd=os.path.join(run, "work"), stdin=subprocess.PIPE)
    if wait_for_line(output, re.escape(PROMPT), timeout=60):
        wait_until(lambda: _uploads(run) > 0, 20)
        program.stdin.write(b"N")
    program.stdin.close()
    wait_until(lambda: program.poll() is not None, 30)
    session.end(program)
    wait_until(lambda: sampler.poll() is not None, 70)

    with open(output, errors="replace") as text:
        lines = text.read().splitlines()
    if not any("Test Stop" in line for line in lines):
        raise BenchError("the Linecheck run did not reach Test Stop:\n" + "\n".join(lines[-20:]))
    with open(peak_out) as text:
        samples = [line for line in text.read().splitlines() if line != "ready"]
    log("  %s; uploads stored: %d" % ("; ".join(samples), _uploads(run)))
    peak = {line.split()[0]: int(line.split()[2]) for line in samples if len(line.split()) > 2}
    for name, path in (("Linecheck", linecheck), ("Benchrelay", relay)):
        kb = peak.get(os.path.realpath(path), 0)
        if kb <= 0:
            raise BenchError("no memory samples: %s" % "; ".join(samples))
        value = round(kb / MEMORY_TARGET_KB, 3)
        table.row("%s peak memory, whole run" % name, "%.2f MiB" % (kb / 1024), "target 8 MiB",
                  "%.2f" % value, "< 1.00", verdict(value, "<", 1))
