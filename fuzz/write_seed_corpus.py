#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are real answers and lines: what tests/support/fault_test_server.py sends in
each of its modes, the iperf 2.1.8 captures of relay/testdata, the command
lines of the tests. Run it again after changing a seed; the fuzz scripts
keep what the fuzzers find in the build directory, not here.
"""
import hashlib
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"
TESTDATA = ROOT.parent / "relay" / "testdata"


def chunked(body, sizes):
    out = b""
    at = 0
    index = 0
    while at < len(body):
        piece = body[at:at + sizes[index % len(sizes)]]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
        at += len(piece)
        index += 1
    return out + b"0\r\n\r\n"


BODY = b"OK\n"
FOLLOW_UP = bytes(range(256)) * 12  # crosses several 2048-byte receives

ANSWERS = {
    "length": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n" + BODY,
    "length_large": b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                    b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(FOLLOW_UP) + FOLLOW_UP,
    "length_zero": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
    "length_no_space": b"HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhello",
    "length_cut_short": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nhalf",
    "length_huge": b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               + chunked(b"hello world, in chunks\n", [1, 7, 3]),
    "chunked_large": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + chunked(FOLLOW_UP, [1000, 2047, 17]),
    "chunked_extension": b"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip\r\n\r\n"
                         b"5;name=value\r\nhello\r\n0\r\n\r\n",
    "chunked_zero_first": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "chunked_not_hex": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    "chunked_overflow": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"10000000000000000\r\nhello\r\n0\r\n\r\n",
    "chunked_and_length": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"3\r\nabc\r\n0\r\n\r\n",
    "until_close": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + BODY,
    "until_close_http10": b"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n" + FOLLOW_UP[:3000],
    "redirect": b"HTTP/1.1 302 Found\r\nLocation: /moved/\r\nContent-Length: 3\r\n"
                b"Connection: close\r\n\r\n" + BODY,
    "not_found": b"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nConnection: close\r\n\r\nnot found\n",
    "reason_with_200": b"HTTP/1.1 500 has 200 inside\r\nContent-Length: 3\r\n\r\nbad",
    "probe": b"HTTP/1.1 200 OK\r\nClient-IP-Address: 203.0.113.2\r\nNetwork: KELM-FTTX\r\n"
             b"Content-Length: 0\r\nConnection: close\r\n\r\n",
    "probe_zero_byte": b"HTTP/1.1 200 OK\r\nClient-IP-Address: 203.0.\x00113.2\r\n\r\n",
    "head_too_long": b"HTTP/1.1 200 OK\r\nX-Filler: " + b"a" * 2100 + b"\r\nContent-Length: 3\r\n\r\nabc",
    "head_ends_at_limit": b"HTTP/1.1 200 OK\r\nX-Filler: " + b"b" * (2048 - 31)
                          + b"\r\n\r\n\nbody",
    "bare_line_feeds": b"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc",
    "status_only": b"HTTP/1.1 200 OK\r",
    "empty": b"",
}

# Byte 0: piece-size count (bits 0-2), silent peer (bits 3-7); then sizes.
PLANS = {
    "whole": bytes([0]),
    "bytewise": bytes([1, 0]),
    "small": bytes([3, 2, 6, 12]),
    "across_2048": bytes([2, 220, 7]),
    "silent": bytes([0xF8 | 1, 40]),
}

HTTP_SEEDS = [
    ("length", "whole"), ("length", "bytewise"), ("length_large", "across_2048"),
    ("length_large", "small"), ("length_zero", "whole"), ("length_no_space", "small"),
    ("length_cut_short", "silent"), ("length_cut_short", "whole"), ("length_huge", "whole"),
    ("chunked", "whole"), ("chunked", "bytewise"), ("chunked_large", "across_2048"),
    ("chunked_extension", "small"), ("chunked_zero_first", "whole"), ("chunked_not_hex", "whole"),
    ("chunked_overflow", "small"), ("chunked_and_length", "whole"), ("until_close", "whole"),
    ("until_close", "silent"), ("until_close_http10", "across_2048"), ("redirect", "small"),
    ("not_found", "whole"), ("reason_with_200", "whole"), ("probe", "whole"),
    ("probe", "bytewise"), ("probe_zero_byte", "whole"), ("head_too_long", "small"),
    ("head_ends_at_limit", "across_2048"), ("bare_line_feeds", "whole"), ("status_only", "silent"),
    ("empty", "whole"),
]

PROBES = [
    ANSWERS["probe"],
    b"HTTP/1.1 200 OK\r\nNetwork: KELM-FTTX\r\nClient-IP-Address: 203.0.113.2\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nX-Network-Type: fibre\r\nClient-IP-Address: 203.0.113.2\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nClient-IP-Address:203.0.113.2\r\nNetwork: KELM-FTTX\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nClient-IP-Address: 1.1.1.1\r\nClient-IP-Address: 1.2.3.4\r\n"
    b"Network: KELM-FTTX x\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nclient-ip-address: 203.0.113.2\r\nnetwork: kelm-fttx\r\n\r\n",
    b"HTTP/1.1 200 OK\nClient-IP-Address: 203.0.113.2\nNetwork: KELM-FTTX\n\n",
    b"HTTP/1.1 200 OK\r\r\nClient-IP-Address: 203.0.113.2\r\n",
    b"Client-IP-Address: 203.0.113.2 Network: KELM-FTTX",
    b"HTTP/1.1 200 OK\r\nServer: " + b"s" * 900 + b"\r\nClient-IP-Address: 203.0.113.2\r\n",
    b"",
]

NUMBERS = [
    b"  90x", b"-5", b"$3C", b"%101", b"abc", b"+7", b"\t-$ff", b"60", b"59 ", b"4294966",
    b"18446744073709551616", b"99999999999999999999999", b"-9223372036854775808",
    b"$FFFFFFFFFFFFFFFFF", b"%" + b"1" * 70, b"- 5", b"$", b"%2", b"10\t", b"",
    # Round-trip seeds: eight bytes of value, one byte of form, a tail.
    struct.pack("<Q", 2**63) + b"\x00 tail", struct.pack("<Q", 60) + b"\x25",
    struct.pack("<Q", 0xDEADBEEF) + b"\x01", struct.pack("<Q", 5) + b"\x06%1",
]

COMMAND_LINES = [
    b"Linecheck.exe 30", b"\"C:\\My Tools\\Linecheck.exe\" 30 40", b"\"C:\\x\\Linecheck.exe\"30",
    b"Linecheck.exe", b"Linecheck.exe \"\"", b"Linecheck.exe \" 90\"", b"Linecheck.exe \"open",
    b"Linecheck.exe a\"b\"c", b"Linecheck.exe\t30", b"Linecheck.exe x\t30",
    b"\"wget\" -qONUL --post-file=duvorada.log --header=\"Content-Type: a; b\" http://h/p",
    b"a\\\\b c\\\"d", b"\"x\\\\\" y", b"\"say \"\"hi\"\"\"",
    # Cut at zero bytes: a program, then arguments for the round trips.
    b"iperf\x00-sui1\x00-w10M", b"C:\\Program Files\\x.exe\x00a b\x00\x00tab\there",
    b"prog\x00say \"hi\"\x00ends\\\x00\\\\\"", b"Linecheck\x0030\x00",
]


def report_lines():
    lines = [
        b"[  3]  0.0- 1.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms    0/  852 (0%)",
        b"[  3]  0.0- 1.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms   14/  852 (1.6%)",
        b"[  3]  0.0-10.0 sec  1.19 MBytes  1.00 Mbits/sec   0.032 ms    0/  850 (0%)",
        b"[  3]  0.0- 2.0 sec  2.38 MBytes  10.0 Mbits/sec   0.020 ms    0/ 1702 (0%)",
        b"[  3]  0.0-10.0 sec  1 datagrams received out-of-order",
        b"[  3] local 0.0.0.0 port 5001 connected with 203.0.113.1 port 40000",
        b"[  1] 2.00-3.00 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 3/892 (0.34%) 0.1/0.0/0.9/0.0 ms",
        b"sec/12/", b"   ",
    ]
    for capture in sorted(TESTDATA.glob("iperf218_*.txt")):
        lines += [line for line in capture.read_bytes().splitlines() if line.strip()]
    seen = set()
    return [line for line in lines if not (line in seen or seen.add(line))]


def test_server_requests():
    """The controller's requests and a few others, each behind the byte
    that picks the client, the load and whether a PROXY header comes
    first (see test_server_request_fuzz.cc)."""
    def get(target, extra=b""):
        return b"GET " + target + b" HTTP/1.1\r\nAccept: */*\r\nHost: 203.0.113.1\r\n" + extra + \
            b"Connection: close\r\n\r\n"
    heads = [
        b"HEAD /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: 203.0.113.1\r\n\r\n",
        get(b"/iperfkill.php?v=1.0"),
        get(b"/iperftest.php?v=1.0&t=60"),
        get(b"/iperftest.php?v=1.0&t=%243C"),
        get(b"/iperftest.php?v=1.0&t=4294966"),
        get(b"/iperftest.php?v=1.0&t=-5"),
        get(b"/dl/Quickrate.exe"),
        get(b"/metrics"),
        get(b"/healthz"),
        b"POST /iperftest.php?t=5 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
        b"GET /ip/ HTTP/1.0\r\n\r\n",
        get(b"/ip/", b"X-Forwarded-For: 203.0.113.7\r\n"),
    ]
    proxied = [
        b"PROXY TCP4 203.0.113.9 192.0.2.1 40000 80\r\n" + heads[2],
        b"PROXY TCP6 2001:db8::5 2001:db8::1 40000 80\r\n" + heads[0],
        b"PROXY UNKNOWN\r\n" + heads[8],
        b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + bytes([203, 0, 113, 9, 192, 0, 2, 1, 0x9c, 0x40, 0, 80])
        + heads[1],
        b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00" + heads[8],
    ]
    seeds = [bytes([how]) + head for head in heads for how in (0x00, 0x02, 0x0b, 0x83)]
    seeds += [bytes([0x40 | how]) + head for head in proxied for how in (0x02, 0x10)]
    return seeds


def write(target, seeds):
    directory = CORPUS / target
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for name, data in seeds:
        (directory / name).write_bytes(data)


def by_digest(items):
    return [(hashlib.sha1(data).hexdigest()[:12], data) for data in items]


def main():
    write("http_fetch_fuzz", [("%s-%s" % (answer, plan), PLANS[plan] + ANSWERS[answer])
                              for answer, plan in HTTP_SEEDS])
    write("http_answer_fuzz", [(name, data) for name, data in ANSWERS.items()
                               if name != "empty"] + [("chunks_only", chunked(b"abcdefghij", [3]))])
    write("header_walk_fuzz", by_digest(PROBES))
    write("numeric_value_fuzz", by_digest(NUMBERS))
    write("report_line_fuzz", by_digest(report_lines()))
    write("command_line_fuzz", by_digest(COMMAND_LINES))
    write("test_server_request_fuzz", by_digest(test_server_requests()))


if __name__ == "__main__":
    main()
