"""The hub end to end: ox-xsn-central on the simulated radio central (a
pseudo-terminal peer), python3-zmq on its ports, stub platform programs in a
root of its own, in a network namespace of its own (fixed ports)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import zmq

HUB = os.environ["OX_XSN_CENTRAL"]
SOURCE = os.environ["OX_SOURCE_DIR"]
ROOT_BASE = os.environ["OX_TEST_ROOT_BASE"]
sys.path.insert(0, os.path.join(SOURCE, "sim", "xsn-central"))
sys.path.insert(0, os.path.join(SOURCE, "platform", "oxutil", "testsupport"))
from inotify_events import IN_OPEN, Inotify  # noqa: E402
from xsn_central_sim import Central, sensor_frame, status_frame  # noqa: E402

NRFDFU = os.path.join(SOURCE, "sim", "nrfdfu", "nrfdfu")
TRACK = os.path.join(SOURCE, "deploy", "ox-xsn-central.trackconfig.xml")
MESSAGE = 48816


def wait_for(cond, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def running(pid):
    """Whether a process runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_root(name):
    root = os.path.join(ROOT_BASE, name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "etc", "ox", "config"))
    write(os.path.join(root, "etc/ox/config/global.json"), '{"format": 1, "values": {}}\n')
    shutil.copy(os.path.join(SOURCE, "deploy", "measured-values.json"), os.path.join(root, "etc/ox/config"))
    write(os.path.join(root, "bin/stty"), "#!/bin/sh\nexit 0\n", 0o755)
    # The platform's bash as the hub uses it: the babble check prints the
    # line the test sets, the reset script is recorded.
    write(os.path.join(root, "bin/bash"), """#!/bin/sh
case "$2" in
  *dmesg*) cat "%(r)s/babble.txt" 2>/dev/null; exit 0 ;;
  *musb-dsps/unbind*) echo reset >> "%(r)s/resets"; exit 0 ;;
esac
exit 2
""" % {"r": root}, 0o755)
    write(os.path.join(root, "usr/bin/nrfdfu"), '#!/bin/sh\nOX_ROOT="%s" exec /usr/bin/python3 -B "%s" "$@"\n'
          % (root, NRFDFU), 0o755)
    # stdbuf runs its program below the root
    write(os.path.join(root, "usr/bin/stdbuf"), '#!/bin/sh\nshift\nprog="$1"\nshift\nexec "%s$prog" "$@"\n' % root,
          0o755)
    return root


class Hub:
    def __init__(self, root, extra_env=None):
        env = dict(os.environ)
        env.update({"OX_ROOT": root, "OX_NO_RT": "1", "OX_SECLOG_FILE": os.path.join(root, "seclog.jsonl")})
        env.update(extra_env or {})
        self.log = []
        self.lock = threading.Condition()
        self.proc = subprocess.Popen([HUB, "--track", TRACK], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env, text=True, bufsize=1)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.log.append(line.rstrip("\n"))
                self.lock.notify_all()

    def count(self, text):
        with self.lock:
            return sum(text in line for line in self.log)

    def wait_log(self, text, timeout=30.0, count=1):
        end = time.monotonic() + timeout
        with self.lock:
            while sum(text in line for line in self.log) < count:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
        return True

    def dump(self):
        with self.lock:
            return "\n".join(self.log[-60:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.thread.join(10)
        self.proc.stdout.close()
        return code


class HubCase(unittest.TestCase):
    """A root of the test's own, a ZeroMQ context, the hub on the central."""

    def setUp(self):
        self.root = make_root(self.id().split(".")[-1])
        self.ctx = zmq.Context()
        self.addCleanup(self.ctx.term)

    def subscriber(self, prefix=b""):
        s = self.ctx.socket(zmq.SUB)
        s.setsockopt(zmq.SUBSCRIBE, prefix)
        s.setsockopt(zmq.LINGER, 0)
        s.connect("tcp://127.0.0.1:5555")
        self.addCleanup(s.close)
        return s

    def receive(self, sock, timeout=10.0):
        if sock.poll(int(timeout * 1000)):
            return sock.recv()
        return None

    def start(self, central=None, **kw):
        if central is None:
            central = Central(self.root, **kw)
            central.connect()
        self.addCleanup(central.stop)
        hub = Hub(self.root)
        self.addCleanup(lambda: hub.proc.poll() is None and hub.stop())
        self.assertTrue(hub.wait_log("Device %s/dev/ttyXSN opened." % self.root), hub.dump())
        return central, hub

    def subscribed(self, central, sock):
        # The subscription has reached the hub once a frame gets through.
        for _ in range(200):
            central.send(b"\x09probe")
            if sock.poll(50):
                while sock.poll(50):
                    sock.recv()
                return
        self.fail("no frame reached the subscriber")


class HubTest(HubCase):

    def test_status_gate_cycle_message_and_shutdown(self):
        central, hub = self.start(hw=3, revision=0)
        every = self.subscriber()
        cycles = self.subscriber(b"\x07")
        # before the status frame nothing passes
        central.send(sensor_frame(1, 0x11, [1.0]))
        central.cycle()
        self.assertIsNone(self.receive(every, 0.5))
        central.status()
        first = self.receive(every)
        self.assertEqual(first, status_frame(3, 0))
        self.subscribed(central, every)
        central.cycle()
        self.assertEqual(self.receive(every), b"\x05")
        m = self.receive(cycles)
        self.assertEqual(len(m), MESSAGE)
        self.assertEqual(m[0], 7)
        self.assertEqual(m[1:], bytes(MESSAGE - 1))
        # no image: no sampling-frequency frame, nor a configuration frame
        self.assertEqual([f for f in central.downlinks if f[:1] in (b"\x81", b"\x8d", b"\x8e")], [])
        code = hub.stop()
        self.assertEqual(code, 0, hub.dump())
        self.assertEqual(hub.count("Signal TERM received"), 1)
        self.assertGreaterEqual(hub.count("Device %s/dev/ttyXSN closed." % self.root), 1)
        self.assertEqual(hub.count("Terminating with exit code 0"), 1)

    def test_downlinks_from_port_5554(self):
        central, hub = self.start()
        central.status()
        pub = self.ctx.socket(zmq.PUB)
        pub.setsockopt(zmq.LINGER, 0)
        pub.connect("tcp://127.0.0.1:5554")
        self.addCleanup(pub.close)
        payloads = [bytes([0x8E]) + bytes(range(1, 20)), b"\x00\x01\x00"]
        got = None
        for _ in range(200):  # until the subscription is up
            pub.send(b"")
            pub.send(payloads[0])
            got, _ = central.wait_downlink(lambda f: f == payloads[0], timeout=0.05)
            if got is not None:
                break
        self.assertIsNotNone(got)
        start = len(central.downlinks)
        pub.send(b"")
        pub.send(payloads[1])
        i, f = central.wait_downlink(lambda f: f == payloads[1], start=start)
        self.assertIsNotNone(i)
        # the empty message gave no frame
        self.assertEqual(central.downlinks[start:], [payloads[1]])

    def test_silent_central_and_second_instance(self):
        central, hub = self.start()
        second = Hub(self.root)
        self.assertEqual(second.proc.wait(timeout=30), 1)
        second.stop()
        self.assertEqual(second.count("Unhandled Exception catched!"), 1, second.dump())
        self.assertEqual(second.count("Terminating with exit code 1"), 1)
        # the central says nothing, SIGTERM still ends the hub
        self.assertEqual(hub.stop(), 0, hub.dump())
        self.assertEqual(hub.count("Signal TERM received"), 1)

    def test_central_revision_against_its_package(self):
        import zipfile
        pkg = os.path.join(self.root, "opt/ox/share/ox-xsn-central/dfu_packages/central")
        os.makedirs(pkg)
        package = os.path.join(pkg, "xsn_central_app_0x03_1_0_130.zip")
        with zipfile.ZipFile(package, "w") as z:
            z.writestr("xsn_central_app.bin", b"\x5a" * 100)
        central, hub = self.start(hw=3, revision=131)
        every = self.subscriber()
        central.status()
        i, _ = central.wait_downlink(lambda f: f == b"\xfb\x01\x00\x00")
        self.assertIsNotNone(i, hub.dump())
        self.assertTrue(hub.wait_log("Update done."), hub.dump())
        with open(os.path.join(self.root, "nrfdfu.calls")) as f:
            calls = [json.loads(line) for line in f]
        self.assertEqual(calls, [["serial", "-p", os.path.join(self.root, "dev/ttyXSN_DFU/3"), package, "-t", "1"]])
        # back with the package's revision: approved, the status frame first
        self.assertTrue(hub.wait_log("Device %s/dev/ttyXSN opened." % self.root, count=2), hub.dump())
        self.assertEqual(central.revision, 130)
        for _ in range(100):
            central.status()
            m = self.receive(every, 0.1)
            if m is not None:
                self.assertEqual(m, status_frame(3, 130))
                break
        else:
            self.fail("the updated central was not approved\n" + hub.dump())

    def test_sensor_update_through_the_central(self):
        import struct
        import zipfile
        pkg = os.path.join(self.root, "opt/ox/share/ox-xsn-central/dfu_packages")
        os.makedirs(pkg)
        package = os.path.join(pkg, "xsn_sensor_app_0x2a_4_5_77.zip")
        with zipfile.ZipFile(package, "w") as z:
            z.writestr("xsn_sensor_app.bin", b"\xa5" * 4660)
        write(os.path.join(self.root, "nrfdfu.packets"), json.dumps(["0102c003", "dbdd55"]))
        central, hub = self.start()
        central.status()
        ident = struct.pack("<I", 0x2A)
        # The sensor (version 2.3, hardware 0x2A) asks for its update.
        request = sensor_frame(0, 0x2A, hw=0x2A, major=2, minor=3, flags20=0x08, byte18=1, no_samples=True)
        central.send(request)
        i, d1 = central.wait_downlink(lambda f: f[:1] == b"\xd1")
        self.assertEqual(d1, b"\xd1\0\0\0" + ident + struct.pack("<I", 4660), hub.dump())
        # The tool's packets reach the sensor unframed, the sensor's
        # answers (the packet reversed) reach the tool.
        _, first = central.wait_downlink(lambda f: f[:1] == b"\xd3", start=i)
        self.assertEqual(first, b"\xd3\0\0\0" + ident + b"\x01\x02\xc0\x03")
        self.assertTrue(hub.wait_log("answer 03c00201"), hub.dump())
        self.assertTrue(hub.wait_log("answer 55dddb"), hub.dump())
        self.assertEqual([f for f in central.downlinks if f[:1] == b"\xd3"],
                         [first, b"\xd3\0\0\0" + ident + b"\xdb\xdd\x55"])
        with open(os.path.join(self.root, "nrfdfu.calls")) as f:
            call = json.loads(f.readline())
        self.assertEqual(call[:2], ["serial", "-p"])
        self.assertTrue(call[2].startswith("/dev/pts/"), call)
        self.assertEqual(call[3:], [package, "-v", "-t", "10", "-n", "1", "-e"])
        seclog = os.path.join(self.root, "seclog.jsonl")

        def audit():
            if not os.path.exists(seclog):
                return ""
            with open(seclog) as f:
                return f.read()
        self.assertTrue(wait_for(lambda: "successfully updated" in audit()), hub.dump())
        self.assertIn("XSN sensor (2A) successfully updated from version 2.3 to 4.5", audit())

    def test_two_devices_in_dfu_mode_start_no_tool(self):
        import zipfile
        pkg = os.path.join(self.root, "opt/ox/share/ox-xsn-central/dfu_packages/central")
        os.makedirs(pkg)
        package = os.path.join(pkg, "xsn_central_app_0x03_1_0_130.zip")
        with zipfile.ZipFile(package, "w") as z:
            z.writestr("xsn_central_app.bin", b"\x5a" * 100)
        dfu = os.path.join(self.root, "dev/ttyXSN_DFU")
        for hw in ("3", "4"):
            os.makedirs(os.path.join(dfu, hw))
        # Each pass lists the DFU directory.
        opens = Inotify(dfu, IN_OPEN)
        self.addCleanup(opens.close)
        hub = Hub(self.root)
        self.addCleanup(lambda: hub.proc.poll() is None and hub.stop())
        # Which one to update is unknown: pass after pass, no tool, and the
        # fault logged once, not at every pass.
        fault = "More than one device in DFU Mode detected."
        self.assertTrue(wait_for(lambda: opens.poll() >= 4), hub.dump())
        self.assertEqual(hub.count(fault), 1, hub.dump())
        calls = os.path.join(self.root, "nrfdfu.calls")
        self.assertFalse(os.path.exists(calls), hub.dump())
        self.assertEqual(hub.count("Start Device Firmware Update"), 0)
        # One left: the fault's end with its count, and the next pass
        # updates it.
        os.rmdir(os.path.join(dfu, "4"))
        self.assertTrue(hub.wait_log("Update done."), hub.dump())
        ended = [line for line in hub.log if "passes in a row: " + fault in line]
        self.assertEqual(len(ended), 1, hub.dump())
        self.assertGreaterEqual(int(ended[0].split("Ended after ")[1].split()[0]), 2, ended)
        self.assertEqual(hub.count(fault), 2, hub.dump())
        self.assertEqual(hub.stop(), 0, hub.dump())
        # (the directory stays, so later passes may have run it again)
        with open(calls) as f:
            runs = [json.loads(line) for line in f]
        self.assertGreaterEqual(len(runs), 1)
        for run in runs:
            self.assertEqual(run, ["serial", "-p", os.path.join(dfu, "3"), package, "-t", "1"])

    def test_an_update_tool_that_hangs_ends_with_the_hub(self):
        """The tool never finishes: SIGTERM ends the hub (exit 0) and the
        tool at once, not at the end of the tool's time; SIGKILL of the hub
        ends the tool as well."""
        import zipfile
        pkg = os.path.join(self.root, "opt/ox/share/ox-xsn-central/dfu_packages/central")
        os.makedirs(pkg)
        with zipfile.ZipFile(os.path.join(pkg, "xsn_central_app_0x03_1_0_130.zip"), "w") as z:
            z.writestr("xsn_central_app.bin", b"\x5a" * 100)
        os.makedirs(os.path.join(self.root, "dev/ttyXSN_DFU/3"))
        write(os.path.join(self.root, "nrfdfu.hang"), "")
        pid_file = os.path.join(self.root, "nrfdfu.pid")

        def tool_pid():
            if not os.path.exists(pid_file):
                return None
            with open(pid_file) as f:
                return int(f.read())
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=how.name):
                if os.path.exists(pid_file):
                    os.remove(pid_file)
                hub = Hub(self.root)
                self.addCleanup(lambda h=hub: h.proc.poll() is None and h.stop())
                self.assertTrue(wait_for(lambda: tool_pid() is not None and running(tool_pid())), hub.dump())
                pid = tool_pid()
                hub.proc.send_signal(how)
                code = hub.proc.wait(timeout=20)
                self.assertTrue(wait_for(lambda: not running(pid), 20), "the update tool still runs")
                hub.stop()
                if how == signal.SIGTERM:
                    self.assertEqual(code, 0, hub.dump())
                    self.assertEqual(hub.count("Update ended by the stop of the hub."), 1, hub.dump())
                    self.assertEqual(hub.count("Update failed."), 0, hub.dump())

    def test_a_sensor_update_tool_ends_with_a_killed_hub(self):
        import zipfile
        pkg = os.path.join(self.root, "opt/ox/share/ox-xsn-central/dfu_packages")
        os.makedirs(pkg)
        with zipfile.ZipFile(os.path.join(pkg, "xsn_sensor_app_0x2a_4_5_77.zip"), "w") as z:
            z.writestr("xsn_sensor_app.bin", b"\xa5" * 100)
        write(os.path.join(self.root, "nrfdfu.hang"), "")
        pid_file = os.path.join(self.root, "nrfdfu.pid")
        central, hub = self.start()
        central.status()
        central.send(sensor_frame(0, 0x2A, hw=0x2A, major=2, minor=3, flags20=0x08, byte18=1, no_samples=True))
        self.assertTrue(wait_for(lambda: os.path.exists(pid_file)), hub.dump())
        with open(pid_file) as f:
            pid = int(f.read())
        self.addCleanup(lambda: running(pid) and os.kill(pid, signal.SIGKILL))
        self.assertTrue(running(pid))
        hub.proc.kill()
        hub.proc.wait(timeout=20)
        self.assertTrue(wait_for(lambda: not running(pid), 20), "the sensor's update tool still runs")
        hub.stop()

    def test_babble_recovery(self):
        central = Central(self.root)  # never connected: the device is missing
        self.addCleanup(central.stop)
        babble = os.path.join(self.root, "babble.txt")
        write(babble, "[  100.5] musb-hdrc: Babble interrupt\n")
        hub = Hub(self.root)
        self.addCleanup(lambda: hub.proc.poll() is None and hub.stop())
        checks = "Device missing. Check if USB Babble error occured ..."
        self.assertTrue(hub.wait_log(checks, count=3), hub.dump())
        # the same time stamp again and again counts once
        self.assertFalse(os.path.exists(os.path.join(self.root, "resets")))
        for k, stamp in enumerate([101.0, 102.0, 103.0, 104.0]):
            n = hub.count(checks)
            write(babble, "[  %.1f] musb-hdrc: Babble interrupt\n" % stamp)
            self.assertTrue(hub.wait_log(checks, count=n + 2), hub.dump())
            if k < 3:
                self.assertFalse(os.path.exists(os.path.join(self.root, "resets")), hub.dump())
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.root, "resets"))))
        n = hub.count(checks)
        self.assertTrue(hub.wait_log(checks, count=n + 2))
        with open(os.path.join(self.root, "resets")) as f:
            self.assertEqual(f.read().split(), ["reset"])
        self.assertEqual(hub.count("USB Babble error occured at least 5 times."), 1)


if __name__ == "__main__":
    unittest.main()
