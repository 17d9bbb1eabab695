"""What the lookup tests share: an administrator, the cache collections and their records, reached
through the host's admin command and API as an operator would reach them."""

import json
import re
import subprocess
import time
import unittest
import uuid

from harness import Sim, Tovrane, http, wait_until

ADMIN_EMAIL = "operator@example.com"
CACHE_FIELDS = {
    "trains": [("from", "text"), ("to", "text"), ("body", "text"), ("ts", "number"),
               ("hash", "text")],
    "tovrane": [("hash", "text"), ("body", "text"), ("ts", "number")],
}
GENERIC_400 = {"code": 400, "message": "Something went wrong while processing your request.",
               "data": {}}
BAD_GATEWAY = {"code": 502, "message": "Bad Gateway.", "data": {}}
GATEWAY_TIMEOUT = {"code": 504, "message": "Gateway Timeout.", "data": {}}
# "2024-03-05 09:07:02.25 +0000 UTC m=+3125.250118401"
TIME_TEXT = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}$")

LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def logged_since(app, mark):
    """The process logger's lines after the first `mark` characters of standard error, without
    their date prefix; a line without the prefix fails the test. The clean-up job's line is left
    out: the scheduler prints it every ten minutes of the clock, between a request's lines when a
    test runs across such a minute."""
    lines = []
    for line in app.stderr()[mark:].splitlines():
        prefix = LOG_PREFIX.match(line)
        if prefix is None:
            raise AssertionError(f"not a logger line: {line!r}")
        text = line[prefix.end():]
        if not text.startswith("$$:CleanupDB "):
            lines.append(text)
    return lines


def unique_station(prefix="S"):
    """A station code no other test uses, so that its cache key is fresh."""
    return prefix + uuid.uuid4().hex[:8].upper()


class Operator:
    """An administrator of one running Tovrane: creates the account with the admin command, signs
    in through the API and works on collections and records."""

    def __init__(self, app):
        self.app = app
        password = uuid.uuid4().hex
        done = subprocess.run([app.binary, "--dir", app.data_dir, "--dev=false", "admin", "create",
                               ADMIN_EMAIL, password], capture_output=True, cwd=app.workdir, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"admin create failed: {done.stdout!r} {done.stderr!r}")
        status, _, body = self.call("POST", "/api/admins/auth-with-password",
                                    {"identity": ADMIN_EMAIL, "password": password}, token=None)
        if status != 200:
            raise RuntimeError(f"admin sign-in failed: {status} {body!r}")
        self.token = json.loads(body)["token"]

    def call(self, method, path, payload=None, token=""):
        headers = {"Content-Type": "application/json"}
        token = self.token if token == "" else token
        if token:
            headers["Authorization"] = token
        body = None if payload is None else json.dumps(payload)
        return http(method, self.app.url(path), headers=headers, body=body)

    def create_cache_collections(self, names=("trains", "tovrane")):
        for name in names:
            status, _, body = self.call("POST", "/api/collections", {
                "name": name, "type": "base",
                "fields": [{"name": f, "type": t} for f, t in CACHE_FIELDS[name]],
            })
            if status not in (200, 201):
                raise RuntimeError(f"creating {name} failed: {status} {body!r}")

    def records(self, collection):
        status, _, body = self.call("GET", f"/api/collections/{collection}/records?perPage=500")
        if status != 200:
            raise RuntimeError(f"listing {collection} failed: {status} {body!r}")
        return json.loads(body)["items"]

    def records_with(self, collection, hash_value):
        return [r for r in self.records(collection) if r.get("hash") == hash_value]

    def wait_for_record(self, collection, hash_value, predicate=lambda record: True):
        """Waits for the background save: the record under `hash_value` that `predicate` likes."""
        def found():
            for record in self.records_with(collection, hash_value):
                if predicate(record):
                    return record
            return None
        record = wait_until(found, timeout=15)
        if record is None:
            raise AssertionError(f"no {collection} record {hash_value!r} was saved")
        return record

    def add_record(self, collection, fields):
        status, _, body = self.call("POST", f"/api/collections/{collection}/records", fields)
        if status not in (200, 201):
            raise RuntimeError(f"adding to {collection} failed: {status} {body!r}")
        return json.loads(body)


def now():
    return int(time.time())


class LookupTestCase(unittest.TestCase):
    """One simulator and one server with the cache collections for a whole test class; `ROUTE` is
    the lookup asked, `UPSTREAM` the prefix of the departures requests it makes."""

    ROUTE = None
    UPSTREAM = None
    FILES = None  # the public folder's files, when the class needs some

    @classmethod
    def setUpClass(cls):
        cls.token = str(uuid.uuid4())
        cls.sim = Sim(token=cls.token).start()
        cls.app = Tovrane(cls.sim, files=cls.FILES).start()
        cls.operator = Operator(cls.app)
        cls.operator.create_cache_collections()

    @classmethod
    def tearDownClass(cls):
        cls.app.cleanup()
        cls.sim.stop()

    def setUp(self):
        self.sim.reset()

    def ask(self, query):
        return self.app.get(f"{self.ROUTE}?{query}")

    def upstream_calls(self):
        return [r for r in self.sim.requests() if r["path"].startswith(self.UPSTREAM)]


def assert_saves_report_the_missing_table(test, path, upstream_path, writer):
    """Without the cache collections, GET `path` is still answered from upstream each time, and
    each save logs `writer`'s entry line and "sql: no rows in result set" twice: once from the
    writer and once from the task that ran it."""
    with Sim() as sim, Tovrane(sim) as app:
        for _ in range(2):
            mark = len(app.stderr())
            test.assertEqual(app.get(path)[0], 200)
            test.assertTrue(wait_until(
                lambda: logged_since(app, mark).count("sql: no rows in result set") == 2,
                timeout=10), app.stderr())
            test.assertEqual(logged_since(app, mark)[-4:], [
                f"-- full url: {sim.base_url}{upstream_path}?accessToken=",
                f"$$:{writer}", "sql: no rows in result set", "sql: no rows in result set"])
        prefix = upstream_path[:upstream_path.index("/", 1) + 1]
        test.assertEqual(len([r for r in sim.requests() if r["path"].startswith(prefix)]), 2)
