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

    def test_without_a_bridge_the_stack_does_not_start(self):
        # No simulator named: no chip on the bus.
        root = Root("gateway-nobridge")
        run = Gateway(root)
        self.assertEqual(run.wait(), 1)
        log = run.log()
        pos = [log.find(line) for line in START_LINES]
        self.assertTrue(all(p >= 0 for p in pos) and pos == sorted(pos), log)
        errors = run.lines("ERROR")
        self.assertTrue(any("PROFINET stack initialization failed (0xe0140007)" in e for e in errors), log)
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


if __name__ == "__main__":
    unittest.main()
