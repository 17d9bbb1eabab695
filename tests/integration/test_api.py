"""The host's accounts, tokens and REST API, through the built binary."""

import concurrent.futures
import json
import os
import sqlite3
import subprocess
import unittest
import uuid

from harness import Tovrane, http, wait_until

ADMIN = "admin@example.com"
PASSWORD = "correct-horse-1"
# No lookup is made in these tests: the departures service is never called.
UNUSED_UPSTREAM = "https://127.0.0.1:9"


def admin_command(app, *args, input=None):
    """Runs `tovrane admin ARGS --dir DATA` and returns (exit status, stdout, stderr)."""
    done = subprocess.run([app.binary, "admin", *args, "--dir", app.data_dir, "--dev=false"],
                          capture_output=True, text=True, errors="replace", timeout=60,
                          input=input)
    return done.returncode, done.stdout, done.stderr


class ApiServer(unittest.TestCase):
    """One server for the class, with one administrator signed in."""

    @classmethod
    def setUpClass(cls):
        cls.app = Tovrane(token=str(uuid.uuid4()), base_url=UNUSED_UPSTREAM).start()
        status, out, err = admin_command(cls.app, "create", ADMIN, PASSWORD)
        assert status == 0, out + err
        cls.token = cls.login(ADMIN, PASSWORD)[2]["token"]

    @classmethod
    def tearDownClass(cls):
        cls.app.cleanup()

    @classmethod
    def call(cls, method, path, body=None, token=None, raw_body=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = token
        data = raw_body if raw_body is not None else (None if body is None else json.dumps(body))
        status, answer_headers, answer = http(method, cls.app.url(path), headers=headers, body=data)
        return status, answer_headers, json.loads(answer) if answer.strip() else None

    @classmethod
    def login(cls, identity, password, path="/api/admins/auth-with-password"):
        return cls.call("POST", path, {"identity": identity, "password": password})

    def admin(self, method, path, body=None):
        return self.call(method, path, body, token=self.token)

    def assertErrorAnswer(self, answer, status, message=None):
        code, _, body = answer
        self.assertEqual(code, status, body)
        self.assertEqual(list(body), ["code", "message", "data"])
        self.assertEqual(body["code"], status)
        self.assertEqual(body["data"], {})
        if message is not None:
            self.assertEqual(body["message"], message)


class AdminCommandTest(unittest.TestCase):
    def test_create_update_delete_and_their_refusals(self):
        with Tovrane(token=str(uuid.uuid4()), base_url=UNUSED_UPSTREAM) as app:
            status, out, _ = admin_command(app, "create", "ops@example.com", "0123456789")
            self.assertEqual((status, out), (0, "Successfully created new admin ops@example.com!\n"))
            refusals = [
                (("create", "not-an-email", "0123456789"), "email"),
                (("create", "x@example.com", "short"), "10 characters"),
                # Bytes that are not UTF-8 (a Latin-1 shell): no JSON sign-in could carry them.
                (("create", "caf\udce9@example.com", "0123456789"), "email"),
                (("create", "x@example.com", "0123456789\udce9"), "UTF-8"),
                (("create", "OPS@example.com", "0123456789"), "already exists"),
                (("update", "nobody@example.com", "0123456789"), "nobody@example.com"),
                (("delete", "nobody@example.com"), "nobody@example.com"),
                (("delete",), "usage"),
                (("rename", "ops@example.com"), "usage"),
            ]
            for args, fragment in refusals:
                with self.subTest(args=args):
                    status, out, err = admin_command(app, *args)
                    self.assertEqual(status, 1)
                    self.assertIn(fragment, err)
                    self.assertNotIn("0123456789", out + err)
            self.assertEqual(admin_command(app, "update", "ops@example.com", "9876543210")[0], 0)
            self.assertEqual(admin_command(app, "delete", "ops@example.com")[0], 0)
            # The password is stored only as an Argon2id hash.
            with sqlite3.connect(os.path.join(app.data_dir, "data.db")) as db:
                self.assertEqual(db.execute("SELECT count(*) FROM _admins").fetchone()[0], 0)


class RoutingAndLoginTest(ApiServer):
    def test_health_page_redirect_and_unknown_api_paths(self):
        status, _, body = self.call("GET", "/api/health")
        self.assertEqual((status, body), (200, {"code": 200, "message": "API is healthy.", "data": {}}))
        for method in ("GET", "POST", "DELETE"):
            self.assertErrorAnswer(self.call(method, "/api/nothing/here"), 404, "Not Found.")
        status, headers, _ = http("GET", self.app.url("/_"))
        self.assertEqual((status, headers["Location"]), (307, "_/"))
        status, headers, page = http("GET", self.app.url("/_/"))
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn(b"<html", page)

    def test_a_password_left_off_the_command_line_is_read_from_standard_input(self):
        email = "typed@example.com"
        status, out, err = admin_command(self.app, "create", email, input="typed-secret-1\n")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(self.login(email, "typed-secret-1")[0], 200)
        status, out, err = admin_command(self.app, "update", email, input="typed-secret-2\r\n")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(self.login(email, "typed-secret-2")[0], 200)
        status, _, err = admin_command(self.app, "update", email, input="")
        self.assertEqual(status, 1)
        self.assertIn("No password given", err)
        self.assertEqual(self.login(email, "typed-secret-2")[0], 200, "unchanged")

    def test_wrong_logins_are_refused_alike(self):
        for identity, password in [(ADMIN, "wrong-password"), ("nobody@example.com", PASSWORD),
                                   (ADMIN, ""), ("", PASSWORD)]:
            with self.subTest(identity=identity, password=password):
                self.assertErrorAnswer(self.login(identity, password), 400,
                                       "Failed to authenticate.")
        self.assertErrorAnswer(self.call("POST", "/api/admins/auth-with-password",
                                         raw_body="{not json"), 400)

    def test_login_answers_a_token_and_the_admin_without_secrets(self):
        status, _, body = self.login(ADMIN, PASSWORD)
        self.assertEqual(status, 200)
        self.assertEqual(sorted(body["admin"]), ["created", "email", "id", "updated"])
        self.assertEqual(body["admin"]["email"], ADMIN)
        # With and without "Bearer ".
        for value in (body["token"], "Bearer " + body["token"]):
            self.assertEqual(self.call("GET", "/api/settings", token=value)[0], 200)

    def test_admin_routes_refuse_missing_forged_and_truncated_tokens(self):
        head, payload, signature = self.token.split(".")
        forged = f"{head}.{payload}.{signature[::-1]}"
        for token in (None, "garbage", self.token[:-3], forged, f"{head}.{payload}."):
            for method, path in (("GET", "/api/collections"), ("GET", "/api/settings"),
                                 ("GET", "/api/logs"), ("POST", "/api/collections")):
                with self.subTest(token=token, path=path, method=method):
                    self.assertErrorAnswer(self.call(method, path, {"name": "x"}, token=token), 401)
        status, _, _ = self.admin("GET", "/api/collections/x")
        self.assertEqual(status, 404)  # no collection x was made by the refused calls

    def test_password_change_and_deletion_invalidate_tokens(self):
        email = "second@example.com"
        self.assertEqual(admin_command(self.app, "create", email, "first-password")[0], 0)
        old = self.login(email, "first-password")[2]["token"]
        self.assertEqual(self.call("GET", "/api/settings", token=old)[0], 200)
        self.assertEqual(admin_command(self.app, "update", email, "second-password")[0], 0)
        self.assertErrorAnswer(self.call("GET", "/api/settings", token=old), 401)
        self.assertErrorAnswer(self.login(email, "first-password"), 400)
        new = self.login(email, "second-password")[2]["token"]
        self.assertEqual(admin_command(self.app, "delete", email)[0], 0)
        self.assertErrorAnswer(self.call("GET", "/api/settings", token=new), 401)


class LoginFloodTest(ApiServer):
    def test_a_flood_of_wrong_logins_is_cut_off_and_the_server_keeps_serving(self):
        answers = [self.login(ADMIN, "wrong-password-%d" % i)[0] for i in range(40)]
        self.assertEqual(set(answers[:30]), {400})
        self.assertEqual(set(answers[30:]), {429})
        # The right password is refused too while the address is cut off.
        self.assertErrorAnswer(self.login(ADMIN, PASSWORD), 429)
        self.assertEqual(self.call("GET", "/api/health")[0], 200)
        self.assertEqual(self.admin("GET", "/api/settings")[0], 200)


TRAINS = {"name": "trains", "type": "base",
          "fields": [{"name": "from", "type": "text"}, {"name": "to", "type": "text"},
                     {"name": "body", "type": "text"}, {"name": "ts", "type": "number"},
                     {"name": "hash", "type": "text"}],
          "indexes": [{"fields": ["hash"], "unique": False}]}


class CollectionsTest(ApiServer):
    def db(self):
        return sqlite3.connect(os.path.join(self.app.data_dir, "data.db"))

    def columns(self, table):
        with self.db() as db:
            return [(r[1], r[2], r[3], r[4]) for r in db.execute(f'PRAGMA table_info("{table}")')]

    def test_create_lays_the_table_out_as_the_record_store_does(self):
        status, _, body = self.admin("POST", "/api/collections", TRAINS)
        self.assertEqual(status, 200, body)
        self.assertEqual([(f["name"], f["type"]) for f in body["fields"]],
                         [(f["name"], f["type"]) for f in TRAINS["fields"]])
        self.assertEqual(self.columns("trains"), [
            ("id", "TEXT", 1, "'r'||lower(hex(randomblob(7)))"),
            ("created", "TEXT", 1, "strftime('%Y-%m-%d %H:%M:%fZ')"),
            ("updated", "TEXT", 1, "strftime('%Y-%m-%d %H:%M:%fZ')"),
            ("from", "TEXT", 1, "''"), ("to", "TEXT", 1, "''"), ("body", "TEXT", 1, "''"),
            ("ts", "NUMERIC", 1, "0"), ("hash", "TEXT", 1, "''")])
        with self.db() as db:
            indexes = db.execute("SELECT sql FROM sqlite_master WHERE type='index' "
                                 "AND tbl_name='trains' AND sql IS NOT NULL").fetchall()
        self.assertEqual(len(indexes), 1)
        self.assertIn('("hash")', indexes[0][0])
        self.assertNotIn("UNIQUE", indexes[0][0])
        status, _, listed = self.admin("GET", "/api/collections")
        self.assertIn("trains", [c["name"] for c in listed["items"]])
        self.assertEqual(self.admin("GET", "/api/collections/TRAINS")[2]["id"], body["id"])

    def test_bad_names_and_fields_are_refused(self):
        cases = [
            {"name": "bad name"}, {"name": "1abc"}, {"name": "x\"; DROP TABLE _admins; --"},
            {"name": "_admins"}, {"name": "_collections"}, {"name": "sqlite_master"},
            {"name": "users"}, {"name": "USERS"},
            {"name": "ok1", "fields": [{"name": "id", "type": "text"}]},
            {"name": "ok2", "fields": [{"name": "Created", "type": "text"}]},
            {"name": "ok3", "fields": [{"name": "a b", "type": "text"}]},
            {"name": "ok4", "fields": [{"name": "a", "type": "text"}, {"name": "A", "type": "number"}]},
            {"name": "ok5", "fields": [{"name": "a", "type": "blob"}]},
            {"name": "ok6", "fields": [{"name": "a", "type": "text"}], "indexes": [{"fields": ["b"]}]},
            {"name": "ok7", "type": "view"},
        ]
        for body in cases:
            with self.subTest(body=body):
                self.assertErrorAnswer(self.admin("POST", "/api/collections", body), 400)
        with self.db() as db:
            tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        self.assertTrue({"_admins", "users"} <= tables)
        self.assertFalse({"ok1", "ok2", "ok3", "ok4", "ok5", "ok6", "ok7"} & tables)

    def test_index_names_match_the_columns_exactly(self):
        # As a field's name, a built-in column's is matched as written: "ID" names no column.
        for names in (["ID"], ["Created"], ["a", "UPDATED"], ["A"]):
            with self.subTest(names=names):
                self.assertErrorAnswer(self.admin("POST", "/api/collections", {
                    "name": "exact", "fields": [{"name": "a", "type": "text"}],
                    "indexes": [{"fields": names}]}), 400,
                    "An index names a field that the collection lacks.")
        status, _, made = self.admin("POST", "/api/collections", {
            "name": "exact", "fields": [{"name": "a", "type": "text"}],
            "indexes": [{"fields": ["a", "created"]}]})
        self.assertEqual(status, 200, made)
        self.assertEqual(made["indexes"][0]["fields"], ["a", "created"])

    def test_rename_add_remove_fields_then_drop(self):
        status, _, made = self.admin("POST", "/api/collections", {
            "name": "things", "fields": [{"name": "a", "type": "text"}, {"name": "b", "type": "number"}]})
        self.assertEqual(status, 200, made)
        a, b = made["fields"]
        self.admin("POST", "/api/collections/things/records", {"a": "kept", "b": 2})
        status, _, changed = self.admin("PATCH", "/api/collections/things", {
            "name": "stuff",
            "fields": [{"id": a["id"], "name": "title", "type": "text"}, {"name": "done", "type": "bool"}],
            "indexes": [{"fields": ["title"], "unique": True}]})
        self.assertEqual(status, 200, changed)
        self.assertEqual([f["name"] for f in changed["fields"]], ["title", "done"])
        self.assertEqual(changed["fields"][0]["id"], a["id"])
        self.assertEqual([c[0] for c in self.columns("stuff")][3:], ["title", "done"])
        items = self.admin("GET", "/api/collections/stuff/records")[2]["items"]
        self.assertEqual([(i["title"], i["done"]) for i in items], [("kept", False)])
        self.assertErrorAnswer(self.admin("PATCH", "/api/collections/stuff", {
            "fields": [{"id": a["id"], "name": "title", "type": "number"}]}), 400)
        self.assertErrorAnswer(self.admin("PATCH", "/api/collections/stuff", {
            "fields": [{"id": b["id"], "name": "gone", "type": "number"}]}), 400)
        self.assertEqual(self.admin("DELETE", "/api/collections/stuff")[0], 204)
        self.assertErrorAnswer(self.admin("GET", "/api/collections/stuff"), 404,
                               "The requested resource wasn't found.")
        self.assertEqual(self.columns("stuff"), [])

    def test_a_field_id_given_twice_is_refused_and_the_table_keeps_its_columns(self):
        status, _, made = self.admin("POST", "/api/collections", {
            "name": "twice", "fields": [{"name": "a", "type": "text"}]})
        self.assertEqual(status, 200, made)
        field_id = made["fields"][0]["id"]
        self.assertErrorAnswer(self.admin("PATCH", "/api/collections/twice", {
            "fields": [{"id": field_id, "name": "a"}, {"id": field_id, "name": "b"}]}), 400,
            f"The field id {field_id} is used twice.")
        self.assertEqual([f["name"] for f in self.admin("GET", "/api/collections/twice")[2]["fields"]],
                         ["a"])
        self.assertEqual([c[0] for c in self.columns("twice")][3:], ["a"])
        status, _, record = self.admin("POST", "/api/collections/twice/records", {"a": "still"})
        self.assertEqual((status, record.get("a")), (200, "still"), record)

    def test_the_users_collection_cannot_be_renamed_or_dropped(self):
        self.assertErrorAnswer(self.admin("PATCH", "/api/collections/users", {"name": "people"}), 400)
        self.assertErrorAnswer(self.admin("DELETE", "/api/collections/users"), 400)
        self.assertEqual(self.admin("GET", "/api/collections/users")[2]["type"], "auth")


class RecordsTest(ApiServer):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        status, _, body = cls.call("POST", "/api/collections", {
            "name": "items", "fields": [{"name": "title", "type": "text"},
                                        {"name": "n", "type": "number"},
                                        {"name": "ok", "type": "bool"},
                                        {"name": "meta", "type": "json"},
                                        {"name": "at", "type": "date"}]}, token=cls.token)
        assert status == 200, body

    def test_create_view_update_delete(self):
        status, _, made = self.admin("POST", "/api/collections/items/records", {
            "title": "first", "n": 1.5, "ok": True, "meta": {"k": [1, 2]}, "at": "2024-03-05 09:07:02.250Z"})
        self.assertEqual(status, 200, made)
        self.assertEqual(len(made["id"]), 15)
        self.assertEqual((made["title"], made["n"], made["ok"], made["meta"], made["at"]),
                         ("first", 1.5, True, {"k": [1, 2]}, "2024-03-05 09:07:02.250Z"))
        path = "/api/collections/items/records/" + made["id"]
        self.assertEqual(self.admin("GET", path)[2], made)
        status, _, changed = self.admin("PATCH", path, {"title": "second"})
        self.assertEqual((status, changed["title"], changed["n"]), (200, "second", 1.5))
        self.assertEqual(changed["created"], made["created"])
        self.assertEqual(self.admin("DELETE", path)[0], 204)
        for method in ("GET", "PATCH", "DELETE"):
            self.assertErrorAnswer(self.admin(method, path, {}), 404)

    def test_values_are_checked_by_field_type(self):
        for body in ({"title": 5}, {"n": "five"}, {"ok": "yes"}, {"at": "yesterday"},
                     {"nope": 1}, {"title": ["a"]}):
            with self.subTest(body=body):
                self.assertErrorAnswer(self.admin("POST", "/api/collections/items/records", body), 400)
        # A number beyond a double's range would be kept as an infinity that no answer or stored
        # JSON field can write back.
        for raw in ('{"n": 1e400}', '{"meta": [1, {"x": -1e999}]}'):
            with self.subTest(raw=raw):
                self.assertErrorAnswer(
                    self.call("POST", "/api/collections/items/records", raw_body=raw,
                              token=self.token),
                    400, "The request body holds a number too large to keep.")
        self.assertErrorAnswer(self.admin("POST", "/api/collections/missing/records", {}), 404)

    def test_a_unique_index_refuses_a_second_equal_value(self):
        self.admin("POST", "/api/collections", {"name": "codes", "fields": [{"name": "code", "type": "text"}],
                                                "indexes": [{"fields": ["code"], "unique": True}]})
        self.assertEqual(self.admin("POST", "/api/collections/codes/records", {"code": "PAD"})[0], 200)
        self.assertErrorAnswer(self.admin("POST", "/api/collections/codes/records", {"code": "PAD"}), 400,
                               "Another record holds the same value in a field with a unique index.")
        self.assertEqual(self.admin("GET", "/api/collections/codes/records")[2]["totalItems"], 1)

    def test_paging_and_sorting(self):
        self.admin("POST", "/api/collections", {"name": "paged", "fields": [{"name": "n", "type": "number"}]})
        for n in (3, 1, 2, 5, 4):
            self.admin("POST", "/api/collections/paged/records", {"n": n})
        status, _, page = self.admin("GET", "/api/collections/paged/records?sort=-n&perPage=2&page=2")
        self.assertEqual(status, 200, page)
        self.assertEqual({k: page[k] for k in ("page", "perPage", "totalItems", "totalPages")},
                         {"page": 2, "perPage": 2, "totalItems": 5, "totalPages": 3})
        self.assertEqual([i["n"] for i in page["items"]], [3, 2])
        ascending = self.admin("GET", "/api/collections/paged/records?sort=n")[2]
        self.assertEqual([i["n"] for i in ascending["items"]], [1, 2, 3, 4, 5])
        self.assertEqual(self.admin("GET", "/api/collections/paged/records?perPage=9999")[2]["perPage"], 500)
        for query in ("sort=n%20DESC", "sort=n%22%29", "sort=-missing", "page=0", "perPage=-1", "page=x"):
            with self.subTest(query=query):
                self.assertErrorAnswer(self.admin("GET", "/api/collections/paged/records?" + query), 400)


class UnreadableFieldsOnChangesTest(ApiServer):
    """A `fields` value whose modifier cannot be read fails the JSON answer; a route that changes
    something refuses it before the change, so that the failure it answers is true."""

    def test_a_refused_answer_selection_changes_nothing(self):
        status, _, body = self.admin("POST", "/api/collections", {
            "name": "kept", "fields": [{"name": "title", "type": "text"}]})
        self.assertEqual(status, 200, body)
        status, _, record = self.admin("POST", "/api/collections/kept/records", {"title": "a"})
        self.assertEqual(status, 200, record)
        one = "/api/collections/kept/records/" + record["id"]

        def state():
            return (self.admin("GET", "/api/collections?perPage=500")[2]["items"],
                    self.admin("GET", "/api/collections/kept/records")[2]["items"],
                    self.admin("GET", "/api/settings")[2],
                    self.admin("GET", "/api/backups")[2])

        before = state()
        for method, path, change in (
                ("POST", "/api/collections", {"name": "made", "fields": []}),
                ("PATCH", "/api/collections/kept", {"name": "renamed"}),
                ("POST", "/api/collections/kept/records", {"title": "b"}),
                ("PATCH", one, {"title": "c"}),
                ("PATCH", "/api/settings", {"logs": {"maxDays": 9}}),
                ("POST", "/api/backups", None)):
            for fields in ("title:nope", "id:excerpt(", "name:excerpt(x)"):
                with self.subTest(method=method, path=path, fields=fields):
                    self.assertErrorAnswer(
                        self.admin(method, f"{path}?fields={fields}", change), 400)
        self.assertEqual(state(), before)
        # A selection that reads still shapes the answer of a change.
        status, _, body = self.admin("PATCH", one + "?fields=title", {"title": "d"})
        self.assertEqual((status, body), (200, {"title": "d"}))


class UsersTest(ApiServer):
    def test_user_accounts_login_and_rights(self):
        records = "/api/collections/users/records"
        status, _, user = self.admin("POST", records, {"email": "Rider@Example.com", "password": "rider-password"})
        self.assertEqual(status, 200, user)
        self.assertEqual(user["email"], "rider@example.com")
        self.assertNotIn("passwordHash", user)
        self.assertNotIn("tokenKey", user)
        for body in ({"email": "rider@example.com", "password": "other-password"},
                     {"email": "bad", "password": "rider-password"},
                     {"email": "new@example.com", "password": "short"},
                     {"email": "new@example.com"},
                     {"email": "new@example.com", "password": "rider-password", "tokenKey": "x"}):
            with self.subTest(body=body):
                self.assertErrorAnswer(self.admin("POST", records, body), 400)

        login = "/api/collections/users/auth-with-password"
        self.assertErrorAnswer(self.login("rider@example.com", "wrong-password", login), 400)
        status, _, body = self.login("rider@example.com", "rider-password", login)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["record"]["id"], user["id"])
        self.assertNotIn("passwordHash", body["record"])
        user_token = body["token"]
        # A user's token is a valid identity, but not an administrator's.
        self.assertErrorAnswer(self.call("GET", "/api/collections", token=user_token), 403)
        self.assertErrorAnswer(self.call("GET", "/api/settings", token=user_token), 403)
        # An admin's token is no user's and the other way round: they are signed apart.
        self.assertErrorAnswer(self.login(ADMIN, PASSWORD, login), 400)

        self.admin("PATCH", records + "/" + user["id"], {"password": "new-rider-password"})
        self.assertErrorAnswer(self.call("GET", "/api/settings", token=user_token), 401)
        self.assertEqual(self.login("rider@example.com", "new-rider-password", login)[0], 200)


class SettingsAndLogsTest(ApiServer):
    def test_settings_read_and_change_without_secrets(self):
        status, _, body = self.admin("GET", "/api/settings")
        self.assertEqual((status, body), (200, {"logs": {"maxDays": 5, "logIP": True},
                                                "backups": {"cron": "", "maxKeep": 3}}))
        for bad in ({"logs": {"maxDays": -1}}, {"logs": {"logIP": "no"}},
                    {"backups": {"maxKeep": 0}}, {"logs": 5}, {"backups": {"cron": "every day"}}):
            with self.subTest(body=bad):
                self.assertErrorAnswer(self.admin("PATCH", "/api/settings", bad), 400)
        status, _, body = self.admin("PATCH", "/api/settings", {"logs": {"maxDays": 9}})
        self.assertEqual((status, body["logs"]), (200, {"maxDays": 9, "logIP": True}))
        self.assertEqual(self.admin("GET", "/api/settings")[2]["logs"]["maxDays"], 9)
        status, _, body = self.admin("PATCH", "/api/settings", {"backups": {"cron": "0 3 * * *"}})
        self.assertEqual((status, body["backups"]["cron"]), (200, "0 3 * * *"))
        self.admin("PATCH", "/api/settings", {"backups": {"cron": ""}})
        self.admin("PATCH", "/api/settings", {"logs": {"maxDays": 5}})

    def test_settings_changed_at_once_keep_every_change(self):
        # Each change names other fields; made together, none may undo another's.
        changes = ({"logs": {"maxDays": 7}}, {"logs": {"logIP": False}},
                   {"backups": {"maxKeep": 4}}, {"backups": {"cron": "0 4 * * *"}})
        defaults = {"logs": {"maxDays": 5, "logIP": True}, "backups": {"cron": "", "maxKeep": 3}}
        try:
            with concurrent.futures.ThreadPoolExecutor(len(changes)) as pool:
                for round_number in range(6):
                    self.assertEqual(self.admin("PATCH", "/api/settings", defaults)[0], 200)
                    statuses = list(pool.map(
                        lambda change: self.admin("PATCH", "/api/settings", change)[0], changes))
                    self.assertEqual(statuses, [200] * len(changes))
                    self.assertEqual(self.admin("GET", "/api/settings")[2],
                                     {"logs": {"maxDays": 7, "logIP": False},
                                      "backups": {"cron": "0 4 * * *", "maxKeep": 4}},
                                     f"round {round_number}")
        finally:
            self.admin("PATCH", "/api/settings", defaults)

    def test_failed_requests_show_in_the_log_newest_first(self):
        marker = "/api/not-a-route-" + uuid.uuid4().hex
        http("GET", self.app.url(marker), headers={"User-Agent": "api-test"})
        http("GET", self.app.url(marker + "-second"))

        def logged():
            page = self.admin("GET", "/api/logs?perPage=50")[2]
            urls = [item["data"].get("url") for item in page["items"]]
            return page if marker + "-second" in urls and marker in urls else None

        page = wait_until(logged, timeout=15)
        self.assertIsNotNone(page, "the failed requests never reached the log")
        urls = [item["data"]["url"] for item in page["items"]]
        self.assertLess(urls.index(marker + "-second"), urls.index(marker))
        entry = page["items"][urls.index(marker)]
        self.assertEqual(entry["message"], "GET " + marker)
        self.assertEqual((entry["data"]["status"], entry["data"]["auth"], entry["data"]["userAgent"]),
                         (404, "guest", "api-test"))
        status, _, one = self.admin("GET", "/api/logs/" + entry["id"])
        self.assertEqual((status, one["id"]), (200, entry["id"]))
        self.assertErrorAnswer(self.admin("GET", "/api/logs/nope"), 404)


if __name__ == "__main__":
    unittest.main()
