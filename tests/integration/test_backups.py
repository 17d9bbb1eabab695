"""Backups of data.db through the built binary: on demand through the API, and on the schedule
of the settings by the host's own scheduler."""

import os
import re
import signal
import sqlite3
import stat
import unittest

from harness import http, wait_until
from test_api import ADMIN, PASSWORD, ApiServer

NAME = r"^data_\d{8}T\d{6}Z(_\d+)?\.db$"


class BackupsTest(ApiServer):
    def backups_dir(self):
        return os.path.join(self.app.data_dir, "backups")

    def files(self):
        try:
            return sorted(os.listdir(self.backups_dir()), reverse=True)
        except FileNotFoundError:
            return []

    def test_a_backup_on_demand_is_a_private_copy_and_only_the_newest_are_kept(self):
        status, _, body = self.admin("POST", "/api/collections", {
            "name": "notes", "type": "base", "fields": [{"name": "text", "type": "text"}]})
        self.assertEqual(status, 200, body)
        status, _, record = self.admin("POST", "/api/collections/notes/records", {"text": "kept"})
        self.assertEqual(status, 200, record)

        status, _, made = self.admin("POST", "/api/backups")
        self.assertEqual(status, 200, made)
        self.assertRegex(made["name"], NAME)
        self.assertGreater(made["size"], 0)
        path = os.path.join(self.backups_dir(), made["name"])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(self.files(), [made["name"]], "no side files next to the backup")
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as copy:
            self.assertEqual(copy.execute("SELECT text FROM notes").fetchall(), [("kept",)])
            self.assertEqual(copy.execute("PRAGMA integrity_check").fetchone(), ("ok",))

        # With maxKeep 2, three more leave the newest two.
        self.assertEqual(self.admin("PATCH", "/api/settings", {"backups": {"maxKeep": 2}})[0], 200)
        names = [self.admin("POST", "/api/backups")[2]["name"] for _ in range(3)]
        status, _, listed = self.admin("GET", "/api/backups")
        self.assertEqual(status, 200)
        self.assertEqual([item["name"] for item in listed["items"]], names[:0:-1])
        self.assertEqual(self.files(), sorted(names[1:], reverse=True))
        self.admin("PATCH", "/api/settings", {"backups": {"maxKeep": 3}})

    def test_backups_are_for_admins_only(self):
        before = self.files()
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                self.assertErrorAnswer(self.call(method, "/api/backups"), 401)
        self.assertEqual(self.files(), before)


class ScheduledBackupTest(ApiServer):
    def test_a_schedule_set_through_the_api_is_followed_and_the_stop_is_clean(self):
        status, _, body = self.admin("PATCH", "/api/settings", {"backups": {"cron": "* * * * *"}})
        self.assertEqual(status, 200, body)
        folder = os.path.join(self.app.data_dir, "backups")
        # The host's scheduler checks at each whole minute: at most two minutes' wait. While a
        # backup is written its temporary file (and that file's journal) is there too.
        def finished():
            names = os.listdir(folder) if os.path.isdir(folder) else []
            return [n for n in names if not n.startswith("data_") or re.match(NAME, n)]
        made = wait_until(finished, timeout=150, interval=1)
        self.assertTrue(made, "no scheduled backup was made")
        self.assertRegex(made[0], NAME)
        self.app.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=30), 0, self.app.stderr()[-2000:])
        self.assertFalse([n for n in os.listdir(folder) if n.endswith(".tmp")])


if __name__ == "__main__":
    unittest.main()
