"""The results service's PHPUnit tests of the database group (matching
uploads with streams, the overview's and the purge's SQL) run again on a
PostgreSQL 15 cluster of the test's own, which the plain PHPUnit run
skips. Exits 77 (skipped, with the reason) where phpunit or PostgreSQL 15
is missing."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import results_service as rs  # noqa: E402


def main() -> int:
    phpunit = shutil.which("phpunit")
    if phpunit is None:
        print("SKIPPED: phpunit is not installed (phpunit)")
        return rs.SKIP
    cluster = rs.PostgresCluster()
    try:
        if cluster.error:
            print(f"SKIPPED: {cluster.error}")
            return rs.SKIP
        run = subprocess.run([phpunit, "-c", os.path.join(rs.SERVICE_DIR, "phpunit.xml"), "--group", "database",
                              "--filter", "PostgreSQL"],
                             env=dict(os.environ, RESULTS_TEST_PGSQL_DSN=cluster.dsn()),
                             capture_output=True, text=True, timeout=300)
        print(run.stdout + run.stderr)
        # Every case ran: a skipped one here is a failure, not a pass.
        if run.returncode == 0 and ("Skipped" in run.stdout or "No tests executed" in run.stdout):
            print("FAILED: PostgreSQL cases were skipped or none ran")
            return 1
        return run.returncode
    finally:
        cluster.remove()


if __name__ == "__main__":
    sys.exit(main())
