"""The command line as a user meets it: texts, exit statuses, the data directory, start and stop.

Runs the built binary ($TOVRANE_BIN) through a symbolic link in a temporary directory, so that
the program's name and the directory beside it are the test's own.
"""

from http import client as http_client
import os
import pty
import re
import select
import signal
import socket
import sqlite3
import subprocess
import tempfile
import termios
import time
import unittest

from harness import free_port, wait_until

BIN = os.environ.get("TOVRANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                 "tovrane"))
BANNER = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d TOVRANE v5\.0\.1 build 2024-10-28T17:26:10\+0000\n\n")
DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
START_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Server started at http://(\S+)\n$")
# Valid departures settings, so that serve gets as far as listening; nothing calls them here.
SERVICE_ENV = {
    "DEPARTURES_BASE_URL": "https://127.0.0.1:9",
    "DEPARTURES_TOKEN": "123e4567-e89b-12d3-a456-426614174000",
}


class Workplace:
    """A link to the binary named `name` in `bin_dir`, a separate working directory, and TMPDIR
    pointing elsewhere unless `under_tmpdir`."""

    def __init__(self, name="tovrane", under_tmpdir=False):
        self._root = tempfile.TemporaryDirectory(prefix="tovrane_cli_")
        root = self._root.name
        self.bin_dir = os.path.join(root, "bin")
        self.cwd = os.path.join(root, "work")
        self.tmp = os.path.join(root, "tmp")
        for d in (self.bin_dir, self.cwd, self.tmp):
            os.makedirs(d)
        self.program = os.path.join(self.tmp if under_tmpdir else self.bin_dir, name)
        os.symlink(os.path.abspath(BIN), self.program)
        self.env = dict(os.environ, TMPDIR=self.tmp, NO_COLOR="", **SERVICE_ENV)
        self.env.pop("TERM", None)
        self._processes = []

    def run(self, *args, timeout=60):
        return subprocess.run([self.program, *args], cwd=self.cwd, env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, *args):
        process = subprocess.Popen([self.program, *args], cwd=self.cwd, env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._processes.append(process)
        return process

    def default_data_dir(self):
        base = self.cwd if self.program.startswith(self.tmp) else self.bin_dir
        return os.path.join(base, "tovrane_data")

    def close(self):
        for process in self._processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()
        self._root.cleanup()


class LineReader:
    """Whole lines from a pipe, each within a time limit (nothing buffered out of select's view)."""

    def __init__(self, fd):
        self._fd = fd
        self._pending = b""

    def line(self, timeout=30):
        """The next line, or "" when none is complete within `timeout` or the pipe ends."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._fd], [], [], max(left, 0))
            if not ready:
                return ""
            chunk = os.read(self._fd, 4096)
            if not chunk:
                return ""
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode() + "\n"




def get(address, path, host=None, origin=None):
    """Sends one GET; returns (status, Location, Access-Control-Allow-Origin, body)."""
    hostname, port = address.rsplit(":", 1)
    connection = http_client.HTTPConnection(hostname, int(port), timeout=10)
    try:
        connection.putrequest("GET", path, skip_host=host is not None)
        if host is not None:
            connection.putheader("Host", host)
        if origin is not None:
            connection.putheader("Origin", origin)
        connection.endheaders()
        answer = connection.getresponse()
        return (answer.status, answer.getheader("Location"),
                answer.getheader("Access-Control-Allow-Origin"), answer.read())
    finally:
        connection.close()


def holds_signal(pid, number):
    """Whether the process `pid` blocks signal `number` on its main thread."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return bool(int(line.split()[1], 16) & (1 << (number - 1)))
    except OSError:
        pass
    return False


class CommandLineTexts(unittest.TestCase):
    def setUp(self):
        self.place = Workplace()
        self.addCleanup(self.place.close)

    def assert_untouched(self):
        self.assertFalse(os.path.exists(self.place.default_data_dir()))

    def test_bare_run_prints_banner_and_root_help_and_prepares_the_data_directory(self):
        done = self.place.run()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stderr, BANNER.pattern + "$")
        self.assertIn("Usage:\n  tovrane [command]\n", done.stdout)
        self.assertIn("  serve       Starts the web server (default to 127.0.0.1:8090 if no domain "
                      "is specified)\n", done.stdout)
        self.assertIn("  admin       Manages admin accounts\n", done.stdout)
        for name in ("data.db", "logs.db"):
            self.assertTrue(os.path.isfile(os.path.join(self.place.default_data_dir(), name)))
        # It holds the token secrets: for its owner only.
        self.assertEqual(os.stat(self.place.default_data_dir()).st_mode & 0o777, 0o700)
        self.assertEqual(os.listdir(self.place.cwd), [])

    def test_help_anywhere_prints_the_chosen_help_without_touching_the_data_directory(self):
        cases = [
            (["-h"], "  tovrane [command]\n"),
            (["--help", "--nobody"], "  tovrane [command]\n"),
            (["serve", "-h"], "  tovrane serve [domain(s)] [flags]\n"),
            (["--dev", "serve", "--bogus", "--help"], "  tovrane serve [domain(s)] [flags]\n"),
            (["admin", "--help"], "  tovrane admin [command]\n"),
        ]
        for args, usage in cases:
            with self.subTest(args=args):
                done = self.place.run(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stderr, BANNER.pattern + "$")
                self.assertIn("Usage:\n" + usage, done.stdout)
                self.assert_untouched()

    def test_version_names_the_program(self):
        for args in (["-v"], ["--version", "--dev"]):
            done = self.place.run(*args)
            self.assertEqual((done.returncode, done.stdout), (0, "tovrane version (untracked)\n"))
        other = Workplace(name="railtool")
        self.addCleanup(other.close)
        self.assertEqual(other.run("-v").stdout, "railtool version (untracked)\n")
        self.assert_untouched()

    def test_unknown_command_suggests_serve_and_fails(self):
        done = self.place.run("srve", "--dev")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(BANNER.sub("", done.stderr),
                         'Error: unknown command "srve" for "tovrane"\n\n'
                         "Did you mean this?\n\tserve\n\n"
                         "Run 'tovrane --help' for usage.\n")
        self.assertEqual(done.stdout, "")
        self.assert_untouched()
        plain = self.place.run("xyzzy")
        self.assertEqual(BANNER.sub("", plain.stderr),
                         'Error: unknown command "xyzzy" for "tovrane"\n'
                         "Run 'tovrane --help' for usage.\n")

    def test_undeclared_options_are_ignored_on_the_root_only(self):
        root = self.place.run("--nobody=1")
        self.assertEqual(root.returncode, 0, root.stderr)
        self.assertIn("Usage:", root.stdout)
        for args, text in ((["serve", "--bogus"], "unknown flag: --bogus"),
                           (["--bogus", "serve"], "unknown flag: --bogus"),
                           (["serve", "-v"], "unknown shorthand flag: 'v' in -v")):
            with self.subTest(args=args):
                done = self.place.run(*args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(BANNER.sub("", done.stderr), "Error: " + text + "\n")

    def test_https_without_domains_names_the_https_address_and_both_servers_stop(self):
        # No certificate authority answers here: both servers listen all the same.
        self.place.env["ACME_DIRECTORY_URL"] = "https://127.0.0.1:9/directory"
        plain = free_port()
        process = self.place.start("serve", "--https", "127.0.0.1:0",
                                   "--http", "127.0.0.1:%d" % plain)
        self.addCleanup(process.kill)
        lines = LineReader(process.stdout.fileno())
        line = lines.line()
        match = re.search(r" Server started at https://127\.0\.0\.1:(\d+)\n$", line)
        self.assertIsNotNone(match, line)
        self.assertEqual(lines.line(), "├─ REST API: https://127.0.0.1:%s/api/\n" % match.group(1))
        status, location, _, _ = get("127.0.0.1:%d" % plain, "/x?y=1", host="127.0.0.1")
        self.assertEqual((status, location), (302, "https://127.0.0.1:%s/x?y=1" % match.group(1)))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=15), 0)


class DataDirectoryDefaults(unittest.TestCase):
    def test_started_from_under_tmpdir_keeps_data_in_the_working_directory_in_dev_mode(self):
        place = Workplace(under_tmpdir=True)
        self.addCleanup(place.close)
        done = place.run("-h")
        self.assertRegex(done.stdout, r"--dev +\S.* \(default true\)\n")
        self.assertIn('"%s"' % os.path.join(place.cwd, "tovrane_data"), done.stdout)
        self.assertEqual(place.run().returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(place.cwd, "tovrane_data", "data.db")))
        self.assertEqual(os.listdir(place.tmp), ["tovrane"])

    def test_started_by_a_bare_name_on_the_search_path_keeps_data_in_the_working_directory(self):
        place = Workplace()
        self.addCleanup(place.close)
        env = dict(place.env, PATH=place.bin_dir + os.pathsep + os.environ.get("PATH", ""))
        done = subprocess.run(["tovrane"], cwd=place.cwd, env=env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.isfile(os.path.join(place.cwd, "tovrane_data", "data.db")))
        self.assertFalse(os.path.exists(os.path.join(place.bin_dir, "tovrane_data")))

    def test_dir_overrides_the_default(self):
        place = Workplace()
        self.addCleanup(place.close)
        for args in (["--dir", "mine"], ["--dir=mine2", "--dev=false"]):
            self.assertEqual(place.run(*args).returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(place.cwd, "mine", "data.db")))
        self.assertTrue(os.path.isfile(os.path.join(place.cwd, "mine2", "logs.db")))
        self.assertFalse(os.path.exists(place.default_data_dir()))

    def test_an_impossible_data_directory_is_fatal(self):
        place = Workplace()
        self.addCleanup(place.close)
        blocker = os.path.join(place.cwd, "file")
        open(blocker, "w").close()
        done = place.run("--dir", os.path.join(blocker, "data"))
        self.assertEqual(done.returncode, 1)
        lines = BANNER.sub("", done.stderr).splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S")


class Serving(unittest.TestCase):
    def setUp(self):
        self.place = Workplace()
        self.addCleanup(self.place.close)

    def start_serving(self, *args):
        process = self.place.start("serve", "--http", "127.0.0.1:0", *args)
        lines = LineReader(process.stdout.fileno())
        line = lines.line()
        match = START_LINE.match(line)
        self.assertIsNotNone(match, "start line %r; stderr %r" % (
            line, process.poll() is not None and process.stderr.read()))
        self.assertEqual(lines.line(), "├─ REST API: http://%s/api/\n" % match.group(1))
        self.assertEqual(lines.line(), "└─ Admin UI: http://%s/_/\n" % match.group(1))
        return process, match.group(1)

    def test_sigterm_and_sigint_stop_in_order_with_status_zero(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop):
                process, address = self.start_serving()
                self.assertEqual(get(address, "/api/health")[0], 200)
                process.send_signal(stop)
                self.assertEqual(process.wait(timeout=15), 0)
                self.assertRegex(process.stderr.read(), BANNER.pattern + "$")

    def test_a_stop_while_serve_is_starting_ends_quietly(self):
        # Signals at moments spread over the start-up, each into a new data directory (the first
        # start-up is the longest): one that comes before the process handles it ends it, any
        # later one stops serve with status 0 and no error.
        for delay_ms in range(0, 60, 3):
            with self.subTest(delay_ms=delay_ms):
                process = self.place.start(
                    "serve", "--http", "127.0.0.1:0",
                    "--dir", os.path.join(self.place.cwd, f"data-{delay_ms}"))
                time.sleep(delay_ms / 1000)
                process.send_signal(signal.SIGTERM)
                status = process.wait(timeout=15)
                errors = process.stderr.read()
                self.assertIn(status, (0, -signal.SIGTERM), errors)
                self.assertNotIn("Error", errors)

    def test_a_stop_while_the_data_directory_is_prepared_ends_the_process(self):
        # Another connection holds data.db's write lock, so preparing waits on it: a stop signal
        # then must end the process as it would by itself, not wait behind the lock.
        data_dir = os.path.join(self.place.cwd, "data")
        self.assertEqual(self.place.run("--dir", data_dir).returncode, 0)
        holder = sqlite3.connect(os.path.join(data_dir, "data.db"), isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN EXCLUSIVE")
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop):
                process = self.place.start("serve", "--http", "127.0.0.1:0", "--dir", data_dir)
                # Preparing has begun once the process holds the stop signals.
                self.assertTrue(wait_until(lambda: holds_signal(process.pid, stop)))
                process.send_signal(stop)
                try:
                    status = process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("the stop waited behind the lock")
                self.assertEqual(status, -stop)
                self.assertNotIn("Server started", process.stdout.read())

    def test_failed_requests_reach_the_log_by_the_time_the_process_has_stopped(self):
        process, address = self.start_serving()
        self.assertEqual(get(address, "/api/no-such-thing?x=1")[0], 404)
        process.terminate()
        self.assertEqual(process.wait(timeout=15), 0)
        logs = sqlite3.connect(os.path.join(self.place.default_data_dir(), "logs.db"))
        self.addCleanup(logs.close)
        rows = logs.execute("SELECT message, data FROM _logs").fetchall()
        self.assertEqual(len(rows), 1, rows)
        self.assertIn("/api/no-such-thing", rows[0][0])
        self.assertIn('"status":404', rows[0][1])

    def test_origins_are_comma_separated_and_repeatable(self):
        process, address = self.start_serving("--origins", "https://a.example,https://b.example",
                                              "--origins", "https://c.example")
        for origin, allowed in (("https://b.example", "https://b.example"),
                                ("https://c.example", "https://c.example"),
                                ("https://d.example", None)):
            with self.subTest(origin=origin):
                self.assertEqual(get(address, "/api/health", origin=origin)[2], allowed)
        process.terminate()
        self.assertEqual(process.wait(timeout=15), 0)

    def test_www_host_is_redirected_to_the_bare_host(self):
        process, address = self.start_serving()
        status, location, _, _ = get(address, "/gettrains?from=A&to=B", host="www.127.0.0.1")
        self.assertEqual((status, location), (307, "http://127.0.0.1/gettrains?from=A&to=B"))
        # A Host with a port never matches.
        self.assertNotEqual(get(address, "/api/health", host="www.127.0.0.1:80")[0], 307)
        process.terminate()
        self.assertEqual(process.wait(timeout=15), 0)

    def test_a_listen_address_without_a_host_redirects_no_www_name(self):
        port = free_port()
        process, _ = self.start_serving("--http", ":%d" % port)
        status, location, _, _ = get("127.0.0.1:%d" % port, "//other.example/x", host="www.")
        self.assertEqual((status, location), (404, None))
        process.terminate()
        self.assertEqual(process.wait(timeout=15), 0)

    def test_unreadable_settings_warn_in_yellow_and_serving_goes_on(self):
        # The key variable named by --encryptionEnv is not set: the settings cannot be loaded.
        process = self.place.start("serve", "--http", "127.0.0.1:0",
                                   "--encryptionEnv", "TOVRANE_NO_SUCH_KEY")
        lines = LineReader(process.stdout.fileno())
        block = [lines.line() for _ in range(5)]
        self.assertEqual(block[0], "=====================================\n")
        self.assertEqual(block[1], "WARNING: Settings load error! \n")
        self.assertIn("TOVRANE_NO_SUCH_KEY", block[2])
        self.assertEqual(block[3:], ["Fallback to the application defaults.\n",
                                     "=====================================\n"])
        self.assertRegex(lines.line(), START_LINE.pattern)
        process.terminate()
        self.assertEqual(process.wait(timeout=15), 0)

    def test_a_failing_before_serve_hook_stops_serve_before_listening(self):
        # Without its departures settings the service's hook refuses to install itself.
        for name in SERVICE_ENV:
            del self.place.env[name]
        port = free_port()
        done = self.place.run("serve", "--http", "127.0.0.1:%d" % port)
        self.assertEqual(done.returncode, 1)
        lines = BANNER.sub("", done.stderr).splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("Error: "), lines)
        self.assertNotIn("Server started", done.stdout)

    def test_unreadable_certificates_for_the_departures_calls_stop_serve_before_listening(self):
        # Every call to the departures service would fail on them: better nothing listens.
        missing = os.path.join(self.place.tmp, "no-such-ca.pem")
        for name, value, named in (("SSL_CERT_FILE", missing, "CA file " + missing),
                                   ("SSL_CERT_DIR", missing, "CA directory " + missing)):
            with self.subTest(name=name):
                self.place.env.pop("SSL_CERT_FILE", None)
                self.place.env.pop("SSL_CERT_DIR", None)
                self.place.env[name] = value
                done = self.place.run("serve", "--http", "127.0.0.1:%d" % free_port(),
                                      timeout=20)
                self.assertEqual(done.returncode, 1)
                lines = BANNER.sub("", done.stderr).splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("Error: "), lines)
                self.assertIn(named, lines[0])
                self.assertNotIn("Server started", done.stdout)

    def test_an_address_in_use_prints_one_error_line_and_fails(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            address = "127.0.0.1:%d" % taken.getsockname()[1]
            done = self.place.run("serve", "--http", address)
        self.assertEqual(done.returncode, 1)
        lines = BANNER.sub("", done.stderr).splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("Error: ") and address in lines[0], lines)
        self.assertNotIn("Server started", done.stdout)

    def test_default_address_is_loopback_8090(self):
        process = self.place.start("serve")
        line = LineReader(process.stdout.fileno()).line()
        if not line:
            # Standard output ended without a start line: the process is on its way out (the
            # port is taken on this machine). Wait for it rather than race its exit.
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        if process.poll() is not None:
            error = process.stderr.read()
            if "127.0.0.1:8090" in error:
                self.skipTest("127.0.0.1:8090 is taken on this machine: " + error)
            self.fail("serve ended without a start line: " + error)
        self.assertRegex(line, r" Server started at http://127\.0\.0\.1:8090\n$")
        process.terminate()
        self.assertEqual(process.wait(timeout=15), 0)

    def test_a_port_left_to_the_system_is_named_as_bound(self):
        # An empty port, or a zero written long, is port 0 to the system like ":0".
        for address in ("127.0.0.1:", "127.0.0.1:00"):
            with self.subTest(address=address):
                process, shown = self.start_serving("--http", address)
                self.assertRegex(shown, r"^127\.0\.0\.1:[1-9]\d*$")
                self.assertEqual(get(shown, "/api/health")[0], 200)
                process.terminate()
                self.assertEqual(process.wait(timeout=15), 0)

    def test_start_lines_are_coloured_only_on_a_terminal_without_no_color(self):
        for no_color, term, coloured in (("", "xterm", True), ("1", "xterm", False),
                                         ("", "dumb", False)):
            with self.subTest(no_color=no_color, term=term):
                port = free_port()
                controller, terminal = pty.openpty()
                env = dict(self.place.env, NO_COLOR=no_color, TERM=term)
                process = subprocess.Popen(
                    [self.place.program, "serve", "--http", "127.0.0.1:%d" % port],
                    cwd=self.place.cwd, env=env, stdout=terminal, stderr=subprocess.DEVNULL)
                os.close(terminal)
                output = b""
                deadline = time.monotonic() + 30
                while b"Admin UI" not in output or not output.endswith(b"\n"):
                    ready, _, _ = select.select([controller], [], [], 1)
                    if ready:
                        output += os.read(controller, 4096)
                    if time.monotonic() > deadline or process.poll() is not None:
                        break
                process.terminate()
                self.assertEqual(process.wait(timeout=15), 0)
                os.close(controller)
                text = output.decode()
                self.assertIn("Server started at", text)
                self.assertEqual("\x1b[36mhttp://127.0.0.1:%d\x1b[0m" % port in text, coloured,
                                 repr(text))
                self.assertEqual("\x1b[" in text, coloured, repr(text))
                if coloured:
                    # The whole first line, its line break included, is bold green; the addresses
                    # are cyan. (The terminal turns each line break into \r\n.)
                    url = "http://127.0.0.1:%d" % port
                    self.assertRegex(text, "^" + re.escape("\x1b[1;32m") + DATE + re.escape(
                        " Server started at \x1b[36m" + url + "\x1b[0m\r\n\x1b[0m"
                        "\u251c\u2500 REST API: \x1b[36m" + url + "/api/\x1b[0m\r\n"
                        "\u2514\u2500 Admin UI: \x1b[36m" + url + "/_/\x1b[0m\r\n") + "$")



class PasswordPrompt(unittest.TestCase):
    def test_a_stop_at_the_password_prompt_gives_the_terminal_its_echo_back(self):
        # A stop signal while the password is typed without echo ends the process with the read
        # still waiting: the terminal must not be left without echo for the shell.
        for stop in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=stop):
                place = Workplace()
                self.addCleanup(place.close)
                controller, terminal = pty.openpty()
                self.addCleanup(os.close, controller)
                self.addCleanup(os.close, terminal)
                process = subprocess.Popen(
                    [place.program, "admin", "create", "ops@example.com"], cwd=place.cwd,
                    env=place.env, stdin=terminal, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE)
                self.addCleanup(process.stderr.close)
                prompt = b""
                deadline = time.monotonic() + 30
                while b"Password: " not in prompt and time.monotonic() < deadline:
                    ready, _, _ = select.select([process.stderr], [], [], 1)
                    if ready:
                        prompt += os.read(process.stderr.fileno(), 4096)
                self.assertIn(b"Password: ", prompt)
                self.assertFalse(termios.tcgetattr(terminal)[3] & termios.ECHO)
                process.send_signal(stop)
                process.wait(timeout=30)
                self.assertTrue(termios.tcgetattr(terminal)[3] & termios.ECHO)


if __name__ == "__main__":
    unittest.main()
