"""Runs a command beside an X server of its own and ends with its exit code.

  on_xvfb.py [Xvfb options...] -- COMMAND [ARGS...]

Xvfb picks a free display itself (-displayfd) and writes its number once it
accepts clients, so the command starts only then, and on a number no other
X server can take meanwhile (xvfb-run -a guesses one from the lock files in
/tmp, which a stale lock file, or another run looking at the same moment,
makes a display another server holds). -noreset keeps the server from
resetting each time its last client goes: a client that connects while
the server resets is dropped ("could not connect to display"), which a
test that starts one client after another meets now and then on a loaded
machine. Clients need the server's cookie, made for this run only
(XAUTHORITY); DISPLAY names the server. The server's messages go to
xvfb.log below OX_TEST_ROOT_BASE (or the temporary folder)."""
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        sys.exit("usage: on_xvfb.py [Xvfb options...] -- COMMAND [ARGS...]")
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    base = os.environ.get("OX_TEST_ROOT_BASE") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    private = tempfile.mkdtemp(prefix="xvfb.", dir=base)
    auth = os.path.join(private, "Xauthority")
    cookie = secrets.token_hex(16)
    os.close(os.open(auth, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    # The server takes every cookie of its file whatever display it names;
    # the clients look theirs up by the display's number, added below.
    subprocess.run(["xauth", "-q", "-f", auth, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie], check=True)
    read_end, write_end = os.pipe()
    with open(os.path.join(base, "xvfb.log"), "ab") as log:
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-auth", auth] + options,
                                  pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number.isdigit():
            sys.exit("on_xvfb.py: the X server did not start (exit code %s; see %s)" %
                     (server.poll(), os.path.join(base, "xvfb.log")))
        display = ":" + number
        subprocess.run(["xauth", "-q", "-f", auth, "add", display, "MIT-MAGIC-COOKIE-1", cookie], check=True)
        env = dict(os.environ, DISPLAY=display, XAUTHORITY=auth)
        return subprocess.run(command, env=env).returncode
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(private, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
