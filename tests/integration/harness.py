"""Helpers shared by the black-box tests: the departures sim, the built binary, and plain HTTP.

    with Sim(token=TOKEN) as sim, Tovrane(sim) as app:
        status, headers, body = http("GET", app.url("/gettrains?from=PAD&to=RDG"))

Nothing here retries, decompresses or follows redirects: tests see exactly what went over the wire.
"""

from http import client as http_client
import json
import os
import random
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.parse
import uuid

SOURCE_DIR = os.environ.get(
    "TOVRANE_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SIM_PATH = os.path.join(SOURCE_DIR, "tools", "departures-sim")


def _ports_outside_ephemeral_range():
    """Ports below the kernel's ephemeral range: no outgoing connection is ever given one of them.

    A port the kernel hands out for `bind(0)` comes from the range it also gives every outgoing
    connection, so a test opening thousands of connections beside us could take it between our
    check and the server's bind. Below that range only another listener chosen the same way can.
    """
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    first = 10000 if low > 12000 else 1024
    return first, max(first + 1, low - 1)


_PORT_RANGE = _ports_outside_ephemeral_range()
_port_random = random.SystemRandom()


def free_port():
    """A TCP port on 127.0.0.1 that nobody listened on a moment ago, outside the ephemeral range."""
    first, last = _PORT_RANGE
    for _ in range(200):
        port = _port_random.randint(first, last)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout, process=None):
    """Waits until 127.0.0.1:port accepts connections; False on time-out or when `process` ends."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def http(method, url, headers=None, body=None, timeout=30, context=None):
    """Sends one request with http.client and returns (status, headers, body bytes).

    `headers` is a dict or a list of (name, value); only these and what http.client must send
    (Host, Content-Length for a body) go out: no Accept-Encoding. The answer's headers come back as
    an http.client.HTTPMessage (case-insensitive get, get_all for repeated names)."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    if parts.scheme == "https":
        connection = http_client.HTTPSConnection(
            parts.hostname, parts.port or 443, timeout=timeout,
            context=context or ssl.create_default_context())
    else:
        connection = http_client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)
    try:
        items = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        names = {name.lower() for name, _ in items}
        connection.putrequest(method, target, skip_host="host" in names,
                              skip_accept_encoding=True)
        for name, value in items:
            connection.putheader(name, value)
        if body is not None:
            if isinstance(body, str):
                body = body.encode()
            if "content-length" not in names:
                connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        data = response.read()
        return response.status, response.headers, data
    finally:
        connection.close()


def raw_send(port, data, timeout=10, host="127.0.0.1", half_close=False):
    """Writes `data` (bytes or str) to a fresh connection and returns every byte that comes back
    until the peer closes or `timeout` seconds pass without data. With half_close the sending
    side is shut once the data is out, so the peer sees the end of the request stream."""
    if isinstance(data, str):
        data = data.encode()
    received = bytearray()
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            received += chunk
    return bytes(received)


class Sim:
    """tools/departures-sim in a process of its own, with its control endpoints at hand."""

    def __init__(self, token=None, port=0, verbose=False):
        self.token = token
        self._port = port
        self._verbose = verbose
        self.process = None
        self._dir = None

    def start(self, timeout=30):
        self._dir = tempfile.mkdtemp(prefix="sim-harness-")
        ready_file = os.path.join(self._dir, "ready.json")
        command = [SIM_PATH, "--ready-file", ready_file, "--dir", os.path.join(self._dir, "tls"),
                   "--exit-with-parent"]
        if self._port:
            command += ["--port", str(self._port)]
        if self.token is not None:
            command += ["--token", self.token]
        if self._verbose:
            command.append("--verbose")
        self._log = open(os.path.join(self._dir, "sim.log"), "wb")
        self.process = subprocess.Popen(command, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                log = self.log()
                self.stop()
                raise RuntimeError("departures-sim did not start:\n" + log)
            time.sleep(0.05)
        with open(ready_file) as f:
            ready = json.load(f)
        self.port = ready["port"]
        self.ca = ready["ca"]
        self.base_url = ready["base_url"]
        self.pid = ready["pid"]
        self.tls_context = ssl.create_default_context(cafile=self.ca)
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if getattr(self, "_log", None):
            self._log.close()
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def log(self):
        try:
            with open(os.path.join(self._dir, "sim.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, TypeError):
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Control endpoints, spoken in plain HTTP to the same port.
    def control(self, method, path, body=None):
        status, _, data = http(method, f"http://127.0.0.1:{self.port}{path}", body=body)
        if status != 200:
            raise RuntimeError(f"sim control {path}: {status} {data!r}")
        return json.loads(data)

    def fault(self, *modes, count=None, body=None):
        """Sets the fault for the next answers: fault("status=500", "body=oops"), fault("cut"),
        fault("body", body=b"exact bytes"), fault("none")."""
        query = [("mode", m) for m in (modes or ("none",))]
        if count is not None:
            query.append(("count", str(count)))
        path = "/_sim/fault?" + urllib.parse.urlencode(query, encoding="latin-1")
        return self.control("POST", path, body=body)

    def answer_body(self, data, status=None, count=None):
        """Makes the next answers carry exactly `data` (bytes or str), optionally with `status`."""
        if isinstance(data, str):
            data = data.encode()
        modes = ["body"] + ([f"status={status}"] if status is not None else [])
        return self.fault(*modes, count=count, body=data)

    def requests(self):
        return self.control("GET", "/_sim/requests")

    def stats(self):
        return self.control("GET", "/_sim/stats")

    def reset(self):
        return self.control("POST", "/_sim/reset")


class Tovrane:
    """The built binary serving on a free loopback port, pointed at a Sim.

    Runs in a fresh temporary working directory (its `public` folder is there, `files` fills it),
    with the data directory given by --dir. stop() sends SIGTERM and returns the exit status;
    stdout() and stderr() give what the process wrote. `open_files`, when given, is the soft limit
    of open descriptors the process starts with (its hard limit stays the test runner's), or a
    pair (soft, hard) of both limits."""

    def __init__(self, sim=None, token=None, files=None, args=(), env=None, base_url=None,
                 open_files=None):
        self.binary = os.environ.get("TOVRANE_BIN") or os.path.join(SOURCE_DIR, "build", "tovrane")
        self.sim = sim
        self.token = token or (sim.token if sim is not None and sim.token else str(uuid.uuid4()))
        self.files = files or {}
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.base_url = base_url
        self.open_files = open_files
        self.process = None
        self.returncode = None
        self._reports_checked = False

    def start(self, timeout=30, wait=True):
        self._reports_checked = False
        self.workdir = tempfile.mkdtemp(prefix="tovrane-it-")
        self.data_dir = os.path.join(self.workdir, "tovrane_data")
        for name, content in self.files.items():
            path = os.path.join(self.workdir, "public", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        os.makedirs(os.path.join(self.workdir, "public"), exist_ok=True)
        env = dict(os.environ)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(name, None)
        env["NO_COLOR"] = "1"
        env["DEPARTURES_TOKEN"] = self.token
        if self.base_url is not None:
            env["DEPARTURES_BASE_URL"] = self.base_url
        elif self.sim is not None:
            env["DEPARTURES_BASE_URL"] = self.sim.base_url
        if self.sim is not None:
            env["SSL_CERT_FILE"] = self.sim.ca
        env.update(self.extra_env)
        for name, value in list(env.items()):
            if value is None:
                del env[name]
        # A checkout under the temporary directory (as CI's may be) would turn development mode
        # on by default and print every statement; the tests ask for it off unless they say so.
        # The port is free when chosen, but another test running beside this one may take it
        # before the server binds it: then the server ends saying so and starts again on another.
        for attempt in range(5):
            self.port = free_port()
            self.command = [self.binary, "serve", "--http", f"127.0.0.1:{self.port}",
                            "--dir", self.data_dir, "--dev=false", *self.args]
            self._out = open(os.path.join(self.workdir, "stdout.log"), "wb")
            self._err = open(os.path.join(self.workdir, "stderr.log"), "wb")
            self.process = subprocess.Popen(self.command, cwd=self.workdir, env=env,
                                            stdout=self._out, stderr=self._err,
                                            preexec_fn=self._limit_open_files if self.open_files
                                            else None)
            if not wait or self._wait_started(timeout):
                return self
            status = self.stop()
            if "Address already in use" in self.stderr() and attempt < 4:
                # The next process gets files of its own and its own sanitizer check at stop().
                for f in (self._out, self._err):
                    f.close()
                self._reports_checked = False
                continue
            message = (f"tovrane did not start (status {status}):\n"
                       f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")
            self.cleanup()
            raise RuntimeError(message)

    def _wait_started(self, timeout):
        """Waits until this process says it serves on its port and the port takes connections:
        a connection alone could reach another test's server that holds the port."""
        deadline = time.monotonic() + timeout
        line = f"Server started at http://127.0.0.1:{self.port}"
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if line in self.stdout():
                return wait_for_port(self.port, max(0.1, deadline - time.monotonic()),
                                     self.process)
            time.sleep(0.05)
        return False

    def _limit_open_files(self):
        # Runs in the child between fork and exec. A pair sets the hard limit too, which the
        # process cannot raise again.
        if isinstance(self.open_files, tuple):
            resource.setrlimit(resource.RLIMIT_NOFILE, self.open_files)
            return
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.open_files, hard))

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path, headers=None):
        return http("GET", self.url(path), headers=headers)

    def wait(self, timeout=30):
        """Waits for the process to end by itself and returns its exit status."""
        self.returncode = self.process.wait(timeout=timeout)
        return self.returncode

    def stop(self, timeout=15):
        """Sends SIGTERM, waits, and returns the exit status (killing it after `timeout`)."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.returncode = self.process.returncode
        for f in (self._out, self._err):
            f.flush()
        self._check_sanitizer_reports()
        return self.returncode

    def _check_sanitizer_reports(self):
        """Under a ThreadSanitizer build run with TOVRANE_EXPECT_CLEAN_STDERR=1, a report in the
        server's stderr fails the test that ran it (once, however often stop() is called)."""
        if os.environ.get("TOVRANE_EXPECT_CLEAN_STDERR") != "1" or self._reports_checked:
            return
        self._reports_checked = True
        err = self.stderr()
        if "WARNING: ThreadSanitizer" in err:
            start = err.index("WARNING: ThreadSanitizer")
            raise AssertionError("ThreadSanitizer reported in the server's stderr:\n" +
                                 err[max(0, start - 200):start + 12000])

    def _read(self, name):
        try:
            with open(os.path.join(self.workdir, name), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stdout(self):
        return self._read("stdout.log")

    def stderr(self):
        return self._read("stderr.log")

    def cleanup(self):
        try:
            self.stop()
        finally:
            for f in (self._out, self._err):
                f.close()
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


def wait_until(predicate, timeout=10, interval=0.05):
    """Polls `predicate` until it returns something true; returns that, or None on time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return None
