"""4. CaptureOutput and ReadChildLine on 10 MiB of output against cat."""
import os
import subprocess

from results_table import ratio
from session import BenchError, log, timed_run

OUTPUT_LINES = 131072  # 80-byte lines: 10 MiB of child output
# An iperf-like report line of 79 characters and its LF; \s is a space.
TEXT = (r"[\s\s1]\s0.0000-1.0000\ssec\s\s12.5\sMBytes\s\s\s105\sMbits/sec\s\s\s0.001\sms"
        r"\s\s\s\s\s0/8921\s(0%)")


def _figure(output, name):
    """The last field of the bench program's line for `name`."""
    for line in output.splitlines():
        fields = line.split()
        if fields and fields[0] == name:
            return float(fields[-1])
    raise BenchError("child_output_bench gave no figure for %s:\n%s" % (name, output))


def run(bench, table):
    log("CaptureOutput and ReadChildLine on 10 MiB of output against cat")
    helper = os.path.join(bench.build, "tests/child_helper")
    argument = "repeat:%d:%s" % (OUTPUT_LINES, TEXT)
    size = len(subprocess.run([helper, argument], capture_output=True, timeout=60).stdout)
    if size != OUTPUT_LINES * 80:
        raise BenchError("child_helper printed %d bytes" % size)
    done = subprocess.run([os.path.join(bench.build, "bench/child_output_bench"), helper, argument,
                           str(size), "5"], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise BenchError("child_output_bench failed:\n%s" % done.stderr)
    # The same producer through a pipe into cat, timed the same way.
    pipe = ["bash", "-c", '"$1" "$2" | cat >/dev/null', "_", helper, argument]
    times = [timed_run(pipe, 60) for _ in range(5)]
    if None in times:
        raise BenchError("child_helper | cat failed")
    cat_mbps = round(size / (min(times) / 1e9) / 1e6, 1)
    for name, item in (("capture_output", "CaptureOutput, 10 MiB of 80-byte lines"),
                       ("read_child_line", "ReadChildLine loop, 10 MiB of 80-byte lines")):
        mbps = _figure(done.stdout, name)
        table.row(item, "%.1f MB/s" % mbps, "cat %.1f MB/s" % cat_mbps,
                  ratio(mbps, cat_mbps, 3)[1], "-", "-")
