"""The deploy files of the test server: the example settings are what the
built server reads (every key, no bad line), and the systemd unit keeps
the privileges an internet-facing service needs and no more."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from test_server_process import SOURCE_ROOT, run_unit_tests, server_program  # noqa: E402

DEPLOY = os.path.join(SOURCE_ROOT, "test_server", "deploy")
SETTINGS = os.path.join(DEPLOY, "linecheck-test-server.conf")
UNIT = os.path.join(DEPLOY, "linecheck-test-server.service")


def unit_lines():
    with open(UNIT) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


class DeployFilesTest(unittest.TestCase):
    def test_the_example_settings_hold_every_key_the_server_knows(self):
        checked = subprocess.run([server_program(), "--check-config", SETTINGS],
                                 capture_output=True, text=True, timeout=10)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        understood = {line.split("=", 1)[0] for line in checked.stdout.splitlines() if "=" in line}
        with open(SETTINGS) as f:
            written = {line.split("=", 1)[0] for line in f
                       if "=" in line and not line.startswith("#")}
        self.assertGreaterEqual(len(understood), 14)
        self.assertEqual(understood - written, set())

    def test_the_unit_keeps_to_its_privileges(self):
        lines = unit_lines()
        for required in ("DynamicUser=yes", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "ProtectSystem=strict",
                         "NoNewPrivileges=yes", "Restart=on-failure",
                         "StandardOutput=journal", "ExecReload=/bin/kill -HUP $MAINPID"):
            with self.subTest(required):
                self.assertIn(required, lines)
        for line in lines:
            if line.startswith(("AmbientCapabilities=", "CapabilityBoundingSet=")):
                self.assertEqual(line.split("=", 1)[1], "CAP_NET_BIND_SERVICE")
            self.assertFalse(re.match(r"User=|Group=|PermissionsStartOnly=", line), line)

    def test_the_stream_records_go_to_the_units_state_directory(self):
        states = [line.split("=", 1)[1] for line in unit_lines()
                  if line.startswith("StateDirectory=")]
        self.assertEqual(len(states), 1)
        with open(SETTINGS) as f:
            records = [line.strip().split("=", 1)[1] for line in f
                       if line.startswith("records_dir=")]
        self.assertEqual(records, ["/var/lib/" + states[0]])

    def test_systemd_reads_the_unit(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is missing")
        with tempfile.TemporaryDirectory(prefix="lc_unit_") as scratch:
            with open(UNIT) as f:
                text = f.read().replace("/usr/local/bin/linecheck-test-server", server_program())
            path = os.path.join(scratch, "linecheck-test-server.service")
            with open(path, "w") as f:
                f.write(text)
            verified = subprocess.run([analyze, "verify", path], capture_output=True, text=True,
                                      timeout=60)
            self.assertEqual(verified.returncode, 0, verified.stderr)
            self.assertNotIn("linecheck-test-server.service:", verified.stderr)


if __name__ == "__main__":
    sys.exit(run_unit_tests())
