"""The built binary under hostile input, many connections, upstream faults and a stop under load:
every bad request gets its refusal, the server keeps answering others, the process never dies,
and every cache miss is saved exactly once.

No timing is asserted; each wait is bounded so that a broken server fails instead of hanging."""

import concurrent.futures
import json
import os
import resource
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
import uuid

from harness import Sim, Tovrane, raw_send, wait_until
from lookups_support import (BAD_GATEWAY, GATEWAY_TIMEOUT, GENERIC_400, LookupTestCase,
                             Operator, unique_station)

SECRET = "not-for-the-web-" + uuid.uuid4().hex
INDEX = "<!doctype html><title>board</title>"


def status_of(answer):
    """The status code of the first answer in `answer` (raw bytes), or None when there is none."""
    if not answer.startswith(b"HTTP/1.1 "):
        return None
    return int(answer[9:12])


def answers_in(data):
    """The status codes of every answer in `data`, read by their Content-Length."""
    statuses = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"HTTP/1.1 "):
            break
        statuses.append(int(head[9:12]))
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        data = rest[length:]
    return statuses


def rss_kib(pid):
    """The resident memory of `pid` in KiB (Linux), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def read_answer(s, deadline):
    """One whole answer (read by its Content-Length) from socket `s`, or what came of it by
    `deadline` (a time.monotonic() value); the socket stays open."""
    data = bytearray()
    while True:
        head, sep, rest = bytes(data).partition(b"\r\n\r\n")
        if sep:
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(rest) >= length:
                return bytes(data)
        s.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return bytes(data)
        if not chunk:
            return bytes(data)
        data += chunk


def note(text):
    """A measurement for whoever reads the test log; nothing depends on it."""
    print(f"[measure] {text}", file=sys.stderr, flush=True)


class ServingApp(LookupTestCase):
    """One Sim and one Tovrane with a public folder and the cache collections, for a whole class."""

    # "../secret.txt" lands beside public/, in the working directory: outside what is served.
    FILES = {"index.html": INDEX, "a/b.txt": "bee", "../secret.txt": SECRET}

    def assert_serving(self, context=""):
        self.assertIsNone(self.app.process.poll(), f"the server died {context}")
        status, _, body = self.app.get("/a/b.txt")
        self.assertEqual((status, body), (200, b"bee"), f"a plain request fails {context}")


class HostileInputTest(ServingApp):
    def test_malformed_requests_are_refused_and_the_connection_closed(self):
        host = "Host: t\r\n"
        cases = [
            ("garbage request line", b"GARBAGE\r\n\r\n", 400),
            ("binary noise", bytes(range(256)) * 4 + b"\r\n\r\n", 400),
            ("unknown version", b"GET / HTTP/7.3\r\n" + host.encode() + b"\r\n", 400),
            ("bad escape in the path", f"GET /gettrains%zz HTTP/1.1\r\n{host}\r\n", 400),
            ("truncated escape", f"GET /a%4 HTTP/1.1\r\n{host}\r\n", 400),
            ("bad escape on a lookup route", f"GET /%G0ettrains?from=A HTTP/1.1\r\n{host}\r\n", 400),
            ("NUL in the target", b"GET /a\x00b HTTP/1.1\r\nHost: t\r\n\r\n", 400),
            ("NUL in a header value", b"GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x00b\r\n\r\n", 400),
            ("header line without colon", f"GET / HTTP/1.1\r\n{host}just words\r\n\r\n", 400),
            ("folded header", f"GET / HTTP/1.1\r\n{host}X-A: a\r\n  folded\r\n\r\n", 400),
            ("two Content-Lengths",
             f"POST /api/x HTTP/1.1\r\n{host}Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
            ("Content-Length and chunked",
             f"POST /api/x HTTP/1.1\r\n{host}Content-Length: 4\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("Content-Length not a number",
             f"POST /api/x HTTP/1.1\r\n{host}Content-Length: ten\r\n\r\n", 400),
            ("negative Content-Length",
             f"POST /api/x HTTP/1.1\r\n{host}Content-Length: -1\r\n\r\n", 400),
            ("chunk size not hex",
             f"POST /api/x HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400),
            ("chunk longer than said",
             f"POST /api/x HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\n"
             "2\r\nabcdef\r\n0\r\n\r\n", 400),
            ("no Host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("huge header", f"GET / HTTP/1.1\r\n{host}X-Big: {'a' * (2 << 20)}\r\n\r\n", 431),
            ("many headers",
             f"GET / HTTP/1.1\r\n{host}" + "".join(f"X-{i}: v\r\n" for i in range(120000)) + "\r\n", 431),
            ("huge target", f"GET /{'p' * (2 << 20)} HTTP/1.1\r\n{host}\r\n", 431),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                answer = raw_send(self.app.port, data, timeout=15)
                self.assertEqual(status_of(answer), expected, answer[:200])
                head = answer.partition(b"\r\n\r\n")[0].lower()
                self.assertIn(b"connection: close", head)
                self.assert_serving(f"after {name}")

    def test_well_formed_oddities_are_answered(self):
        cases = [
            ("very long path", f"/{'p' * 60000}", {404}),
            ("very long query on a lookup", f"/gettrains?junk={'q' * 60000}", {202}),
            ("many slashes", "/" * 5000, {200, 404}),
            ("encoded NUL", "/a/%00", {404}),
            ("overlong UTF-8 dots", "/%c0%ae%c0%ae/secret.txt", {404}),
            ("header value just under the field limit", "/a/b.txt", {200}),
        ]
        for name, target, expected in cases:
            with self.subTest(name):
                extra = f"X-Long: {'v' * 65000}\r\n" if "field limit" in name else ""
                answer = raw_send(self.app.port, f"GET {target} HTTP/1.1\r\nHost: t\r\n{extra}"
                                  "Connection: close\r\n\r\n", timeout=15)
                self.assertIn(status_of(answer), expected, answer[:200])
                self.assert_serving(f"after {name}")

    def test_traversal_targets_never_reach_a_file_outside_public(self):
        targets = [
            "/../secret.txt", "/a/../../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt",
            "/%2e%2e%2fsecret.txt", "/a/%2e%2e/%2e%2e/secret.txt", "/%252e%252e/secret.txt",
            "/..%252fsecret.txt", "/..\\secret.txt", "/a\\..\\..\\secret.txt",
            "/%5c..%5csecret.txt", "/.%2e/secret.txt", "//../secret.txt", "/./../secret.txt",
            "/%2F..%2Fsecret.txt", "/secret.txt%00.html", "/../../../../etc/passwd",
            "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/..%c0%afsecret.txt", "/..%u2215secret.txt",
            "http://t/../secret.txt",
        ]
        for target in targets:
            with self.subTest(target):
                answer = raw_send(self.app.port, f"GET {target} HTTP/1.1\r\nHost: t\r\n"
                                  "Connection: close\r\n\r\n", timeout=15)
                self.assertIsNotNone(status_of(answer), answer[:200])
                self.assertNotIn(SECRET.encode(), answer)
                self.assertNotIn(b"root:", answer)
        self.assert_serving()

    def test_a_body_shorter_than_its_length_gets_no_answer_and_costs_nothing(self):
        answer = raw_send(self.app.port, "POST /api/x HTTP/1.1\r\nHost: t\r\n"
                          "Content-Length: 100\r\n\r\nonly a little", timeout=15, half_close=True)
        self.assertEqual(answer, b"")
        answer = raw_send(self.app.port, "POST /api/x HTTP/1.1\r\nHost: t\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", timeout=15,
                          half_close=True)
        self.assertEqual(answer, b"")
        self.assert_serving()

    def test_a_body_longer_than_its_length_is_read_as_the_next_request(self):
        # The extra bytes are a request line of their own; a broken one gets its 400 after the
        # first answer, never in its place.
        answer = raw_send(self.app.port, "POST /a/b.txt HTTP/1.1\r\nHost: t\r\n"
                          "Content-Length: 2\r\n\r\nabGARBAGE\r\n\r\n", timeout=15)
        self.assertEqual(answers_in(answer), [405, 400], answer[:300])
        self.assert_serving()

    def test_pipelined_requests_are_answered_in_order(self):
        origin, destination = unique_station(), unique_station()
        requests = (
            "GET /a/b.txt HTTP/1.1\r\nHost: t\r\n\r\n"
            f"GET /gettrains?from={origin}&to={destination} HTTP/1.1\r\nHost: t\r\n\r\n"
            "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n"
            "GET /gettrains HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        answer = raw_send(self.app.port, requests, timeout=20)
        self.assertEqual(answers_in(answer), [200, 200, 404, 202], answer[:800])
        self.assert_serving()

    def test_a_slow_header_trickle_does_not_hold_up_other_callers(self):
        trickles = []
        try:
            for _ in range(50):
                s = socket.create_connection(("127.0.0.1", self.app.port), timeout=10)
                s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n")
                trickles.append(s)
            for round_ in range(5):
                for s in trickles:
                    s.sendall(f"X-Slow-{round_}: a\r\n".encode())
                self.assert_serving(f"while {len(trickles)} callers trickle headers")
        finally:
            for s in trickles:
                s.close()
        self.assert_serving()


class LongHeaderFieldTest(unittest.TestCase):
    """One header field of 64 KiB or more, well inside the 1 MiB header limit. The HTTP parser's
    field store cannot hold a name or value that long and throws while reading the header; that
    exception must be refused up front, never reach the process. Each case gets a server of its
    own."""

    def test_a_field_longer_than_64_kib_is_refused_and_the_server_lives(self):
        cases = [
            ("long value", f"X-A: {'v' * 70000}\r\n"),
            ("long name", f"{'N' * 70000}: v\r\n"),
        ]
        for name, field in cases:
            with self.subTest(name), Sim() as sim, Tovrane(sim) as app:
                answer = raw_send(app.port, f"GET / HTTP/1.1\r\nHost: t\r\n{field}\r\n",
                                  timeout=15)
                self.assertIn(status_of(answer), (400, 431), answer[:200])
                self.assertIsNone(app.process.poll(), app.stderr()[-500:])
                status, _, _ = app.get("/")
                self.assertEqual(status, 404)


class TransferCodingTest(ServingApp):
    """A request whose Transfer-Encoding does not end in chunked has a body whose length cannot
    be known: it must be refused with 400 and the connection closed. Taking its body as empty
    would read the body bytes as the next request, so a request hidden in that body would be
    answered: the desync that request smuggling through a front proxy builds on."""

    def test_a_coding_other_than_chunked_last_is_refused_and_its_body_never_served(self):
        hidden = "GET /a/b.txt HTTP/1.1\r\nHost: t\r\n\r\n"
        for coding in ("gzip", "chunked, gzip", "identity"):
            with self.subTest(coding):
                answer = raw_send(self.app.port, f"POST /api/x HTTP/1.1\r\nHost: t\r\n"
                                  f"Transfer-Encoding: {coding}\r\n\r\n{hidden}", timeout=15,
                                  half_close=True)
                self.assertEqual(answers_in(answer), [400], answer[:600])
                self.assertNotIn(b"bee", answer)
        self.assert_serving()


class ConcurrencyTest(ServingApp):
    def test_500_connections_at_once_are_all_answered(self):
        pid = self.app.process.pid
        before = rss_kib(pid)
        sockets = []
        try:
            for _ in range(500):
                sockets.append(socket.create_connection(("127.0.0.1", self.app.port), timeout=30))
            held = rss_kib(pid)
            for s in sockets:
                s.sendall(b"GET /a/b.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            answers = []
            for s in sockets:
                data = bytearray()
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                answers.append(bytes(data))
        finally:
            for s in sockets:
                s.close()
        self.assertEqual([status_of(a) for a in answers], [200] * 500)
        self.assertTrue(all(a.endswith(b"bee") for a in answers))
        note(f"RSS before 500 connections {before} KiB, with them open {held} KiB, "
             f"after {rss_kib(pid)} KiB; open descriptors now {open_fds(pid)}")
        self.assert_serving()

    def test_a_100_mb_body_to_a_lookup_route_is_read_through_without_being_kept(self):
        pid = self.app.process.pid
        before = rss_kib(pid)
        size = 100 << 20
        with socket.create_connection(("127.0.0.1", self.app.port), timeout=60) as s:
            s.sendall(f"POST /gettrains?from=A&to=B HTTP/1.1\r\nHost: t\r\n"
                      f"Content-Length: {size}\r\nConnection: close\r\n\r\n".encode())
            chunk = b"x" * (1 << 20)
            sent = 0
            try:
                while sent < size:
                    s.sendall(chunk)
                    sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may answer and close before the body ends
            answer = bytearray()
            while True:
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    break
                if not data:
                    break
                answer += data
        self.assertIsNotNone(status_of(bytes(answer)), bytes(answer[:200]))
        note(f"100 MB body to a lookup route ({sent >> 20} MB sent, answer "
             f"{status_of(bytes(answer))}): RSS {before} KiB before, {rss_kib(pid)} KiB after")
        self.assert_serving()

    def test_distinct_misses_are_each_saved_once_and_one_key_asked_at_once_is_saved_once(self):
        pairs = [(unique_station(), unique_station()) for _ in range(120)]

        def ask(pair):
            return self.app.get(f"/gettrains?from={pair[0]}&to={pair[1]}")[:2:1]

        with concurrent.futures.ThreadPoolExecutor(max_workers=40) as pool:
            results = list(pool.map(ask, pairs))
            shared = (unique_station(), unique_station())
            same = list(pool.map(ask, [shared] * 30))
        self.assertEqual([r[0] for r in results + same], [200] * 150)
        keys = {o + d for o, d in pairs + [shared]}

        def saved():
            records = self.operator.records("trains")
            mine = [r for r in records if r["hash"] in keys]
            return mine if {r["hash"] for r in mine} == keys else None

        records = wait_until(saved, timeout=30)
        self.assertIsNotNone(records, "some misses were never saved")
        by_key = {}
        for record in records:
            by_key.setdefault(record["hash"], []).append(record)
        self.assertEqual({k: len(v) for k, v in by_key.items() if len(v) != 1}, {})
        self.assert_serving()


class UpstreamFaultTest(ServingApp):
    def test_faults_under_concurrent_misses_are_answered_and_nothing_is_cached(self):
        # The fault stays until reset, so every concurrent miss meets it.
        cases = [
            ("connection closed", ("close",), "/gettrains", 502, BAD_GATEWAY),
            ("body cut off", ("cut",), "/getnexttovrane", 502, BAD_GATEWAY),
            ("status 500 with an error text", ("status=500", "body=oops"), "/gettrains", 502,
             BAD_GATEWAY),
            ("garbage body", ("garbage",), "/getnexttovrane", 400, GENERIC_400),
            # The one case that waits out the 15 s whole-answer time-out.
            ("no answer in time", ("delay=25",), "/gettrains", 504, GATEWAY_TIMEOUT),
            # Longer than any departures answer could be: the call ends at the client's limit.
            ("answer longer than 16 MiB", ("body",), "/gettrains", 502, BAD_GATEWAY,
             b"[" + b" " * (16 << 20) + b"]"),
        ]
        collection = {"/gettrains": "trains", "/getnexttovrane": "tovrane"}
        for name, modes, route, code, expected, *body in cases:
            with self.subTest(name):
                self.sim.reset()
                self.sim.fault(*modes, body=body[0] if body else None)
                pairs = [(unique_station(), unique_station()) for _ in range(12)]

                def ask(pair):
                    return self.app.get(f"{route}?from={pair[0]}&to={pair[1]}")

                with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
                    results = list(pool.map(ask, pairs))
                for status, _, body in results:
                    self.assertEqual((status, json.loads(body)), (code, expected))
                self.assertIsNone(self.app.process.poll())
                self.sim.reset()
                keys = {o + d for o, d in pairs}
                cached = [r for r in self.operator.records(collection[route])
                          if r["hash"] in keys]
                self.assertEqual(cached, [], "a failed answer was cached")
                # The same pairs work once the service does, and each asks the service again.
                with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
                    again = list(pool.map(ask, pairs))
                self.assertEqual([r[0] for r in again], [200] * len(pairs))
                self.assertEqual(self.sim.stats()["requests"], len(pairs))
        self.assert_serving()


def _checks_dynamic_types(binary):
    """Whether `binary` carries UBSan's vptr check, which tests that memory can be read by
    writing it to a pipe it opens: out of descriptors, it takes every object for a bad one and
    ends the process, whatever the program does."""
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libubsan" in linked


class OpenFilesLimitTest(unittest.TestCase):
    def test_a_server_started_on_a_low_descriptor_limit_answers_more_callers_than_it_allowed(self):
        # Every caller holds a descriptor of the server's (and every miss another for the
        # departures service): on the common soft limit of 1024 a herd of callers would run it
        # out of descriptors while its hard limit allows far more.
        soft, callers = 64, 200
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4 * callers:
            self.skipTest(f"the hard limit of open files ({hard}) is too low for the test")
        with Tovrane(base_url="https://127.0.0.1:9", open_files=soft) as app:
            sockets = []
            try:
                for _ in range(callers):
                    sockets.append(socket.create_connection(("127.0.0.1", app.port), timeout=30))
                # Kept-alive connections stay open: a connection the server never took gets no
                # answer while the others are held. The health route opens no file of its own.
                for s in sockets:
                    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n")
                deadline = time.monotonic() + 20
                answers = [read_answer(s, deadline) for s in sockets]
            finally:
                for s in sockets:
                    s.close()
            statuses = [status_of(a) for a in answers]
            self.assertEqual(statuses.count(200), callers,
                             f"{statuses.count(None)} of {callers} callers got no answer")
            self.assertIsNone(app.process.poll())

    def test_running_out_of_descriptors_is_told_on_the_console_once_and_its_end_too(self):
        # With the hard limit as low as the soft one the server cannot raise it: callers past
        # the limit wait in the listen queue, and only the console can tell the operator why.
        limit, callers = 48, 60
        if _checks_dynamic_types(Tovrane().binary):
            self.skipTest("UBSan's vptr check cannot run out of descriptors (see its helper)")
        with Tovrane(base_url="https://127.0.0.1:9", open_files=(limit, limit)) as app:
            failing = "http: cannot accept a connection: Too many open files"
            sockets = []
            try:
                for _ in range(callers):
                    sockets.append(socket.create_connection(("127.0.0.1", app.port), timeout=30))
                self.assertTrue(wait_until(lambda: failing in app.stderr(), timeout=20),
                                app.stderr()[-2000:])
                # The accept is retried every 50 ms meanwhile; that is not a line each time.
                time.sleep(1)
                self.assertEqual(app.stderr().count(failing), 1, app.stderr()[-2000:])
            finally:
                for s in sockets:
                    s.close()
            status, _, _ = app.get("/api/health")
            self.assertEqual(status, 200)
            self.assertTrue(
                wait_until(lambda: "http: accepting connections again" in app.stderr(), timeout=20))
            self.assertIsNone(app.process.poll())


class StopUnderLoadTest(unittest.TestCase):
    def test_sigterm_under_load_exits_0_and_keeps_every_finished_save(self):
        with Sim() as sim, Tovrane(sim, files={"index.html": INDEX}) as app:
            operator = Operator(app)
            operator.create_cache_collections()
            sim.fault("delay=0.3")
            stop = threading.Event()
            answered = []  # (status, key) of every lookup that got a 200
            lock = threading.Lock()

            def load():
                while not stop.is_set():
                    origin, destination = unique_station(), unique_station()
                    try:
                        status, _, _ = app.get(f"/gettrains?from={origin}&to={destination}")
                        app.get("/")
                    except OSError:
                        continue  # refused or reset once the server stops
                    if status == 200:
                        with lock:
                            answered.append(origin + destination)

            workers = [threading.Thread(target=load) for _ in range(16)]
            for w in workers:
                w.start()
            try:
                self.assertTrue(wait_until(lambda: len(answered) >= 40, timeout=60),
                                "the load never got going")
                pid = app.process.pid
                note(f"RSS under lookup load {rss_kib(pid)} KiB, descriptors {open_fds(pid)}")
                status = app.stop(timeout=20)
            finally:
                stop.set()
                for w in workers:
                    w.join(timeout=30)
            self.assertEqual(status, 0, app.stderr()[-2000:])

            db = sqlite3.connect(os.path.join(app.data_dir, "data.db"))
            try:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                rows = db.execute('SELECT hash, COUNT(*) FROM trains GROUP BY hash').fetchall()
            finally:
                db.close()
            counts = dict(rows)
            # The writer finishes what was queued before the databases close; only a save whose
            # task had not queued it yet when the stop came may be abandoned, at most one per
            # caller.
            missing = [k for k in answered if k not in counts]
            note(f"{len(answered)} misses answered before the stop, {len(missing)} not saved")
            self.assertLessEqual(len(missing), len(workers), missing)
            self.assertEqual({k: n for k, n in counts.items() if n != 1}, {})

    def test_a_stopped_server_leaves_its_port_free_for_the_next_start_at_once(self):
        # A supervisor's restart starts the next process the moment the last one has exited;
        # the port must not still be listening then, or the start fails and a caller who came
        # in that moment is taken in and reset.
        with Sim() as sim, Tovrane(sim) as app:
            env = dict(os.environ, NO_COLOR="1", DEPARTURES_TOKEN=app.token,
                       DEPARTURES_BASE_URL=sim.base_url, SSL_CERT_FILE=sim.ca)
            process = app.process
            try:
                for round_ in range(6):
                    status, _, _ = app.get("/api/health")
                    self.assertEqual(status, 200)
                    process.send_signal(signal.SIGTERM)
                    self.assertEqual(process.wait(timeout=20), 0)
                    with socket.socket() as s:
                        self.assertNotEqual(s.connect_ex(("127.0.0.1", app.port)), 0,
                                            f"round {round_}: the port still takes callers")
                    process = subprocess.Popen(app.command, cwd=app.workdir, env=env,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    started = f"Server started at {app.url('')}"
                    out = ""
                    while started not in out:
                        line = process.stdout.readline().decode()
                        if not line:  # the process ended without serving
                            self.fail(f"round {round_}: {process.stderr.read().decode()}")
                        out += line
            finally:
                if process.poll() is None:
                    process.send_signal(signal.SIGTERM)
                    process.wait(timeout=20)
                for stream in (process.stdout, process.stderr):
                    if stream is not None:
                        stream.close()


if __name__ == "__main__":
    unittest.main()
