#!/usr/bin/env python3
"""Sends an iperf 2 UDP test to 127.0.0.1:PORT with two datagrams swapped,
so that a real iperf server prints its out-of-order notice.

The datagrams use iperf 2's plain header (32-bit sequence number, send
time in seconds and microseconds, network byte order), 1 ms apart; a
negative sequence number ends the test. Usage: send_out_of_order.py PORT SECONDS
"""
import socket
import struct
import sys
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
order = list(range(1, int(seconds * 1000) + 1))
order[500], order[501] = order[501], order[500]


def send(sequence):
    now = time.time()
    header = struct.pack("!iII", sequence, int(now), int((now % 1) * 1e6))
    sock.sendto(header + bytes(1470 - len(header)), ("127.0.0.1", port))


start = time.time()
for index, sequence in enumerate(order):
    delay = start + index / 1000.0 - time.time()
    if delay > 0:
        time.sleep(delay)
    send(sequence)
for _ in range(5):
    send(-(len(order) + 1))
    time.sleep(0.05)
