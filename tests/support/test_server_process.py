"""Test support: the operator's test server (linecheck-test-server) as a
process of the test, an iperf stand-in that records how it was started,
and small HTTP clients that send from a chosen loopback address.

Every wait here is bounded; nothing is sent anywhere but to the server
under test and, from the stand-in, nowhere at all."""

import http.client
import json
import os
import queue
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

from waiting import wait_until  # noqa: F401 (the tests take it from here too)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))


def server_program():
    """The built server: $LINECHECK_TEST_SERVER or the default build tree's."""
    return os.environ.get("LINECHECK_TEST_SERVER") or os.path.join(
        SOURCE_ROOT, "build", "test_server", "linecheck-test-server")


def loopback(n):
    """The n-th client address of the loopback network, n >= 2: 127.0.0.2,
    127.0.0.3, ... 127.0.1.0, ..."""
    return "127.0.%d.%d" % (n // 256, n % 256)


# The stand-in for iperf: appends one JSON line when it starts and one when
# it ends (its arguments, pid, times) and otherwise waits for its -t seconds
# or a signal. A client address listed in the file "stubborn" makes it
# ignore SIGTERM, as a sender stuck in the kernel would.
STAND_IN = r'''#!/usr/bin/python3
import json, os, signal, sys, time
RECORDS = %(records)r
STUBBORN = %(stubborn)r
args = sys.argv[1:]
def note(kind, **extra):
    line = dict(kind=kind, pid=os.getpid(), argv=args, time=time.time(), **extra)
    fd = os.open(RECORDS, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (json.dumps(line) + "\n").encode())
    os.close(fd)
def end(signum, frame):
    note("ended", signal=signum)
    os._exit(0)
address = args[args.index("-c") + 1] if "-c" in args else ""
try:
    stubborn = address in open(STUBBORN).read().split()
except OSError:
    stubborn = False
signal.signal(signal.SIGTERM, signal.SIG_IGN if stubborn else end)
signal.signal(signal.SIGINT, end)
note("started", stubborn=stubborn)
seconds = float(args[args.index("-t") + 1]) if "-t" in args else 10.0
time.sleep(min(seconds, 120.0))
note("ended", signal=0)
'''


class StandIn:
    """An iperf stand-in in `directory`, named iperf, and its records."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "iperf")
        self.records_path = os.path.join(directory, "iperf-records.jsonl")
        self.stubborn_path = os.path.join(directory, "stubborn")
        with open(self.path, "w") as script:
            script.write(STAND_IN % {"records": self.records_path,
                                     "stubborn": self.stubborn_path})
        os.chmod(self.path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH
                 | stat.S_IXOTH)

    def make_stubborn(self, addresses):
        with open(self.stubborn_path, "w") as f:
            f.write("\n".join(addresses) + "\n")

    def records(self):
        try:
            with open(self.records_path) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def started(self):
        return [r for r in self.records() if r["kind"] == "started"]

    def ended_pids(self):
        return {r["pid"] for r in self.records() if r["kind"] == "ended"}

    def most_at_once(self):
        """The most senders alive at one moment, from their own records
        (a sender that got no end record counts as alive to the end)."""
        changes = []
        for r in self.records():
            changes.append((r["time"], 1 if r["kind"] == "started" else -1))
        alive = most = 0
        for _, change in sorted(changes, key=lambda c: (c[0], c[1])):
            alive += change
            most = max(most, alive)
        return most


def arguments_of(record):
    """A stand-in record's iperf options as a dict (-c ADDRESS -> {"-c": ...})."""
    argv = record["argv"]
    options = {}
    at = 0
    while at < len(argv):
        if argv[at] == "-u":
            options["-u"] = True
            at += 1
        else:
            options[argv[at]] = argv[at + 1] if at + 1 < len(argv) else None
            at += 2
    return options


def process_table():
    """pid -> (parent pid, state, name) of every process this test can see."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), fields[0], name)
    return table


def pid_alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    entry = process_table().get(pid)
    return entry is not None and entry[1] not in ("Z", "X")


def listening_address(line):
    """"HOST:PORT" of the server's first line, the listening event, or None.
    (A first line "listening on HOST:PORT", as earlier builds wrote it, is
    read too, so a test can be run against one.)"""
    if line and line.startswith("listening on "):
        return line[len("listening on "):].strip()
    try:
        event = json.loads(line or "")
    except ValueError:
        return None
    if not isinstance(event, dict) or event.get("event") != "listening":
        return None
    return event.get("listen")


class TestServer:
    """linecheck-test-server with the settings given as lines, on
    127.0.0.1 and a free port (unless `listen` is among them). Its event
    lines are kept in `events`."""

    def __init__(self, directory, settings, program=None, prefix=(), ready_timeout=10,
                 output_to_file=False):
        """`output_to_file`: the event lines go to a file in `directory`
        instead of through this process (for load, where reading them here
        would slow the server down); `events` then stays empty."""
        self.directory = directory
        self.config_path = os.path.join(directory, "test-server.conf")
        self.write_settings(settings)
        self.stderr = open(os.path.join(directory, "test-server.err"), "wb")
        self.output_path = os.path.join(directory, "test-server.out")
        self.output_file = open(self.output_path, "wb") if output_to_file else None
        self.process = subprocess.Popen(
            list(prefix) + [program or server_program(), "--config", self.config_path],
            stdin=subprocess.DEVNULL, stdout=self.output_file or subprocess.PIPE,
            stderr=self.stderr)
        self.events = []
        self.lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            first = self.lines.get(timeout=ready_timeout)
        except queue.Empty:
            first = None
        listen = listening_address(first)
        if not listen:
            self.stop()
            raise RuntimeError("the server did not report its address: %r; stderr: %s"
                               % (first, self.error_output().strip()))
        self.host, port = listen.rsplit(":", 1)
        self.port = int(port)

    def write_settings(self, settings):
        lines = list(settings)
        if not any(line.startswith("listen=") for line in lines):
            lines.insert(0, "listen=127.0.0.1:0")
        # No balancer watches these servers: SIGTERM ends them without the
        # health checks' grace time, unless a test sets one.
        if not any(line.startswith("drain_seconds=") for line in lines):
            lines.append("drain_seconds=0")
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _read(self):
        if self.output_file is not None:
            # Only the first line, from the file.
            def first_line():
                with open(self.output_path, "rb") as f:
                    line = f.readline()
                return line if line.endswith(b"\n") else None
            line = wait_until(lambda: first_line() or self.process.poll() is not None, 10)
            self.lines.put(line.decode().rstrip("\n") if isinstance(line, bytes) else None)
            return
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("{"):
                try:
                    self.events.append(json.loads(line))
                except ValueError:
                    self.events.append({"unparsed": line})
            self.lines.put(line)
        self.lines.put(None)

    def error_output(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def children(self):
        """pid -> (state, name) of the server's child processes, zombies too."""
        return {pid: (state, name) for pid, (parent, state, name) in process_table().items()
                if parent == self.process.pid}

    def signal(self, signum):
        self.process.send_signal(signum)

    def wait(self, timeout):
        """The exit code, or None while it still runs after `timeout` s."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            if self.wait(10) is None:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=5)
        if self.process.stdout:
            self.process.stdout.close()
        if self.output_file:
            self.output_file.close()
        self.stderr.close()

    def metrics(self):
        """The /metrics samples as {"name{labels}": value}."""
        status, _, body = request(self.port, "GET", "/metrics")
        if status != 200:
            raise RuntimeError("/metrics answered %d" % status)
        return parse_metrics(body.decode())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def parse_metrics(text):
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name, value = line.rsplit(" ", 1)
        samples[name] = float(value)
    return samples


def metric(samples, name, **labels):
    """The sum of the samples of `name` whose labels include `labels`."""
    total = 0.0
    for key, value in samples.items():
        base = key.split("{", 1)[0]
        if base != name:
            continue
        if all(('%s="%s"' % item) in key for item in labels.items()):
            total += value
    return total


def request(port, method, path, source="127.0.0.1", headers=None, host="127.0.0.1",
            timeout=10):
    """One request on a connection of its own from `source`: (status,
    [(header, value)...] in order, body)."""
    connection = http.client.HTTPConnection(host, port, timeout=timeout,
                                            source_address=(source, 0))
    try:
        connection.request(method, path, headers=headers or {})
        answer = connection.getresponse()
        body = answer.read()
        return answer.status, answer.getheaders(), body
    finally:
        connection.close()


def raw_exchange(port, data, source="127.0.0.1", host="127.0.0.1", timeout=5):
    """Sends `data` and reads until the server closes or `timeout`: the bytes
    and whether the server closed. A connection reset at once (a client
    past its budget) may fail its connect or its send already: closed,
    with nothing."""
    try:
        s = socket.create_connection((host, port), timeout=timeout, source_address=(source, 0))
    except ConnectionResetError:
        return b"", True
    with s:
        try:
            s.sendall(data)
        except (ConnectionResetError, BrokenPipeError):
            return b"", True
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                part = s.recv(65536)
            except socket.timeout:
                return received, False
            except ConnectionResetError:
                return received, True
            if not part:
                return received, True
            received += part
        return received, False


def run_unit_tests():
    """Runs the calling module's tests; 77 (skipped, said on stderr) when
    the server is not built, 1 on a failure."""
    program = server_program()
    if not os.access(program, os.X_OK):
        print("SKIPPED: %s is not built" % program, file=sys.stderr)
        return 77
    import unittest
    result = unittest.main(module="__main__", exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


__all__ = ["StandIn", "TestServer", "arguments_of", "listening_address", "loopback", "metric",
           "pid_alive",
           "raw_exchange", "request", "run_unit_tests", "server_program", "wait_until",
           ]
