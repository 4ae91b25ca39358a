#!/usr/bin/env python3
"""Prints the newest test of a results service's JSON Lines export (as
scripts/try-bundle.sh fetches it): its address, time, summary and
intervals, and the address of its page.

    stored_test.py EXPORT.jsonl PAGES_URL
"""
import json
import sys


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        line = f.readline()
    if not line.strip():
        print("no test is stored", file=sys.stderr)
        return 1
    test = json.loads(line)  # the newest test comes first
    print(f"Test {test['id']} from {test['client_address']}, stored {test['arrival']}")
    summary = test["summary"]
    if summary:
        loss = 100.0 * summary["lost"] / summary["total"] if summary["total"] else 0.0
        print(f"  {summary['end'] - summary['start']:.2f} s, mean {summary['bits_per_second'] / 1e6:.2f} Mbit/s, "
              f"jitter {summary['jitter_ms']:.3f} ms, lost {summary['lost']} of {summary['total']} "
              f"datagrams ({loss:.2g} %)")
        for interval in test["intervals"]:
            mark = "  <- loss" if interval["lost"] else ""
            print(f"  {interval['start']:5.1f}-{interval['end']:5.1f} s  "
                  f"{interval['bits_per_second'] / 1e6:7.2f} Mbit/s  {interval['lost']}/{interval['total']}{mark}")
    else:
        print("  (the log held no iperf 2 report)")
    print(f"Its page: {sys.argv[2]}/results/{test['id']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
