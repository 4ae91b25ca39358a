#!/usr/bin/env python3
"""The port check on customers' networks of every kind, measured: runs the
whole-road test LineTest.PortCheckOnCustomerNetworksOfEveryKind (real
Linecheck, Benchrelay, iperf and linecheck-test-server on a shaped line in
network namespaces, the product's own waits) RUNS times and prints, for each
kind of network, the time from the kill trigger to " OK" and from the port's
opening to " OK" (median and worst), the probes sent per burst and the
report lines of probes that reached iperf. With WINE_RUNS > 0 the Windows
programs under Wine on the kernel's defaults are measured too
(WineLine.RealIperfOnALineWithTheKernelsIcmpSettings, which needs the
Windows bundle).

  bench/port_check_bench.py [BUILD_DIR]     (as root; default: build)

Knobs (environment): LCB_PORT_CHECK_RUNS (10), LCB_PORT_CHECK_WINE_RUNS (0).
Each test run builds and removes its own namespaces.
"""
import os
import re
import statistics
import subprocess
import sys

ROW = re.compile(r"^port check: (?P<name>[^:]+): kill to OK (?P<kill>-?\d+) ms, port open to OK "
                 r"(?P<open>-?\d+) ms, (?:sent (?P<sent>\d+), )?.*?\"end\":\"(?P<end>\w+)\""
                 r".*?(?:phantom lines (?P<phantoms>\d+))?$")
FAILED = re.compile(r"^port check: (?P<name>[^:]+): failed, sent (?P<sent>\d+) in (?P<ms>\d+) ms$")
WINE_SENT = re.compile(r"\"sent\":(\d+)")


def run_test(program, test, runs):
    """The "port check:" lines of `runs` runs of `test`; raises on a failure."""
    command = [program, "--gtest_filter=" + test, "--gtest_repeat=%d" % runs]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        # Each failure with what the test printed about it.
        for failure in re.findall(r"\n[^\n]*Failure\n(?:(?!\n\[ ).)*", done.stdout, re.S):
            sys.stderr.write(failure[:2000] + "\n")
        raise SystemExit("%s failed (exit %d)" % (test, done.returncode))
    return [line for line in done.stdout.splitlines() if line.startswith("port check: ")]


def summarise(lines):
    """{name: {"kill": [...], "open": [...], "sent": [...], "phantoms": [...], ...}} in order."""
    rows = {}
    for line in lines:
        failed = FAILED.match(line)
        match = failed or ROW.match(line)
        if not match:
            raise SystemExit("unreadable figure line: " + line)
        row = rows.setdefault(match["name"], {"kill": [], "open": [], "sent": [], "phantoms": [],
                                              "ends": set(), "ms": []})
        if failed:
            row["sent"].append(int(failed["sent"]))
            row["ms"].append(int(failed["ms"]))
            row["ends"].add("time_limit")
            continue
        row["kill"].append(int(match["kill"]))
        row["open"].append(int(match["open"]))
        sent = match["sent"] or WINE_SENT.search(line).group(1)
        row["sent"].append(int(sent))
        row["phantoms"].append(int(match["phantoms"] or 0))
        row["ends"].add(match["end"])
    return rows


def print_table(rows):
    print("%-46s %5s %-17s %-17s %-9s %-8s %s" % ("customer's network", "runs", "kill to OK, ms",
                                                  "open to OK, ms", "sent", "phantom", "ends"))
    print("%-46s %5s %-17s %-17s %-9s %-8s" % ("", "", "median (worst)", "median (worst)",
                                               "min-max", "lines"))
    for name, row in rows.items():
        if row["kill"]:
            kill = "%d (%d)" % (statistics.median(row["kill"]), max(row["kill"]))
            opened = "%d (%d)" % (statistics.median(row["open"]), max(row["open"]))
            phantoms = "%d" % max(row["phantoms"])
        else:
            kill = "failed, as it must"
            opened = "burst %d-%d ms" % (min(row["ms"]), max(row["ms"]))
            phantoms = "-"
        print("%-46s %5d %-17s %-17s %-9s %-8s %s" % (
            name, len(row["sent"]), kill, opened, "%d-%d" % (min(row["sent"]), max(row["sent"])),
            phantoms, ",".join(sorted(row["ends"]))))


def main():
    if os.geteuid() != 0:
        raise SystemExit("needs root: the test builds network namespaces")
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(os.environ.get("LCB_PORT_CHECK_RUNS", "10"))
    wine_runs = int(os.environ.get("LCB_PORT_CHECK_WINE_RUNS", "0"))
    lines = run_test(os.path.join(build, "tests", "line_test"),
                     "LineTest.PortCheckOnCustomerNetworksOfEveryKind", runs)
    if wine_runs > 0:
        lines += run_test(os.path.join(build, "tests", "wine_line_test"),
                          "WineLine.RealIperfOnALineWithTheKernelsIcmpSettings", wine_runs)
    print_table(summarise(lines))


if __name__ == "__main__":
    main()
