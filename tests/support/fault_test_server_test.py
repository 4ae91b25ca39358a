#!/usr/bin/env python3
"""Tests of the reference test server (python3 -m unittest fault_test_server_test).

Everything runs on loopback. Probes go to a UDP port of the test's own,
never to 5001, so these tests can run beside the controller's.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from waiting import wait_until

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_test_server.py")


def free_udp_socket():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    return udp


class Server:
    """tests/support/fault_test_server.py on a free port, ended with SIGTERM."""

    def __init__(self, directory, *options, env=None):
        handle, self.log_path = tempfile.mkstemp(prefix="requests_", suffix=".log", dir=directory)
        os.close(handle)
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--port", "0", "--log", self.log_path] + list(options),
            stdout=subprocess.PIPE, env=env)
        line = self.process.stdout.readline().decode()
        self.process.stdout.close()  # the server prints nothing more
        if not line.startswith("listening on "):
            self.process.kill()
            self.process.wait()
            raise RuntimeError("server did not start: %r" % line)
        host, port = line.split()[-1].rsplit(":", 1)
        self.address = (host, int(port))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            # Fails the test, and leaves nothing running that holds its output open.
            self.process.kill()
            self.process.wait()
            raise

    def entries(self, kind=None):
        try:
            with open(self.log_path, encoding="utf-8") as log:
                found = [json.loads(line) for line in log if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in found if kind is None or e["kind"] == kind]

    def wait_for_entry(self, kind, timeout=15.0, **fields):
        def matching():
            return next((entry for entry in self.entries(kind)
                         if all(entry.get(k) == v for k, v in fields.items())), None)
        entry = wait_until(matching, timeout)
        if entry is None:
            raise AssertionError("no %s entry with %r in %r" % (kind, fields, self.entries()))
        return entry

    def exchange(self, request, read_timeout=5.0):
        """Sends raw request bytes; returns all bytes until the server closes."""
        with socket.create_connection(self.address, timeout=read_timeout) as conn:
            conn.sendall(request)
            answer = b""
            while True:
                part = conn.recv(65536)
                if not part:
                    return answer
                answer += part


def head_ip(server):
    return server.exchange(b"HEAD /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n")


def get(server, target):
    return server.exchange(b"GET " + target.encode() +
                           b" HTTP/1.1\r\nAccept: */*\r\nHost: x\r\nConnection: close\r\n\r\n")


class ServerTestCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        self.directory.cleanup()

    def start(self, *options, env=None):
        server = Server(self.directory.name, *options, env=env)
        self.servers.append(server)
        return server

    def path(self, name):
        return os.path.join(self.directory.name, name)


class AddressProbeTest(ServerTestCase):
    def test_headers_in_order_for_every_mode(self):
        cases = [
            ((), [b"Client-IP-Address: 127.0.0.1", b"Network: KELM-FTTX"]),
            (("--network", "OTHER"), [b"Client-IP-Address: 127.0.0.1", b"Network: OTHER"]),
            (("--fault", "wrong-order"), [b"Network: KELM-FTTX", b"Client-IP-Address: 127.0.0.1"]),
            (("--fault", "no-address"), [b"Network: KELM-FTTX"]),
            (("--fault", "short-address"), [b"Client-IP-Address: 1.2.3.", b"Network: KELM-FTTX"]),
            (("--fault", "other-network"),
             [b"Client-IP-Address: 127.0.0.1", b"Network: OTHER-FTTX"]),
        ]
        for options, headers in cases:
            with self.subTest(options=options):
                server = self.start(*options)
                answer = head_ip(server)
                lines = answer.split(b"\r\n")
                self.assertEqual(lines[0], b"HTTP/1.1 200 OK")
                self.assertEqual(lines[1:1 + len(headers)], headers)
                self.assertLess(len(answer), 1023)
                self.assertTrue(answer.endswith(b"\r\n\r\n"))
                server.stop()

    def test_request_head_is_logged_byte_for_byte(self):
        server = self.start()
        request = b"HEAD /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\nX-Odd:\t\xff\r\n\r\n"
        server.exchange(request)
        entry = server.wait_for_entry("request")
        self.assertEqual(entry["head"].encode("latin-1"), request)
        self.assertEqual(entry["request_line"], "HEAD /ip/ HTTP/1.1")


class FaultModeTest(ServerTestCase):
    def test_refuse(self):
        server = self.start("--fault", "refuse")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(server.address, timeout=2).close()

    def test_silent(self):
        server = self.start("--fault", "silent")
        with socket.create_connection(server.address, timeout=2) as conn:
            conn.sendall(b"HEAD /ip/ HTTP/1.1\r\nHost: x\r\n\r\n")
            server.wait_for_entry("request", request_line="HEAD /ip/ HTTP/1.1")
            # The server has read the request; once it has ended, the
            # connection shows everything it ever sent: nothing.
            self.assertEqual(server.stop(), 0)
            self.assertEqual(conn.recv(100), b"")

    def test_not_found(self):
        server = self.start("--fault", "404")
        self.assertTrue(head_ip(server).startswith(b"HTTP/1.1 404 Not Found\r\n"))
        self.assertTrue(get(server, "/iperfkill.php?v=1.0").startswith(b"HTTP/1.1 404 "))
        # A started prober logs when the server ends.
        self.assertEqual(server.stop(), 0)
        self.assertEqual(server.entries("probe"), [])

    def test_body_framings(self):
        body = bytes(range(256)) * 40
        with open(self.path("Quickrate.exe"), "wb") as follow_up:
            follow_up.write(body)
        for fault in ("", "302", "chunked", "until-close", "cut-short"):
            with self.subTest(fault=fault):
                options = ["--follow-up", self.path("Quickrate.exe")]
                if fault:
                    options += ["--fault", fault]
                server = self.start(*options)
                conn = http.client.HTTPConnection(*server.address, timeout=5)
                conn.request("GET", "/dl/Quickrate.exe")
                response = conn.getresponse()
                self.assertEqual(response.status, 302 if fault == "302" else 200)
                if fault == "cut-short":
                    with self.assertRaises(http.client.IncompleteRead) as cut:
                        response.read()
                    self.assertEqual(cut.exception.partial, body[:len(body) // 2])
                else:
                    self.assertEqual(response.read(), body)
                self.assertEqual(response.getheader("Transfer-Encoding"),
                                 "chunked" if fault == "chunked" else None)
                self.assertEqual(response.getheader("Content-Length"),
                                 None if fault in ("chunked", "until-close") else str(len(body)))
                conn.close()
                server.stop()

    def test_chunked_sends_small_chunks_and_an_empty_body_as_size_zero(self):
        with open(self.path("Quickrate.exe"), "wb") as follow_up:
            follow_up.write(b"abcdefg")
        server = self.start("--follow-up", self.path("Quickrate.exe"), "--fault", "chunked")
        answer = get(server, "/dl/Quickrate.exe")
        self.assertTrue(answer.endswith(b"\r\n\r\n5\r\nabcde\r\n1\r\nf\r\n1\r\ng\r\n0\r\n\r\n"))
        open(self.path("Quickrate.exe"), "wb").close()
        answer = get(server, "/dl/Quickrate.exe")
        self.assertTrue(answer.endswith(b"chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"))

    def test_raw_response_in_pieces(self):
        raw = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"
        with open(self.path("raw"), "wb") as answer:
            answer.write(raw)
        server = self.start("--raw-response", self.path("raw"), "--raw-split", "10,30",
                            "--raw-pause", "100")
        with socket.create_connection(server.address, timeout=5) as conn:
            conn.sendall(b"GET / HTTP/1.1\r\n\r\n")
            pieces = []
            while True:
                part = conn.recv(4096)
                if not part:
                    break
                pieces.append(part)
        self.assertEqual(b"".join(pieces), raw)
        self.assertEqual(pieces[0], raw[:10])


class ProbeTest(ServerTestCase):
    def kill_trigger(self, server):
        answer = get(server, "/iperfkill.php?v=1.0")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_stops_once_the_port_took_a_probe_and_closed(self):
        udp = free_udp_socket()
        udp.settimeout(3)
        server = self.start("--udp-port", str(udp.getsockname()[1]))
        self.kill_trigger(server)
        self.assertEqual(udp.recv(100), b"KELMP")
        udp.close()  # as the handshake does once it has the probe
        entry = server.wait_for_entry("probe", timeout=5)
        self.assertEqual(entry["stopped"], "port closed after taking a probe")
        self.assertLess(entry["sent"], 6)

    def test_stops_after_three_probes_into_an_open_port(self):
        udp = free_udp_socket()
        udp.settimeout(3)
        server = self.start("--udp-port", str(udp.getsockname()[1]), "--probe-text", "ABCDE")
        self.kill_trigger(server)
        for _ in range(3):
            self.assertEqual(udp.recv(100), b"ABCDE")
        entry = server.wait_for_entry("probe", timeout=5)
        self.assertEqual(entry["stopped"], "port open for three probes")
        udp.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            udp.recv(100)
        udp.close()

    def test_keeps_probing_while_the_port_is_closed(self):
        udp = free_udp_socket()
        port = udp.getsockname()[1]
        udp.close()
        server = self.start("--udp-port", str(port))
        self.kill_trigger(server)
        server.wait_for_entry("probe refused", count=4, timeout=5)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as late:
            late.bind(("127.0.0.1", port))
            late.settimeout(2)
            self.assertEqual(late.recv(100), b"KELMP")
        entry = server.wait_for_entry("probe", timeout=5)
        self.assertGreater(entry["refused"], 3)

    def test_wrong_probe_and_no_probe(self):
        udp = free_udp_socket()
        udp.settimeout(3)
        server = self.start("--udp-port", str(udp.getsockname()[1]), "--fault", "wrong-probe")
        self.kill_trigger(server)
        self.assertEqual(udp.recv(100), b"kelmp")
        server.stop()
        server = self.start("--udp-port", str(udp.getsockname()[1]), "--fault", "no-probe")
        self.kill_trigger(server)
        udp.settimeout(0.7)
        with self.assertRaises(socket.timeout):
            udp.recv(100)
        udp.close()
        self.assertEqual(server.entries("probe")[0]["stopped"], "no-probe fault")


FAKE_IPERF = textwrap.dedent("""\
    import json, os, signal, sys, time
    record = os.environ["FAKE_IPERF_RECORD"]
    with open(record, "a") as out:
        out.write(json.dumps({"pid": os.getpid(), "argv": sys.argv[1:]}) + "\\n")
    def ended(signum, frame):
        with open(record, "a") as out:
            out.write(json.dumps({"pid": os.getpid(), "ended": signum}) + "\\n")
        sys.exit(0)
    signal.signal(signal.SIGTERM, ended)
    time.sleep(60)
    """)


class IperfTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        script = self.path("fake_iperf.py")
        with open(script, "w") as fake:
            fake.write(FAKE_IPERF)
        self.iperf = self.path("iperf")
        with open(self.iperf, "w") as launcher:
            launcher.write("#!%s\nimport runpy, sys\nsys.argv[0] = %r\nrunpy.run_path(%r)\n"
                           % (sys.executable, script, script))
        os.chmod(self.iperf, 0o755)
        self.record = self.path("record")
        self.env = dict(os.environ, FAKE_IPERF_RECORD=self.record)

    def records(self, count, timeout=5.0):
        def found():
            if not os.path.exists(self.record):
                return None
            with open(self.record) as record:
                lines = [json.loads(line) for line in record if line.strip()]
            return lines if len(lines) >= count else None
        lines = wait_until(found, timeout)
        if lines is None:
            self.fail("fake iperf wrote fewer than %d records" % count)
        return lines

    def test_trigger_starts_iperf_and_the_kill_trigger_ends_it(self):
        server = self.start("--iperf", self.iperf, "--udp-port", "5999", "--rate", "2M",
                            "--fault", "no-probe", env=self.env)
        answer = get(server, "/iperftest.php?v=1.0&t=%243C")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))
        started = self.records(1)[0]
        self.assertEqual(started["argv"], ["-c", "127.0.0.1", "-u", "-p", "5999", "-t", "60",
                                           "-b", "2M", "-i", "1"])
        get(server, "/iperfkill.php?v=1.0")
        self.assertEqual(self.records(2)[1], {"pid": started["pid"], "ended": signal.SIGTERM})

    def test_durations_without_seconds_start_nothing(self):
        server = self.start("--iperf", self.iperf, env=self.env)
        for duration in ("abc", "0", "-5", "%2D5"):
            get(server, "/iperftest.php?v=1.0&t=" + duration)
        # Each refusal is logged as it is decided; a started iperf would
        # have been ended, and recorded, by the server's end.
        wait_until(lambda: len(server.entries("iperf")) >= 4, timeout=5)
        self.assertEqual(server.stop(), 0)
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(len([e for e in server.entries("iperf")
                              if e["action"] == "not started"]), 4)

    def test_sigterm_ends_the_server_and_its_iperf(self):
        server = self.start("--iperf", self.iperf, env=self.env)
        get(server, "/iperftest.php?v=1.0&t=%2090")
        started = self.records(1)[0]
        self.assertEqual(started["argv"][6], "90")
        self.assertEqual(server.stop(), 0)
        self.assertEqual(self.records(2)[1]["ended"], signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
