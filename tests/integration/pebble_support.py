"""Debian's pebble (a test ACME certificate authority) and pebble-challtestsrv (its DNS stand-in,
which answers every name with 127.0.0.1), started on free loopback ports for one test class.

    with Pebble(http_port=P1) as ca:
        env = {"ACME_DIRECTORY_URL": ca.directory, "SSL_CERT_FILE": ca.ca_file}
        ...
        ca.issuing_root()  # the PEM root that pebble signs the issued chains with

pebble validates http-01 challenges on `http_port` of 127.0.0.1, so that is the port the plain
server under test must listen on. pebble keeps its default of refusing 5 % of nonces."""

import json
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import urllib.request

from harness import free_port, wait_for_port


def pebble_missing():
    """Why pebble cannot run here, or None when it can."""
    for tool in ("pebble", "pebble-challtestsrv", "openssl"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian package pebble; scripts/setup installs it)"
    return None


class Pebble:
    def __init__(self, http_port, env=None):
        self.http_port = http_port
        self.extra_env = dict(env or {})
        self.processes = []

    def start(self, timeout=30):
        self.workdir = tempfile.mkdtemp(prefix="tovrane-pebble-")
        self.ca_file = os.path.join(self.workdir, "ca.pem")
        key = os.path.join(self.workdir, "key.pem")
        cert = os.path.join(self.workdir, "cert.pem")
        ca_key = os.path.join(self.workdir, "ca-key.pem")
        # A throw-away CA and the certificate of pebble's own HTTPS listener.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key, "-out",
                        self.ca_file, "-days", "2", "-subj", "/CN=tovrane test CA"],
                       check=True, capture_output=True)
        csr = os.path.join(self.workdir, "pebble.csr")
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        ext = os.path.join(self.workdir, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey",
                        ca_key, "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext],
                       check=True, capture_output=True)

        self.port = free_port()
        self.management_port = free_port()
        self.dns_port = free_port()
        config = os.path.join(self.workdir, "pebble-config.json")
        with open(config, "w") as f:
            json.dump({"pebble": {
                "listenAddress": f"127.0.0.1:{self.port}",
                "managementListenAddress": f"127.0.0.1:{self.management_port}",
                "certificate": cert, "privateKey": key,
                "httpPort": self.http_port, "tlsPort": free_port(),
                "ocspResponderURL": "", "externalAccountBindingRequired": False}}, f)
        self.directory = f"https://127.0.0.1:{self.port}/dir"

        env = dict(os.environ)
        env["PEBBLE_VA_NOSLEEP"] = "1"
        env.update(self.extra_env)
        self._log = open(os.path.join(self.workdir, "pebble.log"), "wb")
        dns_management_port = free_port()
        self.processes.append(subprocess.Popen(
            ["pebble-challtestsrv", "-dns01", f"127.0.0.1:{self.dns_port}", "-http01", "",
             "-https01", "", "-tlsalpn01", "", "-defaultIPv6", "",
             "-management", f"127.0.0.1:{dns_management_port}"],
            stdout=self._log, stderr=subprocess.STDOUT, env=env))
        # Its DNS answers (UDP) come up with its management port (TCP), which can be waited for.
        if not wait_for_port(dns_management_port, timeout, self.processes[-1]):
            log = self.log()
            self.stop()
            raise RuntimeError("pebble-challtestsrv did not start:\n" + log)
        self.processes.append(subprocess.Popen(
            ["pebble", "-config", config, "-dnsserver", f"127.0.0.1:{self.dns_port}"],
            stdout=self._log, stderr=subprocess.STDOUT, env=env, cwd=self.workdir))
        if not wait_for_port(self.port, timeout, self.processes[-1]):
            log = self.log()
            self.stop()
            raise RuntimeError("pebble did not start:\n" + log)
        return self

    def log(self):
        try:
            with open(os.path.join(self.workdir, "pebble.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def issuing_root(self):
        """The root that pebble's issued chains lead to, as PEM."""
        context = ssl.create_default_context(cafile=self.ca_file)
        url = f"https://127.0.0.1:{self.management_port}/roots/0"
        with urllib.request.urlopen(url, context=context, timeout=10) as answer:
            return answer.read().decode()

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.processes = []

    def cleanup(self):
        self.stop()
        self._log.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
