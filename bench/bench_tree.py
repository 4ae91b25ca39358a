"""The build tree the benchmarks run: configured on first use like the
project's own native build (Ninja, RelWithDebInfo), and the programs they
run brought up to date on every run."""
import os
import subprocess

from session import BenchError, log

TARGETS = ("fetch_header_bench", "fetch_file_bench", "child_output_bench", "child_helper",
           "Linecheck", "Benchrelay", "linecheck-test-server")


def prepare(root, build):
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        log("Configuring %s" % build)
        configure = ["cmake", "-S", root, "-B", build, "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
        if subprocess.run(configure, stdout=subprocess.DEVNULL).returncode != 0:
            raise BenchError("configuring %s failed" % build)
    jobs = os.environ.get("LINECHECK_BUILD_JOBS") or str(os.cpu_count() or 1)
    log("Building the benchmarked programs in %s" % build)
    done = subprocess.run(["cmake", "--build", build, "-j" + jobs, "--target", *TARGETS],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise BenchError("building in %s failed:\n%s" % (build, done.stdout[-4000:]))
