"""The table of a benchmark run: one row per figure, with its reference
measured in the same run, their ratio, the target and the verdict."""
import os
import platform
import subprocess

HEADER = ("item", "measured", "reference (same run)", "ratio", "target", "verdict")


class Table:
    def __init__(self):
        self.rows = []

    def row(self, item, measured, reference, ratio, target, verdict):
        self.rows.append((item, measured, reference, ratio, target, verdict))

    def text(self):
        """The rows in aligned columns, two spaces apart."""
        rows = [HEADER] + [tuple(str(cell) for cell in row) for row in self.rows]
        widths = [max(len(row[i]) for row in rows) for i in range(len(HEADER))]
        return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
                         for row in rows)


def verdict(ratio, op, limit):
    met = {"<=": ratio <= limit, ">=": ratio >= limit, "<": ratio < limit}[op]
    return "met" if met else "NOT MET"


def ratio(measured, reference, digits):
    """measured / reference rounded as printed (a zero reference counts as
    1), and its text."""
    value = round(measured / (reference if reference > 0 else 1), digits)
    return value, "%.*f" % (digits, value)


def machine():
    """CPU model, cores, memory and system, as one line."""
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = "?"
    free = subprocess.run(["free", "-h"], capture_output=True, text=True).stdout
    for line in free.splitlines():
        if line.startswith("Mem:"):
            memory = line.split()[1]
    system = platform.freedesktop_os_release().get("PRETTY_NAME", "Linux")
    return "%s, %d cores, %s RAM, %s" % (model, os.cpu_count(), memory, system)
