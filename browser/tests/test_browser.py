"""ox-browser run for real on the X server that on_xvfb.py started (DISPLAY),
in an instrument root of its own, against pages served on a free loopback
port by Python's http.server; screenshots with Pillow, windows listed with
xwininfo, the virtual keyboards played by the input simulator, the splash
daemon played by readers on the two FIFOs and /bin/netstat by a stub.

OX_XVFB_ROOT names the colour of the X server's bare root ("white" or
"black"), always the other one than the page background a case looks for,
so that what is seen is the page's."""
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from PIL import ImageGrab

BROWSER = os.environ["OX_BROWSER"]
INPUT_SIM = os.environ["OX_INPUT_SIM"]
DEPLOY_SRC = os.environ["OX_DEPLOY_SRC"]
ROOT_BASE = os.environ.get("OX_TEST_ROOT_BASE", tempfile.gettempdir())
DISPLAY = os.environ["DISPLAY"]
BARE = {"white": (255, 255, 255), "black": (0, 0, 0)}[os.environ["OX_XVFB_ROOT"]]
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

RED = (255, 0, 0)
BLACK, WHITE = (0, 0, 0), (255, 255, 255)
# The page's block: left, top, width, height.
BLOCK = (100, 50, 80, 60)
PAGE = """<html><head><title>ox</title></head>
<body style="margin:0">
<div style="position:absolute; left:%dpx; top:%dpx; width:%dpx; height:%dpx; background:#ff0000"></div>
</body></html>
""" % BLOCK
# Qt WebKit names no source for a call from a script's top level: the page
# logs from a function.
CONSOLE_LINE = 5
CONSOLE = """<html><body style="margin:0">
<div style="position:absolute; left:%dpx; top:%dpx; width:%dpx; height:%dpx; background:#ff0000"></div>
<script>
function greet() {
  console.log("hi");
}
greet();
</script>
</body></html>
""" % BLOCK


def wait_for(predicate, seconds=60.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def screenshot():
    return ImageGrab.grab(xdisplay=DISPLAY).convert("RGB")


def block_shown(image=None):
    image = image or screenshot()
    x, y, w, h = BLOCK
    return all(image.getpixel(p) == RED for p in ((x, y), (x + w - 1, y + h - 1), (x + w // 2, y + h // 2)))


def viewable_windows():
    """(width, height, x, y) of every viewable top-level window of the browser."""
    tree = subprocess.run(["xwininfo", "-root", "-children", "-display", DISPLAY], capture_output=True,
                          text=True, check=True).stdout
    found = []
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) \"ox-browser\"", tree, re.M):
        info = subprocess.run(["xwininfo", "-id", wid, "-display", DISPLAY], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            geometry = re.search(r"-geometry (\d+)x(\d+)\+(-?\d+)\+(-?\d+)", info)
            found.append(tuple(int(g) for g in geometry.groups()))
    return found


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Root:
    """An instrument root: the track configuration, a configuration file (so
    that the store is loaded), the port file, the device-tree node, the
    splash FIFOs and a stub /bin/netstat, each as a case wants it."""

    def __init__(self, name, store=True, tkv=None):
        os.makedirs(ROOT_BASE, exist_ok=True)
        self.path = tempfile.mkdtemp(prefix=name + ".", dir=ROOT_BASE)
        self.www = self.mkdir("www")
        self.write("www/index.html", PAGE)
        self.write("www/console.html", CONSOLE)
        self.mkdir("etc/ox/config")
        shutil.copy(os.path.join(DEPLOY_SRC, "ox-browser.trackconfig.xml"), os.path.join(self.path, "etc/ox"))
        if store:
            self.write("etc/ox/config/user.json", '{"format": 1, "values": {}}\n')
        if tkv is not None:
            self.write("proc/device-tree/chosen/ox-tkv", tkv)
        runtime = self.mkdir("run/user")
        os.chmod(runtime, 0o700)
        self.env = dict(os.environ, OX_ROOT=self.path, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=self.mkdir("xdg/config"), XDG_CONFIG_DIRS=self.mkdir("xdg/dirs"),
                        XDG_DATA_HOME=self.mkdir("xdg/data"), XDG_CACHE_HOME=self.mkdir("xdg/cache"),
                        OX_BROWSER_STORE_PAUSE_MS="5",
                        # The page is drawn in software either way; Qt's GLX
                        # integration would load Mesa's driver, which keeps an
                        # allocation of its context set-up in static data and
                        # is unloaded at the end, so LeakSanitizer reports it
                        # from a module it can no longer name.
                        QT_XCB_GL_INTEGRATION="none")
        # libxkbcommon-x11 hands strndup names that end at their length, not
        # at a NUL byte, which strict string checks take for an overflow.
        asan = os.environ.get("ASAN_OPTIONS")
        if asan:
            self.env["ASAN_OPTIONS"] = asan.replace("strict_string_checks=1", "strict_string_checks=0")

    def mkdir(self, rel):
        full = os.path.join(self.path, rel)
        os.makedirs(full, exist_ok=True)
        return full

    def write(self, rel, text):
        full = os.path.join(self.path, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        return full

    def port(self, text):
        self.write("etc/ox/server_http_port", text)

    def fifo(self, rel):
        full = os.path.join(self.path, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.mkfifo(full, 0o600)
        return full

    def netstat(self, listing, gate=None):
        """The stub prints the listing; with a gate FIFO it first waits
        until someone has opened and closed the gate."""
        self.write("bin/netstat.out", listing)
        body = "#!/bin/sh\n"
        if gate:
            body += "cat '%s' >/dev/null\n" % gate
        body += "exec cat '%s'\n" % os.path.join(self.path, "bin/netstat.out")
        os.chmod(self.write("bin/netstat", body), 0o755)


class FifoReader:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

    def take(self):
        data = b""
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk

    def close(self):
        os.close(self.fd)


class Server:
    """python3 -m http.server on a free loopback port, or the server that
    holds each page back until released."""

    def __init__(self, root, held=False):
        if held:
            args = [PYTHON, "-u", os.path.join(HERE, "held_server.py"), root.www]
        else:
            args = [PYTHON, "-u", "-m", "http.server", "-b", "127.0.0.1", "-d", root.www, "0"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"port (\d+)", line)
        if not match:
            self.stop()
            raise AssertionError("no port from the server: %r" % line)
        self.port = int(match.group(1))
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def wait_held(self, browser):
        """Until a page is held back (or the browser has gone)."""
        assert wait_for(lambda: not self.lines.empty() or browser.proc.poll() is not None), browser.log()
        assert browser.proc.poll() is None, browser.log()
        line = self.lines.get_nowait()
        assert line.startswith("held "), line

    def release(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdin.close()
        if hasattr(self, "reader"):
            self.reader.join()
        self.proc.stdout.close()


class Browser:
    """One run of ox-browser; its track log (standard output) in a file."""

    def __init__(self, root, *args, env=None):
        self.log_path = os.path.join(root.path, "browser.%d.log" % time.monotonic_ns())
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BROWSER] + list(args), env=dict(root.env, **(env or {})),
                                     stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_shown(self):
        assert wait_for(lambda: self.proc.poll() is not None or block_shown()), self.log()
        assert self.proc.poll() is None, self.log()

    def wait_exit(self):
        code = self.proc.wait(timeout=120)
        self.log_file.close()
        return code

    def stop(self):
        """SIGTERM ends the event loop: exit code 0."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if not self.log_file.closed:
            self.log_file.close()


class BrowserCase(unittest.TestCase):
    def root(self, **kwargs):
        return Root(self.id().rsplit(".", 1)[-1], **kwargs)

    def server(self, root, held=False):
        server = Server(root, held)
        self.addCleanup(server.stop)
        root.port("%d\n" % server.port)
        return server

    def browser(self, root, *args, env=None):
        browser = Browser(root, *args, env=env)
        self.addCleanup(browser.kill)
        return browser

    def assert_stops_cleanly(self, browser):
        self.assertEqual(browser.stop(), 0, browser.log())
        self.assertIn("Terminating ox-browser with exit code 0", browser.log())

    def assert_page_on(self, background):
        """The block at its place, the page's background all around it, to
        the screen's edges (full screen)."""
        image = screenshot()
        self.assertTrue(block_shown(image))
        w, h = image.size
        x, y, bw, bh = BLOCK
        for point in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1), (x - 1, y), (x + bw, y + bh), (w // 2, h // 2)):
            self.assertEqual(image.getpixel(point), background, point)


class DarkBackground(BrowserCase):
    """Run on a white root: the black seen is the page's."""

    def test_without_a_tkv_node_naming_the_standard_device_the_page_is_on_black(self):
        for tkv, args in ((None, []), ("", []), ("tkv2500\n", ["--session"])):
            with self.subTest(tkv=tkv, args=args):
                root = self.root(tkv=tkv)
                self.server(root)
                browser = self.browser(root, *args)
                browser.wait_shown()
                self.assert_page_on(BLACK)
                self.assertEqual(viewable_windows(), [(*screenshot().size, 0, 0)])
                log = browser.log()
                self.assertIn("dark mode - background set to black", log)
                self.assertIn("Liboxdata is ready", log)
                self.assertNotIn("Use keyboard", log)
                self.assertIn("All done - ox-browser is running now", log)
                self.assert_stops_cleanly(browser)

    def test_the_view_is_shown_only_once_the_page_has_loaded_and_then_the_splash_ends(self):
        root = self.root()
        server = self.server(root, held=True)
        readers = [FifoReader(root.fifo(p)) for p in ("mnt/.psplash/psplash_fifo", "tmp/psplash_fifo")]
        for r in readers:
            self.addCleanup(r.close)
        browser = self.browser(root)
        server.wait_held(browser)
        self.assertTrue(wait_for(lambda: "All done - ox-browser is running now" in browser.log()), browser.log())
        # The page is held back: the bare root, no window, the splash on.
        image = screenshot()
        self.assertEqual(image.getcolors(1), [(image.size[0] * image.size[1], BARE)])
        self.assertEqual(viewable_windows(), [])
        self.assertEqual([r.take() for r in readers], [b"", b""])
        server.release()
        browser.wait_shown()
        self.assert_page_on(BLACK)
        self.assertEqual([r.take() for r in readers], [b"QUIT\n", b"QUIT\n"])
        self.assert_stops_cleanly(browser)

    def test_without_a_splash_reader_the_page_is_shown_all_the_same(self):
        root = self.root()
        self.server(root)
        fifos = [root.fifo(p) for p in ("mnt/.psplash/psplash_fifo", "tmp/psplash_fifo")]
        browser = self.browser(root)
        browser.wait_shown()
        self.assertTrue(all(os.path.exists(f) for f in fifos))
        self.assert_stops_cleanly(browser)

    def test_window_mode_shows_a_window_of_the_given_size(self):
        root = self.root()
        self.server(root)
        browser = self.browser(root, "--window", "--width", "300", "--height", "200")
        browser.wait_shown()
        windows = viewable_windows()
        self.assertEqual(len(windows), 1, windows)
        width, height, left, top = windows[0]
        self.assertEqual((width, height), (300, 200))
        image = screenshot()
        self.assertEqual(image.getpixel((left + 299, top + 199)), BLACK)
        self.assertEqual(image.getpixel((left + 300, top + 100)), BARE)
        self.assertEqual(image.getpixel((left + 100, top + 200)), BARE)
        self.assert_stops_cleanly(browser)

    def test_the_first_device_named_ox_event0_is_the_keyboard(self):
        root = self.root()
        self.server(root)
        control = os.path.join(root.path, "input-sim.control")
        sim = subprocess.Popen([PYTHON, INPUT_SIM, root.path, "--control", control, "--device", "event0=front_keys",
                                "--device", "event2=ox-event0", "--device", "event5=ox-event0"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

        def stop_sim():
            sim.terminate()
            sim.wait()
            sim.stdout.close()
        self.addCleanup(stop_sim)
        self.assertEqual(sim.stdout.readline().strip(), "ready")
        browser = self.browser(root)
        browser.wait_shown()
        lines = [l for l in browser.log().splitlines() if "Use keyboard: " in l]
        self.assertEqual(len(lines), 1, browser.log())
        self.assertTrue(lines[0].endswith("Use keyboard: " + os.path.join(root.path, "dev/input/event2")), lines)
        self.assert_stops_cleanly(browser)

    def test_the_page_console_goes_to_the_track_log(self):
        root = self.root()
        server = self.server(root)
        url = "http://127.0.0.1:%d/console.html" % server.port
        root.port("8080\n")
        browser = self.browser(root, "--url", url)
        browser.wait_shown()
        log = browser.log()
        self.assertIn("URL: %s\n" % url, log)
        self.assertIn("INFO  [webpage] %s:%d\t\t hi\n" % (url, CONSOLE_LINE), log)
        self.assert_stops_cleanly(browser)

    def test_the_port_file_makes_the_url(self):
        root = self.root()
        root.port("8080\n")
        browser = self.browser(root, env={"OX_BROWSER_NETSTAT_TIMEOUT_MS": "1000"})
        self.assertTrue(wait_for(lambda: "URL: " in browser.log()), browser.log())
        self.assertIn("URL: http://127.0.0.1:8080\n", browser.log())
        # Whether anything answers on 8080 here or not, the end is the stop's
        # (0), or a failed load's (1) that came before it, logged as such.
        code = browser.stop()
        failed = "ERROR [progress] Loading Web side FAILED!" in browser.log()
        self.assertEqual(code, 1 if failed else 0, browser.log())
        self.assertIn("Terminating ox-browser with exit code %d" % code, browser.log())

    def test_a_store_not_loaded_is_waited_for_and_then_the_page_loads(self):
        root = self.root(store=False)
        self.server(root)
        browser = self.browser(root)
        browser.wait_shown()
        log = browser.log()
        self.assertIn("WARN  [root] Liboxdata is still not ready, continue anyway", log)
        self.assertNotIn("Liboxdata is ready", log)
        self.assert_stops_cleanly(browser)


def root_processes(root):
    """Process ids of every live process whose environment names the root."""
    mark = ("OX_ROOT=" + root.path).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                named = mark in f.read().split(b"\0")
            with open("/proc/%s/stat" % entry) as f:
                zombie = f.read().rsplit(") ", 1)[1].split()[0] == "Z"
        except (OSError, IndexError):
            continue
        if named and not zombie:
            found.append(int(entry))
    return found


class SigtermAtAnyMoment(BrowserCase):
    """Five starts ended by SIGTERM: the first once the page is shown, the
    others at random moments up to a second after the time that took (so
    also during the start; OX_SIGTERM_SEED repeats them). Each ends with 0
    and leaves no process of its root. A SIGTERM before the program's first
    instruction (the loader and the libraries' set-up) ends it by the signal
    before it wrote anything: accepted only with an empty log."""

    def test_sigterm_at_any_moment_ends_the_browser_cleanly(self):
        seed = int(os.environ.get("OX_SIGTERM_SEED", str(int(time.time()))))
        print("OX_SIGTERM_SEED=%d" % seed, flush=True)
        moments = random.Random(seed)
        root = self.root()
        self.server(root)
        span = None
        for n in range(5):
            began = time.monotonic()
            browser = self.browser(root)
            if span is None:
                browser.wait_shown()
                span = time.monotonic() - began + 1.0
                what = "round 1, once shown"
            else:
                delay = moments.uniform(0.0, span)
                threading.Event().wait(delay)
                what = "round %d, %.3f s after the start (seed %d)" % (n + 1, delay, seed)
            code = browser.stop()
            log = browser.log()
            if not (code == -signal.SIGTERM and not log.strip()):
                self.assertEqual(code, 0, "%s\n%s" % (what, log))
                self.assertIn("Terminating ox-browser with exit code 0", log, what)
            self.assertTrue(wait_for(lambda: not root_processes(root), 30),
                            "%s: processes left: %r" % (what, root_processes(root)))


def term_taken(pid):
    """True once the process has taken a SIGTERM sent to it (its handler
    ran): the signal is no longer pending."""
    with open("/proc/%d/status" % pid) as f:
        shared = [line.split()[1] for line in f if line.startswith("ShdPnd:")][0]
    return not int(shared, 16) & (1 << (signal.SIGTERM - 1))


class FailedLoad(BrowserCase):
    def test_a_closed_port_ends_the_splash_and_the_browser_without_showing_it(self):
        """Also when a stop comes while the failure is diagnosed: the
        failure stands (a stop's quit taken after the failure's ended the
        browser with 0 before)."""
        no_listener = "tcp        0      0 *:ssh                   *:*                     LISTEN\n"
        for name, listing, no_server, stopped in (
                ("no listener", no_listener, True, False),
                ("a listener", "tcp        0      0 *:http                  *:*                     LISTEN\n", False, False),
                ("a stop while the failure is diagnosed", no_listener, True, True)):
            with self.subTest(name):
                root = self.root()
                root.port("%d\n" % closed_port())
                gate = root.fifo("netstat-gate")
                root.netstat("Proto Recv-Q Send-Q Local Address           Foreign Address         State\n" + listing,
                             gate=gate)
                reader = FifoReader(root.fifo("mnt/.psplash/psplash_fifo"))
                self.addCleanup(reader.close)
                browser = self.browser(root, env={"OX_BROWSER_NETSTAT_TIMEOUT_MS": "120000"})
                self.assertTrue(wait_for(lambda: "Loading Web side FAILED!" in browser.log()), browser.log())
                # netstat is held at its gate: the browser is still there.
                self.assertEqual(reader.take(), b"QUIT\n")
                self.assertEqual(viewable_windows(), [])
                if stopped:
                    browser.proc.send_signal(signal.SIGTERM)
                    self.assertTrue(wait_for(lambda: term_taken(browser.proc.pid)), browser.log())

                    def let_go():
                        # The listing, while the browser still waits for it.
                        try:
                            os.close(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
                        except OSError:
                            pass  # no reader: the listing has ended
                        return browser.proc.poll() is not None
                    self.assertTrue(wait_for(let_go), browser.log())
                else:
                    with open(gate, "w"):
                        pass
                # A failure, so that the display's supervisor sees it.
                self.assertEqual(browser.wait_exit(), 1, browser.log())
                log = browser.log()
                self.assertIn("ERROR [progress] Loading Web side FAILED!", log)
                self.assertEqual("ERROR [progress] No HTTP server found!" in log, no_server, log)
                self.assertIn("Terminating ox-browser with exit code 1", log)
                self.assertEqual(reader.take(), b"")

    def test_a_bad_url_or_a_peer_that_is_no_web_server_is_a_failure(self):
        """Each ends the splash and the browser with exit code 1 and names
        the cause in the log; a text that is no URL, and a peer that takes
        the connection and never answers, kept the splash and the browser
        for good before."""
        peer = socket.socket()
        peer.bind(("127.0.0.1", 0))
        peer.listen(4)
        self.addCleanup(peer.close)
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)  # the kernel takes the connections; nobody answers
        self.addCleanup(silent.close)

        def answer_as_no_web_server():
            try:
                while True:
                    conn, _ = peer.accept()
                    with conn:
                        conn.recv(64)
                        conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
            except OSError:
                return  # closed at the end of the case
        threading.Thread(target=answer_as_no_web_server, daemon=True).start()
        cases = [
            ("no URL", "http://[::1", "Cannot load 'http://[::1': not a URL (", None),
            ("an unknown scheme", "bogus://page/", None, None),
            ("a peer that is no web server", "http://127.0.0.1:%d/" % peer.getsockname()[1], None, None),
            ("a peer that never answers", "http://127.0.0.1:%d/" % silent.getsockname()[1],
             "ERROR [root] The page has not loaded within 2 s", {"OX_BROWSER_LOAD_TIMEOUT_MS": "2000"}),
        ]
        for name, url, cause, env in cases:
            with self.subTest(name):
                root = self.root()
                root.netstat("Proto Recv-Q Send-Q Local Address           Foreign Address         State\n")
                reader = FifoReader(root.fifo("mnt/.psplash/psplash_fifo"))
                self.addCleanup(reader.close)
                browser = self.browser(root, "--url", url, env=env)
                self.assertEqual(browser.wait_exit(), 1, browser.log())
                log = browser.log()
                self.assertIn("ERROR [progress] Loading Web side FAILED!", log)
                if cause:
                    self.assertIn(cause, log)
                self.assertIn("Terminating ox-browser with exit code 1", log)
                self.assertEqual(reader.take(), b"QUIT\n")
                self.assertEqual(viewable_windows(), [])

    def test_a_stop_while_the_page_loads_is_no_failed_load(self):
        """The load the stop cuts short is not reported as failed, nor is the
        listener check run on the way out: before, the view's end aborted
        the load, which logged "Loading Web side FAILED!" after the stop."""
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        root = self.root()
        gate = root.fifo("netstat-gate")
        root.netstat("Proto Recv-Q Send-Q Local Address           Foreign Address         State\n", gate=gate)
        browser = self.browser(root, "--url", "http://127.0.0.1:%d/" % silent.getsockname()[1])
        self.assertTrue(wait_for(lambda: "All done - ox-browser is running now" in browser.log()), browser.log())
        self.assert_stops_cleanly(browser)
        self.assertNotIn("Loading Web side FAILED!", browser.log())

    def test_a_missing_track_configuration_ends_before_the_application_exists(self):
        root = self.root()
        os.remove(os.path.join(root.path, "etc/ox/ox-browser.trackconfig.xml"))
        # Without a display a Qt application could not be made at all.
        env = dict(root.env)
        del env["DISPLAY"]
        out = subprocess.run([BROWSER], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("Configuration file not found: ox-browser.trackconfig.xml\n", out.stderr)
        self.assertNotIn("could not connect to display", out.stderr)
        self.assertEqual(out.stdout, "")


class StandardBackground(BrowserCase):
    """Run on a black root: the white seen is the page's."""

    def test_a_tkv_node_naming_2601_keeps_the_white_page(self):
        root = self.root(tkv="ox,tkv2601-b\n")
        self.server(root)
        browser = self.browser(root)
        browser.wait_shown()
        self.assert_page_on(WHITE)
        self.assertIn("standard mode - background set to white", browser.log())
        self.assertNotIn("dark mode", browser.log())
        self.assert_stops_cleanly(browser)


if __name__ == "__main__":
    unittest.main()
