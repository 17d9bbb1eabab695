"""Runs what the admin-page browser test talks to: tools/departures-sim and `tovrane serve` on a
fresh data directory with two administrators made by `tovrane admin create`, and no collections.

Prints one JSON line {"url", "sim", "email", "password", "otherEmail", "otherPassword"} once both
answer (url: the server's root; sim: the simulator's plain HTTP control address; the passwords are
this run's random ones, sent only down the pipe to the test), then keeps both running until its
standard input closes or it gets SIGTERM or SIGINT, and stops them."""

import os
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

from stack import run_stack  # noqa: E402

EMAIL = "admin@example.com"
# A second administrator whose address the admin command takes but a browser's email field
# would not: letters beyond ASCII, and long enough to test a narrow window.
OTHER_EMAIL = "zoë.ångström.from.the.operations.team@exämple.operations.example"


def make_admin(app, email):
    password = uuid.uuid4().hex
    made = subprocess.run([app.binary, "--dir", app.data_dir, "--dev=false", "admin", "create",
                           email, password], capture_output=True, cwd=app.workdir, timeout=60)
    if made.returncode != 0:
        raise RuntimeError(f"admin create failed: {made.stdout!r} {made.stderr!r}")
    return password


def create_admin(app):
    return {"email": EMAIL, "password": make_admin(app, EMAIL),
            "otherEmail": OTHER_EMAIL, "otherPassword": make_admin(app, OTHER_EMAIL)}


def main():
    run_stack("admin_stack", create_admin)


if __name__ == "__main__":
    main()
