#!/usr/bin/env python3
"""The test command (scripts/test.sh) stops as it should, run on a checkout
of its own whose stage scripts are stand-ins: a failed build stops the run
with the build's error on its last line and ends the stages running
alongside; INT or TERM ends every stage's process group (the stage and what
it started) and removes the run's files."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from waiting import wait_until  # noqa: E402

# A stage that starts a child and waits: both note their process numbers.
LONG_STAGE = """#!/usr/bin/env bash
echo $$ >>"$MARKS/{name}.pids"
sleep 300 &
echo $! >>"$MARKS/{name}.pids"
wait
"""
PASSING = "#!/usr/bin/env bash\nexit 0\n"
FAILED_BUILD = """#!/usr/bin/env bash
echo "compiling common/settings.cc"
echo "common/settings.cc:12: error: the compiler says no" >&2
exit 1
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class TestCommand(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="test-command-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.checkout = os.path.join(self.work, "checkout")
        self.marks = os.path.join(self.work, "marks")
        self.tmp = os.path.join(self.work, "tmp")
        for d in (self.checkout + "/scripts", self.marks, self.tmp):
            os.makedirs(d)
        for name in ("test.sh", "wine-settings.sh"):
            shutil.copy(os.path.join(ROOT, "scripts", name), self.checkout + "/scripts/")
        for name in ("install-deps.sh", "check-format.sh", "check-shell.sh", "build-windows.sh"):
            self.script(name, PASSING)
        self.script("prepare-wine.sh", LONG_STAGE.format(name="wine"))
        self.script("package-windows.sh", LONG_STAGE.format(name="bundle"))
        self.process = None
        self.addCleanup(self.end_leftovers)

    def script(self, name, text):
        with open(os.path.join(self.checkout, "scripts", name), "w") as f:
            f.write(text)

    def start(self):
        env = dict(os.environ, MARKS=self.marks, TMPDIR=self.tmp, LINECHECK_BUILD_JOBS="1")
        env.pop("WINEPREFIX", None)
        # A session of its own, as a terminal's job would be; INT and TERM
        # are the test's to send.
        self.process = subprocess.Popen(
            ["bash", os.path.join(self.checkout, "scripts", "test.sh")], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True, text=True)

    def pids(self, name):
        try:
            with open(os.path.join(self.marks, name + ".pids")) as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def all_pids(self):
        return [pid for name in ("wine", "bundle", "build") for pid in self.pids(name)]

    def end_leftovers(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        for pid in self.all_pids():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)

    def assert_nothing_left(self):
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in self.all_pids()), 10),
                        "the stages' processes did not end")
        self.assertEqual(os.listdir(self.tmp), [], "the run's files stay behind")

    def test_a_failed_build_stops_the_run_with_its_error_last(self):
        self.script("build.sh", FAILED_BUILD)
        self.start()
        output, _ = self.process.communicate(timeout=60)
        self.assertEqual(self.process.returncode, 1, output)
        lines = output.rstrip("\n").split("\n")
        self.assertEqual(lines[-1], "common/settings.cc:12: error: the compiler says no", output)
        self.assertIn("== native build FAILED", output)
        self.assertNotIn("== Windows build", output)
        self.assertNotIn("== native tests", output)
        # The stages alongside had started, and were ended.
        self.assertEqual(len(self.pids("wine")), 2, output)
        self.assert_nothing_left()

    def test_int_and_term_end_every_stage_and_remove_the_run_files(self):
        for sent, code in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(signal=sent.name):
                for name in ("wine", "bundle", "build"):
                    try:
                        os.unlink(os.path.join(self.marks, name + ".pids"))
                    except FileNotFoundError:
                        pass
                self.script("build.sh", LONG_STAGE.format(name="build"))
                self.start()
                self.assertTrue(wait_until(lambda: all(len(self.pids(n)) == 2 for n in ("wine", "bundle", "build")),
                                           30), "not every stage and its child started")
                self.assertTrue(os.listdir(self.tmp), "the run keeps no files of its own")
                self.process.send_signal(sent)
                output, _ = self.process.communicate(timeout=30)
                self.assertEqual(self.process.returncode, code, output)
                self.assertIn("== stopped: ending the stages that run", output)
                self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main(verbosity=2)
