#!/usr/bin/env python3
"""Every benchmark of the two programs, side by side in one run, printed as
one table of ratios (the measured figure over its reference measured in the
same run):

  1. FetchHeaderText latency against curl -sI   (bench/http_latency.sh)
  2. FetchToFile of a 256 MiB file against curl and wget on loopback, and
     against the line rate of a 1 Gbit/s shaped link
  3. Benchrelay's CPU time and peak memory during a 30 s test at 500M, and
     the highest loss-free UDP rate through the relay against bare iperf
  4. CaptureOutput and ReadChildLine on 10 MiB of output against cat
  5. Peak memory of Linecheck and Benchrelay over a whole run

  bench/run_all.py [BUILD_DIR]        (default: build-bench)

Installs the packages it needs (scripts/install-deps.sh demo; skipped when
LINECHECK_DEPS_READY is set), configures BUILD_DIR when it is not a build
tree yet and builds the programs it runs there.

As root, item 2's shaped link and item 3 use the test line of
tools/line_network.sh with two hosts and no router, lcb-server
(198.51.100.1) and lcb-customer (198.51.100.2), and item 5 runs on the
loopback of lcb-customer; without root the first two are left out and item
5 uses the machine's loopback. Traffic stays on loopback and in these
namespaces. Item 5 runs Linecheck, which ends one process named "iperf" by
image name at its start and end, so it runs last. Everything started here is
ended and the namespaces and files removed on every way out, Ctrl-C
included.

Knobs (environment): LCB_ROUNDS (downloads per client, 5), LCB_REQUESTS
(latency requests, 200), LCB_TRIAL_SECONDS (UDP search trial, 3),
LCB_RATE_MAX (highest rate of the UDP search in Mbit/s, 2000),
LCB_RELAY_SECONDS (the relay's test at 500M, 30), LCB_ONLY (the items to
run, of "latency fetch relay child memory"; all by default).
"""
import os
import signal
import subprocess
import sys
import time

import bench_tree
import item_child_output
import item_fetch
import item_latency
import item_relay
import item_whole_run
from results_table import Table, machine
from session import BenchError, Session, log

ITEMS = {
    "latency": item_latency.run,
    "fetch": item_fetch.run,
    "relay": item_relay.run,
    "child": item_child_output.run,
    "memory": item_whole_run.run,
}
TOOLS = ("curl", "wget", "iperf", "php", "ss", "taskset", "chrt", "free")


class Stopped(Exception):
    """SIGTERM or SIGHUP arrived."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    raise Stopped(signum)


def _knob(name, default):
    text = os.environ.get(name, str(default))
    if not text.isdigit() or int(text) <= 0:
        raise BenchError("%s must be a positive whole number, not %r" % (name, text))
    return int(text)


class Bench:
    """The run's settings, shared by the items."""

    def __init__(self, root, build, session):
        self.root = root
        self.build = build
        self.session = session
        # Debian's python3: a version manager's shim starts much slower.
        self.python = "/usr/bin/python3"
        self.as_root = os.geteuid() == 0
        self.rounds = _knob("LCB_ROUNDS", 5)
        self.requests = _knob("LCB_REQUESTS", 200)
        self.trial_seconds = _knob("LCB_TRIAL_SECONDS", 3)
        self.rate_max = _knob("LCB_RATE_MAX", 2000)
        self.relay_seconds = _knob("LCB_RELAY_SECONDS", 30)


def _chosen_items():
    chosen = os.environ.get("LCB_ONLY", " ".join(ITEMS)).split()
    unknown = [name for name in chosen if name not in ITEMS]
    if unknown:
        raise BenchError("unknown items in LCB_ONLY: %s (of %s)" %
                         (" ".join(unknown), " ".join(ITEMS)))
    return [name for name in ITEMS if name in chosen]


def _prepare(root, build):
    if not os.environ.get("LINECHECK_DEPS_READY"):
        script = os.path.join(root, "scripts/install-deps.sh")
        if subprocess.run(["bash", script, "demo"]).returncode != 0:
            raise BenchError("installing the packages failed")
    missing = [tool for tool in TOOLS if subprocess.run(
        ["sh", "-c", 'command -v "$1"', "_", tool], stdout=subprocess.DEVNULL).returncode != 0]
    if missing or not os.access("/usr/bin/python3", os.X_OK):
        raise BenchError("%s needed (scripts/install-deps.sh)" % " ".join(missing or ["python3"]))
    bench_tree.prepare(root, build)


def _run(root, build, session):
    items = _chosen_items()
    _prepare(root, build)
    bench = Bench(root, build, session)
    started = time.strftime("%Y-%m-%d %H:%M %Z")
    table = Table()
    for name in items:
        if name == "relay" and not bench.as_root:
            table.row("Benchrelay cost and loss-free rate", "skipped: needs root", "", "", "-", "-")
            continue
        if name in ("relay", "memory") and bench.as_root:
            session.line_up("--direct", "--rate", "none")
        ITEMS[name](bench, table)
    print("\nLinecheck benchmarks, %s" % started)
    print("%s\n" % machine())
    print(table.text(), flush=True)


def main(argv):
    if len(argv) > 1 or (argv and argv[0].startswith("-")):
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(argv[0] if argv else os.path.join(root, "build-bench"))
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _stop)
    session = Session(root)
    try:
        _run(root, build, session)
        return 0
    except BenchError as error:
        log("error: %s" % error)
        return 1
    except subprocess.TimeoutExpired as error:
        log("error: ran past its time limit: %s" % " ".join(map(str, error.cmd)))
        return 1
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    except Stopped as stop:
        log("stopped by signal %d" % stop.signum)
        return 128 + stop.signum
    finally:
        # Nothing may cut the clean-up short.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        session.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
