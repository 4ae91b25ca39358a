#!/usr/bin/env python3
"""docs/operator.md as an operator follows it: every block marked `sh run`
runs, in order, as root in a copy of the tree, on a Debian 12 layout of the
test's own (isolated_world.sh's namespaces; /etc, /usr/local and /var/lib
seen through overlays whose writes land in a scratch tmpfs; empty /opt,
/run, /var/log and /var/backups; no systemd). Every `sh manual` block says
on its first line why it does not run here. Between blocks the test checks
what the guide promises: a restore brings back the store of the back-up,
and an upload that reaches SQLite between the first copy to PostgreSQL
and the switch is in PostgreSQL after the copy that follows the switch.

    python3 operator_guide_test.py    # as root; runs itself in isolated_world.sh

Exits 77 (skipped, with the reason) when not root or when a package of the
guide's roles is missing (it never installs one). Prints each block's time."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "operator.md")
ROLES = ["operator-results", "operator-test-server"]
OVERLAID = ["/etc", "/usr/local", "/var/lib"]
EMPTIED = ["/opt", "/run", "/var/log", "/var/backups"]
SKIP = 77
UPLOAD = "http://127.0.0.1/raruzadizuvavavir.php"
REPORT = os.path.join(ROOT, "relay", "testdata", "iperf218_small_loss.txt")


def guide_blocks(text):
    """The fenced sh blocks of the guide: (kind, first line number, text)."""
    blocks = []
    for match in re.finditer(r"(?m)^```sh( \w+)?\n(.*?)^```$", text, re.S):
        kind = (match.group(1) or "").strip()
        blocks.append((kind, text.count("\n", 0, match.start()) + 1, match.group(2)))
    return blocks


def run(command, timeout=120, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **options)


class OperatorGuideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Everything mounted here is this world's own and goes with it.
        cls.scratch = tempfile.mkdtemp(prefix="operator-guide-")
        cls.mounted = []
        layers = os.path.join(cls.scratch, "layers")
        os.makedirs(layers)
        cls.mount("-t", "tmpfs", "-o", "mode=0700", "guide-test-layers", layers)
        for n, path in enumerate(OVERLAID):
            upper, work = os.path.join(layers, f"{n}.upper"), os.path.join(layers, f"{n}.work")
            os.makedirs(upper)
            os.makedirs(work)
            cls.mount("-t", "overlay", "-o", f"lowerdir={path},upperdir={upper},workdir={work}",
                      "guide-test-overlay", path)
        for path in EMPTIED:
            cls.mount("-t", "tmpfs", "-o", "mode=0755", "guide-test-empty", path)
        for path in ("/var/log/nginx", "/var/log/postgresql"):
            os.makedirs(path)
        shutil.chown("/var/log/postgresql", "postgres", "postgres")
        # The tree as a clone holds it (with this checkout's uncommitted files).
        cls.tree = os.path.join(cls.scratch, "linecheck")
        files = run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
        for name in files.stdout.split("\0"):
            source = os.path.join(ROOT, name)
            if name and os.path.isfile(source):
                os.makedirs(os.path.dirname(os.path.join(cls.tree, name)), exist_ok=True)
                shutil.copy2(source, os.path.join(cls.tree, name))
        cls.home = os.path.join(cls.scratch, "home")
        os.makedirs(cls.home, mode=0o700)
        os.chmod(cls.scratch, 0o755)
        # The operator's shell: root's, with a home of the test's own; the
        # user's compiler cache stays the one the builds share.
        cls.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        cls.env.update(HOME=cls.home, CCACHE_DIR=run(["ccache", "--get-config", "cache_dir"]).stdout.strip()
                       if shutil.which("ccache") else os.path.join(cls.home, ".ccache"))
        cls.env.pop("LINECHECK_ISOLATED_WORLD", None)

    @classmethod
    def mount(cls, *arguments):
        subprocess.run(["mount", *arguments], check=True, capture_output=True, timeout=30)
        cls.mounted.append(arguments[-1])

    @classmethod
    def tearDownClass(cls):
        # The servers the guide started end with this world; the mounts and
        # the scratch go now.
        for path in reversed(cls.mounted):
            subprocess.run(["umount", "-l", path], capture_output=True, timeout=30)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def sh(self, script, timeout=600):
        return run(["bash", "-c", "set -euo pipefail\n" + script], timeout=timeout, cwd=self.tree, env=self.env)

    def count(self, sql_command):
        result = self.sh(sql_command)
        self.assertEqual(result.returncode, 0, result.stderr)
        return int(result.stdout.strip().splitlines()[-1])

    def upload(self, file_name="duvorada.log"):
        result = self.sh(f"curl -fsS -F 'userfile=@{REPORT};filename={file_name}' {UPLOAD}")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_every_runnable_block_of_the_guide(self):
        with open(GUIDE) as f:
            blocks = guide_blocks(f.read())
        self.assertGreater(len([b for b in blocks if b[0] == "run"]), 10, "the guide lost its runnable blocks")
        for kind, line, text in blocks:
            self.assertIn(kind, ("run", "manual"), f"docs/operator.md:{line}: a sh block is neither run nor manual")
            if kind == "manual":
                self.assertRegex(text, r"^# Not run by the guide test: \S",
                                 f"docs/operator.md:{line}: a manual block that does not say why")

        sqlite = "sqlite3 /var/lib/linecheck-results/results.sqlite 'SELECT COUNT(*) FROM tests'"
        postgres = "PGPASSWORD=$(cat ~/results-db-password) psql -h 127.0.0.1 -U results -d results " \
                   "-tAc 'SELECT COUNT(*) FROM tests'"
        # An upload that reaches SQLite after the first copy to PostgreSQL.
        between_copies = "postgres-between-copies.log"
        arrived_between = postgres.replace("'SELECT COUNT(*) FROM tests'",
                                           f"\"SELECT COUNT(*) FROM tests WHERE file_name = '{between_copies}'\"")
        second_copy = "sqlite:/var/lib/linecheck-results/results.sqlite"
        backed_up = None
        started = time.monotonic()
        for kind, line, text in blocks:
            if kind != "run":
                continue
            # A test that arrives after the back-up is gone after the restore.
            if ".backup" in text or "pg_dump" in text:
                backed_up = None
            if ".restore" in text:
                backed_up = self.count(sqlite)
                self.upload()
                self.assertEqual(self.count(sqlite), backed_up + 1)
            if "pg_restore" in text:
                backed_up = self.count(postgres)
                self.upload()
                self.assertEqual(self.count(postgres), backed_up + 1)
            if second_copy in text:
                self.upload(between_copies)
                self.assertEqual(self.count(arrived_between), 0, "the upload went to PostgreSQL before the switch")
            block_started = time.monotonic()
            result = self.sh(text)
            print(f"docs/operator.md:{line}: {time.monotonic() - block_started:5.1f} s", flush=True)
            self.assertEqual(result.returncode, 0,
                             f"docs/operator.md:{line} failed:\n{text}\n--- output:\n{result.stdout[-3000:]}"
                             f"\n--- errors:\n{result.stderr[-3000:]}")
            if ".restore" in text:
                self.assertEqual(self.count(sqlite), backed_up)
            if "pg_restore" in text:
                self.assertEqual(self.count(postgres), backed_up)
            if second_copy in text:
                self.assertEqual(self.count(arrived_between), 1, "the copy after the switch missed an upload")
        self.assertEqual(self.count(arrived_between), 1, "the guide never copied again after the switch")
        print(f"every runnable block: {time.monotonic() - started:.1f} s", flush=True)

        # Where the guide ends: both services answer, the store is
        # PostgreSQL's, and the pages show its tests to the login set.
        self.assertEqual(self.sh("curl -fsS http://127.0.0.1/healthz").returncode, 0)
        head = self.sh("curl -fsSI http://127.0.0.1:8080/ip/")
        self.assertRegex(head.stdout, r"(?m)^Client-IP-Address: 127\.0\.0\.1\r?$", head.stderr)
        self.upload()
        exported = self.sh("curl -fsS -k --netrc-file ~/.netrc-results https://127.0.0.1/results.jsonl")
        self.assertEqual(exported.returncode, 0, exported.stderr)
        self.assertEqual(len(exported.stdout.splitlines()), self.count(postgres))
        self.assertIn("sslmode=require", self.sh("cat /var/lib/linecheck-results/results.ini").stdout)
        # The service's connections (kept by the PHP-FPM workers) are TLS ones.
        connections = self.sh("runuser -u postgres -- psql -tAc \"SELECT s.ssl FROM pg_stat_ssl s "
                              "JOIN pg_stat_activity a USING (pid) WHERE a.usename = 'results'\"")
        self.assertEqual(connections.returncode, 0, connections.stderr)
        self.assertTrue(connections.stdout.split(), "the service keeps no connection to PostgreSQL")
        self.assertEqual(set(connections.stdout.split()), {"t"}, connections.stdout)


def main():
    if os.geteuid() != 0:
        print("SKIPPED: the guide runs as root, in a world of its own")
        return SKIP
    check = run(["bash", os.path.join(ROOT, "scripts", "install-deps.sh"), "--check", *ROLES])
    if check.returncode != 0:
        print(f"SKIPPED: {check.stderr.strip()} (scripts/install-deps.sh {' '.join(ROLES)})")
        return SKIP
    if not os.environ.get("LINECHECK_ISOLATED_WORLD"):
        world = os.path.join(ROOT, "tests", "support", "isolated_world.sh")
        return subprocess.run(["bash", world, sys.executable, os.path.abspath(__file__), *sys.argv[1:]]).returncode
    result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
