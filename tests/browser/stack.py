"""Runs what the browser test talks to: tools/departures-sim and `tovrane serve` serving a copy of
the repository's public/ folder, with the cache collections created by an administrator.

Prints one JSON line {"url", "sim"} once both answer (url: the page; sim: the simulator's plain
HTTP control address), then keeps both running until its standard input closes or it gets
SIGTERM or SIGINT, and stops them."""

import json
import os
import signal
import sys
import threading
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

from harness import SOURCE_DIR, Sim, Tovrane  # noqa: E402
from lookups_support import Operator  # noqa: E402


def public_files():
    """The front end as the repository holds it, name (relative to public/) to bytes."""
    root = os.path.join(SOURCE_DIR, "public")
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def run_stack(name, prepare, files=None):
    """Starts the simulator and `tovrane serve` (serving `files` as its public/ folder), lets
    `prepare(app)` set the server up and add members to the ready line, prints that line
    {"url", "sim", ...}, and keeps both running until standard input closes or SIGTERM or SIGINT
    arrives; then stops them, reporting a server that ended badly under `name`."""
    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())

    sim = Sim(token=str(uuid.uuid4())).start()
    app = None
    try:
        app = Tovrane(sim, files=files).start()
        ready = {"url": app.url("/"), "sim": f"http://127.0.0.1:{sim.port}"}
        ready.update(prepare(app))
        print(json.dumps(ready), flush=True)

        def wait_for_stdin_end():
            sys.stdin.read()
            stop.set()

        threading.Thread(target=wait_for_stdin_end, daemon=True).start()
        stop.wait()
    finally:
        if app is not None:
            status = app.stop()
            if status not in (0, None):
                print(f"{name}: tovrane ended with status {status}\n{app.stderr()[-4000:]}",
                      file=sys.stderr)
            app.cleanup()
        sim.stop()


def create_collections(app):
    try:
        Operator(app).create_cache_collections()
    except RuntimeError as error:
        # Without the cache collections every lookup misses and still answers.
        print(f"stack: cache collections not created: {error}", file=sys.stderr)
    return {}


def main():
    run_stack("stack", create_collections, files=public_files())


if __name__ == "__main__":
    main()
