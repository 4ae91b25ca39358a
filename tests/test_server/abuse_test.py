"""linecheck-test-server under abuse, on loopback: each client binds an
address of its own (127.0.0.2 and up), so the server sees many callers.
The senders are an iperf stand-in that records its arguments, except where
the case needs real iperf (many short real streams). Every case is bounded
in count and time; as root it runs in a world of its own
(tests/support/isolated_world.sh), so UDP 5001 and the processes are its own."""

import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_server_process import (  # noqa: E402
    StandIn, TestServer, arguments_of, loopback, metric, pid_alive, raw_exchange, request,
    run_unit_tests, wait_until)

NETWORK = "network=KELM-FTTX 127.0.0.0/8 rate=1M"


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ServerCase(unittest.TestCase):
    """A scratch directory, a stand-in and a server started on demand."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="lc_abuse_")
        self.addCleanup(self.scratch.cleanup)
        self.stand_in = StandIn(self.scratch.name)

    def start(self, *settings, iperf=None, network=NETWORK):
        lines = [network, "iperf=" + (iperf or self.stand_in.path)] + list(settings)
        server = TestServer(self.scratch.name, lines)
        self.addCleanup(server.stop)
        return server

    def trigger(self, server, source, t="5"):
        status, headers, _ = request(server.port, "GET", "/iperftest.php?v=1.0&t=" + t,
                                     source=source)
        return status, dict(headers)

    def wait_for_senders(self, count, timeout=10):
        return wait_until(lambda: len(self.stand_in.started()) >= count, timeout)


class TriggerLimits(ServerCase):
    def test_forty_triggers_from_twenty_addresses_start_at_most_four(self):
        server = self.start("max_streams=4", "requests_per_minute=1000")
        seen_at_once = []
        watching = threading.Event()

        def watch():
            while not watching.is_set():
                seen_at_once.append(sum(1 for state, name in server.children().values()
                                        if state != "Z"))
                time.sleep(0.002)

        watcher = threading.Thread(target=watch)
        watcher.start()
        answers = []
        lock = threading.Lock()

        def client(n):
            for _ in range(2):
                status, headers = self.trigger(server, loopback(n + 2), "30")
                with lock:
                    answers.append((loopback(n + 2), status, headers))

        clients = [threading.Thread(target=client, args=(n,)) for n in range(20)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(timeout=30)
        # Replacements settle: each address with an accepted trigger has one
        # sender running, its last one (an earlier one may have been ended
        # before it could make its record).
        accepted = sum(1 for _, status, _ in answers if status == 200)
        served = {source for source, status, _ in answers if status == 200}

        def running_addresses():
            ended = self.stand_in.ended_pids()
            return sorted(arguments_of(r)["-c"] for r in self.stand_in.started()
                          if r["pid"] not in ended and pid_alive(r["pid"]))

        wait_until(lambda: running_addresses() == sorted(served), 10)
        watching.set()
        watcher.join()

        self.assertEqual(len(answers), 40)
        statuses = [status for _, status, _ in answers]
        self.assertEqual(set(statuses) - {200, 503}, set(), statuses)
        self.assertGreaterEqual(accepted, 4)
        self.assertGreaterEqual(statuses.count(503), 40 - 8)
        for _, status, headers in answers:
            if status == 503:
                self.assertTrue(headers.get("Retry-After", "").isdigit(), headers)
        self.assertLessEqual(max(seen_at_once), 4)
        self.assertLessEqual(self.stand_in.most_at_once(), 4)
        self.assertEqual(running_addresses(), sorted(served))
        self.assertLessEqual(len(self.stand_in.started()), accepted)
        samples = server.metrics()
        self.assertEqual(metric(samples, "linecheck_tests_started_total"), accepted)
        self.assertEqual(metric(samples, "linecheck_tests_refused_total", reason="capacity"),
                         statuses.count(503))
        self.assertLessEqual(metric(samples, "linecheck_streams_active"), 4)

    def test_total_rate_refuses_what_would_pass_it(self):
        # Three 1M senders fit into 3M; the fourth address gets 503.
        server = self.start("total_rate=3M", "max_streams=32")
        statuses = [self.trigger(server, loopback(n + 2))[0] for n in range(4)]
        self.assertEqual(statuses, [200, 200, 200, 503])
        self.assertTrue(self.wait_for_senders(3))
        self.assertEqual(len(self.stand_in.started()), 3)
        samples = server.metrics()
        self.assertEqual(metric(samples, "linecheck_stream_rate_bits"), 3 * 1000000)

    def test_durations_are_read_by_the_numeric_rule_and_cut_to_the_limit(self):
        server = self.start("max_test_seconds=100", "max_streams=32")
        cases = [  # (t as sent, answer, iperf's -t)
            ("5", 200, "5"),
            ("%243C", 200, "60"),
            ("100", 200, "100"),
            ("101", 200, "100"),
            ("4294966", 200, "100"),
            ("99999999999999999999", 200, "100"),
            ("0", 400, None),
            ("-3", 400, None),
            ("abc", 400, None),
            ("", 400, None),
        ]
        for n, (t, code, seconds) in enumerate(cases):
            with self.subTest(t=t):
                source = loopback(n + 2)
                before = len(self.stand_in.started())
                status, _ = self.trigger(server, source, t)
                self.assertEqual(status, code)
                if seconds is None:
                    continue
                self.assertTrue(self.wait_for_senders(before + 1))
                record = [r for r in self.stand_in.started()
                          if arguments_of(r).get("-c") == source][-1]
                self.assertEqual(record["argv"], ["-c", source, "-u", "-p", "5001", "-t",
                                                  seconds, "-b", "1000000", "-i", "1", "-f", "B"])
        refused = metric(server.metrics(), "linecheck_tests_refused_total",
                         reason="bad_duration")
        self.assertEqual(refused, 4)

    def test_an_outside_address_is_refused_and_sent_nothing(self):
        server = self.start(network="network=KELM-FTTX 127.0.0.0/16 rate=1M")
        outside = "127.1.0.9"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as port:
            port.bind((outside, 5001))
            port.settimeout(1.5)
            self.assertEqual(self.trigger(server, outside)[0], 403)
            status, _, _ = request(server.port, "GET", "/iperfkill.php?v=1.0", source=outside)
            self.assertEqual(status, 403)
            with self.assertRaises(socket.timeout):
                port.recvfrom(64)
        self.assertEqual(self.stand_in.started(), [])
        status, headers, _ = request(server.port, "HEAD", "/ip/", source=outside)
        self.assertEqual(status, 200)
        self.assertEqual(headers[:2], [("Client-IP-Address", outside), ("Network", "OUTSIDE")])


class Senders(ServerCase):
    def test_a_kill_ends_only_the_callers_own_sender(self):
        server = self.start()
        one, other = loopback(2), loopback(3)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as one_port, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other_port:
            one_port.bind((one, 5001))
            other_port.bind((other, 5001))
            for source in (one, other):
                self.assertEqual(self.trigger(server, source, "60")[0], 200)
            self.assertTrue(self.wait_for_senders(2))
            pids = {arguments_of(r)["-c"]: r["pid"] for r in self.stand_in.started()}

            status, _, _ = request(server.port, "GET", "/iperfkill.php?v=1.0", source=one)
            self.assertEqual(status, 200)
            one_port.settimeout(2)
            probe, sender = one_port.recvfrom(64)
            self.assertEqual(probe, b"KELMP")
            self.assertTrue(wait_until(lambda: not pid_alive(pids[one]), 5))
            self.assertTrue(pid_alive(pids[other]))
            other_port.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                other_port.recvfrom(64)
        self.assertIn(pids[one], self.stand_in.ended_pids())
        self.assertNotIn(pids[other], self.stand_in.ended_pids())

    def test_three_hundred_short_real_streams_leave_no_zombie(self):
        # Real iperf sends 1 s at 1 Mbit/s to closed loopback ports, 30
        # addresses at a time, ten rounds; each round waits until every
        # sender has been reaped.
        server = self.start("max_streams=30", "requests_per_minute=1000",
                            iperf="/usr/bin/iperf")
        accepted = 0
        for round_number in range(10):
            for n in range(30):
                status, _ = self.trigger(server, loopback(n + 2), "1")
                self.assertEqual(status, 200, "round %d address %d" % (round_number, n))
                accepted += 1
            self.assertTrue(wait_until(lambda: not server.children(), 15, 0.05),
                            "round %d: still children %r" % (round_number, server.children()))
        samples = server.metrics()
        self.assertEqual(metric(samples, "linecheck_tests_started_total"), 300)
        self.assertEqual(metric(samples, "linecheck_streams_active"), 0)
        self.assertEqual(server.children(), {})

    def test_sigterm_during_five_streams_exits_0_with_no_sender_left(self):
        server = self.start("requests_per_minute=1000", "drain_seconds=3")
        sources = [loopback(n + 2) for n in range(5)]
        # One sender ignores SIGTERM: the server must KILL it after 2 s.
        self.stand_in.make_stubborn(sources[:1])
        for source in sources:
            self.assertEqual(self.trigger(server, source, "60")[0], 200)
        self.assertTrue(self.wait_for_senders(5))
        pids = [r["pid"] for r in self.stand_in.started()]
        self.assertEqual(len(server.children()), 5)

        # A connection kept open from before: while the stubborn sender
        # holds the drain up, /healthz answers 503 and no test starts.
        kept = socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                        source_address=(loopback(40), 0))
        self.addCleanup(kept.close)

        def ask(path):
            kept.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                part = kept.recv(4096)
                if not part:
                    break
                answer += part
            return answer

        self.assertTrue(ask(b"/healthz").startswith(b"HTTP/1.1 200"))
        started = time.monotonic()
        server.signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: ask(b"/healthz").startswith(b"HTTP/1.1 503"),
                                   1.5, 0.02))
        # The kept connection ends with that answer; new ones are still
        # answered during the grace time, and no test starts.
        self.assertEqual(kept.recv(4096), b"")
        status, _ = self.trigger(server, loopback(41), "5")
        self.assertEqual(status, 503)
        self.assertEqual(server.wait(15), 0, server.error_output())
        self.assertLess(time.monotonic() - started, 10)
        for pid in pids:
            self.assertFalse(pid_alive(pid), "sender %d still runs" % pid)
        self.assertEqual(len(self.stand_in.ended_pids()), 4)
        self.assertEqual(len(self.stand_in.started()), 5)


class Connections(ServerCase):
    def test_idle_connections_neither_block_nor_stay(self):
        server = self.start("connections_per_address=16", "requests_per_minute=1000")
        # A kept-alive connection after one answer: its idle limit is 15 s.
        kept = socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                        source_address=(loopback(301), 0))
        self.addCleanup(kept.close)
        kept.sendall(b"HEAD /ip/ HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += kept.recv(4096)
        answered = time.monotonic()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for n in range(100):
            for k in range(10):
                s = socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                             source_address=(loopback(n + 2), 0))
                # Half say nothing, half trickle an unfinished head.
                if k % 2:
                    s.sendall(b"GET /ip/ HTTP/1.1\r\nHost: x\r\n")
                idle.append(s)
        opened = time.monotonic()

        times = []
        for _ in range(5):
            began = time.monotonic()
            status, headers, _ = request(server.port, "HEAD", "/ip/", source=loopback(300))
            times.append(time.monotonic() - began)
            self.assertEqual(status, 200)
            self.assertEqual(headers[0], ("Client-IP-Address", loopback(300)))
        self.assertLess(statistics.median(times), 0.1, times)
        self.assertLess(max(times), 1.0, times)

        def closed(s):
            s.setblocking(False)
            try:
                return s.recv(4096) == b""
            except BlockingIOError:
                return False
            except OSError:
                return True

        open_ones = list(idle)

        def all_closed():
            open_ones[:] = [s for s in open_ones if not closed(s)]
            return not open_ones

        # The head time-out is 10 s: all closed by then, give or take a tick.
        wait_until(all_closed, 13, 0.2)
        still = [s for s in idle if not closed(s)]
        self.assertEqual(len(still), 0, "%d idle connections still open after %.1f s"
                         % (len(still), time.monotonic() - opened))
        self.assertGreaterEqual(time.monotonic() - opened, 9.0)

        self.assertFalse(closed(kept), "the kept-alive connection closed before 15 s")
        self.assertTrue(wait_until(lambda: closed(kept), 20 - (time.monotonic() - answered), 0.1))
        self.assertGreaterEqual(time.monotonic() - answered, 14.0)

    def test_connections_beyond_the_per_address_limit_are_closed_at_once(self):
        server = self.start("connections_per_address=4")
        source = loopback(2)
        held = [socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                         source_address=(source, 0)) for _ in range(4)]
        self.addCleanup(lambda: [s.close() for s in held])
        answer, closed = raw_exchange(server.port, b"", source=source, timeout=2)
        self.assertTrue(closed)
        self.assertEqual(answer, b"")
        status, _, _ = request(server.port, "HEAD", "/ip/", source=loopback(3))
        self.assertEqual(status, 200)

    def test_more_than_sixty_requests_a_minute_get_429_then_a_closed_connection(self):
        server = self.start("requests_per_minute=60")
        source = loopback(2)
        head = b"HEAD /ip/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        answers = [raw_exchange(server.port, head, source=source, timeout=2)
                   for _ in range(100)]
        statuses = [answer[9:12] for answer, _ in answers]
        self.assertEqual(statuses[:60], [b"200"] * 60)
        # One 429 says when to come back; after it, connections of the
        # address are closed unread for the rest of its minute.
        self.assertEqual(statuses[60], b"429")
        self.assertRegex(answers[60][0], rb"\r\nRetry-After: \d+\r\n")
        self.assertEqual(answers[61:], [(b"", True)] * 39)
        self.assertEqual(request(server.port, "HEAD", "/ip/", source=loopback(3))[0], 200)
        refused = metric(server.metrics(), "linecheck_tests_refused_total", reason="rate_limited")
        self.assertEqual(refused, 40)


class HonestCustomers(ServerCase):
    """An attacker that holds every connection, or floods with pipelined
    requests, does not lock out a customer on an address of its own."""

    def honest_requests(self, server, count, source=None):
        """The times of `count` HEAD /ip/ requests, 0.2 s apart; None for
        one not answered 200."""
        times = []
        for _ in range(count):
            began = time.monotonic()
            try:
                status, _, _ = request(server.port, "HEAD", "/ip/",
                                       source=source or loopback(300), timeout=5)
            except OSError:
                status = None
            times.append(time.monotonic() - began if status == 200 else None)
            wait_until(lambda: False, 0.2)
        return times

    def test_connections_held_by_many_addresses_give_way_to_a_customer(self):
        server = self.start("max_connections=256", "connections_per_address=16",
                            "requests_per_minute=1000")
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # 16 addresses x 16 kept connections: every connection taken, each
        # after one answered request, then idle.
        for n in range(16):
            for _ in range(16):
                s = socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                             source_address=(loopback(n + 2), 0))
                s.sendall(b"HEAD /ip/ HTTP/1.1\r\nHost: x\r\n\r\n")
                answer = b""
                while b"\r\n\r\n" not in answer:
                    part = s.recv(4096)
                    if not part:
                        break
                    answer += part
                held.append(s)
        times = self.honest_requests(server, 10)
        self.assertTrue(all(t is not None and t < 2.0 for t in times), times)
        samples = server.metrics()
        # The first request made the room the later ones found free.
        self.assertGreaterEqual(metric(samples, "linecheck_connections_evicted_total"), 1)
        self.assertEqual(metric(samples, "linecheck_connections_refused_total",
                                reason="max_connections"), 0)

    def test_a_pipelined_flood_costs_one_answer_per_budget_and_few_log_lines(self):
        server = self.start("requests_per_minute=60", "refusal_log_seconds=1")
        flood = b"HEAD /ip/ HTTP/1.1\r\nHost: x\r\n\r\n" * 2000
        closed = []

        def attacker(n):
            for _ in range(4):
                answer, was_closed = raw_exchange(server.port, flood, source=loopback(n + 2),
                                                  timeout=5)
                closed.append((was_closed, answer.count(b"HTTP/1.1 ")))

        attackers = [threading.Thread(target=attacker, args=(n,)) for n in range(16)]
        for a in attackers:
            a.start()
        times = self.honest_requests(server, 10)
        for a in attackers:
            a.join(timeout=30)
        self.assertTrue(all(t is not None and t < 2.0 for t in times), times)
        # Each flood connection is closed at its first refusal.
        self.assertEqual(len(closed), 64)
        self.assertTrue(all(was_closed for was_closed, _ in closed), closed)
        # Per address: its budget of 60, then one 429 on each connection.
        self.assertLessEqual(sum(answers for _, answers in closed), 16 * (60 + 4))
        # One line per answered request, one counted line per refusing
        # client and second: not one per refused request.
        refused = metric(server.metrics(), "linecheck_tests_refused_total",
                         reason="rate_limited")

        def refused_lines():
            return [e for e in server.events if e.get("event") == "refused"]

        # Every refusal is in a counted line once its second is over.
        self.assertTrue(wait_until(
            lambda: sum(e["count"] for e in refused_lines()
                        if e["reason"] == "rate_limited") == refused, 5))
        self.assertGreater(refused, 16)
        self.assertLessEqual(len(refused_lines()), 16 * 10)

    def test_ipv6_clients_count_by_their_prefix(self):
        if os.geteuid() != 0 or not os.environ.get("LINECHECK_ISOLATED_WORLD"):
            self.skipTest("needs root in a world of its own (addresses on its loopback)")
        prefix = "2001:db8:1:1::"
        other = "2001:db8:1:2::2"
        addresses = ["%s1" % prefix] + ["%s%x" % (prefix, n) for n in range(2, 10)] + [other]
        for address in addresses:
            subprocess.run(["ip", "-6", "addr", "add", address + "/64", "dev", "lo", "nodad"],
                           check=True)

        # The kernel adds an address's local route a moment later, from a
        # work queue of its own: until then a connection to it is
        # "unreachable".
        def routed():
            table = subprocess.run(["ip", "-6", "route", "show", "table", "local"],
                                   capture_output=True, text=True, check=True).stdout
            return all("local %s " % address in table for address in addresses)
        self.assertTrue(wait_until(routed, 5))
        server = self.start("listen=[::]:0", "connections_per_address=4",
                            "network=KELM-FTTX 2001:db8::/32 rate=1M")
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for n in range(2, 6):
            held.append(socket.create_connection(("2001:db8:1:1::1", server.port), timeout=5,
                                                 source_address=("%s%x" % (prefix, n), 0)))
        # A fifth address of the same /64 has no connection left.
        answer, closed = raw_exchange(server.port, b"HEAD /ip/ HTTP/1.1\r\n\r\n",
                                      source="%s9" % prefix, host="2001:db8:1:1::1", timeout=2)
        self.assertEqual((answer, closed), (b"", True))
        status, headers, _ = request(server.port, "HEAD", "/ip/", source=other,
                                     host="2001:db8:1:1::1")
        self.assertEqual(status, 200)
        self.assertEqual(headers[0], ("Client-IP-Address", other))


class Wire(ServerCase):
    def test_bad_requests(self):
        server = self.start("proxy_protocol_from=")
        cases = [  # (what, bytes sent, status line start, closed after)
            ("a head over 8 KiB", b"GET /ip/ HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n",
             b"HTTP/1.1 431", True),
            ("a malformed request line", b"GET\r\n\r\n", b"HTTP/1.1 400", True),
            ("a PROXY header from no balancer",
             b"PROXY TCP4 203.0.113.7 127.0.0.1 5555 80\r\nHEAD /ip/ HTTP/1.1\r\n\r\n",
             b"HTTP/1.1 400", True),
            ("another method", b"DELETE /ip/ HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 405",
             False),
            ("an unknown path", b"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
             b"HTTP/1.1 404", False),
            ("no follow-up file set", b"GET /dl/Quickrate.exe HTTP/1.1\r\nHost: x\r\n\r\n",
             b"HTTP/1.1 404", False),
        ]
        for what, data, start, closes in cases:
            with self.subTest(what):
                answer, closed = raw_exchange(server.port, data, source=loopback(2), timeout=2)
                self.assertTrue(answer.startswith(start), answer[:200])
                if closes:
                    self.assertTrue(closed)

    def test_the_address_comes_from_the_connection_only(self):
        server = self.start()
        source = loopback(7)
        status, headers, _ = request(server.port, "HEAD", "/ip/", source=source,
                                     headers={"X-Forwarded-For": "203.0.113.9",
                                              "X-Real-IP": "203.0.113.9"})
        self.assertEqual(status, 200)
        self.assertEqual(headers[:2], [("Client-IP-Address", source), ("Network", "KELM-FTTX")])
        self.assertEqual(self.trigger(server, source)[0], 200)
        self.assertTrue(self.wait_for_senders(1))
        self.assertEqual(arguments_of(self.stand_in.started()[0])["-c"], source)

    def test_the_follow_up_file_is_sent_whole_and_not_held_in_memory(self):
        follow_up = os.path.join(self.scratch.name, "Quickrate.exe")
        size = 64 * 1024 * 1024
        with open(follow_up, "wb") as f:
            f.write(b"MZ" + os.urandom(4096))
            f.truncate(size)
        server = self.start("follow_up=" + follow_up)
        before = resident_kib(server.process.pid)
        largest = before
        with socket.create_connection(("127.0.0.1", server.port), timeout=10,
                                      source_address=(loopback(2), 0)) as s:
            s.sendall(b"GET /dl/Quickrate.exe HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            while b"\r\n\r\n" not in received:
                received += s.recv(65536)
            head, body = received.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertIn(b"\r\ncontent-length: %d" % size, head.lower())
            length = len(body)
            first = body[:4098]
            # The server's size is sampled while the file flows: one that
            # read it whole would hold it now.
            while length < size:
                part = s.recv(1 << 20)
                if not part:
                    break
                if len(first) < 4098:
                    first += part[:4098 - len(first)]
                length += len(part)
                largest = max(largest, resident_kib(server.process.pid))
        self.assertEqual(length, size)
        with open(follow_up, "rb") as f:
            self.assertEqual(first, f.read(4098))
        self.assertLess(largest - before, 16 * 1024, "the server grew by %d KiB" % (largest - before))

    def test_metrics_only_for_the_listed_prefixes(self):
        server = self.start("metrics_from=127.0.0.1/32")
        self.assertEqual(request(server.port, "GET", "/metrics")[0], 200)
        self.assertEqual(request(server.port, "GET", "/metrics", source=loopback(2))[0], 403)
        status, _, body = request(server.port, "GET", "/healthz")
        self.assertEqual((status, body.strip()), (200, b"ok"))


if __name__ == "__main__":
    # 1,000 idle connections need as many descriptors here and in the server.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    sys.exit(run_unit_tests())
