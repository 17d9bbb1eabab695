"""GET /gettrains against tools/departures-sim over TLS: the station check before the cache, the
body passed through byte for byte and cached, in-place updates, and the fault answers."""

import json
import re
import unittest

from harness import Sim, Tovrane, wait_until
from lookups_support import (BAD_GATEWAY, GATEWAY_TIMEOUT, LookupTestCase, Operator,
                             assert_saves_report_the_missing_table, logged_since, now,
                             unique_station)


class TrainListTest(LookupTestCase):
    ROUTE = "/gettrains"
    UPSTREAM = "/all/"

    def test_miss_passes_the_body_through_and_a_hit_answers_it_from_the_cache(self):
        origin, destination = unique_station(), unique_station()
        # White space, member order and members no record type knows all reach the caller.
        answer = b'{ "zeta" : 1,\n  "departures":[ ],\t"unknown":{"x":[1 , 2]} }\n'
        self.sim.answer_body(answer, count=1)
        status, headers, body = self.ask(f"from={origin}&to={destination}")
        self.assertEqual((status, body), (200, answer))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=UTF-8")

        (call,) = self.upstream_calls()
        self.assertTrue(call["tls"])
        self.assertEqual(call["path"], f"/all/{origin}/to/{destination}/10")
        self.assertEqual(call["query"], "accessToken=" + self.token)
        names = {name.lower() for name in call["headers"]}
        self.assertNotIn("if-modified-since", names)
        self.assertNotIn("accept-encoding", names)

        key = origin + destination
        record = self.operator.wait_for_record("trains", key)
        self.assertEqual((record["from"], record["to"], record["body"]),
                         (origin, destination, answer.decode()))
        self.assertLessEqual(abs(record["ts"] - now()), 30)

        self.assertEqual(self.ask(f"from={origin}&to={destination}")[::2], (200, answer))
        self.assertEqual(len(self.upstream_calls()), 1, "a hit must not reach the service")
        self.assertIn(f"-- Cache hit train {key}", self.app.stderr())
        self.assertIn(f"$$:getTrains-- map[from:[{origin}] to:[{destination}]]\n",
                      self.app.stdout())

    def test_a_real_board_and_an_empty_body_are_answered_and_cached(self):
        for name, body in [("board", None), ("empty", b"")]:
            with self.subTest(name):
                self.sim.reset()
                if body is not None:
                    self.sim.answer_body(body, count=1)
                origin, destination = unique_station(), unique_station()
                status, _, first = self.ask(f"from={origin}&to={destination}")
                self.assertEqual(status, 200)
                if body is None:
                    self.assertLessEqual(len(json.loads(first)["departures"]), 10)
                else:
                    self.assertEqual(first, b"")
                self.operator.wait_for_record("trains", origin + destination)
                self.assertEqual(self.ask(f"from={origin}&to={destination}")[::2], (200, first))
                self.assertEqual(len(self.upstream_calls()), 1)

    def test_without_both_stations_the_answer_is_202_before_any_lookup(self):
        key = unique_station() + unique_station()
        # A fresh record whose key equals the lone station is not consulted.
        self.operator.add_record("trains", {"from": key, "to": "", "body": "cached",
                                            "ts": now(), "hash": key})
        for query in [f"from={key}", f"to={key}", "", "from=&to=X"]:
            with self.subTest(query=query):
                status, headers, body = self.ask(query)
                self.assertEqual(status, 202, body)
                self.assertEqual(headers["Content-Type"], "application/json; charset=UTF-8")
                answer = json.loads(body)
                self.assertEqual(list(answer), ["ts"])
                self.assertRegex(answer["ts"], r"^[1-9][0-9]*$")
                self.assertLessEqual(abs(int(answer["ts"]) - now()), 30)
        self.assertEqual(self.upstream_calls(), [])

    def test_only_a_fresh_record_answers_and_a_stale_one_is_updated_in_place(self):
        # Stored under the pair AB + C; asked for as A + BC, which shares the key.
        a, b = unique_station("A"), unique_station("B")
        key = a + b + "C"
        fresh = self.operator.add_record("trains", {"from": a + b, "to": "C", "body": "old",
                                                    "ts": now() - 100, "hash": key})
        self.assertEqual(self.ask(f"from={a}&to={b}C")[::2], (200, b"old"))
        self.assertEqual(self.upstream_calls(), [])

        other = unique_station("S")
        stale = self.operator.add_record("trains", {"from": other, "to": "X", "body": "old",
                                                    "ts": now() - 130, "hash": other + "X"})
        status, _, body = self.ask(f"from={other[:3]}&to={other[3:]}X")
        self.assertEqual(status, 200)
        self.assertNotEqual(body, b"old")
        updated = self.operator.wait_for_record("trains", other + "X",
                                                lambda r: r["body"] != "old")
        self.assertEqual(updated["id"], stale["id"])
        self.assertEqual(updated["created"], stale["created"])
        self.assertEqual((updated["from"], updated["to"]), (other, "X"), "first insert's stations")
        self.assertEqual(updated["body"], body.decode())
        self.assertEqual(len(self.operator.records_with("trains", other + "X")), 1)
        (kept,) = self.operator.records_with("trains", key)
        self.assertEqual((kept["id"], kept["body"]), (fresh["id"], "old"), "a hit writes nothing")

    def test_upstream_faults_are_502_or_504_and_nothing_is_cached(self):
        cases = [
            ("status 500 with an error text", ("status=500", "body=oops"), BAD_GATEWAY),
            ("status 401 with an empty body", ("status=401", "body="), BAD_GATEWAY),
            ("body cut off", ("cut",), BAD_GATEWAY),
            ("no answer within 15 seconds", ("delay=25",), GATEWAY_TIMEOUT),
        ]
        for name, modes, expected in cases:
            with self.subTest(name):
                self.sim.reset()
                self.sim.fault(*modes)
                origin, destination = unique_station(), unique_station()
                status, _, body = self.ask(f"from={origin}&to={destination}")
                self.assertEqual((status, json.loads(body)), (expected["code"], expected))
                self.sim.reset()
                status, _, body = self.ask(f"from={origin}&to={destination}")
                self.assertEqual(status, 200)
                self.assertNotEqual(body, b"oops")
                self.assertEqual(len(self.upstream_calls()), 1, "nothing was cached")
        self.assertIsNone(self.app.process.poll(), "the server keeps serving")
        self.assertNotIn(self.token, self.app.stderr() + self.app.stdout())
        self.assertRegex(self.app.stderr(), re.compile(r"-- url: /all/\S+/10\?accessToken=\n"))

    def test_a_departures_record_under_a_failing_status_is_used_like_any_other(self):
        self.sim.fault("status=503")
        origin, destination = unique_station(), unique_station()
        status, _, body = self.ask(f"from={origin}&to={destination}")
        self.assertEqual(status, 200, body)
        self.assertIn("departures", json.loads(body))
        self.operator.wait_for_record("trains", origin + destination)
        self.assertEqual(self.ask(f"from={origin}&to={destination}")[::2], (200, body))
        self.assertEqual(len(self.upstream_calls()), 1, "cached like any other answer")

    def test_writes_to_trains_never_touch_tovrane(self):
        before = self.operator.records("tovrane")
        origin, destination = unique_station(), unique_station()
        self.assertEqual(self.ask(f"from={origin}&to={destination}")[0], 200)
        self.operator.wait_for_record("trains", origin + destination)
        self.assertEqual(self.operator.records("tovrane"), before)


class TrainListLogLinesTest(unittest.TestCase):
    """The raw entry line on standard output, and the logger's lines of the handler and the writer,
    exactly and in order, for a miss, a hit, an update and a 202."""

    def test_each_path_logs_its_lines_in_order(self):
        with Sim() as sim, Tovrane(sim) as app:
            operator = Operator(app)
            operator.create_cache_collections()

            mark, out_mark = len(app.stderr()), len(app.stdout())
            self.assertEqual(app.get("/gettrains?to=RDG&from=PAD")[0], 200)
            self.assertTrue(wait_until(
                lambda: "-- Insert new train" in logged_since(app, mark), timeout=15))
            lines = logged_since(app, mark)
            self.assertRegex(lines[0], r"^-- [1-9][0-9]*$")
            self.assertLessEqual(abs(int(lines[0][3:]) - now()), 30)
            self.assertEqual(lines[1:], [
                "-- From: PAD",
                "-- To: RDG",
                "-- Got something to search for",
                "-- url: /all/PAD/to/RDG/10?accessToken=",
                f"-- full url: {sim.base_url}/all/PAD/to/RDG/10?accessToken=",
                "$$:saveTrainRec",
                "-- Insert new train",
            ])
            self.assertEqual(app.stdout()[out_mark:], "$$:getTrains-- map[from:[PAD] to:[RDG]]\n")

            # The insert line comes before the insert itself: wait for the row.
            operator.wait_for_record("trains", "PADRDG")
            mark = len(app.stderr())
            self.assertEqual(app.get("/gettrains?from=PAD&to=RDG")[0], 200)
            self.assertEqual(logged_since(app, mark)[1:], [
                "-- From: PAD", "-- To: RDG", "-- Got something to search for",
                "-- Cache hit train PADRDG"])

            operator.add_record("trains", {"from": "OLD", "to": "X", "body": "old",
                                           "ts": now() - 121, "hash": "OLDX"})
            mark = len(app.stderr())
            self.assertEqual(app.get("/gettrains?from=OLD&to=X")[0], 200)
            self.assertTrue(wait_until(
                lambda: "-- Update train" in logged_since(app, mark), timeout=15))
            self.assertEqual(logged_since(app, mark)[-3:], [
                f"-- full url: {sim.base_url}/all/OLD/to/X/10?accessToken=",
                "$$:saveTrainRec", "-- Update train"])

            # A 202 logs nothing after the stations, and its ts is the second it logged.
            mark, out_mark = len(app.stderr()), len(app.stdout())
            status, _, body = app.get("/gettrains?to=RDG")
            self.assertEqual(status, 202)
            self.assertEqual(logged_since(app, mark),
                             ["-- " + json.loads(body)["ts"], "-- From: ", "-- To: RDG"])
            self.assertEqual(app.stdout()[out_mark:], "$$:getTrains-- map[to:[RDG]]\n")


class TrainListWithoutCollectionsTest(unittest.TestCase):
    def test_the_service_still_answers_and_each_save_reports_the_missing_table(self):
        assert_saves_report_the_missing_table(self, "/gettrains?from=PAD&to=RDG",
                                              "/all/PAD/to/RDG/10", "saveTrainRec")


if __name__ == "__main__":
    unittest.main()
