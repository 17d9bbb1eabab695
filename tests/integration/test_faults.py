"""The built binary when the process or its database meets a fault: killed in the middle of the
background saves, the database locked by another process, the data directory's disk full or
turned read-only. The database stays whole, saves wait for a lock and then land, and lookups and
answers go on while saves cannot.

No timing is asserted; each wait is bounded so that a broken server fails instead of hanging."""

import concurrent.futures
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from harness import Sim, Tovrane, wait_until
from lookups_support import Operator, unique_station

INDEX = "<!doctype html><title>board</title>"


class PinnedDataDir(Tovrane):
    """A Tovrane whose data directory is given instead of made fresh in its working directory, so
    that a second process can start on what a first one left, or the directory can be a mount."""

    def __init__(self, *args, data_dir, **kwargs):
        self._pinned_data_dir = data_dir
        super().__init__(*args, **kwargs)

    @property
    def data_dir(self):
        return self._pinned_data_dir

    @data_dir.setter
    def data_dir(self, _):
        pass  # start() names a fresh one; this class keeps the pinned one


def open_db(data_dir):
    db = sqlite3.connect(os.path.join(data_dir, "data.db"), timeout=30, isolation_level=None)
    return db


def saved_trains(data_dir):
    """(from, to, body, ts, hash) of every row of the trains table, read from outside."""
    db = open_db(data_dir)
    try:
        return db.execute('SELECT "from", "to", body, ts, hash FROM trains').fetchall()
    finally:
        db.close()


def ask_trains(app, pair):
    status, _, body = app.get(f"/gettrains?from={pair[0]}&to={pair[1]}")
    return status, body


class KillDuringSavesTest(unittest.TestCase):
    """kill -9 while about a thousand saves of distinct misses are queued or running: SQLite's
    journal must leave the database whole, and every row that made it must be a whole save."""

    def test_the_database_is_whole_after_kill_9_and_every_saved_record_is_complete(self):
        data_dir = tempfile.mkdtemp(prefix="tovrane-kill-")
        self.addCleanup(shutil.rmtree, data_dir, True)
        with Sim() as sim:
            app = PinnedDataDir(sim, data_dir=data_dir)
            app.start()
            self.addCleanup(app.cleanup)
            Operator(app).create_cache_collections(("trains",))
            pairs = [(unique_station(), unique_station()) for _ in range(1000)]
            answered = {}  # pair -> the body the caller got
            lock = threading.Lock()
            started = time.time()

            def ask(pair):
                try:
                    status, body = ask_trains(app, pair)
                except OSError:
                    return  # the server is gone
                if status == 200:
                    with lock:
                        answered[pair] = body

            with concurrent.futures.ThreadPoolExecutor(max_workers=48) as pool:
                futures = [pool.submit(ask, pair) for pair in pairs]
                # Half the misses answered: their saves are queued on the writer or running.
                self.assertTrue(wait_until(lambda: len(answered) >= 500, timeout=120),
                                "the misses were not answered")
                app.process.send_signal(signal.SIGKILL)
                app.process.wait(timeout=30)
                concurrent.futures.wait(futures, timeout=120)
            ended = time.time()
            self.assertEqual(app.process.returncode, -signal.SIGKILL)

            # A fresh process on the same directory opens the database (and replays its WAL).
            again = PinnedDataDir(sim, data_dir=data_dir)
            again.start()
            self.addCleanup(again.cleanup)
            db = open_db(data_dir)
            try:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            finally:
                db.close()
            rows = saved_trains(data_dir)
            self.assertGreater(len(rows), 0, "no save finished before the kill")
            asked = set(pairs)
            hashes = [row[4] for row in rows]
            self.assertEqual(len(hashes), len(set(hashes)), "a key was saved twice")
            for origin, destination, body, ts, key in rows:
                pair = (origin, destination)
                self.assertIn(pair, asked, f"a row for a pair never asked: {pair}")
                self.assertEqual(key, origin + destination)
                self.assertTrue(int(started) - 1 <= ts <= ended + 1, ts)
                # The saved body is what the caller was answered (when the answer got out before
                # the kill), and in every case a whole board for this pair.
                if pair in answered:
                    self.assertEqual(body.encode(), answered[pair], pair)
                board = json.loads(body)
                self.assertTrue(board, pair)
            # The restarted server answers a saved pair from its cache without asking upstream.
            sim.reset()
            origin, destination = rows[0][0], rows[0][1]
            if time.time() - rows[0][3] < 100:
                status, body = ask_trains(again, (origin, destination))
                self.assertEqual((status, body.decode()), (200, rows[0][2]))
                self.assertEqual(sim.stats()["requests"], 0)
            self.assertEqual(again.stop(), 0, again.stderr()[-2000:])
        print(f"[measure] kill -9 after {len(answered)} of {len(pairs)} misses answered: "
              f"{len(rows)} saves in the database, whole", flush=True)


class LockedDatabaseTest(unittest.TestCase):
    """Another process holds the write lock with BEGIN IMMEDIATE for 5 s: the saves wait (the busy
    time-out and the retries on "database is locked" cover that) and then land; lookups, hits
    and static files keep answering meanwhile, since readers never wait for the writer."""

    def test_saves_wait_for_an_outside_write_lock_and_then_succeed(self):
        with Sim() as sim, Tovrane(sim, files={"index.html": INDEX}) as app:
            operator = Operator(app)
            operator.create_cache_collections(("trains",))
            cached = (unique_station(), unique_station())
            self.assertEqual(ask_trains(app, cached)[0], 200)
            operator.wait_for_record("trains", cached[0] + cached[1])
            sim.reset()

            holder = open_db(app.data_dir)
            self.addCleanup(holder.close)
            holder.execute("BEGIN IMMEDIATE")
            held_at = time.monotonic()
            pairs = [(unique_station(), unique_station()) for _ in range(20)]
            try:
                with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
                    misses = list(pool.map(lambda pair: ask_trains(app, pair), pairs))
                self.assertEqual([status for status, _ in misses], [200] * len(pairs))
                # While the lock lasts: a hit comes from the cache, a static file is served,
                # and none of the saves has landed.
                rounds = 0
                while time.monotonic() - held_at < 5:
                    status, _ = ask_trains(app, cached)
                    self.assertEqual(status, 200)
                    status, _, body = app.get("/")
                    self.assertEqual((status, body), (200, INDEX.encode()))
                    rounds += 1
                    time.sleep(0.2)
                self.assertGreater(rounds, 0)
                self.assertEqual(sim.stats()["requests"], len(pairs), "a hit went upstream")
                keys = {o + d for o, d in pairs}
                seen = {row[0] for row in holder.execute("SELECT hash FROM trains")}
                self.assertEqual(seen & keys, set(), "a save got past the outside lock")
            finally:
                holder.execute("ROLLBACK")

            def all_saved():
                rows = saved_trains(app.data_dir)
                return {row[4] for row in rows} >= keys

            self.assertTrue(wait_until(all_saved, timeout=60), "saves were lost to the lock")
            self.assertNotIn("database is locked", app.stderr())
            self.assertEqual(app.stop(), 0, app.stderr()[-2000:])


class StopAfterRequestLogFailureTest(unittest.TestCase):
    """The request log could not be written (its table is gone from logs.db): the stop reports
    that failure, and still finishes the saves queued on data.db and closes it."""

    def test_a_failed_request_log_does_not_cut_the_rest_of_the_stop_short(self):
        with Sim() as sim:
            app = Tovrane(sim)
            app.start()
            self.addCleanup(app.cleanup)
            Operator(app).create_cache_collections(("trains",))
            logs = sqlite3.connect(os.path.join(app.data_dir, "logs.db"), timeout=30)
            logs.execute("DROP TABLE _logs")
            logs.close()
            self.assertEqual(app.get("/api/no-such-route")[0], 404)
            self.assertTrue(wait_until(lambda: "Failed to write the request log" in app.stderr(),
                                       timeout=30), app.stderr()[-2000:])

            # The save of this miss waits for an outside write lock, so that it is still queued
            # when the stop comes; the lock goes well within the writer's busy time-out.
            holder = open_db(app.data_dir)
            holder.execute("BEGIN IMMEDIATE")
            pair = (unique_station(), unique_station())
            try:
                self.assertEqual(ask_trains(app, pair)[0], 200)
                app.process.send_signal(signal.SIGTERM)
                time.sleep(1)
            finally:
                holder.execute("ROLLBACK")
                holder.close()
            status = app.stop(timeout=60)

            self.assertEqual(status, 1, "the request log's failure was not reported")
            self.assertIn(pair[0] + pair[1], {row[4] for row in saved_trains(app.data_dir)},
                          "the save queued at the stop was lost: " + app.stderr()[-2000:])
            # The last connection to close takes the write-ahead log away.
            self.assertFalse(os.path.exists(os.path.join(app.data_dir, "data.db-wal")),
                             "data.db was not closed")


def start_with_one_saved_pair(test, sim, data_dir):
    """Starts the server on `data_dir` with the trains collection and one pair asked and saved;
    returns the server, its operator and that pair, with the simulator's counts reset."""
    app = PinnedDataDir(sim, data_dir=data_dir, files={"index.html": INDEX})
    app.start()
    test.addCleanup(app.cleanup)
    operator = Operator(app)
    operator.create_cache_collections(("trains",))
    cached = (unique_station(), unique_station())
    test.assertEqual(ask_trains(app, cached)[0], 200)
    operator.wait_for_record("trains", cached[0] + cached[1])
    sim.reset()
    return app, operator, cached


def ask_fresh_pairs(test, app, count, workers):
    """Asks `count` new pairs at once, each a miss that must be answered; returns the pairs."""
    pairs = [(unique_station(), unique_station()) for _ in range(count)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        misses = list(pool.map(lambda pair: ask_trains(app, pair), pairs))
    test.assertEqual([status for status, _ in misses], [200] * len(pairs))
    return pairs


def assert_lookups_and_answers_go_on(test, app, sim, cached, upstream_requests):
    """A hit from the cache, a static file and a fresh miss are answered while saves fail."""
    test.assertEqual(ask_trains(app, cached)[0], 200)
    test.assertEqual(app.get("/")[::2], (200, INDEX.encode()))
    test.assertEqual(sim.stats()["requests"], upstream_requests, "the hit went upstream")
    test.assertEqual(ask_trains(app, (unique_station(), unique_station()))[0], 200)


class FullDiskTest(unittest.TestCase):
    """The data directory is a small tmpfs that fills up: each save fails with a logged error,
    while lookups, hits, static files and the answers to misses go on; once space is back, saves
    land again."""

    def setUp(self):
        self.mount_point = tempfile.mkdtemp(prefix="tovrane-full-")
        self.addCleanup(os.rmdir, self.mount_point)
        if os.geteuid() != 0 or shutil.which("mount") is None:
            self.skipTest("a tmpfs for the data directory needs root and mount; "
                          "the full-disk case was not run")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs",
                               self.mount_point], capture_output=True, timeout=30)
        if done.returncode != 0:
            self.skipTest("mounting a tmpfs for the data directory failed "
                          f"({done.stderr.decode(errors='replace').strip()}); "
                          "the full-disk case was not run")
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount_point], timeout=30)

    def fill(self):
        """Writes a filler file until the file system has no room left."""
        path = os.path.join(self.mount_point, "filler")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for size in (1 << 16, 4096, 512, 1):
                block = b"\0" * size
                try:
                    while True:
                        os.write(fd, block)
                except OSError:
                    pass
        finally:
            os.close(fd)
        return path

    def test_saves_fail_with_a_logged_error_while_lookups_and_answers_go_on(self):
        data_dir = os.path.join(self.mount_point, "data")
        with Sim() as sim:
            app, operator, cached = start_with_one_saved_pair(self, sim, data_dir)

            filler = self.fill()
            mark = len(app.stderr())
            # Enough distinct misses that the saves need pages the full disk cannot give.
            pairs = ask_fresh_pairs(self, app, 400, workers=16)

            def failure_logged():
                text = app.stderr()[mark:]
                return "disk is full" in text or "disk I/O error" in text

            self.assertTrue(wait_until(failure_logged, timeout=60),
                            "no save failure was logged: " + app.stderr()[mark:][-2000:])
            self.assertIsNone(app.process.poll(), "the server died on a full disk")
            keys = {o + d for o, d in pairs}
            saved = {row[4] for row in saved_trains(data_dir)} & keys
            self.assertLess(len(saved), len(keys), "every save landed on a full disk")
            assert_lookups_and_answers_go_on(self, app, sim, cached, len(pairs))

            # Room again: the next miss is saved.
            os.remove(filler)
            later = (unique_station(), unique_station())
            self.assertEqual(ask_trains(app, later)[0], 200)
            operator.wait_for_record("trains", later[0] + later[1])
            db = open_db(data_dir)
            try:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            finally:
                db.close()
            self.assertEqual(app.stop(), 0, app.stderr()[-2000:])
            print(f"[measure] full disk: {len(saved)} of {len(pairs)} saves landed before "
                  "the disk was found full", flush=True)



class ReadOnlyDiskTest(unittest.TestCase):
    """The data directory's file system turns read-only under the running server (ext4 on a loop
    device, remounted read-only by a triggered error, as it does when the disk fails): saves
    fail with a logged error, while lookups, hits, static files and the answers to misses go
    on."""

    def setUp(self):
        if os.geteuid() != 0 or not all(shutil.which(t) for t in ("mount", "mkfs.ext4")):
            self.skipTest("a loop-mounted ext4 needs root, mount and mkfs.ext4; "
                          "the read-only case was not run")
        work = tempfile.mkdtemp(prefix="tovrane-ro-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        image = os.path.join(work, "disk.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True, timeout=60)
        self.mount_point = os.path.join(work, "mnt")
        os.mkdir(self.mount_point)
        mounted = made.returncode == 0 and subprocess.run(
            ["mount", "-o", "loop,errors=remount-ro", image, self.mount_point],
            capture_output=True, timeout=30).returncode == 0
        if not mounted:
            self.skipTest("mounting a loop device failed; the read-only case was not run")
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount_point], timeout=30)
        device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", self.mount_point],
                                capture_output=True, text=True, timeout=30).stdout.strip()
        self.trigger = f"/sys/fs/ext4/{os.path.basename(device)}/trigger_fs_error"
        if not os.path.exists(self.trigger):
            self.skipTest("ext4 has no trigger_fs_error here; the read-only case was not run")

    def test_saves_fail_with_a_logged_error_while_lookups_and_answers_go_on(self):
        data_dir = os.path.join(self.mount_point, "data")
        with Sim() as sim:
            app, _, cached = start_with_one_saved_pair(self, sim, data_dir)

            mark = len(app.stderr())
            with open(self.trigger, "w") as f:
                f.write("tovrane test")
            probe = os.path.join(self.mount_point, "probe")
            with self.assertRaises(OSError, msg="the file system did not turn read-only"):
                open(probe, "w").close()

            pairs = ask_fresh_pairs(self, app, 20, workers=8)

            def failure_logged():
                text = app.stderr()[mark:]
                return any(t in text for t in ("readonly", "read-only", "disk I/O error"))

            self.assertTrue(wait_until(failure_logged, timeout=60),
                            "no save failure was logged: " + app.stderr()[mark:][-2000:])
            self.assertIsNone(app.process.poll(), "the server died on a read-only disk")
            keys = {o + d for o, d in pairs}
            self.assertFalse({row[4] for row in saved_trains(data_dir)} & keys,
                             "a save landed on a read-only disk")
            assert_lookups_and_answers_go_on(self, app, sim, cached, len(pairs))
            failure = next(line for line in app.stderr()[mark:].splitlines()
                           if any(t in line for t in ("readonly", "read-only", "disk I/O error")))
            status = app.stop()
            self.assertEqual(status, 0, app.stderr()[-2000:])
            print(f"[measure] read-only disk: first logged failure {failure!r}; "
                  f"exit status {status}", flush=True)

if __name__ == "__main__":
    unittest.main()
