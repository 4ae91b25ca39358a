"""What one benchmark run starts and leaves behind: its work directory, the
processes it starts in the background and its test line. close() ends and
removes all of them; run_all.py calls it on every way out."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The test line of the benchmarks: two hosts on one link, no router.
LINE_NAME = "lcb"
SERVER_NS = LINE_NAME + "-server"
CUSTOMER_NS = LINE_NAME + "-customer"
SERVER_ADDRESS = "198.51.100.1"
CUSTOMER_ADDRESS = "198.51.100.2"


class BenchError(Exception):
    """A benchmark could not measure; the run stops."""


def log(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def in_namespace(ns):
    return ["ip", "netns", "exec", ns]


class Session:
    def __init__(self, root):
        self.root = root
        # The work directory's path must not hold the hand-over word (any
        # case), or the Linecheck copy would hand over instead of prompting.
        self.work = tempfile.mkdtemp(prefix="lcb-bench.", dir="/tmp")
        self._processes = []
        self._line_up = False

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def start(self, argv, output, env=None, cwd=None, stdin=subprocess.DEVNULL):
        """Starts argv in the background in a process group of its own (so
        that what it starts ends with it), standard output and error into
        the file `output`."""
        with open(output, "wb") as out:
            process = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                       env=env, cwd=cwd, start_new_session=True)
        self._processes.append(process)
        return process

    def end(self, process, grace=5.0):
        """Ends a process started here and the rest of its group: SIGTERM,
        and SIGKILL for what is left after `grace` seconds."""
        _signal_group(process, signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        _signal_group(process, signal.SIGKILL)
        process.wait()

    def line_up(self, *options):
        """Builds the test line (tools/line_network.sh) anew."""
        self._line_up = True
        self._line("up", *options)

    def line_down(self):
        if self._line_up:
            self._line("down")
            self._line_up = False

    def _line(self, command, *options):
        script = os.path.join(self.root, "tools/line_network.sh")
        argv = ["bash", script, command, "--name", LINE_NAME, *options]
        if subprocess.run(argv, stdin=subprocess.DEVNULL, timeout=60).returncode != 0:
            raise BenchError("line_network.sh %s failed" % command)

    def close(self):
        for process in reversed(self._processes):
            if process.returncode is None:  # not ended here yet
                self.end(process, grace=2.0)
        self._processes.clear()
        # Ends whatever still runs in the line's namespaces.
        self.line_down()
        shutil.rmtree(self.work, ignore_errors=True)


def _signal_group(process, signum):
    try:
        os.killpg(process.pid, signum)
    except ProcessLookupError:
        pass


def wait_for_line(path, pattern, timeout=10.0):
    """The first match of the regular expression `pattern` in a line of the
    file at `path`, waiting for it at most `timeout` seconds; None when it
    did not come."""
    expression = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, errors="replace") as text:
                for line in text:
                    found = expression.search(line)
                    if found:
                        return found
        except FileNotFoundError:
            pass
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def wait_until(condition, timeout, interval=0.05):
    """Whether `condition()` became true within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True


def tcp_port_open(prefix, host, port):
    """Whether something accepts connections at host:port, seen from the
    namespace the command prefix `prefix` runs in."""
    probe = 'exec 3<>"/dev/tcp/$1/$2"'
    argv = [*prefix, "bash", "-c", probe, "_", host, str(port)]
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=10).returncode == 0


def timed_run(argv, timeout):
    """Nanoseconds that argv took; None when it failed."""
    start = time.monotonic_ns()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout)
    end = time.monotonic_ns()
    return end - start if done.returncode == 0 else None
