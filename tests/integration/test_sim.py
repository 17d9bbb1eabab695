"""The departures sim itself: its answers, its faults and its bookkeeping."""

from http import client as http_client
import json
import re
import ssl
import unittest
import uuid

from harness import Sim, http

TOKEN = str(uuid.uuid4())


class SimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(token=TOKEN).start()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.reset()

    def get(self, path, headers=None, host="127.0.0.1"):
        url = f"https://{host}:{self.sim.port}{path}"
        return http("GET", url, headers=headers, context=self.sim.tls_context)

    def test_next_and_board_answers_are_all_departures_records(self):
        rfc3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
        for path, count in [(f"/next/PAD/to/RDG?accessToken={TOKEN}", 1),
                            (f"/all/PAD/to/RDG/10?accessToken={TOKEN}", 10),
                            (f"/all/PAD/to/RDG/3?accessToken={TOKEN}", 3),
                            (f"/all/PAD/to/RDG/50?accessToken={TOKEN}", 10)]:
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertIn("application/json", headers["Content-Type"])
                answer = json.loads(body)
                self.assertRegex(answer["generatedAt"], rfc3339)
                self.assertEqual(answer["crs"], "PAD")
                self.assertIsInstance(answer["filterType"], int)
                self.assertEqual(len(answer["departures"]), count)
                for departure in answer["departures"]:
                    service = departure["service"]
                    self.assertIsInstance(service["origin"], list)
                    self.assertRegex(service["std"], r"^\d\d:\d\d$")
                    self.assertIsInstance(service["etd"], str)

    def test_station_codes_are_percent_decoded_from_the_path(self):
        status, _, body = self.get(f"/next/A%20B/to/C%2FD?accessToken={TOKEN}")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["crs"], "A B")
        self.assertEqual(self.sim.requests()[0]["path"], "/next/A%20B/to/C%2FD")

    def test_token_and_path_are_checked(self):
        cases = [("/next/PAD/to/RDG?accessToken=" + str(uuid.uuid4()), 401),
                 ("/next/PAD/to/RDG", 401),
                 (f"/next/PAD/RDG?accessToken={TOKEN}", 404),
                 (f"/elsewhere?accessToken={TOKEN}", 404)]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[0], expected)

    def test_records_requests_with_their_headers(self):
        self.get(f"/next/PAD/to/RDG?accessToken={TOKEN}",
                 headers={"If-Modified-Since": "Tue, 5 Mar 2024 09:07:02 GMT"})
        self.get(f"/all/OXF/to/BTH/10?accessToken={TOKEN}", host="localhost")
        requests = self.sim.requests()
        self.assertEqual([r["path"] for r in requests], ["/next/PAD/to/RDG", "/all/OXF/to/BTH/10"])
        self.assertEqual(requests[0]["query"], f"accessToken={TOKEN}")
        self.assertEqual(requests[0]["headers"]["If-Modified-Since"],
                         "Tue, 5 Mar 2024 09:07:02 GMT")
        self.assertNotIn("If-Modified-Since", requests[1]["headers"])
        self.assertTrue(all(r["tls"] for r in requests))
        stats = self.sim.stats()
        self.assertEqual((stats["requests"], stats["next"], stats["all"]), (2, 1, 1))

    def test_keep_alive_connections_serve_several_requests(self):
        connection = http_client.HTTPSConnection("127.0.0.1", self.sim.port,
                                                 context=self.sim.tls_context)
        try:
            for _ in range(3):
                connection.request("GET", f"/next/PAD/to/RDG?accessToken={TOKEN}")
                response = connection.getresponse()
                response.read()
                self.assertEqual(response.status, 200)
        finally:
            connection.close()
        stats = self.sim.stats()
        self.assertEqual(stats["requests"], 3)
        self.assertEqual(stats["tls_connections"], 1)

    def test_certificate_needs_the_test_ca(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            http("GET", f"https://127.0.0.1:{self.sim.port}/next/A/to/B?accessToken={TOKEN}",
                 context=ssl.create_default_context())

    def test_faults_shape_the_next_answers(self):
        path = f"/next/PAD/to/RDG?accessToken={TOKEN}"
        self.sim.fault("status=500", "body=upstream exploded")
        self.assertEqual(self.get(path)[::2], (500, b"upstream exploded"))
        self.sim.answer_body(b'{"departures": null}\r\n\xff')
        self.assertEqual(self.get(path)[::2], (200, b'{"departures": null}\r\n\xff'))
        self.sim.fault("garbage")
        status, _, body = self.get(path)
        self.assertEqual(status, 200)
        self.assertRaises(ValueError, json.loads, body)
        self.sim.fault("empty")
        self.assertEqual(json.loads(self.get(path)[2])["departures"], [])
        self.sim.fault("delay=0.2")
        self.assertEqual(self.get(path)[0], 200)
        self.sim.fault("cut")
        with self.assertRaises(http_client.IncompleteRead):
            self.get(path)
        self.sim.fault("close")
        with self.assertRaises((http_client.RemoteDisconnected, ConnectionError)):
            self.get(path)
        self.sim.fault("none")
        self.assertEqual(self.get(path)[0], 200)

    def test_counted_fault_ends_by_itself_and_bad_modes_are_refused(self):
        path = f"/next/PAD/to/RDG?accessToken={TOKEN}"
        self.sim.fault("status=503", count=1)
        self.assertEqual(self.get(path)[0], 503)
        self.assertEqual(self.get(path)[0], 200)
        status, _, _ = http("POST", f"http://127.0.0.1:{self.sim.port}/_sim/fault?mode=sideways")
        self.assertEqual(status, 400)

    def test_reset_forgets_requests_and_faults(self):
        self.sim.fault("status=500")
        self.get(f"/next/PAD/to/RDG?accessToken={TOKEN}")
        self.sim.reset()
        self.assertEqual(self.sim.requests(), [])
        self.assertEqual(self.get(f"/next/PAD/to/RDG?accessToken={TOKEN}")[0], 200)


if __name__ == "__main__":
    unittest.main()
