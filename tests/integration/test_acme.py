"""HTTPS with certificates obtained over ACME, against Debian's pebble (a test certificate
authority) and pebble-challtestsrv (its DNS stand-in: every name is 127.0.0.1).

`serve test.example --http 127.0.0.1:P1 --https 127.0.0.1:P2` must get its certificate through a
real http-01 validation on P1, answer over HTTPS on P2 for clients that trust pebble's root, and
redirect plain requests to HTTPS. Skipped, saying why, where pebble is not installed.
"""

from http import client as http_client
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import free_port, http, wait_for_port, wait_until
from pebble_support import Pebble, pebble_missing

BIN = os.environ.get("TOVRANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tovrane")
SERVICE_ENV = {
    "DEPARTURES_BASE_URL": "https://127.0.0.1:9",
    "DEPARTURES_TOKEN": "123e4567-e89b-12d3-a456-426614174000",
    "NO_COLOR": "1",
}
NAME = "test.example"
# A public file larger than one write, so that a file body goes out over TLS in several pieces.
BIG_FILE = bytes(range(256)) * 1024


class App:
    """The binary serving `names` over HTTPS on `https_port` and plain HTTP on `http_port`, with
    a data directory that outlives one run (so that a restart finds its certificates)."""

    def __init__(self, ca, data_dir, names, http_port, https_port):
        self.ca, self.data_dir, self.names = ca, data_dir, names
        self.http_port, self.https_port = http_port, https_port
        self.process = None

    def start(self):
        self.workdir = tempfile.mkdtemp(prefix="tovrane-acme-")
        os.makedirs(os.path.join(self.workdir, "public"))
        with open(os.path.join(self.workdir, "public", "big.bin"), "wb") as f:
            f.write(BIG_FILE)
        env = dict(os.environ, **SERVICE_ENV)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(name, None)
        env["ACME_DIRECTORY_URL"] = self.ca.directory
        env["SSL_CERT_FILE"] = self.ca.ca_file
        self._out = open(os.path.join(self.workdir, "stdout.log"), "wb")
        self._err = open(os.path.join(self.workdir, "stderr.log"), "wb")
        self.process = subprocess.Popen(
            [BIN, "serve", *self.names, "--http", f"127.0.0.1:{self.http_port}",
             "--https", f"127.0.0.1:{self.https_port}", "--dir", self.data_dir, "--dev=false"],
            cwd=self.workdir, env=env, stdout=self._out, stderr=self._err)
        for port in (self.https_port, self.http_port):
            if not wait_for_port(port, 30, self.process):
                self.stop()
                raise RuntimeError(f"tovrane did not start:\n{self.stdout()}\n{self.stderr()}")
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for f in (self._out, self._err):
            f.flush()
        return self.process.returncode

    def _read(self, name):
        with open(os.path.join(self.workdir, name), "rb") as f:
            return f.read().decode(errors="replace")

    def stdout(self):
        return self._read("stdout.log")

    def stderr(self):
        return self._read("stderr.log")

    def cleanup(self):
        self.stop()
        for f in (self._out, self._err):
            f.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


def https_get(port, server_name, path, root_pem, host=None, alpn=None, method="GET", body=None):
    """GET (or `method` with `body`) over TLS to 127.0.0.1:port with SNI `server_name`, trusting
    only `root_pem`. Returns (status, headers, body, negotiated ALPN, TLS version)."""
    context = ssl.create_default_context(cadata=root_pem)
    if alpn:
        context.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    tls = context.wrap_socket(raw, server_hostname=server_name)
    connection = http_client.HTTPSConnection(server_name, port, timeout=60, context=context)
    connection.sock = tls
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", host or server_name)
        if body is not None:
            connection.putheader("Content-Type", "application/json")
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        answer = connection.getresponse()
        body = answer.read()
        return answer.status, answer.headers, body, tls.selected_alpn_protocol(), tls.version()
    finally:
        connection.close()


def handshake_refused(port, server_name, root_pem):
    context = ssl.create_default_context(cadata=root_pem)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname=server_name):
                return False
    except (ssl.SSLError, ConnectionError):
        return True


def store_certificate_due_for_renewal(cache_dir, name):
    """A self-signed certificate for `name` issued 80 days ago and ending in 10, stored as the
    server keeps one: inside its renewal window at start."""
    os.makedirs(cache_dir, mode=0o700, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tovrane-due-")
    try:
        with open(os.path.join(work, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                    "serial = serial\ndefault_md = sha256\npolicy = p\n"
                    "[p]\ncommonName = supplied\n[x]\nsubjectAltName = DNS:%s\n" % name)
        open(os.path.join(work, "index.txt"), "w").close()
        with open(os.path.join(work, "serial"), "w") as f:
            f.write("01\n")
        now = time.time()
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem", "-subj",
                        "/CN=" + name, "-out", "req.csr"], cwd=work, check=True,
                       capture_output=True)
        subprocess.run(["openssl", "ca", "-batch", "-selfsign", "-config", "ca.cnf", "-keyfile",
                        "key.pem", "-in", "req.csr", "-out", "cert.pem", "-notext",
                        "-extensions", "x",
                        "-startdate", time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now - 80 * 86400)),
                        "-enddate", time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now + 10 * 86400))],
                       cwd=work, check=True, capture_output=True)
        with open(os.path.join(cache_dir, name), "w") as out:
            for part in ("key.pem", "cert.pem"):
                with open(os.path.join(work, part)) as f:
                    out.write(f.read())
        os.chmod(os.path.join(cache_dir, name), 0o600)
    finally:
        shutil.rmtree(work, ignore_errors=True)


@unittest.skipIf(pebble_missing(), pebble_missing() or "")
class AcmeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http_port = free_port()  # pebble validates http-01 here
        cls.ca = Pebble(http_port=cls.http_port).start()
        cls.root = cls.ca.issuing_root()
        cls.data_dir = tempfile.mkdtemp(prefix="tovrane-acme-data-")

    @classmethod
    def tearDownClass(cls):
        cls.ca.cleanup()
        shutil.rmtree(cls.data_dir, ignore_errors=True)

    def app(self, names=(NAME,), http_port=None, data_dir=None):
        return App(self.ca, data_dir or self.data_dir, list(names),
                   http_port or self.http_port, free_port())

    def cache(self, *parts):
        return os.path.join(self.data_dir, ".autocert_cache", *parts)

    def test_1_obtains_a_certificate_and_serves_https(self):
        with self.app() as app:
            # The first handshakes for the name start one order between them.
            results = []
            threads = [threading.Thread(target=lambda: results.append(
                https_get(app.https_port, NAME, "/api/health", self.root,
                          alpn=["h2", "http/1.1"]))) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(len(results), 4, app.stderr())
            for status, _, body, alpn, version in results:
                self.assertEqual(status, 200)
                self.assertIn(b"API is healthy.", body)
                self.assertEqual(alpn, "http/1.1")
                self.assertIn(version, ("TLSv1.2", "TLSv1.3"))
            self.assertEqual(app.stderr().count(f"ordering a certificate for {NAME}"), 1,
                             app.stderr())
            self.assertRegex(app.stdout(), rf"Server started at https://{NAME}\n")
            self.assertIn(f"├─ REST API: https://{NAME}/api/", app.stdout())

            # Private files in a private directory.
            self.assertEqual(stat.S_IMODE(os.stat(self.cache()).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(self.cache(NAME)).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(self.cache("acme_account+key")).st_mode), 0o600)

            # A name that is not ours is refused without asking the authority.
            self.assertTrue(handshake_refused(app.https_port, "other.example", self.root))
            self.assertNotIn("other.example", app.stderr())

    def test_2_plain_server_redirects_and_www_redirects_on_both(self):
        with self.app() as app:
            status, headers, _ = http("GET", f"http://127.0.0.1:{app.http_port}/a/b?x=1&y=2",
                                      headers={"Host": f"{NAME}:{app.http_port}"})
            self.assertEqual(status, 302)
            self.assertEqual(headers["Location"], f"https://{NAME}:{app.https_port}/a/b?x=1&y=2")
            # An unknown challenge token is not found rather than redirected.
            status, _, _ = http("GET", f"http://127.0.0.1:{app.http_port}"
                                       "/.well-known/acme-challenge/nope",
                                headers={"Host": NAME})
            self.assertEqual(status, 404)
            # The "www." name: 307 to the bare name, on the plain server and over HTTPS.
            status, headers, _ = http("GET", f"http://127.0.0.1:{app.http_port}/p?q=1",
                                      headers={"Host": f"www.{NAME}"})
            self.assertEqual((status, headers["Location"]), (307, f"http://{NAME}/p?q=1"))
            status, headers, _, _, _ = https_get(app.https_port, f"www.{NAME}", "/p?q=1",
                                                 self.root)
            self.assertEqual((status, headers["Location"]), (307, f"https://{NAME}/p?q=1"))

    def test_2b_https_has_the_same_routes_for_files_and_request_bodies(self):
        with self.app() as app:
            status, headers, body, _, _ = https_get(app.https_port, NAME, "/big.bin", self.root)
            self.assertEqual(status, 200)
            self.assertEqual(body, BIG_FILE)
            payload = b'{"identity":"nobody@example.com","password":"' + b"x" * 50000 + b'"}'
            status, _, body, _, _ = https_get(app.https_port, NAME,
                                              "/api/admins/auth-with-password", self.root,
                                              method="POST", body=payload)
            self.assertEqual(status, 400, body)
            self.assertIn(b'"code":400', body)

            # Several requests on one kept-alive TLS connection.
            context = ssl.create_default_context(cadata=self.root)
            raw = socket.create_connection(("127.0.0.1", app.https_port), timeout=60)
            connection = http_client.HTTPSConnection(NAME, app.https_port, context=context)
            connection.sock = context.wrap_socket(raw, server_hostname=NAME)
            try:
                for _ in range(3):
                    connection.request("GET", "/api/health", headers={"Host": NAME})
                    answer = connection.getresponse()
                    self.assertEqual((answer.status, answer.read()[:9]), (200, b'{"code":2'))
            finally:
                connection.close()

    def test_3_a_restart_reuses_the_stored_certificate(self):
        with self.app() as first:
            https_get(first.https_port, NAME, "/api/health", self.root)
        orders = self.ca.log().count("POST /order-plz")
        with self.app() as app:
            status, _, _, _, _ = https_get(app.https_port, NAME, "/api/health", self.root)
            self.assertEqual(status, 200)
            self.assertNotIn("ordering", app.stderr())
        self.assertEqual(self.ca.log().count("POST /order-plz"), orders)

    def test_3b_clients_that_leave_during_their_hello_are_let_go_of(self):
        with self.app() as app:
            https_get(app.https_port, NAME, "/api/health", self.root)
            descriptors = os.path.join("/proc", str(app.process.pid), "fd")

            def sockets():
                links = []
                for fd in os.listdir(descriptors):
                    try:
                        links.append(os.readlink(os.path.join(descriptors, fd)))
                    except OSError:
                        pass  # closed meanwhile
                return sum(1 for link in links if link.startswith("socket:"))

            before = sockets()
            # The start of a ClientHello's record, then gone: no more bytes will ever come.
            for _ in range(200):
                with socket.create_connection(("127.0.0.1", app.https_port), timeout=10) as raw:
                    raw.sendall(b"\x16\x03\x01\x02\x00\x01")
            # Each is closed when it is seen to be gone, not held to the header limit (30 s).
            let_go = wait_until(lambda: sockets() <= before + 5, timeout=15)
            self.assertTrue(let_go, f"{sockets()} sockets open, {before} before")
            status, _, _, _, _ = https_get(app.https_port, NAME, "/api/health", self.root)
            self.assertEqual(status, 200)

    def test_4_a_corrupt_stored_certificate_is_replaced_never_served(self):
        with self.app() as first:
            https_get(first.https_port, NAME, "/api/health", self.root)
        with open(self.cache(NAME), "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
        with self.app() as app:
            status, _, _, _, _ = https_get(app.https_port, NAME, "/api/health", self.root)
            self.assertEqual(status, 200)
            self.assertIn(f"the stored certificate for {NAME}", app.stderr())
            self.assertEqual(app.stderr().count(f"ordering a certificate for {NAME}"), 1)
        self.assertEqual(stat.S_IMODE(os.stat(self.cache(NAME)).st_mode), 0o600)

    def test_5_a_refused_order_leaves_the_plain_server_serving(self):
        # pebble validates on its own port, where nothing listens now: the order fails.
        data_dir = tempfile.mkdtemp(prefix="tovrane-acme-refused-")
        try:
            with self.app(names=("refused.example",), http_port=free_port(),
                          data_dir=data_dir) as app:
                self.assertTrue(handshake_refused(app.https_port, "refused.example", self.root))
                line = wait_until(lambda: re.search(
                    r"obtaining a certificate for refused\.example failed: .+; next try in \d+ s",
                    app.stderr()), timeout=30)
                self.assertTrue(line, app.stderr())
                # During the back-off the next handshake fails without a new order.
                self.assertTrue(handshake_refused(app.https_port, "refused.example", self.root))
                self.assertEqual(app.stderr().count("ordering a certificate"), 1, app.stderr())
                status, headers, _ = http("GET", f"http://127.0.0.1:{app.http_port}/x",
                                          headers={"Host": "refused.example"})
                self.assertEqual(status, 302)
                self.assertIsNone(app.process.poll())
        finally:
            shutil.rmtree(data_dir, ignore_errors=True)

    def test_6_a_failed_start_ends_the_renewal_it_began(self):
        # A renewal due at start is under way when the plain port turns out to be taken: the
        # order ends before the process does, rather than running on while it exits.
        data_dir = tempfile.mkdtemp(prefix="tovrane-acme-due-")
        self.addCleanup(shutil.rmtree, data_dir, True)
        store_certificate_due_for_renewal(os.path.join(data_dir, ".autocert_cache"), NAME)
        silent = socket.create_server(("127.0.0.1", 0))  # an authority that never answers
        busy = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        self.addCleanup(busy.close)
        env = dict(os.environ, **SERVICE_ENV, SSL_CERT_FILE=self.ca.ca_file,
                   ACME_DIRECTORY_URL="https://127.0.0.1:%d/dir" % silent.getsockname()[1])
        done = subprocess.run(
            [BIN, "serve", NAME, "--http", "127.0.0.1:%d" % busy.getsockname()[1],
             "--https", "127.0.0.1:%d" % free_port(), "--dir", data_dir, "--dev=false"],
            env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("Address already in use", done.stderr)
        # The stop may come before the worker took the renewal up; once it has, it is ended.
        if f"renewing a certificate for {NAME}" in done.stderr:
            self.assertIn(f"the order for {NAME} was abandoned: the server is stopping",
                          done.stderr)


if __name__ == "__main__":
    unittest.main()
