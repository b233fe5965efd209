"""scripts/demo on this build tree: it stops with a reason where it cannot
run (a scenario the simulator refuses, a --fast root that holds another
run's data, no root rights, an unknown option), and Ctrl-C (SIGINT to its
process group, as a terminal sends it) at several moments of its show ends
everything it started within 30 s, with exit code 0 and without a
traceback. Each run has a root of its own below the given folder; the
stops run side by side."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from demo_processes import processes_of

SOURCE = os.environ["OX_SOURCE_DIR"]
BUILD = os.environ["OX_DEMO_BUILD_DIR"]
ROOT_PARENT = os.environ["OX_DEMO_ROOT_PARENT"]
DEMO = os.path.join(SOURCE, "scripts", "demo")
os.makedirs(ROOT_PARENT, exist_ok=True)
# Generous for a loaded machine: the moment comes when the show gets there.
MOMENT_LIMIT_S = 900
STOP_LIMIT_S = 30


def new_root(name):
    return tempfile.mkdtemp(prefix="demo-%s-" % name, dir=ROOT_PARENT)


def demo_env(root=None, **more):
    env = dict(os.environ, OX_DEMO_BUILT="1", OX_DEMO_BUILD_DIR=BUILD, **more)
    for key in ("OX_DEMO_ON_BUS", "OX_DEMO_SCENARIO", "DBUS_SYSTEM_BUS_ADDRESS", "OX_DEMO_ROOT", "OX_DEMO_FAST",
                "OX_DEMO_SHELL"):
        env.pop(key, None)
    if root is not None:
        env["OX_DEMO_ROOT"] = root
    return env


def run(args, env, **kw):
    return subprocess.run(args, cwd=SOURCE, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=kw.pop("timeout", 120), **kw)


class Messages(unittest.TestCase):
    """What the demo says, and its exit code, where it cannot run."""

    def test_usage_options_and_rights(self):
        nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        cases = (
            ("help", [DEMO, "--help"], 0, "usage: scripts/demo [SCENARIO]", "stdout"),
            ("unknown option", [DEMO, "--bogus"], 2, "demo: unknown option --bogus", "stderr"),
            ("no scenario file", [DEMO, "/nonexistent/scenario.json"], 2, "demo: no scenario file", "stderr"),
            ("not root", nobody + [DEMO], 2, "demo: run as root (sudo scripts/demo", "stderr"),
            ("nothing to attach to", [DEMO, "--attach", "true"], 1, "demo: no running demo to attach to",
             "stderr"),
            ("central's usage", ["/usr/bin/python3", "-B", "sim/xsn-central/xsn-central", "--help"], 0,
             "xsn-central SCRIPT.json", "stdout"),
            ("central without its script", ["/usr/bin/python3", "-B", "sim/xsn-central/xsn-central",
                                            "/nonexistent.json"], 2,
             "xsn-central: cannot read the script /nonexistent.json", "stderr"),
            ("fast speed not a number", [DEMO, "--fast"], 2, "demo: OX_DEMO_SPEED=2x is not a number", "stderr",
             {"OX_DEMO_SPEED": "2x"}),
            ("fast speed out of range", [DEMO, "--fast"], 2, "demo: OX_DEMO_SPEED=-1 is not a number", "stderr",
             {"OX_DEMO_SPEED": "-1"}),
        )
        root = new_root("messages")
        self.addCleanup(shutil.rmtree, root, True)
        for name, args, code, text, stream, *more in cases:
            with self.subTest(name):
                result = run(args, demo_env(root, **(more[0] if more else {})))
                said = result.stdout if stream == "stdout" else result.stderr
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(text, said, result.stdout + result.stderr)
                self.assertNotIn("Traceback", result.stdout + result.stderr)
        self.assertEqual(os.listdir(root), [])

    def test_a_scenario_the_simulator_refuses_stops_the_demo_with_its_reason(self):
        root = new_root("refused")
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(SOURCE, "deploy", "scenarios", "demo.json")) as f:
            scenario = json.load(f)
        scenario["bogus"] = 1
        path = os.path.join(root, "refused.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        for args in ([DEMO, path], [DEMO, "--fast", path]):
            with self.subTest(args=args[1:]):
                result = run(args, demo_env(root))
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("demo: the sampling simulator refuses the scenario %s" % path, result.stderr)
                self.assertIn("unknown key 'bogus'", result.stderr)
                self.assertNotIn("Traceback", result.stdout + result.stderr)
                # Refused before anything started: the root is as it was.
                self.assertEqual(os.listdir(root), ["refused.json"])
                self.assertEqual(processes_of(root), [])

    def test_fast_keeps_a_root_that_holds_another_runs_data(self):
        root = new_root("kept")
        self.addCleanup(shutil.rmtree, root, True)
        files = {"mnt/sdcard/ox-logger.db": b"the database of a real-time run", "proc/spi-fram": b"\x01" * 64}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        result = run([DEMO, "--fast"], demo_env(root))
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("demo: OX_DEMO_ROOT=%s holds the data of another run (mnt/sdcard/ox-logger.db proc/spi-fram)"
                      % root, result.stderr)
        for name, data in files.items():
            with open(os.path.join(root, name), "rb") as f:
                self.assertEqual(f.read(), data, name)


def leave_socket(path):
    """A Unix socket file at path that nobody listens on, as a killed
    server leaves it (bound through its folder: a path of any length)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    folder = os.open(os.path.dirname(path), os.O_PATH)
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.bind("/proc/self/fd/%d/%s" % (folder, os.path.basename(path)))
    finally:
        os.close(folder)


class Moment:
    """One real-time demo, stopped with SIGINT to its process group once a
    line of its show has appeared."""

    def __init__(self, name, line, after_s=0.0, probe=False, left_sockets=(), fast_root=False):
        self.name, self.line, self.after_s, self.probe = name, line, after_s, probe
        self.root = new_root(name.replace(" ", "-"))
        # A root an earlier --fast run left, with its mark.
        if fast_root:
            os.makedirs(os.path.join(self.root, "var"))
            with open(os.path.join(self.root, "var", "demo-fast-root"), "w") as f:
                f.write("a root of scripts/demo --fast\n")
        # Sockets an earlier run on the same root left behind, no longer
        # listened to.
        for path in left_sockets:
            leave_socket(os.path.join(self.root, path))
        self.out = ""
        self.reached = None
        self.stop_s = None
        self.code = None
        self.left = []
        self.ways_in = {}
        self.attached_ended = None

    def try_the_ways_in(self, lines):
        """From outside, into the running demo: scripts/demo --attach and the
        nsenter line it printed, each asking the bus, the Modbus server and
        the configuration; a shell attached for long must end with the demo."""
        check = ("busctl --system status ox.CommandServices >/dev/null && echo bus ok; "
                 "mbpoll -m tcp -a 1 -t 4:float -r 102 -c 1 -1 127.0.0.1 | grep '^\\[102\\]'; "
                 "$OX_ROOT/opt/ox/bin/ox-config get networking.lan.MbTcpPort")
        attach = run([DEMO, "--attach", "sh", "-c", check], demo_env(self.root), timeout=60)
        self.ways_in["attach"] = attach.stdout + attach.stderr
        printed = next(l for l in lines if l.strip().startswith("(or: sudo nsenter "))
        words = printed.strip()[len("(or: sudo "):-len(" bash)")].split()
        line = run(words + ["sh", "-c", check], demo_env(), timeout=60)
        self.ways_in["nsenter line"] = line.stdout + line.stderr
        # Without a command: the shell a user gets at a terminal, which reads
        # what is typed.
        shell = subprocess.run([DEMO, "--attach"], cwd=SOURCE, env=demo_env(self.root), input=check + "\nexit\n",
                               capture_output=True, text=True, timeout=60)
        self.ways_in["attach, its shell"] = shell.stdout + shell.stderr
        return subprocess.Popen([DEMO, "--attach", "sleep", "600"], cwd=SOURCE, env=demo_env(self.root),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self):
        # SIGINT as a terminal's foreground group gets it: at its default
        # disposition (a background launcher would have it ignored).
        proc = subprocess.Popen([DEMO], cwd=SOURCE, env=demo_env(self.root), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(l.decode(errors="replace") for l in proc.stdout))
        reader.start()
        deadline = time.monotonic() + MOMENT_LIMIT_S
        try:
            while time.monotonic() < deadline and proc.poll() is None:
                if any(l.startswith(self.line) for l in list(lines)):
                    self.reached = time.monotonic()
                    break
                time.sleep(0.05)
            attached = None
            if self.reached is not None:
                while time.monotonic() < self.reached + self.after_s and proc.poll() is None:
                    time.sleep(0.05)
                if self.probe:
                    attached = self.try_the_ways_in(list(lines))
                sent = time.monotonic()
                os.killpg(proc.pid, signal.SIGINT)
                try:
                    self.code = proc.wait(timeout=STOP_LIMIT_S)
                    self.stop_s = time.monotonic() - sent
                except subprocess.TimeoutExpired:
                    pass
            if attached is not None:
                try:
                    attached.wait(timeout=10)
                    self.attached_ended = True
                except subprocess.TimeoutExpired:
                    self.attached_ended = False
                    attached.kill()
                    attached.wait()
        finally:
            self.left = processes_of(self.root)
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            for pid, _ in processes_of(self.root):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            reader.join(30)
            proc.stdout.close()
            self.out = "".join(lines)


class StopAtAnyMoment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.MOMENTS = (
            Moment("stand-ins", "== scenario: ", fast_root=True),
            Moment("program start", "== the program started"),
            Moment("modbus", "== the Modbus TCP server on ports"),
            Moment("browser", "== the display browser ox-browser", 0.5, probe=True,
                   left_sockets=("input-sim.control", "dev/input/event0", "dev/input/event1", "dev/input/event2")),
        )
        threads = [threading.Thread(target=m.run) for m in cls.MOMENTS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    @classmethod
    def tearDownClass(cls):
        for m in cls.MOMENTS:
            if m.code == 0 and not m.left:
                shutil.rmtree(m.root, ignore_errors=True)

    def test_sigint_ends_everything_within_30_s_with_exit_code_0(self):
        for m in self.MOMENTS:
            with self.subTest(m.name):
                context = "\n--- output of the demo stopped at %r (root %s)\n%s" % (m.line, m.root, m.out[-6000:])
                self.assertIsNotNone(m.reached, "the show did not get there" + context)
                self.assertIsNotNone(m.stop_s, "not ended %d s after SIGINT" % STOP_LIMIT_S + context)
                self.assertEqual(m.code, 0, context)
                self.assertEqual(m.left, [], context)
                self.assertIn("demo: stopped; the root %s stays" % m.root, m.out, context)
                self.assertNotIn("Traceback", m.out, context)
                # Nothing had to be killed: each program ended on SIGTERM; only
                # the command attached from outside was left to end.
                self.assertNotIn("did not end within", m.out, context)
                left = re.findall(r"^demo: ended what was left in the demo's namespaces: (.*)$", m.out, re.M)
                self.assertEqual(left, ["sleep"] if m.probe else [], context)

    def test_another_terminal_reaches_the_running_demo_and_its_shell_ends_with_it(self):
        m = self.MOMENTS[-1]
        self.assertTrue(m.ways_in, "the show did not get there:\n" + m.out[-3000:])
        for way, said in m.ways_in.items():
            with self.subTest(way):
                self.assertIn("bus ok\n", said)
                self.assertRegex(said, r"\[102\]:\s+2[0-9]{2}\.")
                self.assertIn("\n1502\n", said)
        self.assertTrue(m.attached_ended, "an attached command outlived the demo")

    def test_a_root_run_in_real_time_is_one_a_fast_start_keeps(self):
        # An earlier fast run's root, run in real time since: its data are
        # its own now, and a fast start refuses to empty them.
        m = self.MOMENTS[0]
        self.assertFalse(os.path.exists(os.path.join(m.root, "var", "demo-fast-root")))
        result = run([DEMO, "--fast"], demo_env(m.root))
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("demo: OX_DEMO_ROOT=%s holds the data of another run" % m.root, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(m.root, "proc", "spi-fram")))

    def test_the_display_service_finds_the_keys_on_a_root_used_before(self):
        # An earlier run's input simulator left its sockets: the display
        # service starts once the new one listens, and reads its keys.
        m = self.MOMENTS[-1]
        with open(os.path.join(m.root, "dimmer.log"), errors="replace") as f:
            log = f.read()
        self.assertNotIn("Can't open device", log)
        self.assertIn("Input device : %s/dev/input/event0 front_keys" % m.root, log)

    def test_the_chip_simulators_end_after_the_program(self):
        # Stopped once the program runs, it must not lose its option chips
        # before its own end.
        for m in self.MOMENTS[1:]:
            with self.subTest(m.name):
                with open(os.path.join(m.root, "hx7400.log"), errors="replace") as f:
                    log = f.read()
                tail = "\n--- %s/hx7400.log (end)\n%s" % (m.root, log[-3000:])
                self.assertIn("Terminating HX7400 with exit code 0", log, tail)
                self.assertFalse("Can't send spi message" in log, tail)
                self.assertIsNone(re.search(r"Error while reading from .*adc-sim", log), tail)


if __name__ == "__main__":
    unittest.main()
