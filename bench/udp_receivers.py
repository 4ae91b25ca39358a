"""The receiving side of the relay benchmarks, in the line's customer
namespace: Benchrelay with its iperf ("relay"), or the same iperf alone
with the same parameters ("bare"), and the sender in the server namespace.

The relay's directory holds Benchrelay, the real iperf beside it (found
there first) and its settings, uploads going to a results server in the
server namespace. The sender is the same iperf under another file name, so
that programs which end "iperf" by image name (other test runs on this
machine) cannot take it down mid-trial; a receiver taken down is detected
and the trial repeated."""
import os
import shutil
import signal
import subprocess
import time

from iperf_report import server_report
from results_store import stored_uploads
from session import (CUSTOMER_ADDRESS, CUSTOMER_NS, SERVER_ADDRESS, SERVER_NS, BenchError,
                     in_namespace, log, tcp_port_open, wait_for_line, wait_until)

# Other test runs on this machine end processes named "iperf" (the receiver
# has to bear that name); while such a run goes on, trials are disturbed one
# after another, so the waits between attempts grow and the attempts last
# several minutes.
DISTURBANCE_ATTEMPTS = 30


class Disturbed(Exception):
    """A trial that something else on the machine spoilt."""


def pause_before_attempt(attempt):
    time.sleep(min(attempt, 10))


def _cpu_commands():
    """The receiving side (iperf, or Benchrelay with its iperf) runs on CPU 1
    with a real-time priority, so that the other work on this shared machine
    cannot preempt it and cause losses that are none of its own; the relay
    and its iperf share that core and priority, the relay's worst case. The
    sender runs on CPU 0 at normal priority (it only blocks, never loses)."""
    if (os.cpu_count() or 1) < 2:
        return [], ["chrt", "-f", "10"]
    return ["taskset", "-c", "0"], ["taskset", "-c", "1", "chrt", "-f", "10"]


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_memory_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise BenchError("no VmHWM for process %d" % pid)


def _child_named(parent, name):
    """A child process of `parent` whose command name is `name`; None when
    there is none."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                text = stat.read()
        except OSError:
            continue
        comm = text[text.find("(") + 1:text.rfind(")")]
        if comm == name and int(text.rsplit(")", 1)[1].split()[1]) == parent:
            return int(entry)
    return None


def alive(pid):
    if pid is None:
        return False
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


class Receiver:
    def __init__(self, process, iperf_pid=None):
        self.process = process  # the process to watch
        self.iperf_pid = iperf_pid  # the iperf server


class UdpReceivers:
    def __init__(self, bench):
        self.bench = bench
        self.session = bench.session
        self.sender_cpu, self.receiver_cpu = _cpu_commands()
        self.relay_dir = self.session.path("relay")
        self.iperf_copy = os.path.join(self.relay_dir, "iperf")
        self.uploads = self.session.path("uploads")

    def set_up(self):
        for sub in ("relay", "relay-run", "relay-temp", "uploads", "sender"):
            os.makedirs(self.session.path(sub))
        iperf = shutil.which("iperf")
        shutil.copy(os.path.join(self.bench.build, "relay/Benchrelay"), self.relay_dir)
        shutil.copy(iperf, self.iperf_copy)
        shutil.copy(iperf, self.session.path("sender", "iperf-sender"))
        output = self.session.path("results-server.out")
        self.session.start([*in_namespace(SERVER_NS), "bash",
                            os.path.join(self.bench.root, "results_server/run.sh"),
                            SERVER_ADDRESS + ":0", self.uploads], output)
        found = wait_for_line(output, r"^([0-9]+)$")
        server = in_namespace(SERVER_NS)
        if not found or not wait_until(
                lambda: tcp_port_open(server, SERVER_ADDRESS, found.group(1)), 10, 0.1):
            raise BenchError("results server did not start")
        with open(os.path.join(self.relay_dir, "linecheck.ini"), "w") as settings:
            settings.write("results_url=http://%s:%s/raruzadizuvavavir.php\n" %
                           (SERVER_ADDRESS, found.group(1)))

    def upload_count(self):
        return stored_uploads(self.uploads)

    def _udp_port_open(self):
        listening = subprocess.run([*in_namespace(CUSTOMER_NS), "ss", "-Hlun", "sport = :5001"],
                                   capture_output=True, text=True, timeout=10)
        return listening.stdout.strip() != ""

    def start(self, mode):
        """Starts the receiver ("relay" or "bare"); None when it did not
        come up listening."""
        output = self.session.path("receiver-%s.out" % mode)
        prefix = [*in_namespace(CUSTOMER_NS), *self.receiver_cpu]
        if mode == "relay":
            env = dict(os.environ, TEMP=self.session.path("relay-temp"))
            process = self.session.start([*prefix, os.path.join(self.relay_dir, "Benchrelay")],
                                         output, env=env, cwd=self.session.path("relay-run"))
        else:
            process = self.session.start([*prefix, self.iperf_copy, "-sui1", "-w10M"], output)
        receiver = Receiver(process)

        def listening():
            if mode == "relay":
                receiver.iperf_pid = _child_named(process.pid, "iperf")
            else:
                receiver.iperf_pid = process.pid
            return receiver.iperf_pid is not None and self._udp_port_open()

        if wait_until(listening, 10):
            return receiver
        self.stop(receiver)
        return None

    def _signal_iperf(self, receiver, signum):
        """The relay's iperf is the relay's child, not ours: its id is used
        only while it still runs the iperf copy."""
        try:
            if os.readlink("/proc/%d/exe" % receiver.iperf_pid) == self.iperf_copy:
                os.kill(receiver.iperf_pid, signum)
        except (OSError, TypeError):
            pass

    def stop(self, receiver):
        """Ends the receiver: iperf first, so the relay sees the end of its
        output and leaves by itself. An iperf that hangs ignores SIGTERM;
        it is killed."""
        self._signal_iperf(receiver, signal.SIGTERM)
        wait_until(lambda: receiver.process.poll() is not None, 5)
        self._signal_iperf(receiver, signal.SIGKILL)
        self.session.end(receiver.process, grace=0)
        if not wait_until(lambda: not self._udp_port_open(), 5):
            raise BenchError("UDP port 5001 in %s stays taken" % CUSTOMER_NS)

    def send(self, rate, seconds):
        """The sender's output after sending at `rate` for `seconds`."""
        sender = self.session.path("sender/iperf-sender")
        argv = [*in_namespace(SERVER_NS), *self.sender_cpu, sender, "-c", CUSTOMER_ADDRESS, "-u",
                "-b", str(rate), "-t", str(seconds)]
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=seconds + 60).stdout

    def trial(self, mode, rate, seconds):
        """One UDP trial through a fresh receiver (Debian's iperf 2.1.8 server
        may crash or hang when a client follows right after another, so each
        trial has its own): (lost, total, Mbit/s). Raises Disturbed."""
        receiver = self.start(mode)
        if receiver is None:
            raise Disturbed("the receiver did not start")
        output = self.send(rate, seconds)
        if not alive(receiver.iperf_pid):
            self.stop(receiver)
            raise Disturbed("the receiving iperf was gone at the end")
        time.sleep(0.3)  # the relay's last line and its upload
        self.stop(receiver)
        report = server_report(output)
        if report is None:
            raise Disturbed("the sender got no server report")
        return report

    def trial_retrying(self, mode, rate, seconds):
        """A trial repeated until it ran undisturbed."""
        for attempt in range(1, DISTURBANCE_ATTEMPTS + 1):
            try:
                return self.trial(mode, rate, seconds)
            except Disturbed as trouble:
                log("  %s at %s: disturbed (%s), repeating" % (mode, rate, trouble))
                pause_before_attempt(attempt)
        raise BenchError("UDP trial %s at %s disturbed %d times" %
                         (mode, rate, DISTURBANCE_ATTEMPTS))
