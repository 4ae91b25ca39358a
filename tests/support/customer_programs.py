"""Test support: the customer's Linux programs of this build, Linecheck and
Benchrelay, laid out as a customer unpacks them and run on a terminal of
their own, in a network namespace when asked (the Python tests' side of
ProgramTree and RunProgram):

  bin/    the Linecheck copy, Benchrelay beside it, linecheck.ini
  work/   the current directory (the relay's iperf.log lands here)
  temp/   TEMP

A run answers N at the repeat prompt once the test's report is on the
screen, as a customer who has seen it does. Every wait is bounded."""

import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))

PROMPT = "Press Y to test again, N to exit."
# The pauses before the relay and the first test wait for nothing a test needs.
TIMINGS = "beforeRelay=300,beforeFirstTest=300"

# Linecheck ends "iperf" by name, as on a customer's own PC: customers side
# by side each get a process table of their own. Its first process runs
# the command, then reaps what is left (the relay posting the log) and
# exits with the command's status once nothing is left.
OWN_PROCESS_TABLE = ("unshare", "--pid", "--fork", "--kill-child", "--mount-proc")
_FIRST_PROCESS = """
import os, subprocess, sys
command = subprocess.Popen(sys.argv[1:])
status = None
while True:
    try:
        pid, code = os.wait()
    except ChildProcessError:
        break
    if pid == command.pid:
        status = os.waitstatus_to_exitcode(code)
sys.exit(status if status is not None and status >= 0 else 128)
"""

_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07")
# A report line from the stream's start: an interval's and the summary's.
_FROM_THE_START = re.compile(r"\] +0\.0+-")


def built_programs():
    """(Linecheck, Benchrelay) of the build: $LINECHECK and $BENCHRELAY, or
    the default build tree's."""
    build = os.path.join(SOURCE_ROOT, "build")
    return (os.environ.get("LINECHECK") or os.path.join(build, "controller", "Linecheck"),
            os.environ.get("BENCHRELAY") or os.path.join(build, "relay", "Benchrelay"))


def missing_programs():
    """The built programs that are not there, for a skip's message."""
    return [p for p in built_programs() if not os.access(p, os.X_OK)]


def strip_escapes(text):
    return _ESCAPES.sub("", text)


def prompt_after_report(shown):
    """Whether the repeat prompt is on the screen after the test's report
    (an interval line and the summary, both from the stream's start)."""
    text = strip_escapes(shown)
    return PROMPT in text and len(_FROM_THE_START.findall(text)) >= 2


class CustomerRun:
    def __init__(self, exit_code, output, timed_out):
        self.exit_code, self.output, self.timed_out = exit_code, output, timed_out

    def text(self):
        return strip_escapes(self.output)


class CustomerPrograms:
    """The programs in `directory` (made here) with a linecheck.ini naming
    `test_server_url` and `results_url`, as a bundle carries them."""

    def __init__(self, directory, test_server_url, results_url, name="lc-customer"):
        self.bin, self.work, self.temp = (os.path.join(directory, d) for d in ("bin", "work", "temp"))
        for path in (self.bin, self.work, self.temp):
            os.makedirs(path, exist_ok=True)
        linecheck, benchrelay = built_programs()
        self.program = os.path.join(self.bin, name)
        shutil.copy(linecheck, self.program)
        shutil.copy(benchrelay, os.path.join(self.bin, "Benchrelay"))
        with open(os.path.join(self.bin, "linecheck.ini"), "w") as f:
            f.write("test_server_url=%s\nresults_url=%s\n" % (test_server_url, results_url))

    def log(self):
        """The relay's measurement log of the last test, as it uploads it."""
        with open(os.path.join(self.work, "iperf.log"), "rb") as f:
            return f.read()

    def run(self, seconds, prefix=(), timeout=90, own_processes=True):
        """Runs Linecheck for a test of `seconds` on a terminal of 80x25,
        under `prefix` (say `ip netns exec NS`), answers N at the prompt;
        what it showed and how it ended. With `own_processes` it runs in a
        process table of its own (OWN_PROCESS_TABLE), its exit code that of
        Linecheck, ended when the relay has. The terminal stays open, as a
        customer's window does, until nothing holds it any more: the relay
        goes on after Linecheck has ended, to post the log. A run past
        `timeout` is killed with its process group."""
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        environment = dict(os.environ, TEMP=self.temp, TERM="xterm", LINECHECK_TEST_TIMINGS=TIMINGS)
        try:
            command = [self.program, str(seconds)]
            if own_processes:
                command = list(OWN_PROCESS_TABLE) + [sys.executable, "-c", _FIRST_PROCESS] + command
            process = subprocess.Popen(list(prefix) + command, cwd=self.work,
                                       stdin=slave, stdout=slave, stderr=slave, env=environment,
                                       start_new_session=True)
        finally:
            os.close(slave)
        shown, answered, timed_out = b"", False, False
        deadline = time.monotonic() + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    timed_out = True
                    break
                ready, _, _ = select.select([master], [], [], min(left, 0.2))
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: nothing holds the terminal any more
                    chunk = b""
                if not chunk:
                    break
                shown += chunk
                if not answered and prompt_after_report(shown.decode("utf-8", "replace")):
                    os.write(master, b"N")
                    answered = True
        finally:
            if timed_out:
                os.killpg(process.pid, signal.SIGKILL)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                timed_out = True
            os.close(master)
        return CustomerRun(process.returncode, shown.decode("utf-8", "replace"), timed_out)
