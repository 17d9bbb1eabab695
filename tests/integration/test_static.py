"""GET /* through the built binary: names and path cleaning, conditional and range requests,
content types and the front door's headers, against a public/ directory made at test time.

Requests whose path http.client or urllib would reshape ("//name", "..", stray escapes) go out
over a raw socket, so the server sees exactly the bytes written here."""

import email.utils
from http import client as http_client
import io
import json
import os
import re
import socket
import struct
import time
import unittest
import uuid

from harness import Tovrane, http, raw_send

# No lookup is made in these tests: the departures service is never called.
UNUSED_UPSTREAM = "https://127.0.0.1:9"

INDEX = b"<!doctype html><title>root index</title>\n"
ALPHA = b"alpha file\n"
SUB_INDEX = b"<!doctype html><title>sub index</title>\n"
PAGE = b"page inside sub\n"
DOT = b"hidden but served\n"
PLAIN = b"just some words without an extension\n"
HTML_NO_EXT = b"<HTML><body>sniffed</body></HTML>\n"
DIGITS = b"0123456789"
SECRET = b"outside the public directory\n"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(16)
BLOB = b"\x00\x02\x03binary"

# A fixed modification time with a fraction of a second: conditional requests compare whole
# seconds, so the fraction must not make an equal date count as older.
MTIME_NS = 1_700_000_000_750_000_000
MTIME_TEXT = email.utils.formatdate(1_700_000_000, usegmt=True)  # Tue, 14 Nov 2023 22:13:20 GMT
EARLIER_TEXT = email.utils.formatdate(1_700_000_000 - 1, usegmt=True)
LATER_TEXT = email.utils.formatdate(1_700_000_000 + 1, usegmt=True)

NOT_FOUND = {"code": 404, "message": "Not Found.", "data": {}}
GENERIC_400 = {"code": 400, "message": "Something went wrong while processing your request.",
               "data": {}}

HTML = "text/html; charset=utf-8"
TEXT = "text/plain; charset=utf-8"
JSON_ERROR = "application/json; charset=UTF-8"


class _Wire:
    """Lets http.client parse an answer that was read off a raw socket."""

    def __init__(self, data):
        self._data = data

    def makefile(self, mode):
        return io.BytesIO(self._data)


def parse_answer(data):
    answer = http_client.HTTPResponse(_Wire(data))
    answer.begin()
    return answer.status, answer.headers, answer.read()


class StaticRouteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Tovrane(token=str(uuid.uuid4()), base_url=UNUSED_UPSTREAM, files={
            "index.html": INDEX,
            "alpha.txt": ALPHA,
            "digits.txt": DIGITS,
            "empty.txt": b"",
            ".hidden": DOT,
            "notes": PLAIN,
            "page": HTML_NO_EXT,
            "style.css": b"body { color: red }\n",
            "SHOUT.CSS": b"p {}\n",
            "picture": PNG,
            "blob": BLOB,
            "app.js": b"console.log(1);\n",
            "sub/index.html": SUB_INDEX,
            "sub/page.txt": PAGE,
            "noindex/file.txt": b"x",
        }).start()
        cls.public = os.path.join(cls.app.workdir, "public")
        # A file beside public/ that no name may reach, and a link inside that the operator made.
        with open(os.path.join(cls.app.workdir, "secret.txt"), "wb") as f:
            f.write(SECRET)
        os.symlink(os.path.join(cls.app.workdir, "secret.txt"),
                   os.path.join(cls.public, "linked.txt"))
        for folder, _, names in os.walk(cls.public):
            for name in names:
                os.utime(os.path.join(folder, name), ns=(MTIME_NS, MTIME_NS))

    @classmethod
    def tearDownClass(cls):
        cls.app.cleanup()

    def get(self, target, headers=()):
        """GET `target` exactly as written, over a raw socket."""
        lines = [f"GET {target} HTTP/1.1", f"Host: 127.0.0.1:{self.app.port}",
                 "Connection: close"]
        lines += [f"{name}: {value}" for name, value in headers]
        data = raw_send(self.app.port, "\r\n".join(lines) + "\r\n\r\n")
        self.assertTrue(data, f"no answer to {target}")
        return parse_answer(data)

    def assertFrontDoorHeaders(self, headers, what):
        self.assertEqual(headers["X-XSS-Protection"], "1; mode=block", what)
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff", what)
        self.assertEqual(headers["X-Frame-Options"], "SAMEORIGIN", what)
        vary = [v.strip() for value in headers.get_all("Vary") or [] for v in value.split(",")]
        self.assertIn("Origin", vary, what)
        self.assertIsNone(headers["Cache-Control"], what)
        self.assertIsNone(headers["ETag"], what)

    def test_names_and_cleaning(self):
        # (target, status, body or JSON error answer, content type)
        cases = [
            ("/", 200, INDEX, HTML),
            ("/index.html", 200, INDEX, HTML),
            ("/alpha.txt", 200, ALPHA, TEXT),
            ("/sub", 200, SUB_INDEX, HTML),           # a directory serves its index, no redirect
            ("/sub/", 200, SUB_INDEX, HTML),
            ("/sub/page.txt", 200, PAGE, TEXT),
            ("/sub/../alpha.txt", 200, ALPHA, TEXT),  # ".." that stays inside
            ("/sub/./page.txt", 200, PAGE, TEXT),
            ("/sub//page.txt", 200, PAGE, TEXT),
            ("//alpha.txt", 200, ALPHA, TEXT),        # one leading slash is removed
            ("///alpha.txt", 404, NOT_FOUND, JSON_ERROR),  # still rooted after that
            ("////alpha.txt", 404, NOT_FOUND, JSON_ERROR),
            ("/../secret.txt", 404, NOT_FOUND, JSON_ERROR),
            ("/sub/../../secret.txt", 404, NOT_FOUND, JSON_ERROR),
            ("/..", 404, NOT_FOUND, JSON_ERROR),
            ("/..%2Fsecret.txt", 404, NOT_FOUND, JSON_ERROR),
            ("/sub%2F..%2F..%2Fsecret.txt", 404, NOT_FOUND, JSON_ERROR),
            ("/sub%2Fpage.txt", 200, PAGE, TEXT),     # an escaped slash is a separator
            ("/sub%2F..%2Falpha.txt", 200, ALPHA, TEXT),
            ("/sub%252Fpage.txt", 200, PAGE, TEXT),   # decoded a second time by the route
            ("/%61lpha.txt", 200, ALPHA, TEXT),
            ("/alpha%25zz", 400, GENERIC_400, JSON_ERROR),  # a stray "%" after the first decoding
            ("/alpha%25", 400, GENERIC_400, JSON_ERROR),
            ("/missing.html", 404, NOT_FOUND, JSON_ERROR),  # never index.html
            ("/sub/missing", 404, NOT_FOUND, JSON_ERROR),
            ("/noindex", 404, NOT_FOUND, JSON_ERROR),  # a directory without index.html
            ("/alpha.txt/", 200, ALPHA, TEXT),        # the trailing slash is cleaned away
            ("/alpha.txt/x", 404, NOT_FOUND, JSON_ERROR),
            ("/.hidden", 200, DOT, TEXT),
            ("/linked.txt", 200, SECRET, TEXT),       # symbolic links are followed
            ("/bad%FF", 404, NOT_FOUND, JSON_ERROR),  # not valid UTF-8
            ("/bad%2500", 404, NOT_FOUND, JSON_ERROR),  # a NUL byte
            ("/style.css", 200, b"body { color: red }\n", "text/css; charset=utf-8"),
            ("/app.js", 200, b"console.log(1);\n", "text/javascript; charset=utf-8"),
            ("/notes", 200, PLAIN, TEXT),             # sniffed
            ("/page", 200, HTML_NO_EXT, HTML),        # sniffed
            ("/picture", 200, PNG, "image/png"),
            ("/blob", 200, BLOB, "application/octet-stream"),
            ("/SHOUT.CSS", 200, b"p {}\n", "text/css; charset=utf-8"),  # extension in lower case
            ("/gettrains/", 404, NOT_FOUND, JSON_ERROR),  # only begins like a lookup route
            ("/gettrainsx", 404, NOT_FOUND, JSON_ERROR),
        ]
        for target, status, expected, content_type in cases:
            with self.subTest(target=target):
                code, headers, body = self.get(target)
                self.assertEqual(code, status, body)
                self.assertEqual(headers["Content-Type"], content_type)
                if isinstance(expected, dict):
                    self.assertEqual(json.loads(body), expected)
                else:
                    self.assertEqual(body, expected)
                    self.assertEqual(headers["Content-Length"], str(len(expected)))
                    self.assertEqual(headers["Last-Modified"], MTIME_TEXT)
                    self.assertEqual(headers["Accept-Ranges"], "bytes")
                self.assertFrontDoorHeaders(headers, target)

    def test_conditional_requests(self):
        # (headers, status, body); a 304 or 412 has no body.
        cases = [
            ([("If-Modified-Since", MTIME_TEXT)], 304, b""),
            ([("If-Modified-Since", LATER_TEXT)], 304, b""),
            ([("If-Modified-Since", EARLIER_TEXT)], 200, DIGITS),
            ([("If-Modified-Since", "not a date")], 200, DIGITS),
            ([("If-None-Match", "*")], 304, b""),
            ([("If-None-Match", '"abc"'), ("If-Modified-Since", MTIME_TEXT)], 200, DIGITS),
            ([("If-Match", "*")], 200, DIGITS),
            ([("If-Match", '"abc"')], 412, b""),
            ([("If-Unmodified-Since", MTIME_TEXT)], 200, DIGITS),
            ([("If-Unmodified-Since", EARLIER_TEXT)], 412, b""),
            ([("Range", "bytes=2-3"), ("If-Range", MTIME_TEXT)], 206, b"23"),
            ([("Range", "bytes=2-3"), ("If-Range", EARLIER_TEXT)], 200, DIGITS),
            ([("Range", "bytes=2-3"), ("If-Range", '"abc"')], 200, DIGITS),
        ]
        for headers, status, expected in cases:
            with self.subTest(headers=headers):
                code, answer, body = self.get("/digits.txt", headers)
                self.assertEqual(code, status, body)
                self.assertEqual(body, expected)
                if status == 304:
                    for name in ("Content-Type", "Content-Length", "Content-Encoding"):
                        self.assertIsNone(answer[name], name)
                    self.assertEqual(answer["Last-Modified"], MTIME_TEXT)
                self.assertFrontDoorHeaders(answer, headers)

    def test_ranges(self):
        size = len(DIGITS)
        # (target, Range, status, body, Content-Range)
        cases = [
            ("/digits.txt", "bytes=0-0", 206, b"0", f"bytes 0-0/{size}"),
            ("/digits.txt", "bytes=3-5", 206, b"345", f"bytes 3-5/{size}"),
            ("/digits.txt", "bytes=7-", 206, b"789", f"bytes 7-9/{size}"),
            ("/digits.txt", "bytes=-2", 206, b"89", f"bytes 8-9/{size}"),
            ("/digits.txt", "bytes=8-100", 206, b"89", f"bytes 8-9/{size}"),
            ("/digits.txt", "bytes=10-", 416, b"invalid range: failed to overlap\n",
             f"bytes */{size}"),
            ("/digits.txt", "bytes=50-60", 416, b"invalid range: failed to overlap\n",
             f"bytes */{size}"),
            ("/digits.txt", "bytes=-0", 416, b"invalid range: failed to overlap\n",
             f"bytes */{size}"),
            ("/digits.txt", "bytes=x-y", 416, b"invalid range\n", None),
            ("/digits.txt", "items=0-1", 416, b"invalid range\n", None),
            ("/digits.txt", "bytes=5-2", 416, b"invalid range\n", None),
            ("/digits.txt", "bytes=0-9,0-9", 200, DIGITS, None),  # more than the file: ignored
            ("/empty.txt", "bytes=0-0", 200, b"", None),          # an empty file ignores Range
            ("/empty.txt", "bytes=5-", 200, b"", None),
            ("/empty.txt", "bytes=-1", 200, b"", None),
        ]
        for target, range_header, status, expected, content_range in cases:
            with self.subTest(target=target, range=range_header):
                code, headers, body = self.get(target, [("Range", range_header)])
                self.assertEqual(code, status, body)
                self.assertEqual(body, expected)
                self.assertEqual(headers["Content-Length"], str(len(expected)))
                self.assertEqual(headers["Content-Range"], content_range)
                if status == 416:
                    self.assertEqual(headers["Content-Type"], TEXT)
                self.assertFrontDoorHeaders(headers, range_header)

    def test_several_ranges_are_multipart(self):
        code, headers, body = self.get("/digits.txt", [("Range", "bytes=0-1,5-6")])
        self.assertEqual(code, 206)
        match = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", headers["Content-Type"])
        self.assertIsNotNone(match, headers["Content-Type"])
        self.assertEqual(headers["Content-Length"], str(len(body)))
        self.assertIsNone(headers["Content-Range"])
        boundary = match.group(1).encode()
        parts = body.split(b"--" + boundary)
        self.assertEqual(parts[0], b"")
        self.assertEqual(parts[-1], b"--\r\n")
        found = []
        for part in parts[1:-1]:
            head, _, content = part.strip(b"\r\n").partition(b"\r\n\r\n")
            fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n"))
            found.append((fields[b"Content-Range"], fields[b"Content-Type"], content))
        self.assertEqual(found, [(b"bytes 0-1/10", TEXT.encode(), b"01"),
                                 (b"bytes 5-6/10", TEXT.encode(), b"56")])
        # The boundary is drawn at random for each answer.
        other = self.get("/digits.txt", [("Range", "bytes=0-1,5-6")])[1]["Content-Type"]
        self.assertNotEqual(other, headers["Content-Type"])

    def test_changes_on_disk_are_seen_by_the_next_request(self):
        path = os.path.join(self.public, "changing.txt")
        self.assertEqual(self.get("/changing.txt")[0], 404)
        with open(path, "wb") as f:
            f.write(b"first")
        self.assertEqual(self.get("/changing.txt")[2], b"first")
        with open(path, "wb") as f:
            f.write(b"second, longer")
        code, headers, body = self.get("/changing.txt")
        self.assertEqual((code, body), (200, b"second, longer"))
        self.assertEqual(headers["Content-Length"], "14")
        os.remove(path)
        self.assertEqual(self.get("/changing.txt")[0], 404)

    def test_answers_without_modification_time_have_no_last_modified(self):
        path = os.path.join(self.public, "epoch.txt")
        with open(path, "wb") as f:
            f.write(b"old")
        os.utime(path, ns=(0, 0))
        code, headers, body = self.get("/epoch.txt", [("If-Modified-Since", MTIME_TEXT)])
        self.assertEqual((code, body), (200, b"old"))
        self.assertIsNone(headers["Last-Modified"])

    def test_a_large_file_streams_whole(self):
        size = 200 * 1024 * 1024
        path = os.path.join(self.public, "large.bin")
        with open(path, "wb") as f:  # sparse: only the marked bytes take space
            f.seek(size // 2)
            f.write(b"M")
            f.seek(size - 3)
            f.write(b"END")
        self.addCleanup(os.remove, path)

        connection = http_client.HTTPConnection("127.0.0.1", self.app.port, timeout=120)
        self.addCleanup(connection.close)
        connection.request("GET", "/large.bin")
        answer = connection.getresponse()
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.headers["Content-Length"], str(size))
        received, tail = 0, b""
        while True:
            chunk = answer.read(1 << 20)
            if not chunk:
                break
            received += len(chunk)
            tail = (tail + chunk)[-3:]
        self.assertEqual(received, size)
        self.assertEqual(tail, b"END")

        for range_header, expected, content_range in [
            ("bytes=-1", b"D", f"bytes {size - 1}-{size - 1}/{size}"),
            (f"bytes={size // 2}-{size // 2}", b"M", f"bytes {size // 2}-{size // 2}/{size}"),
        ]:
            code, headers, body = self.get("/large.bin", [("Range", range_header)])
            self.assertEqual((code, body), (206, expected))
            self.assertEqual(headers["Content-Range"], content_range)

    def test_a_download_dropped_midway_fails_only_its_connection(self):
        path = os.path.join(self.public, "dropped.bin")
        with open(path, "wb") as f:  # more than the sockets' buffers hold
            f.write(os.urandom(4 * 1024 * 1024))
        self.addCleanup(os.remove, path)
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", self.app.port), timeout=10) as sock:
                sock.sendall(f"GET /dropped.bin HTTP/1.1\r\nHost: 127.0.0.1:{self.app.port}"
                             "\r\n\r\n".encode())
                self.assertTrue(sock.recv(4096))
                # Closed with a reset while the file is still being sent.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            time.sleep(0.2)
        status, _, body = http("GET", self.app.url("/alpha.txt"))
        self.assertEqual((status, body), (200, ALPHA))
        self.assertIsNone(self.app.process.poll())

    def test_plain_client_sees_the_same_index(self):
        status, headers, body = http("GET", self.app.url("/"), headers={"Origin": "http://x.test"})
        self.assertEqual((status, body), (200, INDEX))
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertFrontDoorHeaders(headers, "/ with Origin")


class MissingPublicDirectoryTest(unittest.TestCase):
    def test_every_name_is_not_found(self):
        with Tovrane(token=str(uuid.uuid4()), base_url=UNUSED_UPSTREAM) as app:
            os.rmdir(os.path.join(app.workdir, "public"))
            for path in ("/", "/index.html", "/x"):
                with self.subTest(path=path):
                    status, headers, body = app.get(path)
                    self.assertEqual(status, 404)
                    self.assertEqual(json.loads(body), NOT_FOUND)


if __name__ == "__main__":
    unittest.main()
