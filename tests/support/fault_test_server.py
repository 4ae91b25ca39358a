#!/usr/bin/env python3
"""Reference test server for Linecheck (Python 3 standard library only).

Answers the controller's requests the way the operator's test server does:

  HEAD /ip/                   200 with "Client-IP-Address: <caller>" and then
                              "Network: <name>" as the first headers
  GET /iperfkill.php?v=1.0    200; ends the running iperf sender, then sends
                              the probe datagram to <caller>:5001 every 100 ms
  GET /iperftest.php?v=1.0&t=N
                              200 at once; runs
                              iperf -c <caller> -u -p 5001 -t N -b <rate> -i 1
                              with N read from the percent-decoded t by the
                              controller's numeric rule ("$3C" is 60)
  GET /dl/Quickrate.exe       the follow-up file, with Content-Length

Fault modes (--fault, may be given more than once) let tests reach every
refusal and body mode of the controller. Every request head is logged as
received (JSON lines, --log) so tests can check the exact bytes.

Prints "listening on HOST:PORT" once it accepts connections (port 0 picks a
free port) and ends cleanly on SIGTERM or SIGINT, ending its iperf senders.

Probing: a closed UDP port shows as ECONNREFUSED only when the kernel
sends an ICMP port-unreachable. Linux does not limit those on loopback, where
this fixture serves (the tests run it on loopback, in a namespace of their
own or not); between hosts it sends about one a second after a short burst,
and this simple prober would take the silence for delivery. The operator's
linecheck-test-server paces its probes to that limit; the whole-road tests
on a real line run it.
"""

import argparse
import base64
import errno
import json
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

FAULTS = {
    "refuse": "bind the port but never listen: every connect is refused",
    "silent": "accept and read the request, never answer",
    "wrong-order": "HEAD /ip/ sends Network before Client-IP-Address",
    "no-address": "HEAD /ip/ sends no Client-IP-Address header",
    "short-address": "HEAD /ip/ sends a six-character address",
    "other-network": "HEAD /ip/ names another network",
    "404": "every request is answered 404 Not Found and has no effect",
    "302": "GET answers are 302 Found, with their usual body",
    "chunked": "GET bodies are sent with chunked transfer coding",
    "until-close": "GET bodies have no length; the connection closes after them",
    "until-silent": "GET bodies have no length; the connection stays open after them",
    "cut-short": "GET bodies announce their length but half is sent before closing",
    "no-probe": "the kill trigger sends no probe datagram",
    "wrong-probe": "the probe datagram carries the probe text in lower case",
}

PROBE_INTERVAL = 0.1  # seconds between two probe datagrams
PROBE_LIMIT = 10.0  # seconds of probing at most
PROBES_OPEN_IN_A_ROW = 3
HEAD_LIMIT = 65536  # most bytes read as one request head
HEAD_TIMEOUT = 30.0
MAX_TEST_SECONDS = 4294966  # the longest wait the controller accepts
# Chunk sizes of a chunked body, used in turn: small ones so several chunks
# share one TCP segment, and one larger than a receive.
CHUNK_SIZES = (5, 1, 300, 4096, 17, 1000)


class RequestLog:
    """JSON lines, one per request head or event, flushed as written."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def write(self, kind, **fields):
        if self._file is None:
            return
        entry = {"time": round(time.time(), 6), "kind": kind}
        entry.update(fields)
        with self._lock:
            self._file.write(json.dumps(entry) + "\n")
            self._file.flush()

    def close(self):
        if self._file is not None:
            with self._lock:
                self._file.close()
                self._file = None


class IperfSenders:
    """The iperf client processes this server started."""

    def __init__(self, program, log):
        self._program = program
        self._log = log
        self._processes = []
        self._lock = threading.Lock()

    def start(self, host, port, duration, rate):
        command = [self._program, "-c", host, "-u", "-p", str(port), "-t", duration,
                   "-b", rate, "-i", "1"]
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError as error:
            self._log.write("iperf", action="start failed", command=command, error=str(error))
            return
        with self._lock:
            self._processes.append(process)
        self._log.write("iperf", action="started", command=command, pid=process.pid)

    def end_all(self):
        with self._lock:
            processes, self._processes = self._processes, []
        for process in processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                self._log.write("iperf", action="ended", pid=process.pid)


class Prober:
    """Sends the probe datagram after a kill trigger.

    Stops once the port took a probe and then closed again (the controller's
    handshake read it), once three probes in a row got through (the port
    stays open), or after 10 seconds. It must not go on: a probe reaching the
    relay's iperf, which takes the port next, would count as a test stream.
    """

    def __init__(self, config, log, stopping):
        self._config = config
        self._log = log
        self._stopping = stopping
        self._generation = 0
        self._threads = []
        self._lock = threading.Lock()

    def start(self, host):
        with self._lock:
            self._generation += 1
            thread = threading.Thread(target=self._run, args=(host, self._generation),
                                      daemon=True)
            self._threads = [t for t in self._threads if t.is_alive()] + [thread]
        thread.start()

    def join(self):
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(timeout=2)

    def _current(self, generation):
        with self._lock:
            return generation == self._generation

    def _run(self, host, generation):
        text = self._config.probe_text
        if "wrong-probe" in self._config.faults:
            text = text.lower()
        target = (host, self._config.udp_port)
        sent = delivered = refused = in_a_row = 0
        reason = "time limit"
        deadline = time.monotonic() + PROBE_LIMIT
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.connect(target)
            while True:
                if self._stopping.is_set():
                    reason = "server ending"
                    break
                if not self._current(generation):
                    reason = "a later kill trigger"
                    break
                if time.monotonic() >= deadline:
                    break
                try:
                    udp.send(text.encode("latin-1"))
                    sent += 1
                    self._stopping.wait(PROBE_INTERVAL)
                    went_through = udp.getsockopt(socket.SOL_SOCKET,
                                                  socket.SO_ERROR) != errno.ECONNREFUSED
                except ConnectionRefusedError:
                    went_through = False
                if went_through:
                    delivered += 1
                    in_a_row += 1
                    if in_a_row >= PROBES_OPEN_IN_A_ROW:
                        reason = "port open for three probes"
                        break
                else:
                    refused += 1
                    in_a_row = 0
                    # As it happens, so a test can wait for it.
                    self._log.write("probe refused", target="%s:%d" % target, count=refused)
                    if delivered > 0:
                        reason = "port closed after taking a probe"
                        break
        self._log.write("probe", target="%s:%d" % target, text=text, sent=sent,
                        delivered=delivered, refused=refused, stopped=reason)


class Config:
    def __init__(self, args):
        self.network = args.network
        self.probe_text = args.probe_text
        self.rate = args.rate
        self.udp_port = args.udp_port
        self.follow_up = args.follow_up
        self.iperf = args.iperf
        self.faults = set(args.fault or [])
        self.raw_response = None
        if args.raw_response:
            with open(args.raw_response, "rb") as raw:
                self.raw_response = raw.read()
        self.raw_split = [int(x) for x in args.raw_split.split(",") if x] if args.raw_split else []
        self.raw_pause = args.raw_pause / 1000.0
        self.raw_hold = args.raw_hold


def numeric_value(text):
    """The controller's numeric value of a text, so both sides agree on the
    duration: blanks skipped, optional sign, "$" hex, "%" binary or decimal
    digits up to the first other character; 0 without digits."""
    at = 0
    while at < len(text) and text[at] in " \t":
        at += 1
    sign = 1
    if at < len(text) and text[at] in "+-":
        sign = -1 if text[at] == "-" else 1
        at += 1
    base, digits = 10, "0123456789"
    if at < len(text) and text[at] == "$":
        base, digits = 16, "0123456789abcdefABCDEF"
        at += 1
    elif at < len(text) and text[at] == "%":
        base, digits = 2, "01"
        at += 1
    value = 0
    while at < len(text) and text[at] in digits:
        value = value * base + int(text[at], 16)
        at += 1
    return sign * value


def read_request_head(conn):
    """Bytes up to and including the empty line, or whatever came first."""
    conn.settimeout(HEAD_TIMEOUT)
    head = b""
    try:
        while b"\r\n\r\n" not in head and len(head) < HEAD_LIMIT:
            part = conn.recv(4096)
            if not part:
                break
            head += part
    except OSError:
        pass
    return head


def hold_open(conn, stopping):
    """Keeps the connection open, sending nothing, until the peer closes."""
    conn.settimeout(0.2)
    while not stopping.is_set():
        try:
            if not conn.recv(4096):
                return
        except socket.timeout:
            continue
        except OSError:
            return


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        config = server.config
        conn = self.request
        peer = self.client_address[0]
        head = read_request_head(conn)
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        server.log.write("request", peer="%s:%d" % self.client_address,
                         head=head.decode("latin-1"),
                         head_base64=base64.b64encode(head).decode("ascii"),
                         request_line=request_line)
        if not head:
            return
        if "silent" in config.faults:
            hold_open(conn, server.stopping)
            return
        if config.raw_response is not None:
            self.send_raw(conn)
            return

        words = request_line.split(" ")
        method = words[0] if words else ""
        target = words[1] if len(words) > 1 else ""
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)

        if "404" in config.faults:
            self.answer(404, "Not Found", b"not found\n", method)
        elif url.path == "/ip/" and method in ("HEAD", "GET"):
            self.answer_address_probe(conn, peer, method)
        elif url.path == "/iperfkill.php" and method == "GET":
            server.senders.end_all()
            self.answer(200, "OK", b"OK\n", method)
            if "no-probe" in config.faults:
                server.log.write("probe", target="%s:%d" % (peer, config.udp_port),
                                 stopped="no-probe fault")
            else:
                server.prober.start(peer)
        elif url.path == "/iperftest.php" and method == "GET":
            duration_text = query.get("t", [""])[0]
            seconds = numeric_value(duration_text)
            self.answer(200, "OK", b"OK\n", method)
            if 0 < seconds <= MAX_TEST_SECONDS:
                server.senders.start(peer, config.udp_port, str(seconds), config.rate)
            else:
                server.log.write("iperf", action="not started", duration=duration_text,
                                 reason="no test duration in seconds")
        elif url.path == "/dl/Quickrate.exe" and method == "GET" and config.follow_up:
            try:
                with open(config.follow_up, "rb") as follow_up:
                    body = follow_up.read()
            except OSError:
                self.answer(404, "Not Found", b"not found\n", method)
                return
            self.answer(200, "OK", body, method, ["Content-Type: application/octet-stream"])
        else:
            self.answer(404, "Not Found", b"not found\n", method)

    def answer_address_probe(self, conn, peer, method):
        faults = self.server.config.faults
        address = "1.2.3." if "short-address" in faults else peer
        network = "OTHER-FTTX" if "other-network" in faults else self.server.config.network
        address_line = "Client-IP-Address: " + address
        network_line = "Network: " + network
        lines = [address_line, network_line]
        if "wrong-order" in faults:
            lines = [network_line, address_line]
        if "no-address" in faults:
            lines = [network_line]
        # The two headers come first, in one segment, well within 1023 bytes.
        head = "HTTP/1.1 200 OK\r\n" + "".join(line + "\r\n" for line in lines)
        head += "Content-Length: 0\r\nConnection: close\r\n\r\n"
        conn.sendall(head.encode("latin-1"))

    def answer(self, code, reason, body, method, extra_headers=()):
        faults = self.server.config.faults
        conn = self.request
        if method == "GET" and "302" in faults and code == 200:
            code, reason = 302, "Found"
            extra_headers = list(extra_headers) + ["Location: /moved/"]
        head = "HTTP/1.1 %d %s\r\n" % (code, reason)
        head += "".join(line + "\r\n" for line in extra_headers)
        body_mode = "length"
        if method == "GET":
            for mode in ("chunked", "until-close", "until-silent", "cut-short"):
                if mode in faults:
                    body_mode = mode
        if body_mode == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        elif body_mode in ("length", "cut-short"):
            head += "Content-Length: %d\r\n" % len(body)
        head += "Connection: close\r\n\r\n"
        conn.sendall(head.encode("latin-1"))
        if method == "HEAD":
            return
        if body_mode == "chunked":
            self.send_chunked(conn, body)
        elif body_mode == "cut-short":
            conn.sendall(body[:len(body) // 2])
        else:
            conn.sendall(body)
        if body_mode == "until-silent":
            hold_open(conn, self.server.stopping)

    @staticmethod
    def send_chunked(conn, body):
        at = 0
        index = 0
        while at < len(body):
            size = CHUNK_SIZES[index % len(CHUNK_SIZES)]
            piece = body[at:at + size]
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            at += len(piece)
            index += 1
        conn.sendall(b"0\r\n\r\n")

    def send_raw(self, conn):
        config = self.server.config
        data = config.raw_response
        at = 0
        for offset in config.raw_split + [len(data)]:
            offset = min(offset, len(data))
            if offset > at:
                conn.sendall(data[at:offset])
                at = offset
            if at < len(data):
                time.sleep(config.raw_pause)
        if config.raw_hold:
            hold_open(conn, self.server.stopping)


class TestServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, config, log):
        self.config = config
        self.log = log
        self.stopping = threading.Event()
        self.senders = IperfSenders(config.iperf, log)
        self.prober = Prober(config, log, self.stopping)
        super().__init__(address, Handler)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Reference test server for Linecheck.",
        epilog="faults: " + "; ".join("%s: %s" % item for item in FAULTS.items()))
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=8080, help="TCP port; 0 picks a free one")
    parser.add_argument("--network", default="KELM-FTTX", help="network name reported")
    parser.add_argument("--probe-text", default="KELMP", help="text of the probe datagram")
    parser.add_argument("--rate", default="10M", help="UDP rate passed to iperf -b")
    parser.add_argument("--udp-port", type=int, default=5001,
                        help="the caller's UDP port for probes and the iperf stream")
    parser.add_argument("--follow-up", help="file served as /dl/Quickrate.exe")
    parser.add_argument("--iperf", default="iperf", help="iperf 2 program")
    parser.add_argument("--log", help="request log file (JSON lines, appended)")
    parser.add_argument("--fault", action="append", choices=sorted(FAULTS),
                        help="fault mode; may be repeated")
    parser.add_argument("--raw-response", metavar="FILE",
                        help="answer every request with the bytes of FILE, then close")
    parser.add_argument("--raw-split", metavar="OFFSETS", default="",
                        help="comma-separated byte offsets of FILE where sending pauses")
    parser.add_argument("--raw-pause", type=int, default=300, metavar="MS",
                        help="length of each pause of --raw-split")
    parser.add_argument("--raw-hold", action="store_true",
                        help="keep the connection open after the raw answer")
    args = parser.parse_args(argv)
    if len(args.probe_text.encode("latin-1", "replace")) == 0:
        parser.error("--probe-text must not be empty")
    return args


def main(argv):
    args = parse_arguments(argv)
    config = Config(args)
    log = RequestLog(args.log)
    stop_signals = []

    def request_stop(signum, frame):
        # A list, not an Event: setting an Event takes its lock, which the
        # main thread can hold inside Event.wait when the signal comes.
        stop_signals.append(signum)

    def wait_for_stop():
        while not stop_signals:
            time.sleep(0.1)

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)

    if "refuse" in config.faults:
        # Bound but not listening: connects get a reset, "connection refused".
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
            held.bind((args.host, args.port))
            host, port = held.getsockname()
            print("listening on %s:%d" % (host, port), flush=True)
            wait_for_stop()
        log.close()
        return 0

    server = TestServer((args.host, args.port), config, log)
    host, port = server.server_address[:2]
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2})
    serving.start()
    print("listening on %s:%d" % (host, port), flush=True)
    wait_for_stop()
    server.stopping.set()
    server.shutdown()
    serving.join()
    server.server_close()
    server.senders.end_all()
    server.prober.join()
    log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
