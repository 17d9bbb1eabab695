"""GET /getnexttovrane against tools/departures-sim over TLS: the cache, the 202 answers, the
upstream request, decoding and picking the times, the fault answers, and the settings check at
start."""

import email.utils
import json
import os
import re
import socket
import sqlite3
import threading
import time
import unittest
import urllib.parse
import uuid

from harness import Sim, Tovrane, free_port, http, wait_until
from lookups_support import (BAD_GATEWAY, GATEWAY_TIMEOUT, GENERIC_400, TIME_TEXT, LookupTestCase,
                             Operator, assert_saves_report_the_missing_table, logged_since, now,
                             unique_station)


def departure(service, crs="XXX"):
    return {"service": service, "crs": crs}


def board(*departures, **members):
    answer = {"departures": list(departures), "generatedAt": "2024-03-05T09:07:02.25Z",
              "locationName": "Somewhere", "crs": "SMW"}
    answer.update(members)
    return json.dumps(answer)


ORIGIN = [{"locationName": "A", "crs": "AAA"}]


class NextTrainTest(LookupTestCase):
    ROUTE = "/getnexttovrane"
    UPSTREAM = "/next/"

    def test_miss_asks_upstream_then_saves_and_a_hit_answers_from_the_cache(self):
        origin, destination = unique_station(), unique_station()
        status, headers, body = self.ask(f"from={origin}&to={destination}")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=UTF-8")
        train = json.loads(body)
        self.assertEqual(list(train), ["sta", "eta"])
        self.assertEqual(body, json.dumps(train, separators=(",", ":")).encode(), "compact")

        (call,) = self.upstream_calls()
        self.assertEqual(call["method"], "GET")
        self.assertTrue(call["tls"])
        self.assertEqual(call["path"], f"/next/{origin}/to/{destination}")
        self.assertEqual(call["query"], "accessToken=" + self.token)
        names = {name.lower(): value for name, value in call["headers"].items()}
        self.assertNotIn("accept-encoding", names)
        # Two minutes back, in GMT, the day of the month unpadded.
        since = names["if-modified-since"]
        self.assertRegex(since, r"^[A-Z][a-z]{2}, [1-9]\d? [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
        sent = email.utils.parsedate_to_datetime(since).timestamp()
        self.assertLess(abs(now() - 120 - sent), 30)

        key = origin + destination
        record = self.operator.wait_for_record("tovrane", key)
        self.assertEqual(record["body"], body.decode())
        self.assertLessEqual(abs(record["ts"] - now()), 30)

        again = self.ask(f"from={origin}&to={destination}")
        self.assertEqual((again[0], again[2]), (200, body))
        self.assertEqual(len(self.upstream_calls()), 1, "a hit must not reach the service")
        self.assertIn(f"-- Cache hit tovrane {key}", self.app.stderr())

    def test_cached_body_is_answered_byte_for_byte_and_only_while_fresh(self):
        cases = [("fresh", now() - 100, True), ("stale", now() - 130, False)]
        for name, ts, fresh in cases:
            with self.subTest(name):
                key = unique_station()
                stored = 'any <text> & "bytes" \u00e9 stored'
                self.operator.add_record("tovrane", {"hash": key, "body": stored, "ts": ts})
                status, _, body = self.ask(f"from={key[:3]}&to={key[3:]}")
                self.assertEqual(status, 200)
                if fresh:
                    self.assertEqual(body, stored.encode())
                else:
                    self.assertNotEqual(body, stored.encode())
                    self.assertIn(b'"sta"', body)

    def test_without_both_stations_a_miss_answers_202_with_the_time_text(self):
        for query in ["from=" + unique_station(), "to=" + unique_station(), "", "from=&to=XYZ",
                      "from=A;B&to=XYZ", "from=%zz&to=XYZ"]:
            with self.subTest(query=query):
                status, headers, body = self.ask(query)
                self.assertEqual(status, 202, body)
                self.assertEqual(headers["Content-Type"], "application/json; charset=UTF-8")
                self.assertTrue(body.endswith(b"}\n"))
                answer = json.loads(body)
                self.assertEqual(list(answer), ["ts"])
                self.assertRegex(answer["ts"], TIME_TEXT)
        self.assertEqual(self.upstream_calls(), [])

    def test_a_lone_station_equal_to_a_fresh_key_answers_the_cached_body(self):
        key = unique_station() + unique_station()
        self.operator.add_record("tovrane", {"hash": key, "body": '{"sta":"1","eta":"2"}',
                                             "ts": now()})
        for query in [f"from={key}", f"to={key}"]:
            with self.subTest(query=query):
                self.assertEqual(self.ask(query)[::2], (200, b'{"sta":"1","eta":"2"}'))

    def test_pairs_that_concatenate_alike_share_one_record(self):
        first, second = unique_station("AB"), unique_station("DE")
        status, _, body = self.ask(f"from={first}&to=C{second}")
        self.assertEqual(status, 200)
        self.operator.wait_for_record("tovrane", f"{first}C{second}")
        self.assertEqual(self.ask(f"from={first}C&to={second}")[::2], (200, body))
        self.assertEqual(len(self.upstream_calls()), 1)

    def test_stations_are_sent_as_one_escaped_path_segment_each(self):
        cases = [("../x", "a/b?c", "/next/..%2Fx/to/a%2Fb%3Fc"),
                 ("a b", "50%", "/next/a%20b/to/50%25"),
                 ("..", ".", "/next/../to/."),
                 ("\x00", "'; DROP TABLE tovrane; --", "/next/%00/to/%27%3B%20DROP%20TABLE%20"
                  "tovrane%3B%20--")]
        for origin, destination, path in cases:
            with self.subTest(path=path):
                self.sim.reset()
                query = urllib.parse.urlencode({"from": origin, "to": destination})
                status, _, body = self.ask(query)
                self.assertEqual(status, 200, body)
                (call,) = self.upstream_calls()
                self.assertEqual(call["path"], path)
                self.operator.wait_for_record("tovrane", origin + destination)
        self.assertEqual(self.ask("from=" + "x" * 10000 + "&to=y")[0], 200)
        self.assertTrue(self.operator.records("tovrane"), "the table is still there")

    def test_times_are_picked_from_the_first_departure(self):
        cases = [
            ("no origin member", board(departure({"sta": "12:04", "eta": "12:06"})),
             {"sta": "No Service", "eta": "No Service"}),
            ("null origin", board(departure({"origin": None, "sta": "12:04", "eta": "12:06"})),
             {"sta": "No Service", "eta": "No Service"}),
            ("empty origin counts as present",
             board(departure({"origin": [], "sta": "12:04", "eta": "12:06"})),
             {"sta": "12:04", "eta": "12:06"}),
            ("std and etd stand in for empty sta and eta",
             board(departure({"origin": ORIGIN, "sta": "", "std": "12:05", "eta": "",
                              "etd": "On time"})),
             {"sta": "12:05", "eta": "On time"}),
            ("both empty", board(departure({"origin": ORIGIN})), {"sta": "", "eta": ""}),
            ("only the first departure counts",
             board(departure({"origin": ORIGIN, "sta": "09:00", "eta": "09:01"}),
                   departure({"origin": ORIGIN, "sta": "10:00", "eta": "10:01"})),
             {"sta": "09:00", "eta": "09:01"}),
            ("no departures", board(), {"sta": "No Service", "eta": "No Service"}),
            ("null departures", json.dumps({"departures": None}),
             {"sta": "No Service", "eta": "No Service"}),
            ("top-level null", "null", {"sta": "No Service", "eta": "No Service"}),
            ("unknown members are skipped and keys match without case",
             '{"DEPARTURES":[{"Service":{"ORIGIN":[],"STA":"07:07","eta":"07:08","extra":{}}}],'
             '"somethingNew":[1,2,3]}',
             {"sta": "07:07", "eta": "07:08"}),
        ]
        for name, answer, expected in cases:
            with self.subTest(name):
                self.sim.answer_body(answer, count=1)
                status, _, body = self.ask(f"from={unique_station()}&to={unique_station()}")
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body), expected)

    def test_a_cached_record_changed_from_outside_is_answered_as_it_now_is(self):
        key = unique_station() + unique_station()
        query = f"from={key[:-4]}&to={key[-4:]}"
        self.operator.add_record("tovrane", {"hash": key, "body": "first", "ts": now()})
        for _ in range(3):
            self.assertEqual(self.ask(query)[::2], (200, b"first"))
        with sqlite3.connect(os.path.join(self.app.data_dir, "data.db"), timeout=20) as db:
            db.execute("UPDATE tovrane SET body = 'second' WHERE hash = ?", (key,))
        self.assertEqual(self.ask(query)[::2], (200, b"second"))
        self.assertEqual(self.upstream_calls(), [])

        with sqlite3.connect(os.path.join(self.app.data_dir, "data.db"), timeout=20) as db:
            db.execute("UPDATE tovrane SET ts = ? WHERE hash = ?", (now() - 130, key))
        status, _, fetched = self.ask(query)  # no longer fresh: asked upstream again
        self.assertEqual(status, 200)
        self.assertIn(b'"sta"', fetched)
        self.assertEqual(len(self.upstream_calls()), 1)
        self.operator.wait_for_record("tovrane", key, lambda r: r["body"] == fetched.decode())
        self.assertEqual(self.ask(query)[::2], (200, fetched))
        self.assertEqual(len(self.upstream_calls()), 1)

    def test_html_significant_characters_are_escaped_in_the_answer(self):
        self.sim.answer_body(board(departure({"origin": ORIGIN, "sta": "<b>&", "eta": ">"})),
                             count=1)
        status, _, body = self.ask(f"from={unique_station()}&to={unique_station()}")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"sta":"\\u003cb\\u003e\\u0026","eta":"\\u003e"}')

    def test_an_answer_that_does_not_decode_is_the_generic_400_and_nothing_is_saved(self):
        cases = [
            ("fraction in an integer", board(filterType=1.5)),
            ("generatedAt not a date", board(generatedAt="yesterday")),
            ("text where a boolean goes", board(platformAvailable="yes")),
            ("a list where an object goes", board(departure([]))),
            ("not JSON", "<html>Service Unavailable</html>"),
            ("something after the value", board() + " {}"),
            ("empty body", ""),
        ]
        for name, answer in cases:
            with self.subTest(name):
                self.sim.answer_body(answer, count=1)
                key = unique_station()
                status, _, body = self.ask(f"from={key}&to=X")
                self.assertEqual(status, 400, body)
                self.assertEqual(json.loads(body), GENERIC_400)
                self.assertEqual(self.operator.records_with("tovrane", key + "X"), [])
        self.assertIn("Failed to Unmarshal json", self.app.stderr())

    def test_upstream_faults_are_502_or_504_and_nothing_is_cached(self):
        cases = [
            ("status 500 with an error page", ("status=500", "garbage"), BAD_GATEWAY),
            ("status 404", ("status=404", "garbage"), BAD_GATEWAY),
            ("status 304 with an empty body", ("status=304", "body="), BAD_GATEWAY),
            ("body cut off", ("cut",), BAD_GATEWAY),
            ("connection closed before the headers", ("close",), BAD_GATEWAY),
            ("no answer within 15 seconds", ("delay=25",), GATEWAY_TIMEOUT),
        ]
        for name, modes, expected in cases:
            with self.subTest(name):
                # The fault stays until reset: a client may retry a GET once on a fresh
                # connection when a reused one breaks.
                self.sim.reset()
                self.sim.fault(*modes)
                origin, destination = unique_station(), unique_station()
                status, _, body = self.ask(f"from={origin}&to={destination}")
                self.assertEqual(status, expected["code"], body)
                self.assertEqual(json.loads(body), expected)
                self.sim.reset()
                # Nothing was cached: the next request asks the service again and succeeds.
                status, _, body = self.ask(f"from={origin}&to={destination}")
                self.assertEqual(status, 200, body)
                self.assertEqual(len(self.upstream_calls()), 1)
        self.assertIsNone(self.app.process.poll(), "the server keeps serving")

    def test_a_departures_record_under_a_failing_status_is_used_like_any_other(self):
        self.sim.fault("status=500")
        origin, destination = unique_station(), unique_station()
        status, _, body = self.ask(f"from={origin}&to={destination}")
        self.assertEqual(status, 200, body)
        self.assertEqual(list(json.loads(body)), ["sta", "eta"])
        self.operator.wait_for_record("tovrane", origin + destination)
        self.assertEqual(self.ask(f"from={origin}&to={destination}")[::2], (200, body))
        self.assertEqual(len(self.upstream_calls()), 1, "cached like any other answer")

    def test_the_token_never_reaches_the_logs(self):
        self.ask(f"from={unique_station()}&to={unique_station()}")
        self.assertRegex(self.app.stderr(), r"-- url: /next/\S+/to/\S+\?accessToken=\n")
        self.assertRegex(self.app.stderr(),
                         r"-- full url: https://127\.0\.0\.1:\d+/next/\S+\?accessToken=\n")
        self.assertNotIn(self.token, self.app.stderr() + self.app.stdout())


class NextTrainLogLinesTest(unittest.TestCase):
    """The handler's and the writer's lines, exactly and in order, for a miss, a hit and a 202."""

    def test_each_path_logs_its_lines_in_order(self):
        with Sim() as sim, Tovrane(sim) as app:
            operator = Operator(app)
            operator.create_cache_collections()

            mark = len(app.stderr())
            status, _, _ = app.get("/getnexttovrane?to=RDG&from=PAD&x=2&x=1")
            self.assertEqual(status, 200)
            self.assertTrue(wait_until(
                lambda: "-- Insert new tovrane" in logged_since(app, mark), timeout=15))
            lines = logged_since(app, mark)
            self.assertRegex(lines[2], "^-- ")
            self.assertRegex(lines[2][3:], TIME_TEXT)
            self.assertEqual(lines, [
                "$$:GetNextTovrane",
                "-- map[from:[PAD] to:[RDG] x:[2 1]]",
                lines[2],
                "-- From: PAD",
                "-- To: RDG",
                "-- Got something to search for",
                "-- url: /next/PAD/to/RDG?accessToken=",
                f"-- full url: {sim.base_url}/next/PAD/to/RDG?accessToken=",
                "$$:saveTovraneRec",
                "-- Insert new tovrane",
            ])

            # The insert line comes before the insert itself: wait for the row.
            operator.wait_for_record("tovrane", "PADRDG")
            mark = len(app.stderr())
            self.assertEqual(app.get("/getnexttovrane?from=PAD&to=RDG")[0], 200)
            lines = logged_since(app, mark)
            self.assertEqual(lines[:2], ["$$:GetNextTovrane", "-- map[from:[PAD] to:[RDG]]"])
            self.assertEqual(lines[3:], ["-- From: PAD", "-- To: RDG", "-- Cache hit tovrane PADRDG"])

            # A 202 logs nothing after the stations, and its ts is the time text it logged.
            mark = len(app.stderr())
            status, _, body = app.get("/getnexttovrane?from=PADX")
            self.assertEqual(status, 202)
            lines = logged_since(app, mark)
            self.assertEqual(lines, ["$$:GetNextTovrane", "-- map[from:[PADX]]",
                                     "-- " + json.loads(body)["ts"], "-- From: PADX", "-- To: "])
            self.assertNotIn(app.token, app.stderr() + app.stdout())


class NextTrainWithoutCollectionsTest(unittest.TestCase):
    def test_every_request_is_answered_from_upstream_and_each_save_reports_the_missing_table(self):
        assert_saves_report_the_missing_table(self, "/getnexttovrane?from=PAD&to=RDG",
                                              "/next/PAD/to/RDG", "saveTovraneRec")


class UnreachableUpstreamTest(unittest.TestCase):
    def test_a_closed_port_or_an_untrusted_certificate_is_502(self):
        with Tovrane(base_url=f"https://127.0.0.1:{free_port()}") as app:
            status, _, body = app.get("/getnexttovrane?from=PAD&to=RDG")
            self.assertEqual((status, json.loads(body)), (502, BAD_GATEWAY))
        with Sim() as sim, Tovrane(base_url=sim.base_url, env={"SSL_CERT_FILE": None}) as app:
            status, _, body = app.get("/getnexttovrane?from=PAD&to=RDG")
            self.assertEqual((status, json.loads(body)), (502, BAD_GATEWAY))
            self.assertEqual(sim.requests(), [], "no request passes a failed TLS handshake")


class DeparturesSettingsTest(unittest.TestCase):
    GOOD_URL = "https://127.0.0.1:9"
    GOOD_TOKEN = "123e4567-e89b-12d3-a456-426614174000"

    def test_serve_refuses_to_start_without_usable_settings(self):
        secret = "not-a-uuid-but-secret"
        cases = [
            ("no base URL", {"DEPARTURES_BASE_URL": None}, "DEPARTURES_BASE_URL"),
            ("plain http", {"DEPARTURES_BASE_URL": "http://127.0.0.1:9"}, "DEPARTURES_BASE_URL"),
            ("a path", {"DEPARTURES_BASE_URL": self.GOOD_URL + "/"}, "DEPARTURES_BASE_URL"),
            ("no token", {"DEPARTURES_TOKEN": None}, "DEPARTURES_TOKEN"),
            ("a malformed token", {"DEPARTURES_TOKEN": secret}, "DEPARTURES_TOKEN"),
        ]
        for name, env, named in cases:
            with self.subTest(name):
                full_env = {"DEPARTURES_BASE_URL": self.GOOD_URL,
                            "DEPARTURES_TOKEN": self.GOOD_TOKEN}
                full_env.update(env)
                app = Tovrane(base_url=None, env=full_env)
                app.start(wait=False)
                try:
                    self.assertEqual(app.wait(timeout=60), 1)
                    errors = [line for line in (app.stdout() + app.stderr()).splitlines()
                              if "Error: " in line]
                    self.assertEqual(len(errors), 1, app.stdout() + app.stderr())
                    self.assertIn(named, errors[0])
                    self.assertNotIn("Server started", app.stdout())
                    self.assertNotIn(secret, app.stdout() + app.stderr())
                finally:
                    app.cleanup()


class CallerGoneDuringUpstreamCallTest(unittest.TestCase):
    def test_the_lookup_runs_to_its_end_and_saves_when_the_caller_goes_away(self):
        with Sim() as sim, Tovrane(sim) as app:
            operator = Operator(app)
            operator.create_cache_collections()
            sim.fault("delay=3")
            with socket.create_connection(("127.0.0.1", app.port), timeout=10) as caller:
                caller.sendall(b"GET /getnexttovrane?from=GON&to=EEE HTTP/1.1\r\n"
                               b"Host: 127.0.0.1\r\n\r\n")
                self.assertTrue(wait_until(lambda: sim.requests(), timeout=10))
            # The caller has gone while the service is still answering.
            record = operator.wait_for_record("tovrane", "GONEEE")
            self.assertIn('"sta"', record["body"])
            self.assertIsNone(app.process.poll())


class StopDuringUpstreamCallTest(unittest.TestCase):
    def test_sigterm_while_waiting_for_the_service_ends_with_status_0(self):
        with Sim() as sim, Tovrane(sim) as app:
            sim.fault("delay=12")
            answers = []
            asker = threading.Thread(target=lambda: answers.append(
                self._ask_ignoring_reset(app)))
            asker.start()
            self.assertTrue(wait_until(lambda: sim.requests(), timeout=10))
            self.assertEqual(app.stop(timeout=30), 0)
            asker.join(timeout=30)

    @staticmethod
    def _ask_ignoring_reset(app):
        try:
            return app.get("/getnexttovrane?from=PAD&to=RDG")
        except OSError as error:
            return error


if __name__ == "__main__":
    unittest.main()
