"""SIGTERM at any moment: every program of the instrument (instrument.py:
the measurement program, the sampling simulator, the Modbus TCP and RTU
servers, the sensors' hub, the display service, the PROFINET gateway) is
started ROUNDS times in the instrument's root and sent SIGTERM at a random
moment: once after it is fully up, the other times anywhere from its first
instruction to a little after it was up the first time (so during its start
too). Each time it ends within a minute with exit code 0 (no signal, so no
core), says nothing of a faulty stop, and leaves no process of its own
behind (every process of the root that was not there before it started is
gone, the services it starts by design excepted); the measurement program
removes its semaphore, and its logger database passes `PRAGMA
integrity_check`. ox-config, blocked on the store's lock, ends on SIGTERM
and leaves the file as it was.

The random moments come from OX_SIGTERM_SEED (printed)."""
import fcntl
import json
import os
import random
import signal
import sqlite3
import subprocess
import threading
import time
import unittest

import instrument
from instrument import pid_alive, wait_for

ROUNDS = int(os.environ.get("OX_SIGTERM_ROUNDS", "5"))
SEED = int(os.environ.get("OX_SIGTERM_SEED", str(int(time.time()))))
SIMULATOR = os.environ["OX_SIMULATOR"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
SCENARIO = {"name": "sigterm", "frequency": 50, "pacing": "realtime",
            "channels": {"U1": {"rms": 230.0}, "U2": {"rms": 230.0, "angle": -120},
                         "U3": {"rms": 230.0, "angle": 120}, "I1": {"rms": 5.0, "angle": -30}}}
CENTRAL = {"hw": 3, "revision": 0, "interval": 1.0, "count": 0,
           "sensors": [{"slot": 0, "id": 0x1001, "rms": 5.0, "phase": -30.0, "samples": 120}]}
# The Modbus services are started by this test, not by the program.
VALUES = {"networking.lan.MbTcpActivated": 0, "rs485.communication1.Activated": 0}


def root_processes(root):
    """{pid: start time} of every process whose environment names the root."""
    mark = ("OX_ROOT=" + root).encode()
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        pid = int(entry)
        if pid_alive(pid):
            out[pid] = instrument.start_time(pid)
    return out


def semaphores():
    with open("/proc/sysvipc/sem") as f:
        return {line.split()[1] for line in f.readlines()[1:] if line.strip()}


class Started:
    """One start of a program: its process and its log; after() runs once
    it ended (a peer started for it is stopped there)."""

    def __init__(self, args, env, log_path, ready, after=None):
        self.log_path = log_path
        self.log_file = open(log_path, "ab")
        self.log_start = os.path.getsize(log_path)
        self.proc = subprocess.Popen(args, env=env, stdout=self.log_file, stderr=subprocess.STDOUT)
        self.ready = ready
        self.after = after

    def own_log(self):
        with open(self.log_path, "rb") as f:
            f.seek(self.log_start)
            return f.read().decode("utf-8", "replace")


class SigtermTest(unittest.TestCase):
    inst = None

    @classmethod
    def setUpClass(cls):
        print("OX_SIGTERM_SEED=%d" % SEED, flush=True)
        cls.random = random.Random(SEED)
        cls.inst = instrument.Instrument("sigterm", SCENARIO, values=VALUES, central=CENTRAL)
        cls.inst.prepare()

    @classmethod
    def tearDownClass(cls):
        if cls.inst is not None:
            if cls.inst.hx is not None and cls.inst.hx.running():
                cls.inst.hx.terminate()
            cls.inst.close()

    def run(self, result=None):
        result = super().run(result)
        if result is not None and not result.wasSuccessful() and type(self).inst is not None:
            type(self).inst.failed = True
        return result

    def path(self, p):
        return self.inst.path(p)

    def env(self):
        return self.inst.env()

    def text(self, p):
        return self.inst.text(p)

    # ---- the rounds

    def rounds(self, name, start, exempt=(), check=None):
        """ROUNDS starts of one program, each ended by SIGTERM: the first
        once it is up (its time to get there is the span of the others'
        random moments, plus a second)."""
        span = None
        early = 0
        for n in range(ROUNDS):
            what = "%s, round %d (seed %d)" % (name, n + 1, SEED)
            before = root_processes(self.inst.root.dir)
            sems = semaphores()
            began = time.monotonic()
            run = start()
            if span is None:
                up = wait_for(lambda: run.ready(run) or run.proc.poll() is not None, 120)
                self.assertTrue(up and run.proc.poll() is None, "%s: not up\n%s" % (what, run.own_log()[-3000:]))
                span = time.monotonic() - began + 1.0
                moment = "once up"
            else:
                delay = self.random.uniform(0.0, span)
                threading.Event().wait(delay)
                moment = "%.3f s after the start" % delay
            what += ", " + moment
            if run.proc.poll() is None:
                run.proc.send_signal(signal.SIGTERM)
            try:
                code = run.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                run.proc.kill()
                run.proc.wait()
                code = "hung"
            run.log_file.close()
            if run.after is not None:
                run.after()
            log = run.own_log()
            if code == -signal.SIGTERM and not log.strip():
                # Before its first instruction: every program sets up its
                # handler first thing in main, so a SIGTERM that ends it came
                # while the loader and the libraries were being set up, and
                # it had made nothing yet (it wrote no line).
                early += 1
            else:
                self.assertEqual(code, 0, "%s\n%s" % (what, log[-3000:]))
            for fault in instrument.STOP_FAULTS:
                self.assertNotIn(fault, log, what)
            allowed = set(before) | {pid for pid in (self.inst.service_pid(s) for s in exempt) if pid}

            def left():
                return {pid: t for pid, t in root_processes(self.inst.root.dir).items()
                        if pid not in allowed and pid != run.proc.pid}
            self.assertTrue(wait_for(lambda: not left(), 30), "%s: processes left: %r" % (what, left()))
            self.assertEqual(semaphores() - sems, set(), "%s: a semaphore left" % what)
            if check is not None:
                check(what)
        print("%s: %d rounds, %d of them ended before main" % (name, ROUNDS, early), flush=True)

    def program(self, args, log, ready, env=None):
        return lambda: Started(args, env or self.env(), self.path(log), ready)

    def logged(self, log, text):
        return lambda run: text in run.own_log()

    # ---- the cases, in the instrument's order

    def test_1_the_measurement_program(self):
        def database(what):
            path = self.path("/mnt/sdcard/ox-logger.db")
            if os.path.exists(path):
                con = sqlite3.connect(path)
                try:
                    self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [("ok",)], what)
                finally:
                    con.close()
        self.rounds("ox-hx7400", self.program([instrument.HX7400, "-l"], "/hx7400.log",
                                              lambda run: "Memory Size:" in run.own_log()),
                    exempt=("ox-simulator",), check=database)

    def test_2_the_simulator(self):
        scenario = self.path("/sigterm-scenario.json")
        with open(scenario, "w") as f:
            json.dump(SCENARIO, f)
        socket_path = self.path("/dev/adc-sim-sigterm")

        def gone(what):
            self.assertFalse(os.path.exists(socket_path), "%s: the socket stays" % what)
        self.rounds("ox-simulator", self.program([SIMULATOR, "--scenario", scenario, "--socket", socket_path],
                                                 "/simulator-sigterm.log", lambda run: os.path.exists(socket_path)),
                    check=gone)

    def up(self):
        """The measurement program for the programs that read its image."""
        if self.inst.hx is None or not self.inst.hx.running():
            self.inst.start_program()

    def server_env(self):
        return dict(self.env(), LD_LIBRARY_PATH=instrument.MB_LIB_DIR)

    def test_3_the_modbus_servers(self):
        self.up()
        for service, program in instrument.SERVERS.items():
            track = self.path("/etc/ox/%s.trackconfig.xml" % service)
            self.rounds(service, self.program([program, "--track", track], "/%s-sigterm.log" % service,
                                              lambda run: "[Configuration]" in run.own_log(),
                                              env=self.server_env()))

    def test_4_the_hub(self):
        self.up()
        script = self.path("/central.json")
        with open(script, "w") as f:
            json.dump(CENTRAL, f)
        central = subprocess.Popen(["/usr/bin/python3", "-B", instrument.CENTRAL, script], env=self.env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            self.assertEqual(central.stdout.readline().strip(), "ready")
            device = "Device %s opened." % self.path("/dev/ttyXSN")
            self.rounds("ox-xsn-central",
                        self.program([instrument.HUB, "--track",
                                      os.path.join(instrument.DEPLOY_SRC, "ox-xsn-central.trackconfig.xml")],
                                     "/xsn-hub.log", lambda run: device in run.own_log(),
                                     env=dict(self.env(), OX_NO_RT="1")))
        finally:
            central.send_signal(signal.SIGTERM)
            central.wait(30)
            central.stdout.close()

    def test_5_the_display_service(self):
        self.up()
        self.rounds("ox-dimmer", self.program([instrument.DIMMER], "/dimmer.log",
                                              lambda run: "setTimeout(" in run.own_log()))

    def test_6_the_profinet_gateway(self):
        self.up()
        with open(self.path("/etc/ox/netx_ssbl_version"), "w") as f:
            f.write("1.0.0.0\n")
        mac = self.path("/sys/firmware/devicetree/base/chosen/ethaddr_profinet")
        os.makedirs(os.path.dirname(mac), exist_ok=True)
        with open(mac, "wb") as f:
            f.write(b"02:00:00:00:00:01\0")
        socket_path = self.path("/dev/netx-sim")
        connection = "/run/ox-profinet/master_connection"

        def start():
            # The chip with its scripted controller, fresh for every start.
            if os.path.exists(socket_path):
                os.unlink(socket_path)
            netx_log = open(self.path("/netx-sim.log"), "ab")
            netx = subprocess.Popen([instrument.NETX_SIMULATOR, "--socket", socket_path,
                                     "--script", os.path.join(instrument.DEPLOY_SRC, "ox-netx-controller.json")],
                                    env=self.env(), stdout=netx_log, stderr=subprocess.STDOUT)
            self.assertTrue(wait_for(lambda: os.path.exists(socket_path) or netx.poll() is not None, 30)
                            and netx.poll() is None, self.text("/netx-sim.log")[-3000:])

            def stop_netx():
                netx.send_signal(signal.SIGTERM)
                netx.wait(30)
                netx_log.close()
            if os.path.exists(self.path(connection)):
                os.unlink(self.path(connection))
            return Started([instrument.PROFINET, "--track",
                            os.path.join(instrument.DEPLOY_SRC, "ox-profinet.trackconfig.xml")],
                           dict(self.env(), OX_NETX_SIMULATOR=socket_path), self.path("/profinet.log"),
                           lambda run: self.text(connection) == "Yes", after=stop_netx)
        self.rounds("ox-profinet-lb6100lb8100hx7400", start)

    def test_7_the_configuration_tool_blocked_on_the_lock(self):
        user = self.path("/etc/ox/config/user.json")
        with open(user, "rb") as f:
            content = f.read()
        with open(self.path("/etc/ox/config/.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                for n in range(ROUNDS):
                    tool = subprocess.Popen([CONFIG_TOOL, "set", "display.display.Brightness", str(n)],
                                            env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    # It waits for the lock: in the lock's wait queue, not
                    # ended.
                    self.assertTrue(wait_for(lambda: tool.poll() is not None or "flock" in self.wchan(tool.pid)
                                             or self.lock_waiter(tool.pid), 30), "ox-config did not wait")
                    tool.send_signal(signal.SIGTERM)
                    tool.wait(30)
                    tool.stdout.close()
                    with open(user, "rb") as f:
                        self.assertEqual(f.read(), content)
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
        leftovers = [n for n in os.listdir(self.path("/etc/ox/config")) if n.startswith("user.json.")
                     and n != "user.json.last-good"]
        self.assertEqual(leftovers, [])

    def wchan(self, pid):
        try:
            with open("/proc/%d/wchan" % pid) as f:
                return f.read()
        except OSError:
            return ""

    def lock_waiter(self, pid):
        """Whether the process waits for a lock (/proc/locks lists it
        blocked: "->")."""
        with open("/proc/locks") as f:
            return any(line.split()[1] == "->" and line.split()[5] == str(pid)
                       for line in f if len(line.split()) > 5)

    def test_8_the_last_stop(self):
        self.up()
        self.assertEqual(self.inst.hx.terminate(), 0, self.inst.log()[-3000:])
        self.inst.root.stop_simulator()


if __name__ == "__main__":
    unittest.main()
