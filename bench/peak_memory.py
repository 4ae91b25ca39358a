#!/usr/bin/env python3
"""Peak resident memory (VmHWM) of the processes started from given program
files, for bench/run_all.py.

    peak_memory.py [--interval MS] [--timeout S] PROGRAM...

Samples every process whose executable is one of the PROGRAM paths until
each has been seen and none of them runs any more (or the time-out passes),
then prints one line per program: "PATH peak_kb N pids P samples S".
VmHWM only grows during a process's life, so the last sample of a process
is its peak up to at most one interval before its end. A process whose
parent runs the same program is a fork that has not yet started the next
program; it is left out (it shares its parent's pages until then). When a
program still shows more than one process (a fork whose parent has already
gone), the one sampled longest is the program's own and counts.
"""
import argparse
import os
import sys
import time


def program_of(pid):
    try:
        return os.readlink("/proc/%s/exe" % pid)
    except OSError:
        return None


def parent_of(pid):
    try:
        with open("/proc/%s/stat" % pid) as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def running_pids(programs):
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        exe = program_of(name)
        if exe in programs and program_of(parent_of(name)) != exe:
            found[int(name)] = exe
    return found


def high_water_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interval", type=float, default=5, help="milliseconds between samples")
    parser.add_argument("--timeout", type=float, default=120, help="seconds at most")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args(argv)
    programs = {os.path.realpath(p) for p in args.programs}
    peak = {}  # pid: highest VmHWM seen
    samples = {}  # pid: samples taken
    pids_seen = {p: set() for p in programs}
    deadline = time.monotonic() + args.timeout
    next_scan = 0.0
    watched = {}
    print("ready", flush=True)
    while time.monotonic() < deadline:
        now = time.monotonic()
        # New processes are looked for less often than known ones are sampled.
        if now >= next_scan:
            watched.update(running_pids(programs))
            next_scan = now + 0.05
        for pid, exe in list(watched.items()):
            kb = high_water_kb(pid)
            if kb is None:
                del watched[pid]
                continue
            pids_seen[exe].add(pid)
            samples[pid] = samples.get(pid, 0) + 1
            peak[pid] = max(peak.get(pid, 0), kb)
        if not watched and all(pids_seen.values()):
            if not running_pids(programs):
                break
        time.sleep(args.interval / 1000)
    for program in sorted(programs):
        own = max(pids_seen[program], key=lambda pid: samples[pid], default=None)
        print("%s peak_kb %d pids %d samples %d" %
              (program, peak.get(own, 0), len(pids_seen[program]), samples.get(own, 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
