"""The HTTP front door as a caller meets it: who owns which path, the answers to other methods,
the cross-origin and security headers, the error answer and the request log entry it leaves."""

import json
import os
import sqlite3
import subprocess
import time
import unittest
import uuid

from harness import Tovrane, http, raw_send

# No lookup here reaches the departures service: only requests without stations, or refused ones.
UNUSED_UPSTREAM = "https://127.0.0.1:9"
SECURITY = {"X-XSS-Protection": "1; mode=block", "X-Content-Type-Options": "nosniff",
            "X-Frame-Options": "SAMEORIGIN"}
ADMIN = "door@example.com"
PASSWORD = "front-door-password-1"


def vary(headers):
    return [v.strip() for value in headers.get_all("Vary") or [] for v in value.split(",")]


def log_rows(app):
    """The request log as (level, message, data) rows, read once the process has stopped."""
    logs = sqlite3.connect(os.path.join(app.data_dir, "logs.db"))
    try:
        rows = logs.execute("SELECT level, message, data FROM _logs ORDER BY rowid").fetchall()
    finally:
        logs.close()
    return [(level, message, json.loads(data)) for level, message, data in rows]


class FrontDoor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Tovrane(token=str(uuid.uuid4()), base_url=UNUSED_UPSTREAM,
                          files={"gettrainsx": "static x", "index.html": "home"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.app.cleanup()

    def call(self, method, path, headers=None):
        return http(method, self.app.url(path), headers=headers)

    def assertErrorAnswer(self, answer, status, message):
        code, headers, body = answer
        self.assertEqual(code, status, body)
        self.assertEqual(headers["Content-Type"], "application/json; charset=UTF-8")
        self.assertEqual(body, json.dumps({"code": status, "message": message, "data": {}},
                                          separators=(",", ":")).encode() + b"\n")

    def test_owners_of_paths(self):
        # The lookup paths exactly; anything that only begins like one is the static route's.
        status, _, body = self.call("GET", "/getnexttovrane")
        self.assertEqual((status, list(json.loads(body))), (202, ["ts"]))
        self.assertEqual(self.call("GET", "/gettrainsx")[::2], (200, b"static x"))
        for path in ("/gettrains/", "/getnexttovrane/", "/getnexttovraneX", "/api"):
            with self.subTest(path=path):
                self.assertErrorAnswer(self.call("GET", path), 404, "Not Found.")
        # "/api/" loses its slash and so reaches the static route too.
        self.assertEqual(self.call("GET", "/api/")[0], 404)
        # The host's: "/_" redirects relatively, "/api/..." answers 404 for every method.
        status, headers, _ = self.call("GET", "/_")
        self.assertEqual((status, headers["Location"]), (307, "_/"))
        self.assertEqual(self.call("GET", "/_/")[0], 200)
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                self.assertErrorAnswer(self.call(method, "/api/no-such-route"), 404, "Not Found.")

    def test_api_paths_lose_one_trailing_slash(self):
        self.assertEqual(self.call("GET", "/api/health/")[0], 200)
        self.assertEqual(self.call("GET", "/api/health/?x=1")[0], 200)
        self.assertEqual(self.call("GET", "/api/health//")[0], 404)

    def test_other_methods_on_service_paths(self):
        for path in ("/gettrains", "/getnexttovrane", "/some/file.css"):
            with self.subTest(path=path):
                answer = self.call("POST", path)
                self.assertErrorAnswer(answer, 405, "Method Not Allowed.")
                self.assertEqual(answer[1]["Allow"], "OPTIONS, GET")
                for name, value in SECURITY.items():
                    self.assertEqual(answer[1][name], value)

                status, headers, body = self.call("HEAD", path)
                self.assertEqual((status, headers["Allow"], body), (405, "OPTIONS, GET", b""))

                status, headers, body = self.call("OPTIONS", path)
                self.assertEqual((status, headers["Allow"], body), (204, "OPTIONS, GET", b""))
                self.assertEqual(vary(headers), ["Origin"])
                for name, value in SECURITY.items():
                    self.assertEqual(headers[name], value)
                self.assertIsNone(headers["Access-Control-Allow-Origin"])
        # HEAD gets no body even at the wire: the connection carries only the header.
        raw = raw_send(self.app.port, "HEAD /gettrains HTTP/1.1\r\nHost: x\r\n"
                                      "Connection: close\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 405 "), raw)
        self.assertTrue(raw.endswith(b"\r\n\r\n"), raw)

    def test_only_the_three_security_headers(self):
        _, headers, _ = self.call("GET", "/getnexttovrane")
        for name in ("Strict-Transport-Security", "Content-Security-Policy", "Referrer-Policy"):
            self.assertIsNone(headers[name], name)
        for name, value in SECURITY.items():
            self.assertEqual(headers[name], value)

    def test_cross_origin(self):
        status, headers, _ = self.call("GET", "/getnexttovrane", {"Origin": "https://a.example"})
        self.assertEqual((status, headers["Access-Control-Allow-Origin"]), (202, "*"))
        self.assertEqual(vary(headers), ["Origin"])
        # The header stays on an error answer too.
        status, headers, _ = self.call("POST", "/gettrains", {"Origin": "https://a.example"})
        self.assertEqual((status, headers["Access-Control-Allow-Origin"]), (405, "*"))

        status, headers, body = self.call("OPTIONS", "/gettrains", {
            "Origin": "https://a.example", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "X-One, x-two"})
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(headers["Allow"], "OPTIONS, GET")
        self.assertEqual(vary(headers), ["Origin", "Access-Control-Request-Method",
                                         "Access-Control-Request-Headers"])
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(headers["Access-Control-Allow-Methods"], "GET,HEAD,PUT,PATCH,POST,DELETE")
        self.assertEqual(headers["Access-Control-Allow-Headers"], "X-One, x-two")
        for name in ("Access-Control-Allow-Credentials", "Access-Control-Max-Age",
                     "Access-Control-Expose-Headers"):
            self.assertIsNone(headers[name], name)
        # Without Access-Control-Request-Headers nothing is echoed.
        _, headers, _ = self.call("OPTIONS", "/gettrains", {"Origin": "https://a.example"})
        self.assertIsNone(headers["Access-Control-Allow-Headers"])

    def test_error_answer_forms(self):
        status, _, body = self.call("POST", "/gettrains?pretty")
        self.assertEqual(status, 405)
        self.assertEqual(body, b'{\n  "code": 405,\n  "message": "Method Not Allowed.",\n'
                               b'  "data": {}\n}\n')
        # `fields` never applies to an error answer.
        self.assertErrorAnswer(self.call("POST", "/gettrains?fields=code"), 405,
                               "Method Not Allowed.")

    def test_json_answer_forms(self):
        status, headers, body = self.call("GET", "/getnexttovrane?pretty=")
        self.assertEqual((status, headers["Content-Type"]), (202, "application/json; charset=UTF-8"))
        self.assertRegex(body.decode(), r'^\{\n  "ts": "[^"\n]+"\n\}\n$')
        self.assertRegex(self.call("GET", "/getnexttovrane")[2].decode(), r'^\{"ts":"[^"\n]+"\}\n$')
        self.assertRegex(self.call("GET", "/getnexttovrane?fields=ts")[2].decode(),
                         r'^\{"ts":"[^"\n]+"\}\n$')
        self.assertEqual(self.call("GET", "/getnexttovrane?fields=x")[2], b"{}\n")


class RequestLog(unittest.TestCase):
    """The entries that failed requests leave in logs.db, read after the process has stopped."""

    def setUp(self):
        self.app = Tovrane(token=str(uuid.uuid4()), base_url=UNUSED_UPSTREAM).start()
        self.addCleanup(self.app.cleanup)

    def admin_token(self):
        done = subprocess.run([self.app.binary, "admin", "create", ADMIN, PASSWORD,
                               "--dir", self.app.data_dir, "--dev=false"], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        status, _, body = http("POST", self.app.url("/api/admins/auth-with-password"),
                               headers={"Content-Type": "application/json"},
                               body=json.dumps({"identity": ADMIN, "password": PASSWORD}))
        self.assertEqual(status, 200, body)
        return json.loads(body)["token"]

    def change_settings(self, change):
        """Applies `change` as an administrator and returns the administrator's token."""
        token = self.admin_token()
        status, _, body = http("PATCH", self.app.url("/api/settings"), body=json.dumps(change),
                               headers={"Content-Type": "application/json",
                                        "Authorization": token})
        self.assertEqual(status, 200, body)
        return token

    def test_entry_level_message_and_attributes_in_order(self):
        http("POST", self.app.url("/gettrains?a=%41+b"), headers={
            "Referer": "https://r.example/", "User-Agent": "door-test",
            "X-Forwarded-For": " , 198.51.100.7, 10.0.0.1", "Authorization": "Bearer nonsense"})
        self.app.stop()
        rows = log_rows(self.app)
        self.assertEqual(len(rows), 1, rows)
        level, message, data = rows[0]
        self.assertEqual(level, 8)  # error
        self.assertEqual(message, "POST /gettrains?a=A+b")
        self.assertEqual(list(data), ["type", "execTime", "error", "details", "url", "method",
                                      "status", "auth", "referer", "userAgent", "userIp",
                                      "remoteIp"])
        self.assertIsInstance(data["execTime"], float)
        self.assertEqual({k: v for k, v in data.items() if k not in ("execTime", "details")}, {
            "type": "request", "error": "Method Not Allowed.", "url": "/gettrains?a=%41+b",
            "method": "POST", "status": 405, "auth": "guest", "referer": "https://r.example/",
            "userAgent": "door-test", "userIp": "198.51.100.7", "remoteIp": "127.0.0.1"})

    def test_header_bytes_that_are_not_utf8_keep_the_entry_readable_through_the_api(self):
        token = self.admin_token()
        # http.client sends a str header value as Latin-1: these go out as single bytes >= 0x80.
        http("GET", self.app.url("/api/missing-%FF"), headers={
            "User-Agent": "caf\xe9", "Referer": "https://r.example/\xff",
            "X-Real-IP": "198.51.100.\xe9"})
        deadline = time.monotonic() + 10
        while True:
            status, _, body = http("GET", self.app.url("/api/logs"),
                                   headers={"Authorization": token})
            self.assertEqual(status, 200, body)
            items = [e for e in json.loads(body)["items"] if e["data"].get("url", "").startswith(
                "/api/missing-") or e["message"].startswith("GET /api/missing-")]
            if items or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(len(items), 1, body)
        data = items[0]["data"]
        self.assertEqual({k: data.get(k) for k in ("status", "url", "userAgent", "referer",
                                                   "userIp")},
                         {"status": 404, "url": "/api/missing-%FF", "userAgent": "caf\ufffd",
                          "referer": "https://r.example/\ufffd",
                          "userIp": "198.51.100.\ufffd"})

    def test_an_entry_stored_with_raw_bytes_by_an_earlier_build_still_shows_its_attributes(self):
        token = self.admin_token()
        # Earlier builds stored header texts as they came: JSON whose strings are not UTF-8.
        data = b'{"type":"request","status":404,"url":"/old","userAgent":"caf\xe9"}'
        with sqlite3.connect(os.path.join(self.app.data_dir, "logs.db"), timeout=30) as logs:
            logs.execute("INSERT INTO _logs (id, level, message, data, created, updated) VALUES "
                         "('oldentry0000001', 8, 'GET /old', CAST(? AS TEXT), "
                         "'2026-01-01 00:00:00.000Z', '2026-01-01 00:00:00.000Z')", (data,))
        logs.close()
        status, _, body = http("GET", self.app.url("/api/logs/oldentry0000001"),
                               headers={"Authorization": token})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["data"], {"type": "request", "status": 404,
                                                    "url": "/old", "userAgent": "caf\ufffd"})

    def test_addresses_left_out_when_the_host_does_not_log_them_and_admins_named(self):
        token = self.change_settings({"logs": {"logIP": False}})
        http("GET", self.app.url("/api/missing"), headers={"X-Real-IP": "192.0.2.5"})
        # Identity loading takes the token with or without "Bearer ".
        http("GET", self.app.url("/api/missing-1"), headers={"Authorization": token})
        http("GET", self.app.url("/api/missing-2"), headers={"Authorization": "Bearer " + token})
        self.app.stop()
        entries = {message: data for _, message, data in log_rows(self.app)}
        self.assertNotIn("userIp", entries["GET /api/missing"])
        self.assertNotIn("remoteIp", entries["GET /api/missing"])
        self.assertEqual([entries[m]["auth"] for m in ("GET /api/missing", "GET /api/missing-1",
                                                       "GET /api/missing-2")],
                         ["guest", "admin", "admin"])

    def test_nothing_logged_with_retention_zero(self):
        self.change_settings({"logs": {"maxDays": 0}})
        self.assertEqual(http("GET", self.app.url("/api/missing"))[0], 404)
        self.app.stop()
        self.assertEqual([m for _, m, _ in log_rows(self.app) if m == "GET /api/missing"], [])


if __name__ == "__main__":
    unittest.main()
