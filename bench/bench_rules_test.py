"""The benchmarks' own rules: reading iperf's server report, the search
for the highest loss-free rate and the port check's figure lines."""
import unittest

from iperf_report import server_report
from item_relay import LOST, SENDER_SHORT, TAKEN, RateSearch
from port_check_bench import summarise

# iperf 2.1.8's client, as it ends a UDP test.
CLIENT_OUTPUT = """\
------------------------------------------------------------
Client connecting to 127.0.0.1, UDP port 5001
Sending 1470 byte datagrams, IPG target: 117.60 us (kalman adjust)
UDP buffer size:  208 KByte (default)
------------------------------------------------------------
[  1] local 127.0.0.1 port 58618 connected with 127.0.0.1 port 5001
[ ID] Interval       Transfer     Bandwidth
[  1] 0.0000-1.0002 sec  11.9 MBytes   100 Mbits/sec
[  1] Sent 8508 datagrams
[  1] Server Report:
[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams
[  1] 0.0000-1.0002 sec  11.9 MBytes   100 Mbits/sec   0.008 ms 0/8507 (0%)
"""


class ServerReportTest(unittest.TestCase):
    def test_reports(self):
        report_line = CLIENT_OUTPUT.splitlines()[-1]
        cases = [
            ("the report of iperf 2.1.8", CLIENT_OUTPUT, (0, 8507, 100.0)),
            ("losses and a rate in Gbit/s",
             CLIENT_OUTPUT.replace("0/8507", "46/ 112675").replace("100 Mbits", "1.32 Gbits"),
             (46, 112675, 1320.0)),
            ("a rate in Kbit/s", CLIENT_OUTPUT.replace("100 Mbits", "812 Kbits"),
             (0, 8507, 0.8)),
            ("no report: the server did not answer",
             CLIENT_OUTPUT.replace("Server Report:", "WARNING: did not receive ack"), None),
            ("a report line without datagrams", CLIENT_OUTPUT.replace("0/8507", "0/0"), None),
            ("the client's own interval line does not count",
             CLIENT_OUTPUT.replace(report_line, ""), None),
        ]
        for name, output, expected in cases:
            with self.subTest(name):
                self.assertEqual(server_report(output), expected)


def search(receiver_limit, sender_limit=10**6, rate_max=2000):
    """Runs a search against a receiver that loses above `receiver_limit`
    and a sender that cannot deliver above `sender_limit`; the rates tried
    and the search."""
    searching = RateSearch("bare", rate_max)
    tried = []
    while not searching.done:
        rate = searching.next
        tried.append(rate)
        if rate > sender_limit:
            searching.record(rate, SENDER_SHORT)
        else:
            searching.record(rate, LOST if rate > receiver_limit else TAKEN)
        assert len(tried) < 50, tried
    return tried, searching


class RateSearchTest(unittest.TestCase):
    def test_bisects_to_two_percent_of_the_loss_edge(self):
        tried, found = search(receiver_limit=1234)
        self.assertEqual(tried[:7], [200, 400, 600, 800, 1000, 1200, 1400])
        self.assertLessEqual(found.low, 1234)
        self.assertGreater(found.high, 1234)
        self.assertLessEqual((found.high - found.low) * 100, found.low * 2)
        self.assertEqual(found.note(), "%dM (loss at %dM)" % (found.low, found.high))

    def test_ends_where_the_sender_falls_short(self):
        tried, found = search(receiver_limit=5000, sender_limit=1300)
        self.assertEqual(tried[-1], 1400)
        self.assertEqual((found.low, found.high, found.limit), (1200, 0, 1400))
        self.assertEqual(found.note(), "1200M (sender short at 1400M)")

    def test_ends_at_the_highest_rate_without_loss(self):
        tried, found = search(receiver_limit=5000, rate_max=1000)
        self.assertEqual(tried[-1], 1000)
        self.assertEqual(found.note(), "1000M (no loss up to it)")

    def test_a_loss_at_the_first_step(self):
        tried, found = search(receiver_limit=150)
        self.assertEqual(tried[:2], [200, 100])
        self.assertLessEqual(found.low, 150)
        self.assertGreater(found.high, 150)
        self.assertLessEqual(found.high - found.low, 10)


class PortCheckFiguresTest(unittest.TestCase):
    def test_rows_of_every_form(self):
        lines = [
            'port check: the kernel\'s default limit: kill to OK 1124 ms, port open to OK 1112 ms, '
            'sent 3, "end":"closed","icmp":"answered","ms":1200}, phantom lines 0',
            'port check: the kernel\'s default limit: kill to OK 1300 ms, port open to OK 1200 ms, '
            'sent 4, "end":"closed","icmp":"answered","ms":1400}, phantom lines 2',
            'port check: port 5001 never opens: failed, sent 8 in 12000 ms',
            'port check: Wine, the kernel\'s default limit: kill to OK 1156 ms, port open to OK '
            '1017 ms, "event":"probe_ended","client":"203.0.113.2","sent":3,"delivered":1,'
            '"refused":2,"end":"closed","icmp":"answered","ms":1208}',
        ]
        rows = summarise(lines)
        self.assertEqual(list(rows), ["the kernel's default limit", "port 5001 never opens",
                                      "Wine, the kernel's default limit"])
        linux = rows["the kernel's default limit"]
        self.assertEqual((linux["kill"], linux["open"], linux["sent"], linux["phantoms"]),
                         ([1124, 1300], [1112, 1200], [3, 4], [0, 2]))
        self.assertEqual(rows["port 5001 never opens"]["ms"], [12000])
        self.assertEqual(rows["Wine, the kernel's default limit"]["sent"], [3])
        with self.assertRaises(SystemExit):
            summarise(["port check: something else"])


if __name__ == "__main__":
    unittest.main()
