"""The display service ox-dimmer run for real on the private system bus the
launcher provides, in an instrument root with two backlight devices (maximum
255, and 7 behind a symbolic link), the status LED files and the input
simulator; busctl, dbus-send, dbus-monitor, ox-config and the two tools as
its peers."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "oxutil",
                                "testsupport"))
from inotify_events import Inotify  # noqa: E402

DIMMER = os.environ["OX_DIMMER"]
LUMTOOL = os.environ["OX_LUMTOOL"]
FLASHTOOL = os.environ["OX_FLASHTOOL"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
INPUT_SIM = os.environ["OX_INPUT_SIM"]
DEPLOY_SRC = os.environ["OX_DEPLOY_SRC"]
ROOT_BASE = os.environ.get("OX_TEST_ROOT_BASE", tempfile.gettempdir())
BUS = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]

KEY_ENTER = 28
EV_KEY, EV_SYN, EV_MSC = 1, 0, 4


def wait_for(predicate, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def run(*args, env=None, check=False):
    return subprocess.run(list(args), capture_output=True, text=True, env=env, check=check, timeout=60)


def busctl(*args):
    return run("busctl", "--system", "--", *args)


def get_property(path, interface, name):
    out = busctl("get-property", "ox.Screen1", path, interface, name)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    kind, value = out.stdout.split(None, 1)
    value = value.strip()
    if kind == "b":
        return value == "true"
    return int(value)


def dim(name):
    return get_property("/ox/dimmer", "ox.Dimmer1", name)


def set_dim(name, value):
    kind = "b" if isinstance(value, bool) else "i"
    text = ("true" if value else "false") if kind == "b" else str(value)
    out = busctl("set-property", "ox.Screen1", "/ox/dimmer", "ox.Dimmer1", name, kind, text)
    if out.returncode != 0:
        raise AssertionError(out.stderr)


class Root:
    """An instrument root: backlights, LEDs, maintenance stubs, the track
    configuration and the display keys in user.json."""

    def __init__(self, name, config=None, leds=True, splash=False):
        os.makedirs(ROOT_BASE, exist_ok=True)
        self.path = tempfile.mkdtemp(prefix=name + ".", dir=ROOT_BASE)
        p = self.path
        bl = os.path.join(p, "sys/class/backlight")
        os.makedirs(os.path.join(bl, "lcd255"))
        with open(os.path.join(bl, "lcd255/max_brightness"), "w") as f:
            f.write("255\n")
        seven = os.path.join(p, "sys/devices/platform/pwm7")
        os.makedirs(seven)
        with open(os.path.join(seven, "max_brightness"), "w") as f:
            f.write("7\n")
        os.symlink("../../devices/platform/pwm7", os.path.join(bl, "Pwm7"))
        self.bright255 = os.path.join(bl, "lcd255/brightness")
        self.bright7 = os.path.join(seven, "brightness")
        for f in (self.bright255, self.bright7):
            open(f, "w").close()
        self.green = os.path.join(p, "opt/ox/oxdev/status_leds/green/brightness")
        self.red = os.path.join(p, "opt/ox/oxdev/status_leds/red/brightness")
        if leds:
            for f in (self.green, self.red):
                os.makedirs(os.path.dirname(f))
                open(f, "w").close()
        os.makedirs(os.path.join(p, "etc/ox/config"))
        shutil.copy(os.path.join(DEPLOY_SRC, "ox-dimmer.trackconfig.xml"), os.path.join(p, "etc/ox"))
        values = {"display.display.screenSaver": 0, "display.display.brightness": 8,
                  "display.display.brightnessSaver": 2, "display.display.timeout": 0}
        values.update(config or {})
        with open(os.path.join(p, "etc/ox/config/user.json"), "w") as f:
            json.dump({"format": 1, "values": values}, f)
        # Maintenance stubs that record each run (a root may hold any character).
        self.runs = os.path.join(p, "script-runs")
        for script in ("opt/ox/bin/ox-reset-config-lan.sh", "usr/bin/setUpdaterEnvironmentAndStart.sh"):
            full = os.path.join(p, script)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                # The LAN reset's stub has no "#!" line: the service runs the
                # scripts through the shell, which takes such a file as one.
                if "reset-config-lan" not in script:
                    f.write("#!/bin/sh\n")
                f.write("echo \"$(basename \"$0\") $#\" >> '%s'\n" % self.runs)
            os.chmod(full, 0o755)
        self.fifo = os.path.join(p, "mnt/.psplash/psplash_fifo")
        if splash:
            os.makedirs(os.path.dirname(self.fifo))
            os.mkfifo(self.fifo)
        self.env = dict(os.environ, OX_ROOT=p, XDG_CONFIG_HOME=os.path.join(p, "xdg"),
                        XDG_CONFIG_DIRS=os.path.join(p, "xdg"))

    def raw(self):
        def read(path):
            with open(path) as f:
                return f.read()
        return read(self.bright255), read(self.bright7)

    def leds(self):
        def read(path):
            with open(path) as f:
                return f.read()
        return read(self.green), read(self.red)

    def script_runs(self):
        if not os.path.exists(self.runs):
            return []
        with open(self.runs) as f:
            return f.read().split("\n")[:-1]

    def config(self, key, value):
        run(CONFIG_TOOL, "set", key, str(value), env=self.env, check=True)


def connect_unix(path):
    """A stream socket connected to a path of any length (through /proc/self/fd)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    dfd = os.open(os.path.dirname(path), os.O_PATH)
    try:
        sock.connect("/proc/self/fd/%d/%s" % (dfd, os.path.basename(path)))
    finally:
        os.close(dfd)
    return sock


class InputSim:
    def __init__(self, root, down=""):
        self.control_path = os.path.join(root.path, "input-sim.control")
        args = [INPUT_SIM, root.path, "--control", self.control_path]
        if down:
            args += ["--down", down]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.sock = None
        try:
            assert self.proc.stdout.readline().strip() == "ready"
            assert wait_for(lambda: os.path.exists(self.control_path))
            self.sock = connect_unix(self.control_path)
        except BaseException:
            self.stop()
            raise
        self.stream = self.sock.makefile("rw")

    def call(self, **request):
        self.stream.write(json.dumps(request) + "\n")
        self.stream.flush()
        reply = json.loads(self.stream.readline())
        assert reply["ok"], reply
        return reply

    def key(self, code, value, device="event0"):
        return self.call(op="key", device=device, code=code, value=value)

    def keyboards(self):
        return {k["name"]: k for k in self.call(op="keyboards")["keyboards"] if k["created"]}

    def events(self, name="ox-event0"):
        return [tuple(e[:3]) for e in self.keyboards()[name]["events"]]

    def stop(self):
        if self.sock is not None:
            self.stream.close()
            self.sock.close()
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class Service:
    """One run of ox-dimmer in a root; its log goes to a file."""

    def __init__(self, root, env=None, wait=True):
        self.root = root
        self.log_path = os.path.join(root.path, "dimmer.%d.log" % time.monotonic_ns())
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([DIMMER], env=dict(root.env, **(env or {})), stdout=self.log_file,
                                     stderr=subprocess.STDOUT)
        if wait:
            try:
                assert wait_for(lambda: self.proc.poll() is not None or "setTimeout(" in self.log()), self.log()
                assert self.proc.poll() is None, self.log()
            except BaseException:
                self.proc.kill()
                self.proc.wait()
                self.log_file.close()
                raise

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, text, count=1):
        assert wait_for(lambda: self.log().count(text) >= count), "no %r in\n%s" % (text, self.log())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.log_file.close()
        return code


class Monitor:
    """dbus-monitor on the dimmer's signals, its lines in a file."""

    def __init__(self, root):
        self.path = os.path.join(root.path, "monitor.%d" % time.monotonic_ns())
        self.file = open(self.path, "wb")
        self.proc = subprocess.Popen(["dbus-monitor", "--system", "type='signal',interface='ox.Dimmer1'"],
                                     stdout=self.file, stderr=subprocess.STDOUT)
        if not wait_for(lambda: "NameAcquired" in self.text() or "member=" in self.text()):
            self.stop()
            raise AssertionError("dbus-monitor did not start: " + self.text())

    def text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def count(self, member):
        return len(re.findall(r"member=%s\b" % member, self.text()))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.file.close()


class Running(unittest.TestCase):
    """A service, its root and the input simulator, one per case."""

    config = None
    down = ""
    env = None

    def setUp(self):
        self.root = Root(self.id().rsplit(".", 1)[-1], self.config)
        self.sim = InputSim(self.root, self.down)
        self.addCleanup(self.sim.stop)
        self.service = Service(self.root, self.env)
        self.addCleanup(self.stop_service)
        for device in ("event0", "event1"):
            self.assertTrue(wait_for(lambda: self.sim.call(op="grabbed", device=device)["grabbed"] == 1))
        self.assertTrue(wait_for(lambda: {"ox-event0", "ox-event1"} <= set(self.sim.keyboards())))

    def stop_service(self):
        code = self.service.stop()
        self.assertEqual(code, 0, self.service.log())
        self.assertIn("Terminating with exit code 0", self.service.log())


class BusInterface(Running):
    def test_introspection_lists_the_members_in_order_with_argument_names(self):
        expected = {
            "/ox/dimmer": ("ox.Dimmer1", [
                ("method", "StepUp", [("new_percentage", "i", "out")]),
                ("method", "StepDown", [("new_percentage", "i", "out")]),
                ("property", "NormBrightness", "i", "readwrite"), ("property", "USVBrightness", "i", "readwrite"),
                ("property", "DimBrightness", "i", "readwrite"), ("property", "Timeout", "i", "readwrite"),
                ("property", "Enabled", "b", "readwrite"), ("property", "Activity", "b", "readwrite"),
                ("property", "ScreensaverActive", "b", "readwrite"),
                ("property", "EnablePowerSaveMode", "b", "readwrite"),
                ("signal", "screenSaverIsActiveNow", []), ("signal", "powerSaveModeIsActiveNow", [])]),
            "/ox/blink": ("ox.Blink1", [
                ("method", "BlinkingOff", []),
                ("method", "BlinkingOn", [("frequency", "q", "in"), ("duration", "i", "in")]),
                ("property", "IsBlinking", "b", "read"), ("property", "ApiVersion", "q", "read")]),
        }
        for path, (name, members) in expected.items():
            with self.subTest(path=path):
                out = run("dbus-send", "--system", "--print-reply=literal", "--dest=ox.Screen1", path,
                          "org.freedesktop.DBus.Introspectable.Introspect", check=True).stdout
                xml = out[out.index("<node"):]
                iface = [i for i in ET.fromstring(xml).findall("interface") if i.get("name") == name][0]
                got = []
                for m in iface:
                    if m.tag == "property":
                        got.append(("property", m.get("name"), m.get("type"), m.get("access")))
                    else:
                        got.append((m.tag, m.get("name"),
                                    [(a.get("name"), a.get("type"), a.get("direction", "out")) for a in m
                                     if a.tag == "arg"]))
                self.assertEqual(got, members)
        table = busctl("introspect", "ox.Screen1", "/ox/dimmer", "ox.Dimmer1").stdout
        self.assertRegex(table, r"\.NormBrightness\s+property\s+i\s+80\s+.*writable")
        self.assertRegex(table, r"\.Enabled\s+property\s+b\s+false\s+.*writable")
        self.assertRegex(table, r"\.StepUp\s+method\s+-\s+i\s")
        blink = busctl("introspect", "ox.Screen1", "/ox/blink", "ox.Blink1").stdout
        self.assertRegex(blink, r"\.BlinkingOn\s+method\s+qi\s+-\s")
        self.assertRegex(blink, r"\.IsBlinking\s+property\s+b\s+false\s+emits-change\n")
        self.assertRegex(blink, r"\.ApiVersion\s+property\s+q\s+1\s+emits-change\n")
        self.assertEqual(get_property("/ox/blink", "ox.Blink1", "ApiVersion"), 1)

    def test_writes_are_clamped_or_stored_and_steps_stop_at_the_limits(self):
        for written, stored in ((150, 100), (-5, 0), (95, 95)):
            with self.subTest(written=written):
                set_dim("NormBrightness", written)
                self.assertEqual(dim("NormBrightness"), stored)
        out = busctl("call", "ox.Screen1", "/ox/dimmer", "ox.Dimmer1", "StepUp")
        self.assertEqual(out.stdout.split(), ["i", "100"])
        out = busctl("call", "ox.Screen1", "/ox/dimmer", "ox.Dimmer1", "StepUp")
        self.assertEqual(out.stdout.split(), ["i", "100"])
        out = busctl("call", "ox.Screen1", "/ox/dimmer", "ox.Dimmer1", "StepDown")
        self.assertEqual(out.stdout.split(), ["i", "90"])
        # Enabled, a negative timeout arms nothing: one warning, the display
        # keeps its brightness.
        set_dim("Enabled", True)
        set_dim("Timeout", -10)
        self.assertEqual(dim("Timeout"), -10)
        self.service.wait_log("Timeout -10 seconds is negative: the screensaver timer is not started")
        self.assertEqual(self.service.log().count("is negative"), 1)
        self.assertEqual((self.root.raw(), dim("ScreensaverActive")), (("230", "6"), False))
        set_dim("Enabled", False)
        set_dim("Timeout", 0)
        self.assertEqual(dim("Timeout"), 0)

    def test_a_caller_neither_root_nor_in_ox_core_is_refused(self):
        for call in (["get-property", "ox.Screen1", "/ox/dimmer", "ox.Dimmer1", "NormBrightness"],
                     ["call", "ox.Screen1", "/ox/dimmer", "ox.Dimmer1", "StepUp"],
                     ["set-property", "ox.Screen1", "/ox/dimmer", "ox.Dimmer1", "NormBrightness", "i", "10"]):
            with self.subTest(call=call[0]):
                out = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "busctl", "--system",
                          *call)
                self.assertNotEqual(out.returncode, 0)
                self.assertRegex(out.stderr, "(?i)access denied|rejected")
        self.assertEqual(dim("NormBrightness"), 80)

    def test_configuration_sets_the_four_keys_and_ignores_values_out_of_range(self):
        self.assertEqual((dim("Enabled"), dim("NormBrightness"), dim("DimBrightness"), dim("Timeout")),
                         (False, 80, 20, 300))
        for key, value in (("screenSaver", 1), ("brightness", 7), ("brightnessSaver", 2), ("timeout", 1)):
            self.root.config("display.display." + key, value)
        self.assertTrue(wait_for(lambda: dim("Timeout") == 600 and dim("NormBrightness") == 70))
        self.assertEqual((dim("Enabled"), dim("NormBrightness"), dim("DimBrightness"), dim("Timeout")),
                         (True, 70, 20, 600))
        self.assertTrue(wait_for(lambda: self.root.raw() == ("179", "5")))
        for key, value in (("brightness", 11), ("brightness", -1), ("timeout", 4)):
            with self.subTest(key=key, value=value):
                changes = self.service.log().count("ScreenSaver is enabled")
                self.root.config("display.display." + key, value)
                self.service.wait_log("ScreenSaver is enabled", changes + 1)
                self.assertEqual((dim("NormBrightness"), dim("Timeout")), (70, 600))


class Dimming(Running):
    config = {"display.display.screenSaver": 1, "display.display.brightness": 7,
              "display.display.brightnessSaver": 2, "display.display.timeout": 1}

    def setUp(self):
        super().setUp()
        self.assertTrue(wait_for(lambda: dim("Timeout") == 600))
        self.monitor = Monitor(self.root)
        self.addCleanup(self.monitor.stop)

    def dim_by_timer(self):
        set_dim("Timeout", 1)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("51", "1")), self.root.raw())
        self.assertTrue(dim("ScreensaverActive"))

    def test_the_timer_dims_and_the_waking_key_reaches_no_keyboard(self):
        self.sim.call(op="clear")
        self.dim_by_timer()
        self.assertTrue(wait_for(lambda: self.monitor.count("screenSaverIsActiveNow") == 1))
        set_dim("Timeout", 600)  # no second dimming while the keys are checked
        for value in (1, 2, 2, 0):
            self.sim.key(KEY_ENTER, value)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("179", "5")))
        self.assertFalse(dim("ScreensaverActive"))
        self.sim.key(KEY_ENTER, 1)
        self.sim.key(KEY_ENTER, 0)
        self.assertTrue(wait_for(lambda: len(self.sim.events()) == 2), self.sim.events())
        self.assertEqual(self.sim.events(), [(EV_KEY, KEY_ENTER, 1), (EV_KEY, KEY_ENTER, 0)])
        self.assertEqual(self.sim.events("ox-event1"), [])
        self.assertEqual(self.monitor.count("screenSaverIsActiveNow"), 1)

    def test_dimming_ordered_over_the_bus_forwards_the_waking_key(self):
        self.sim.call(op="clear")
        set_dim("ScreensaverActive", True)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("51", "1")))
        self.sim.key(KEY_ENTER, 1)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("179", "5")))
        self.assertTrue(wait_for(lambda: self.sim.events() == [(EV_KEY, KEY_ENTER, 1)]), self.sim.events())

    def test_dim_brightness_written_while_dimmed_keeps_the_display_dimmed(self):
        self.dim_by_timer()
        set_dim("Timeout", 600)
        set_dim("DimBrightness", 10)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("26", "1")))
        self.assertTrue(dim("ScreensaverActive"))
        self.assertTrue(wait_for(lambda: self.monitor.count("screenSaverIsActiveNow") == 2))
        # A new normal brightness shows only once the display wakes.
        watch = Inotify(self.root.bright255)
        self.addCleanup(watch.close)
        set_dim("NormBrightness", 50)
        self.assertEqual(dim("NormBrightness"), 50)
        set_dim("ScreensaverActive", False)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("128", "4")))
        self.assertEqual(watch.poll(), 1)
        self.assertFalse(dim("ScreensaverActive"))

    def test_power_save_shows_its_brightness_and_returns_to_a_fresh_timer(self):
        self.dim_by_timer()
        set_dim("EnablePowerSaveMode", True)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("77", "2")))
        self.assertFalse(dim("ScreensaverActive"))
        self.assertTrue(wait_for(lambda: self.monitor.count("powerSaveModeIsActiveNow") == 1))
        set_dim("EnablePowerSaveMode", False)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("179", "5")))
        # The fresh timer (1 s) dims again.
        self.assertTrue(wait_for(lambda: self.root.raw() == ("51", "1")))


class StartTimer(Running):
    env = {"OX_DIMMER_START_TIMER_MS": "100"}

    def test_the_start_timer_with_the_screensaver_off_swallows_no_key(self):
        self.service.wait_log("Screensaver timer expired outside timer-active")
        self.assertFalse(dim("ScreensaverActive"))
        self.sim.call(op="clear")
        self.sim.key(KEY_ENTER, 1)
        self.assertTrue(wait_for(lambda: self.sim.events() == [(EV_KEY, KEY_ENTER, 1)]), self.sim.events())
        set_dim("Timeout", 1)
        set_dim("Enabled", True)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("51", "1")))
        self.assertTrue(dim("ScreensaverActive"))


class Backlights(Running):
    def test_percentages_give_the_raw_levels_of_each_device(self):
        for percent, raw in ((80, ("204", "6")), (20, ("51", "1")), (100, ("255", "7")), (0, ("0", "0")),
                             (50, ("128", "4")), (30, ("77", "2")), (10, ("26", "1"))):
            with self.subTest(percent=percent):
                set_dim("NormBrightness", percent)
                self.assertTrue(wait_for(lambda: self.root.raw() == raw), self.root.raw())


class Blinking(Running):
    def blink(self, frequency, duration):
        out = busctl("call", "ox.Screen1", "/ox/blink", "ox.Blink1", "BlinkingOn", "qi", str(frequency),
                     str(duration))
        self.assertEqual(out.returncode, 0, out.stderr)

    def is_blinking(self):
        return get_property("/ox/blink", "ox.Blink1", "IsBlinking")

    def test_blinking_alternates_backlight_and_leds_and_ends_in_the_state_brightness(self):
        set_dim("NormBrightness", 60)
        self.assertTrue(wait_for(lambda: self.root.raw() == ("153", "4")))
        seen = set()
        # 3 s of blinking: long enough that a test process starved for a
        # while still finds it blinking right after the call.
        self.blink(10000, 3000)
        self.assertTrue(self.is_blinking())
        # The files are read in a tight loop: each step holds for 50 ms.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            state = self.root.raw() + self.root.leds()
            seen.add(state)
            if state == ("153", "4", "1", "0"):
                break
        self.assertIn(("255", "7", "1", "1"), seen)
        self.assertIn(("77", "2", "0", "0"), seen)
        self.assertEqual(self.root.raw() + self.root.leds(), ("153", "4", "1", "0"))
        self.assertFalse(self.is_blinking())
        self.assertIn("BlinkingOn(frequency=10000,duration=3000)", self.service.log())

    def test_zero_frequency_and_duration_blink_with_the_defaults(self):
        self.blink(0, 0)
        self.assertTrue(self.is_blinking())
        self.assertTrue(wait_for(lambda: self.root.leds() == ("1", "1")))
        self.assertTrue(wait_for(lambda: not self.is_blinking()))
        self.assertEqual(self.root.leds(), ("1", "0"))

    def test_a_duration_shorter_than_a_half_period_ends_before_the_first_step(self):
        watch = Inotify(self.root.bright255)
        self.addCleanup(watch.close)
        self.blink(100, 1000)
        self.assertTrue(wait_for(lambda: not self.is_blinking()))
        self.assertTrue(wait_for(lambda: watch.poll() == 1))
        self.assertEqual(self.root.raw(), ("204", "6"))
        self.assertEqual(self.root.leds(), ("1", "0"))


class Splash(unittest.TestCase):
    def test_no_backlight_write_until_the_splash_fifo_is_gone_then_exactly_one(self):
        root = Root("splash", splash=True)
        sim = InputSim(root)
        self.addCleanup(sim.stop)
        watches = [Inotify(root.bright255), Inotify(root.bright7)]
        service = Service(root)
        try:
            service.wait_log("Enable suspend mode because of active PSPlash screen")
            set_dim("NormBrightness", 50)
            self.assertEqual([w.poll() for w in watches], [0, 0])
            os.unlink(root.fifo)
            service.wait_log("Turn off suspend mode and restore last brithness level")
            self.assertTrue(wait_for(lambda: [w.poll() for w in watches] == [1, 1]))
            self.assertEqual(root.raw(), ("128", "4"))
            set_dim("NormBrightness", 60)
            self.assertTrue(wait_for(lambda: [w.poll() for w in watches] == [2, 2]))
        finally:
            for w in watches:
                w.close()
            self.assertEqual(service.stop(), 0)


class Keys(Running):
    def test_the_tamper_switch_gets_no_handler_and_other_events_pass_with_cleared_times(self):
        self.assertNotIn("ox-event2", self.sim.keyboards())
        self.assertNotIn("event2", self.service.log())
        self.sim.call(op="clear")
        self.sim.call(op="event", device="event1", type=EV_MSC, code=4, value=458792, sec=1234, usec=5678)
        self.sim.call(op="event", device="event1", type=EV_SYN, code=0, value=0, sec=99, usec=1)
        self.assertTrue(wait_for(lambda: len(self.sim.keyboards()["ox-event1"]["events"]) == 2))
        self.assertEqual(self.sim.keyboards()["ox-event1"]["events"],
                         [[EV_MSC, 4, 458792, 0, 0], [EV_SYN, 0, 0, 0, 0]])

    def test_the_virtual_keyboards_carry_the_identity_and_every_key(self):
        board = self.sim.keyboards()["ox-event0"]
        self.assertEqual(board["ids"], {"bustype": 3, "vendor": 0x12, "product": 1, "version": 0x100})
        self.assertEqual((board["evbits"], board["keybits"], board["keybits_min"], board["keybits_max"]),
                         ([EV_KEY], 767, 0, 766))

    def test_lan_reset_runs_once_per_hold_at_the_first_repeat_after_four_seconds(self):
        self.sim.key(222, 1)
        self.sim.key(222, 2)
        # The hold itself is what is tested: the key stays down for 4 s.
        time.sleep(4.2)
        self.assertEqual(self.root.script_runs(), [])
        self.sim.key(222, 2)
        self.assertTrue(wait_for(lambda: self.root.script_runs() == ["ox-reset-config-lan.sh 0"]))
        self.sim.key(222, 2)
        self.sim.key(222, 0)
        self.sim.call(op="clear")
        self.sim.key(KEY_ENTER, 1)  # passes behind the script's events
        self.assertTrue(wait_for(lambda: (EV_KEY, KEY_ENTER, 1) in self.sim.events()))
        self.assertEqual(self.root.script_runs(), ["ox-reset-config-lan.sh 0"])


class Tools(Running):
    def tool(self, program, *args, session=False):
        env = dict(os.environ)
        if session:
            env["DBUS_SESSION_BUS_ADDRESS"] = BUS
            env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/bus"
            args = ("-s",) + args
        return run(program, *args, env=env)

    def test_lumtool_lists_reads_writes_and_reports(self):
        for session in (False, True):
            with self.subTest(session=session):
                set_dim("Enabled", False)
                out = self.tool(LUMTOOL, session=session)
                self.assertEqual(out.returncode, 0, out.stderr)
                lines = out.stdout.splitlines()
                self.assertEqual([l.split()[0] for l in lines],
                                 ["Activity", "DimBrightness", "EnablePowerSaveMode", "Enabled", "NormBrightness",
                                  "ScreensaverActive", "Timeout", "USVBrightness"])
                self.assertIn("NormBrightness 80", lines)
                self.assertIn("Enabled 0", lines)
                out = self.tool(LUMTOOL, "NormBrightness", session=session)
                self.assertEqual((out.returncode, out.stdout), (0, "80\n"))
                out = self.tool(LUMTOOL, "Enabled", "5", session=session)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))
                self.assertTrue(dim("Enabled"))
                for args, message in ((("Timeout", "x"), "could not parse value, expecting number\n"),
                                      (("Foo", "3"), "key not found: Foo\n"),
                                      (("Foo", "x"), "could not parse value, expecting number\n"),
                                      (("a", "b", "c"), "expect at most 2 arguments: [<key> [<value>]]\n")):
                    out = self.tool(LUMTOOL, *args, session=session)
                    self.assertEqual((out.returncode, out.stdout, out.stderr), (255, "", message), args)
                # A key that is not a setting is an error when read as well.
                for key in ("Foo", "normbrightness"):
                    out = self.tool(LUMTOOL, key, session=session)
                    self.assertEqual((out.returncode, out.stdout, out.stderr), (255, "", "key not found: %s\n" % key))
                # A negative value as a user types it: a value, not options.
                before = dim("Timeout")
                out = self.tool(LUMTOOL, "Timeout", "-10", session=session)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))
                self.assertEqual(dim("Timeout"), -10)
                out = self.tool(LUMTOOL, "Timeout", session=session)
                self.assertEqual((out.returncode, out.stdout), (0, "-10\n"))
                set_dim("Timeout", before)

    def test_flashtool_sends_the_low_bits_unawaited_and_reports(self):
        for n, session in enumerate((False, True)):
            with self.subTest(session=session):
                out = self.tool(FLASHTOOL, "-b", "70000", "x", session=session)
                self.assertEqual((out.returncode, out.stderr), (0, ""))
                self.service.wait_log("BlinkingOn(frequency=4464,duration=0)", n + 1)
                out = self.tool(FLASHTOOL, "-b", "1000", session=session)
                self.assertEqual((out.returncode, out.stderr),
                                 (255, "Too few arguments\n  -b, --blink frequency[mHz] duration[ms])\n"))
                out = self.tool(FLASHTOOL, session=session)
                self.assertEqual((out.returncode, out.stderr), (0, ""))
                # The endless blink of the device identification, as typed.
                out = self.tool(FLASHTOOL, "-b", "1000", "-1", session=session)
                self.assertEqual((out.returncode, out.stderr), (0, ""))
                self.service.wait_log("BlinkingOn(frequency=1000,duration=-1)", n + 1)
                self.assertEqual(busctl("call", "ox.Screen1", "/ox/blink", "ox.Blink1", "BlinkingOff").returncode, 0)
        self.assertEqual(self.service.log().count("BlinkingOn("), 4)


    def test_a_refused_call_is_a_failure_with_its_cause(self):
        """A caller the bus policy refuses (neither root nor in ox-core):
        every use of the tools ends with 255 and one line naming the
        refusal, and changes nothing. Before, lumtool printed 0 for every
        key and flashtool reported success for a blink never sent."""
        refused = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        blinks = self.service.log().count("BlinkingOn(")
        cases = [
            ((LUMTOOL,), "could not read Activity: "),
            ((LUMTOOL, "NormBrightness"), "could not read NormBrightness: "),
            ((LUMTOOL, "NormBrightness", "50"), "could not write NormBrightness: "),
            ((LUMTOOL, "Enabled", "1"), "could not write Enabled: "),
            ((FLASHTOOL, "-b", "1000", "5000"), "could not start blinking: "),
        ]
        for args, message in cases:
            with self.subTest(args=args[1:], tool=os.path.basename(args[0])):
                out = run(*(refused + args))
                self.assertEqual((out.returncode, out.stdout), (255, ""), out.stderr)
                lines = out.stderr.splitlines()
                self.assertEqual(len(lines), 1, out.stderr)
                self.assertTrue(lines[0].startswith(message + "org.freedesktop.DBus.Error.AccessDenied: "), lines[0])
        self.assertEqual((dim("NormBrightness"), dim("Enabled")), (80, False))
        self.assertEqual(self.service.log().count("BlinkingOn("), blinks)

    def test_options_count_wherever_they_stand(self):
        """Options after the numbers are options: "-b" after them blinks,
        "-s" after them takes the session bus; a negative number stays a
        number, an unknown option is refused."""
        session = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=BUS, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
        cases = [
            ((FLASHTOOL, "1000", "5000", "-b"), None, "BlinkingOn(frequency=1000,duration=5000)"),
            ((FLASHTOOL, "-b", "1001", "-1", "-s"), session, "BlinkingOn(frequency=1001,duration=-1)"),
            ((FLASHTOOL, "1002", "-b", "5000", "--session"), session, "BlinkingOn(frequency=1002,duration=5000)"),
        ]
        for args, env, logged in cases:
            with self.subTest(args=args[1:]):
                out = run(*args, env=env)
                self.assertEqual((out.returncode, out.stderr), (0, ""))
                self.service.wait_log(logged)
        out = run(LUMTOOL, "Timeout", "-7", "-s", env=session)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.assertEqual(dim("Timeout"), -7)
        out = run(LUMTOOL, "Timeout", "-x")
        self.assertEqual(out.returncode, 1)
        self.assertIn("Unknown option 'x'", out.stderr)
        self.assertEqual(busctl("call", "ox.Screen1", "/ox/blink", "ox.Blink1", "BlinkingOff").returncode, 0)


class WithoutService(unittest.TestCase):
    def test_tools_without_the_service(self):
        for program, message in ((LUMTOOL, "could not connect to dimmer\n"),
                                 (FLASHTOOL, "could not connect to blink\n")):
            for args in ((), ("-s",)):
                with self.subTest(program=os.path.basename(program), args=args):
                    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=BUS)
                    out = run(program, *args, env=env)
                    self.assertEqual((out.returncode, out.stderr), (255, message))

    def test_start_failures_end_with_status_one(self):
        root = Root("failures")
        sim = InputSim(root)
        self.addCleanup(sim.stop)
        first = Service(root)
        try:
            second = Service(root, wait=False)
            self.assertEqual(second.proc.wait(timeout=30), 1)
            second.log_file.close()
            self.assertIn("Cannot not start D-Bus service: ", second.log())
            self.assertIn("Terminating with exit code 1", second.log())
        finally:
            self.assertEqual(first.stop(), 0)
        self.assertIn("Terminating with exit code 0", first.log())
        nobus = Service(root, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"}, wait=False)
        self.assertEqual(nobus.proc.wait(timeout=30), 1)
        nobus.log_file.close()
        self.assertIn("Cannot connect to the D-Bus system bus", nobus.log())
        os.unlink(os.path.join(root.path, "etc/ox/ox-dimmer.trackconfig.xml"))
        notrack = Service(root, wait=False)
        self.assertEqual(notrack.proc.wait(timeout=30), 1)
        notrack.log_file.close()
        self.assertIn("Configuration file not found: ox-dimmer.trackconfig.xml", notrack.log())


if __name__ == "__main__":
    unittest.main()
