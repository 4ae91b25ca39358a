"""Test support for the results service (results_server): the service
started by its own run.sh in a scratch data directory, HTTP requests that
never go through a proxy, the relay's upload body, and a PostgreSQL 15
cluster of the test's own."""

import base64
import functools
import http.client
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import urllib.parse

from waiting import wait_until

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE_DIR = os.path.join(SOURCE_ROOT, "results_server")
UPLOAD_PATH = "/raruzadizuvavavir.php"
RELAY_CONTENT_TYPE = "multipart/form-Data; boundary=FILEUPLOAD"
ADMIN_USER = "operator"
ADMIN_PASSWORD = "line-test-password"
SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def missing_program(programs) -> str:
    """The first of `programs` that is not installed; empty when all are."""
    return next((program for program in programs if not os.path.exists(program)), "")


def run_unit_tests(programs, packages: str) -> int:
    """Runs the calling module's tests; SKIP, said so, when one of `programs`
    (from `packages`) is not installed."""
    import sys
    import unittest
    missing = missing_program(programs)
    if missing:
        print(f"SKIPPED: {missing} is not installed ({packages})")
        return SKIP
    result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    return 0 if result.wasSuccessful() else 1


def relay_body(log: bytes) -> bytes:
    """The upload body exactly as the relay writes it around a log whose
    lines end with CR LF."""
    head = (b"--FILEUPLOAD\r\n"
            b"Content-Disposition: form-data; name='userfile'; filename='duvorada.log'\r\n"
            b"Content-Type: text/plain\r\n\r\n")
    return head + log + b"\r\n--FILEUPLOAD--\r\n"


def crlf(text: str) -> bytes:
    """A log as the relay stores it: each line ended by CR LF."""
    return "".join(line + "\r\n" for line in text.splitlines()).encode("latin-1")


def password_hash(password: str, cost: int = 0) -> str:
    """PHP's password_hash: its default, or bcrypt of the given cost."""
    code = ("echo $argv[2] ? password_hash($argv[1], PASSWORD_BCRYPT, ['cost' => (int)$argv[2]])"
            " : password_hash($argv[1], PASSWORD_DEFAULT);")
    return subprocess.run(["php", "-r", code, password, str(cost)],
                          check=True, capture_output=True, text=True).stdout


@functools.lru_cache(maxsize=None)
def operator_login_hash() -> str:
    """The hash of the test's login, made once: bcrypt of the least cost,
    since the service checks it on every request that logs in."""
    return password_hash(ADMIN_PASSWORD, 4)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, seconds: float = 15) -> bool:
    def answers() -> bool:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            return False
    return wait_until(answers, seconds, interval=0.1)


def descendants(pid: int) -> set:
    """Every process below `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    found, todo = set(), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.add(child)
            todo.append(child)
    return found


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def text(self) -> str:
        return self.body.decode("utf-8", "replace")


class ResultsService:
    """run.sh on 127.0.0.1 (a free port) with a data directory of its own.
    `settings` are written to results.ini before the start; by default the
    test's login is set. `listen` and `prefix` (a command run.sh runs under,
    e.g. `ip netns exec NS`) place it elsewhere; request() then cannot
    reach it."""

    def __init__(self, settings=None, data_dir=None, login=True, environment=None,
                 listen="127.0.0.1:0", prefix=()):
        self.scratch = tempfile.mkdtemp(prefix="results-service-")
        self.data_dir = data_dir or os.path.join(self.scratch, "data")
        os.makedirs(self.data_dir, exist_ok=True)
        values = {"dsn": "", "admin_user": "", "admin_password_hash": "", "trusted_proxies": ""}
        if login:
            values.update(admin_user=ADMIN_USER, admin_password_hash=operator_login_hash())
        values.update(settings or {})
        if settings is not None or login:
            with open(os.path.join(self.data_dir, "results.ini"), "w") as f:
                f.writelines(f"{k}={v}\n" for k, v in values.items())
        self.output_path = os.path.join(self.scratch, "service.out")
        self.output = open(self.output_path, "w+b")
        # run.sh's run-time files go to a directory of this service alone.
        self.tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(self.tmp)
        os.chmod(self.scratch, 0o755)
        self.process = subprocess.Popen(
            list(prefix) + [os.path.join(SERVICE_DIR, "run.sh"), listen, self.data_dir],
            stdout=subprocess.PIPE, stderr=self.output, start_new_session=True,
            env=dict(os.environ, TMPDIR=self.tmp, **(environment or {})))
        self.port = int(self.process.stdout.readline() or b"0")
        ready = self._wait_for_line(b"serving http://", 20)
        if not ready:
            self.stop()
            raise RuntimeError("the results service did not start: " + self.log())

    def _wait_for_line(self, prefix: bytes, seconds: float) -> bool:
        result = []
        reader = threading.Thread(target=lambda: result.append(self.process.stdout.readline()))
        reader.daemon = True
        reader.start()
        reader.join(seconds)
        return bool(result) and result[0].startswith(prefix)

    def log(self) -> str:
        self.output.flush()
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self) -> None:
        """Ends run.sh as an operator would (TERM) and waits for it."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(5)
        self.process.stdout.close()
        self.output.close()

    def remove(self) -> None:
        self.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    # HTTP, straight to the service: no proxy, one connection per request.
    def request(self, method, path, body=None, headers=None, login=None, timeout=30) -> Answer:
        headers = dict(headers or {})
        if login is not None:
            token = base64.b64encode(f"{login[0]}:{login[1]}".encode()).decode()
            headers["Authorization"] = "Basic " + token
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return Answer(response.status, response.headers, response.read())
        finally:
            connection.close()

    def get(self, path, login=(ADMIN_USER, ADMIN_PASSWORD), **query) -> Answer:
        if query:
            path += "?" + urllib.parse.urlencode(query)
        return self.request("GET", path, login=login)

    def upload(self, log: bytes, headers=None) -> Answer:
        all_headers = {"Content-Type": RELAY_CONTENT_TYPE}
        all_headers.update(headers or {})
        return self.request("POST", UPLOAD_PATH, body=relay_body(log), headers=all_headers)

    def exported(self, **query) -> list:
        import json
        answer = self.get("/results.jsonl", **query)
        if answer.status != 200:
            raise AssertionError(f"export answered {answer.status}: {answer.text()}")
        return [json.loads(line) for line in answer.body.splitlines()]

    def url(self, path="/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"


class PostgresCluster:
    """A PostgreSQL 15 cluster in a temporary directory, on a Unix socket
    only, removed by remove(). As root it runs as the postgres user, which
    the server requires. `error` says why it could not start."""

    BIN = "/usr/lib/postgresql/15/bin"

    def __init__(self, durable=False):
        self.error = ""
        self.dir = tempfile.mkdtemp(prefix="results-pg-")
        self.data = os.path.join(self.dir, "data")
        self.socket_dir = os.path.join(self.dir, "socket")
        self.started = False
        if not os.path.exists(os.path.join(self.BIN, "pg_ctl")):
            self.error = "PostgreSQL 15 is not installed (postgresql-15)"
            return
        self.as_user = []
        if os.geteuid() == 0:
            try:
                user = pwd.getpwnam("postgres")
            except KeyError:
                self.error = "no postgres user to run the server as"
                return
            os.chmod(self.dir, 0o755)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        os.makedirs(self.socket_dir)
        if os.geteuid() == 0:
            os.chown(self.socket_dir, user.pw_uid, user.pw_gid)
            os.makedirs(self.data)
            os.chown(self.data, user.pw_uid, user.pw_gid)
        init = subprocess.run(self.as_user + [f"{self.BIN}/initdb", "-D", self.data, "-A", "trust",
                                              "-U", "results", "--locale=C.UTF-8", "-E", "UTF8"],
                              capture_output=True, text=True)
        if init.returncode != 0:
            self.error = "initdb failed: " + init.stderr[-500:]
            return
        # A cluster the test throws away: nothing it holds needs to survive a
        # crash, so it never waits for the disk; a benchmark's is durable,
        # as a real one is.
        options = f"-k {self.socket_dir} -c listen_addresses='' -c max_connections=120"
        if not durable:
            options += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
        start = subprocess.run(self.as_user + [f"{self.BIN}/pg_ctl", "-D", self.data, "-w", "-t", "30",
                                               "-o", options, "-l", os.path.join(self.data, "server.log"),
                                               "start"], capture_output=True, text=True)
        if start.returncode != 0:
            self.error = "pg_ctl start failed: " + start.stderr[-500:]
            return
        self.started = True
        os.chmod(self.socket_dir, 0o777)

    def dsn(self) -> str:
        return f"pgsql:host={self.socket_dir};dbname=postgres;user=results"

    def psql(self, sql: str) -> str:
        return subprocess.run(self.as_user + ["/usr/bin/psql", "-h", self.socket_dir, "-U", "results",
                                              "-d", "postgres", "-At", "-c", sql],
                              capture_output=True, text=True, check=True).stdout

    def restart(self) -> subprocess.CompletedProcess:
        """pg_ctl restart, fast: sessions ended, as a routine restart does.
        The server's output goes to its log, never to a pipe of ours."""
        return subprocess.run(self.as_user + [f"{self.BIN}/pg_ctl", "-D", self.data, "-m", "fast", "-w", "-t", "30",
                                              "-l", os.path.join(self.data, "server.log"), "restart"],
                              capture_output=True, text=True, timeout=60)

    def remove(self) -> None:
        if self.started:
            subprocess.run(self.as_user + [f"{self.BIN}/pg_ctl", "-D", self.data, "-m", "immediate",
                                           "-w", "stop"], capture_output=True)
            self.started = False
        shutil.rmtree(self.dir, ignore_errors=True)


class Backend:
    """The database the tests run the service on: "sqlite" (the default,
    a file in each service's data directory) or "postgresql" (a cluster of
    the test's own, a fresh database for each service)."""

    def __init__(self, name: str, durable=False):
        self.name = name
        self.cluster = None
        self.count = 0
        self.error = ""
        if name == "postgresql":
            self.cluster = PostgresCluster(durable)
            self.error = self.cluster.error

    def service(self, settings=None, login=True) -> ResultsService:
        settings = dict(settings or {})
        if self.cluster is not None and "dsn" not in settings:
            self.count += 1
            database = f"results_{self.count}"
            self.cluster.psql(f"CREATE DATABASE {database}")
            settings["dsn"] = self.cluster.dsn().replace("dbname=postgres", f"dbname={database}")
        return ResultsService(settings=settings if settings or not login else None, login=login)

    def remove(self) -> None:
        if self.cluster is not None:
            self.cluster.remove()


def run_unit_tests_on_backend(module) -> int:
    """Runs the tests of `module` (the test script's own) on the database
    RESULTS_TEST_DATABASE names (SQLite by default), given to the tests as
    the module's BACKEND; SKIP, said so, when nginx, PHP-FPM or that
    database is missing."""
    import sys
    import unittest
    missing = missing_program(("/usr/sbin/nginx", "/usr/sbin/php-fpm8.2"))
    if missing:
        print(f"SKIPPED: {missing} is not installed (nginx, php8.2-fpm)")
        return SKIP
    backend = Backend(os.environ.get("RESULTS_TEST_DATABASE", "sqlite"))
    try:
        if backend.error:
            print(f"SKIPPED: {backend.name}: {backend.error}")
            return SKIP
        print(f"database: {backend.name}")
        module.BACKEND = backend
        result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
        return 0 if result.wasSuccessful() else 1
    finally:
        backend.remove()


class DeployedSite:
    """The production nginx site (deploy/nginx-site.conf.in, its limits,
    real_ip and redirects) filled in as install.sh fills it, on loopback
    ports of its own, in front of the PHP-FPM of a running ResultsService.
    `http_port` takes the uploads; the pages need `https_port`."""

    def __init__(self, service: ResultsService, trusted_proxies=()):
        self.dir = tempfile.mkdtemp(prefix="results-site-")
        os.chmod(self.dir, 0o755)
        sockets = {name: os.path.join(root, name) for root, _, names in os.walk(service.tmp) for name in names
                   if name.endswith(".sock")}
        if "php-fpm.sock" not in sockets or "php-fpm-large.sock" not in sockets:
            raise RuntimeError("the service has no PHP-FPM sockets (the built-in server runs it)")
        self.http_port, self.https_port = free_port(), free_port()
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        with open(os.path.join(self.dir, "trusted-proxies.conf"), "w") as f:
            f.writelines(f"{p} 1;\n" for p in trusted_proxies)
        with open(os.path.join(self.dir, "real-ip.conf"), "w") as f:
            f.writelines(f"set_real_ip_from {p};\n" for p in trusted_proxies)
            f.write("real_ip_header X-Forwarded-For;\nreal_ip_recursive on;\n")
        with open(os.path.join(SERVICE_DIR, "deploy", "nginx-site.conf.in")) as f:
            site = f.read()
        for name, value in [("@SERVER_NAME@", "127.0.0.1"), ("@SERVER_URL_NAME@", "127.0.0.1"),
                            ("@CERTIFICATE@", cert), ("@CERTIFICATE_KEY@", key),
                            ("@SESSION_COOKIE@", "results_session"),
                            ("/etc/nginx/linecheck-results/", self.dir + "/"),
                            ("/opt/linecheck-results/current/", SERVICE_DIR + "/"),
                            ("/var/lib/linecheck-results", service.data_dir),
                            ("/var/log/nginx/", self.dir + "/"),
                            ("unix:/run/php/linecheck-results.sock", "unix:" + sockets["php-fpm.sock"]),
                            ("unix:/run/php/linecheck-results-large.sock", "unix:" + sockets["php-fpm-large.sock"])]:
            site = site.replace(name, value)
        site = (site.replace("listen 80 default_server;", f"listen 127.0.0.1:{self.http_port};")
                .replace("listen [::]:80 default_server;", "")
                .replace("listen 443 ssl default_server;", f"listen 127.0.0.1:{self.https_port} ssl;")
                .replace("listen [::]:443 ssl default_server;", ""))
        with open(os.path.join(self.dir, "site.conf"), "w") as f:
            f.write(site)
        shutil.copy("/etc/nginx/fastcgi_params", self.dir)
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(f"{user}worker_processes 2;\npid {self.dir}/nginx.pid;\nerror_log {self.dir}/nginx.log warn;\n"
                    f"daemon off;\nevents {{ worker_connections 1024; }}\n"
                    f"http {{ client_body_temp_path {self.dir}/body; fastcgi_temp_path {self.dir}/fastcgi; "
                    f"include {self.dir}/site.conf; }}\n")
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-e", "stderr", "-p", self.dir, "-c",
                                         os.path.join(self.dir, "nginx.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.http_port) or not wait_for_port(self.https_port):
            self.remove()
            raise RuntimeError("the deployed site's nginx did not start")

    def error_log(self) -> str:
        try:
            with open(os.path.join(self.dir, "linecheck-results.error.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def remove(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)

