"""Runs what the admin-page browser test talks to: tools/departures-sim and `tovrane serve` on a
fresh data directory with one administrator made by `tovrane admin create`, and no collections.

Prints one JSON line {"url", "sim", "email", "password"} once both answer (url: the server's root;
sim: the simulator's plain HTTP control address; the password is this run's random one, sent only
down the pipe to the test), then keeps both running until its standard input closes or it gets
SIGTERM or SIGINT, and stops them."""

import json
import os
import signal
import subprocess
import sys
import threading
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

from harness import Sim, Tovrane  # noqa: E402

EMAIL = "admin@example.com"


def main():
    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())

    sim = Sim(token=str(uuid.uuid4())).start()
    app = None
    try:
        app = Tovrane(sim).start()
        password = uuid.uuid4().hex
        made = subprocess.run([app.binary, "--dir", app.data_dir, "--dev=false", "admin", "create", EMAIL,
                               password],
                              capture_output=True, cwd=app.workdir, timeout=60)
        if made.returncode != 0:
            raise RuntimeError(f"admin create failed: {made.stdout!r} {made.stderr!r}")
        print(json.dumps({"url": app.url("/"), "sim": f"http://127.0.0.1:{sim.port}",
                          "email": EMAIL, "password": password}), flush=True)

        def wait_for_stdin_end():
            sys.stdin.read()
            stop.set()

        threading.Thread(target=wait_for_stdin_end, daemon=True).start()
        stop.wait()
    finally:
        if app is not None:
            status = app.stop()
            if status not in (0, None):
                print(f"admin_stack: tovrane ended with status {status}\n{app.stderr()[-4000:]}",
                      file=sys.stderr)
            app.cleanup()
        sim.stop()


if __name__ == "__main__":
    main()
