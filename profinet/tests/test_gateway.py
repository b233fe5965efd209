"""The PROFINET gateway end to end: the program ox-profinet-lb6100lb8100hx7400
in an instrument root of its own, on a private system bus in private IPC and
mount namespaces, with its real peers: the netX chip simulator program
ox-netx-simulator with a scripted controller (the bridge stand-ins reach it
through OX_NETX_SIMULATOR), the process-image fixture with a mock of the main
program's bus service (the 252 values stored by name, the change condition
"synRmsRmsOut" raised every 10-20 ms) and the display service ox-dimmer."""
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ["OX_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "platform", "oxcoreio", "tests"))
from test_coreio_fixture import Fixture, Mock  # noqa: E402

GATEWAY = os.environ["OX_PROFINET"]
NETX_SIMULATOR = os.environ["OX_NETX_SIMULATOR_PROGRAM"]
TRACK = os.path.join(SOURCE, "deploy", "ox-profinet.trackconfig.xml")
ROOT_BASE = os.environ.get("OX_TEST_ROOT_BASE", tempfile.gettempdir())
PARAMS = os.path.join(SOURCE, "external_shared", "components", "generated", "model", "profinet-params.json")

START_LINES = ["Starting (Version 1.0.1809 by yocto, Build ",
               "Device type: LB6100 - LB8100 - HX7400",
               "Option communication: Via library for usb-device (CP2130 or FT4222H)"]
IDENTITY = {"sys.config.deviceType": "HX7400 test", "sys.config.serial": "S-0042",
            "sys.config.bestellcode": "XY-123-456", "sys.config.tkv": "K9",
            "sys.config.hwRevOpt1": 3, "sys.profinet.slotNumber": 1}


def wait_for(cond, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


class Root:
    """An instrument root with the device's identity: the configuration keys
    in user.json, the boot loader's version and the chassis MAC file."""

    def __init__(self, name):
        os.makedirs(ROOT_BASE, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=name + ".", dir=ROOT_BASE)
        os.makedirs(self.path("/etc/ox/config"))
        with open(self.path("/etc/ox/config/user.json"), "w") as f:
            json.dump({"format": 1, "values": IDENTITY}, f)
        with open(self.path("/etc/ox/netx_ssbl_version"), "w") as f:
            f.write("1.2.3.4\n")
        mac = self.path("/sys/firmware/devicetree/base/chosen/ethaddr_profinet")
        os.makedirs(os.path.dirname(mac))
        with open(mac, "wb") as f:
            f.write(b"02:00:00:12:34:56\0")

    def path(self, p):
        return os.path.join(self.dir, p.lstrip("/"))

    def env(self, **extra):
        env = dict(os.environ, OX_ROOT=self.dir, XDG_CONFIG_HOME=self.path("/xdg"),
                   XDG_CONFIG_DIRS=self.path("/xdg"))
        env.pop("OX_NETX_SIMULATOR", None)
        env.update(extra)
        return env


class Gateway:
    """One run of the program; its output goes to a file of the root."""

    def __init__(self, root, args=None, **env):
        self.log_path = root.path("/gateway.%d.log" % time.monotonic_ns())
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([GATEWAY] + (["--track", TRACK] if args is None else args),
                                     env=root.env(**env), stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self, level):
        return [line for line in self.log().splitlines() if (" %-5s " % level) in line]

    def expect(self, text, timeout=60):
        if not wait_for(lambda: text in self.log() or self.proc.poll() is not None, timeout) \
                or text not in self.log():
            raise AssertionError("no %r in:\n%s" % (text, self.log()[-4000:]))

    def wait(self, timeout=60):
        code = self.proc.wait(timeout=timeout)
        self.log_file.close()
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait()


class RefusalsTest(unittest.TestCase):
    """Starts that end at once, each with its exit code and messages."""

    def test_missing_track_file_ends_without_a_log_line(self):
        root = Root("gateway-notrack")
        run = Gateway(root, ["--track", root.path("/no/such.trackconfig.xml")])
        self.assertEqual(run.wait(), 1)
        self.assertEqual(run.log().strip(), "Specified configuration file not found: "
                         + root.path("/no/such.trackconfig.xml"))
        self.assertFalse(os.path.exists(root.path("/run/ox-profinet")))

    def test_without_a_started_stack_the_gateway_ends_with_1(self):
        # No simulator named: no chip on the bus. A netX without firmware:
        # only its ROM loader answers, and this gateway never asks for the
        # boot start that would load one.
        cases = [("gateway-nobridge", None, "PROFINET stack initialization failed (0xe0140007)"),
                 ("gateway-romloader", ["--rom-loader"],
                  "PROFINET stack initialization failed (0xe0110008): only the netX's ROM loader answers, "
                  "no PROFINET firmware runs")]
        for name, sim_args, line in cases:
            with self.subTest(name):
                root = Root(name)
                env = {}
                if sim_args is not None:
                    sim = NetxSimulator(root, {"steps": []}, sim_args)
                    self.addCleanup(sim.stop)
                    env["OX_NETX_SIMULATOR"] = sim.socket
                run = Gateway(root, **env)
                self.assertEqual(run.wait(), 1, run.log()[-4000:])
                log = run.log()
                pos = [log.find(line) for line in START_LINES]
                self.assertTrue(all(p >= 0 for p in pos) and pos == sorted(pos), log)
                errors = run.lines("ERROR")
                self.assertEqual(len([e for e in errors if line in e]), 1, log)
                self.assertTrue(log.rstrip().endswith("Terminating with exit code 1"), log)
                self.assertFalse(os.path.exists(root.path("/run/ox-profinet")))

    def test_a_missing_identity_key_ends_the_start(self):
        root = Root("gateway-noidentity")
        values = dict(IDENTITY)
        del values["sys.config.serial"]
        with open(root.path("/etc/ox/config/user.json"), "w") as f:
            json.dump({"format": 1, "values": values}, f)
        run = Gateway(root)
        self.assertEqual(run.wait(), 1)
        log = run.log()
        self.assertIn("sys.config.serial", log)
        self.assertNotIn("PROFINET stack initialization", log)
        self.assertTrue(log.rstrip().endswith("Terminating with exit code 1"), log)
        self.assertFalse(os.path.exists(root.path("/run/ox-profinet")))


def load_values():
    """The 252 measured values: number -> (item, index, kind)."""
    with open(PARAMS, encoding="utf-8") as f:
        return {v["number"]: (v["item"], v["index"], v["kind"]) for v in json.load(f)["values"]}


VALUES = load_values()


def written(number):
    """The value the test stores for a value number: exact in its type."""
    return (number - 5000) + 0.5 if VALUES[number][2] == "float" else (number - 5000) * 1000000.0 + 0.25


def module_ident(number):
    """The module of a value number: group code << 16 | position in its group."""
    groups = [(32, 0x21), (108, 0x22), (12, 0x23), (10, 0x24), (24, 0x25), (10, 0x31), (24, 0x32), (8, 0x41),
              (24, 0x42)]
    first = 5001
    for count, code in groups:
        if number < first + count:
            return code << 16 | (number - first + 1)
        first += count
    raise ValueError(number)


def store_all_values(image):
    """Every item the values come from, each value at its index; indices no
    value uses hold -1."""
    by_item = {}
    for number, (item, index, _) in VALUES.items():
        by_item.setdefault(item, {})[index] = written(number)
    for item, values in sorted(by_item.items()):
        row = [values.get(i, -1.0) for i in range(max(values) + 1)]
        line = "set %s %s" % (item, " ".join(repr(v) for v in row))
        assert image.command(line, "stored") == "stored 1", item


class Syncer:
    """Raises the change condition every 10-20 ms, as the main program does
    after each store of rms.rms.out."""

    def __init__(self, image):
        self.image = image
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        rnd = random.Random(43)
        while not self.done.wait(rnd.uniform(0.010, 0.020)):
            self.image.command("sync", "synced")

    def stop(self):
        self.done.set()
        self.thread.join(30)


class NetxSimulator:
    """ox-netx-simulator with a controller script; the output images it
    captures go to a file of the root."""

    def __init__(self, root, script, args=()):
        self.socket = root.path("/netx-sim.socket")
        self.images = root.path("/netx-images.txt")
        self.script = root.path("/netx-controller.json")
        with open(self.script, "w") as f:
            json.dump(script, f)
        self.log_path = root.path("/netx-sim.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([NETX_SIMULATOR, "--socket", self.socket, "--script", self.script,
                                      "--images", self.images, "--image-length", "64", *args],
                                     stdout=self.log_file, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(self.socket) or self.proc.poll() is not None, 30) \
                or self.proc.poll() is not None:
            raise AssertionError("the netX simulator did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def step_done(self, number, name):
        return "step %d (%s) done" % (number, name) in self.log()

    def output_images(self):
        """(number, bytes) of the kept output images, oldest first."""
        try:
            with open(self.images) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            parts = line.split()
            if len(parts) == 2:
                out.append((int(parts[0]), bytes.fromhex(parts[1])))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.log_file.close()
        return code


def is_blinking():
    r = subprocess.run(["busctl", "--system", "get-property", "ox.Screen1", "/ox/blink", "ox.Blink1", "IsBlinking"],
                       capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


REMANENT = {"station": "ox-gateway-e2e", "ip": "192.168.0.10", "netmask": "255.255.255.0",
            "gateway": "192.168.0.1"}
HANDLE = 257
MASTER_STATION = "plc-e2e"
MASTER_IP = "192.168.10.5"
# Plugged: slot 2.. with these values; slot 1 carries the system state.
PLUGGED = [5001, 5032, 5140, 5221, 5252]


class RunningGatewayTest(unittest.TestCase):
    """Runs of the program with a netX behind the bridge: without the display
    service (no controller), then with ox-dimmer and a controller whose AR
    reaches data exchange."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = Fixture()
        try:
            cls.mock = Mock(cls.image.key, cls.tmp.name)
        except BaseException:
            cls.image.stop()
            raise
        cls.image_lock = threading.Lock()
        store_all_values(cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()
        cls.image.stop()
        cls.tmp.cleanup()

    def start(self, name, script):
        root = Root(name)
        sim = NetxSimulator(root, script)
        self.addCleanup(sim.stop)
        run = Gateway(root, OX_NETX_SIMULATOR=sim.socket)
        self.addCleanup(run.stop)
        return root, sim, run

    def assert_ended_cleanly(self, root, run):
        self.assertEqual(run.stop(), 0, run.log()[-4000:])
        self.assertTrue(run.log().rstrip().endswith("Terminating with exit code 0"), run.log()[-2000:])
        self.assertFalse(os.path.exists(root.path("/run/ox-profinet")))

    def test_1_without_display_service(self):
        self.assertNotEqual(is_blinking(), "b false", "no display service may run yet")
        root, sim, run = self.start("gateway-nodisplay", {"remanent": REMANENT, "steps": [{"step": "waitConfigured"}]})
        run_dir = root.path("/run/ox-profinet")
        self.assertTrue(wait_for(lambda: sim.step_done(1, "waitConfigured") or run.proc.poll() is not None),
                        run.log()[-4000:] + sim.log())
        self.assertIsNone(run.proc.poll(), run.log()[-4000:])
        log = run.log()
        pos = [log.find(line) for line in START_LINES]
        self.assertTrue(all(p >= 0 for p in pos) and pos == sorted(pos), log)
        # The stored name and addresses, uploaded from the netX at start.
        expected = {"devicename": REMANENT["station"].encode(), "ipaddress": REMANENT["ip"].encode(),
                    "netmask": REMANENT["netmask"].encode(), "gateway": REMANENT["gateway"].encode()}
        self.assertTrue(wait_for(lambda: all(read_file(os.path.join(run_dir, k)) == v for k, v in expected.items())),
                        {k: read_file(os.path.join(run_dir, k)) for k in expected})
        # No controller: no connection, no controller's name or address.
        self.assertEqual(read_file(os.path.join(run_dir, "master_connection")), b"No")
        self.assertEqual(read_file(os.path.join(run_dir, "master_devicename")), b"")
        self.assertEqual(read_file(os.path.join(run_dir, "master_ipaddress")), b"")
        warns = [w for w in run.lines("WARN") if "Cannot instantiate D-Bus interface 'ox.Blink1'" in w]
        self.assertEqual(len(warns), 1, run.log()[-4000:])
        # The one error the event log records: the upload of the remanent
        # data ends by an abort once its first block is in (0xe0500002).
        errors = [e for e in run.lines("ERROR") if "Id: 0xe0500002 Facility: 0x05002003" not in e]
        self.assertEqual(errors, [])
        self.assert_ended_cleanly(root, run)

    def test_2_ar_in_data_exchange(self):
        sys.path.insert(0, os.path.join(SOURCE, "dimmer", "tests"))
        import test_dimmer as td
        droot = td.Root("gateway-dimmer")
        sim_input = td.InputSim(droot)
        self.addCleanup(sim_input.stop)
        dimmer = td.Service(droot)
        self.addCleanup(dimmer.stop)
        self.assertEqual(is_blinking(), "b false")

        syncer = Syncer(self.image)
        self.addCleanup(syncer.stop)
        steps = [{"step": "waitConfigured"},
                 {"step": "arCheck", "handle": HANDLE, "station": MASTER_STATION, "ip": MASTER_IP}]
        for slot, number in enumerate(PLUGGED, start=2):
            steps.append({"step": "check", "slot": slot, "subslot": 1, "module": module_ident(number),
                          "submodule": 1})
        steps += [{"step": "connectDone", "handle": HANDLE}, {"step": "paramEnd", "handle": HANDLE},
                  {"step": "inData", "handle": HANDLE}, {"step": "blink", "on": True}]
        root, sim, run = self.start("gateway-ar", {"remanent": REMANENT, "steps": steps})
        run_dir = root.path("/run/ox-profinet")
        last = len(steps)
        self.assertTrue(wait_for(lambda: sim.step_done(last, "blink") or run.proc.poll() is not None, 120),
                        run.log()[-4000:] + sim.log()[-4000:])
        self.assertIsNone(run.proc.poll(), run.log()[-4000:])

        # The controller's connection in the runtime files.
        self.assertTrue(wait_for(lambda: read_file(os.path.join(run_dir, "master_connection")) == b"Yes"),
                        read_file(os.path.join(run_dir, "master_connection")))
        self.assertEqual(read_file(os.path.join(run_dir, "master_devicename")), MASTER_STATION.encode())
        self.assertEqual(read_file(os.path.join(run_dir, "master_ipaddress")), MASTER_IP.encode())

        # The DCP blink reaches the display service.
        self.assertTrue(wait_for(lambda: is_blinking() == "b true"), is_blinking())
        self.assertEqual([w for w in run.lines("WARN") if "ox.Blink1" in w], [])

        # The captured output images: the system state (fresh data, bit 1
        # toggling from image to image) and the plugged values, big-endian,
        # as the image writer stored them.
        expected = b"".join(struct.pack(">f" if VALUES[n][2] == "float" else ">d", written(n)) for n in PLUGGED)
        length = 4 + len(expected)

        def images():
            return [(k, img) for k, img in sim.output_images() if img[4:length] == expected]
        self.assertTrue(wait_for(lambda: len(images()) >= 4), sim.output_images()[-2:])
        got = images()
        states = [struct.unpack(">I", img[:4])[0] for _, img in got]
        # Bit 0: fresh data (a cycle 600 ms after the last change would
        # clear it, which the 10-20 ms changes leave to a stalled test).
        self.assertTrue(any(s & 1 for s in states), states)
        self.assertEqual({s & 2 for s in states}, {0, 2}, states)
        self.assertTrue(all(s & ~3 == 0 for s in states), states)
        # From one numbered image to the next the life bit changes.
        pairs = [(a, b) for (na, a), (nb, b) in zip(got, got[1:]) if nb == na + 1]
        for a, b in pairs:
            self.assertNotEqual(a[0:4], b[0:4])

        self.restart_image_owner(sim, run, syncer, length)

        # The end: BlinkingOff, the runtime files gone.
        self.assert_ended_cleanly(root, run)
        self.assertTrue(wait_for(lambda: is_blinking() == "b false"), is_blinking())

    def test_3_stop_run_watchdog_restart_and_a_failed_restart(self):
        """An AR in data; the provider's STOP and RUN; a hung netX firmware
        (its watchdog stands still), which the gateway restarts; then the
        chip gone for good, which ends the gateway with a failure."""
        steps = [{"step": "waitConfigured"},
                 {"step": "arCheck", "handle": HANDLE, "station": MASTER_STATION, "ip": MASTER_IP}]
        for slot, number in enumerate(PLUGGED, start=2):
            steps.append({"step": "check", "slot": slot, "subslot": 1, "module": module_ident(number),
                          "submodule": 1})
        steps += [{"step": "connectDone", "handle": HANDLE}, {"step": "paramEnd", "handle": HANDLE},
                  {"step": "inData", "handle": HANDLE},
                  # Provider STOP (no bit 4), then RUN.
                  {"step": "apduStatus", "handle": HANDLE, "status": 0x25},
                  {"step": "apduStatus", "handle": HANDLE, "status": 0x35}]
        run_again = len(steps)
        steps += [{"step": "freezeWatchdog"}, {"step": "waitConfigured", "count": 2}]
        restarted = len(steps)
        syncer = Syncer(self.image)
        self.addCleanup(syncer.stop)
        root, sim, run = self.start("gateway-restart", {"remanent": REMANENT, "steps": steps})
        run_dir = root.path("/run/ox-profinet")

        def files():
            return tuple(read_file(os.path.join(run_dir, k))
                         for k in ("master_connection", "master_devicename", "master_ipaddress"))
        self.assertTrue(wait_for(lambda: sim.step_done(run_again, "apduStatus") or run.proc.poll() is not None,
                                 120), run.log()[-4000:] + sim.log()[-4000:])
        # RUN again after STOP: the controller of the AR in data again.
        connected = (b"Yes", MASTER_STATION.encode(), MASTER_IP.encode())
        self.assertTrue(wait_for(lambda: files() == connected), files())

        # The hung firmware: the gateway restarts the stack; no AR exists
        # then, so no connection and no controller.
        self.assertTrue(wait_for(lambda: sim.step_done(restarted, "waitConfigured") or run.proc.poll() is not None,
                                 120), run.log()[-4000:] + sim.log()[-4000:])
        self.assertIsNone(run.proc.poll(), run.log()[-4000:])
        self.assertEqual(files(), (b"No", b"", b""))

        # The chip gone: the restart fails and the gateway ends with a
        # failure, which the supervisor must see.
        sim.proc.kill()
        sim.stop()
        code = run.wait(120)
        self.assertEqual(code, 1, run.log()[-4000:])
        self.assertTrue(run.log().rstrip().endswith("Terminating with exit code 1"), run.log()[-2000:])
        self.assertFalse(os.path.exists(run_dir))

    def test_4_ars_that_overlap_are_each_answered(self):
        """Other controllers' ARs come while one AR's pulls run and while
        another's plugs run: every AR check and connect request done is
        answered, none waits for the stack to give up on it."""
        def plugged(handle, slots):
            return [{"step": "check", "slot": slot, "subslot": 1, "module": module_ident(number), "submodule": 1}
                    for slot, number in slots] + [{"step": "connectDone", "handle": handle}]
        steps = [{"step": "waitConfigured"},
                 {"step": "arCheck", "handle": HANDLE, "station": MASTER_STATION, "ip": MASTER_IP}]
        steps += plugged(HANDLE, enumerate(PLUGGED[:2], start=2))
        # The next AR's check, and a third's while its pulls run.
        steps += [{"step": "arCheck", "handle": HANDLE + 1, "station": "plc-two", "ip": "192.168.10.6",
                   "await": False},
                  {"step": "arCheck", "handle": HANDLE + 2, "station": "plc-three", "ip": "192.168.10.7"},
                  {"step": "answered", "to": "arCheck", "handle": HANDLE + 1}]
        # The third AR's plugs, and a fourth AR's check while they run.
        steps += plugged(HANDLE + 2, [(2, PLUGGED[0])])
        steps[-1]["await"] = False
        steps += [{"step": "arCheck", "handle": HANDLE + 3, "station": "plc-four", "ip": "192.168.10.8"},
                  {"step": "answered", "to": "connectDone", "handle": HANDLE + 2}]
        syncer = Syncer(self.image)
        self.addCleanup(syncer.stop)
        root, sim, run = self.start("gateway-overlap", {"remanent": REMANENT, "steps": steps})
        self.assertTrue(wait_for(lambda: sim.step_done(len(steps), "answered") or run.proc.poll() is not None, 60),
                        run.log()[-4000:] + sim.log()[-4000:])
        self.assertIsNone(run.proc.poll(), run.log()[-4000:])
        # The AR whose plugs were done last is the one reported.
        self.assertTrue(wait_for(lambda: read_file(root.path("/run/ox-profinet/master_devicename")) == b"plc-three"),
                        read_file(root.path("/run/ox-profinet/master_devicename")))
        self.assert_ended_cleanly(root, run)

    def restart_image_owner(self, sim, run, syncer, length):
        """The image's owner (fixture and bus service) killed and started
        again with other values: meanwhile the gateway keeps cycling with
        bit 0 of the system state clear (no fresh data); then it carries the
        new owner's values with bit 0 set."""
        cls = type(self)
        syncer.stop()
        cls.mock.proc.kill()
        cls.image.proc.kill()
        cls.mock.stop()
        cls.image.stop()
        last = max(k for k, _ in sim.output_images())

        def since(n):
            return [(k, img) for k, img in sim.output_images() if k > n]
        self.assertTrue(wait_for(lambda: len([1 for _, img in since(last) if not img[3] & 1]) >= 3, 60),
                        since(last)[-2:])
        self.assertIsNone(run.proc.poll(), run.log()[-4000:])
        stale = [k for k, img in since(last) if not img[3] & 1]
        self.assertEqual([k for k, img in since(stale[0]) if img[3] & 1], [], "fresh data without an owner")

        cls.image = Fixture()
        cls.mock = Mock(cls.image.key, cls.tmp.name)
        by_item = {}
        for number, (item, index, _) in VALUES.items():
            by_item.setdefault(item, {})[index] = written(number) + 1000.0
        for item, values in sorted(by_item.items()):
            row = [values.get(i, -1.0) for i in range(max(values) + 1)]
            self.assertEqual(cls.image.command("set %s %s" % (item, " ".join(repr(v) for v in row)), "stored"),
                             "stored 1")
        self.image = cls.image
        syncer = Syncer(cls.image)
        self.addCleanup(syncer.stop)
        expected = b"".join(struct.pack(">f" if VALUES[n][2] == "float" else ">d", written(n) + 1000.0)
                            for n in PLUGGED)
        self.assertEqual(len(expected) + 4, length)
        self.assertTrue(wait_for(lambda: any(img[4:length] == expected and img[3] & 1 for _, img in
                                             since(last)), 60), (sim.output_images()[-2:], run.log()[-3000:]))
        self.assertIsNone(run.proc.poll(), run.log()[-4000:])


if __name__ == "__main__":
    unittest.main()
