"""The "Server Report" that an iperf 2 UDP client prints once the server
has acknowledged its last datagram."""
import re

_LOST_TOTAL = re.compile(r"([0-9]+)/ *([0-9]+) ")
_RATE = re.compile(r"([0-9.]+) ([KMG])bits/sec")
_SCALE = {"K": 0.001, "M": 1.0, "G": 1000.0}


def server_report(output):
    """(lost, total, Mbit/s) of the report's line in a client's output;
    None when the output has no report or its line counts no datagram."""
    lines = iter(output.splitlines())
    for line in lines:
        if "Server Report:" in line:
            break
    for line in lines:
        if " sec " not in line:
            continue
        counts = _LOST_TOTAL.search(line)
        rate = _RATE.search(line)
        if not counts or int(counts.group(2)) == 0:
            return None
        mbits = float(rate.group(1)) * _SCALE[rate.group(2)] if rate else 0.0
        return int(counts.group(1)), int(counts.group(2)), round(mbits, 1)
    return None
