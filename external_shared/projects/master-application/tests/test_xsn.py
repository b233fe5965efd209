"""The external sensors end to end: the sampling simulator, at the pace of
the clock, marks the sensors' sync position once per second at U1's upward
zero crossing; the hub stand-in (sim/xsn-hub-standin, python3-zmq) publishes
the cycles of three 5 A sensors, each lagging its phase voltage by 30
degrees; ox-hx7400 synchronises them with its voltage samples and fills the
per-sensor items "xsn.xsn1.out" to "xsn.xsn3.out", the three-phase system
"xsn.xsn_system1" (load type 11, unbalanced) and, once the scope system is
selected over the command services, the external-sensor scope item. The
process image is read with python3-sysv-ipc under its semaphore. Runs on a
private bus in private IPC and network namespaces (the hub's port is
fixed)."""
import json
import math
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
# Only the stand-in's cases need it; the real hub's script reuses the base.
STANDIN = os.environ.get("OX_XSN_HUB_STANDIN", "")
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
VALUE_MANIPULATED = 0x10000

U = 230.0
I = 5.0
I4 = 2.0
# Each sensor 30 degrees behind its phase voltage (U1 0, U2 -120, U3 120
# degrees at the sync position).
SENSORS = [{"index": 0, "num_values": 120, "rms": I, "phase": -30.0, "flags": 3, "value_h": 2150, "value_b": 7},
           {"index": 1, "num_values": 120, "rms": I, "phase": -150.0, "flags": 3},
           {"index": 2, "num_values": 120, "rms": I, "phase": 90.0, "flags": 3},
           # A single-phase system of its own on U1N, of 60 samples.
           {"index": 3, "num_values": 60, "rms": I4, "phase": -30.0, "flags": 3}]
P = U * I * math.cos(math.radians(30.0))
Q = U * I * math.sin(math.radians(30.0))


def item_table():
    return program_root.item_table(ITEMS_CSV)


class XsnProgram(program_root.SharedRootCase):
    """One start of the program for all cases of a class, in a root of its
    own; the class brings the sensors' hub (start_hub, stop_hub)."""

    @classmethod
    def setUpClass(cls):
        cls.test_root = program_root.TestRoot("xsn", slot=1)
        cls.root = cls.test_root.dir
        cls.program = None
        cls.proc = None
        cls.hub = None
        cls.failed = False
        try:
            cls.prepare()
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        cls.chips = cls.test_root.start_chips()
        # Sample times follow the clock, as the hub's cycle times do.
        cls.test_root.write_scenario({"name": "xsn", "frequency": 50, "pacing": "realtime", "start": "now",
                                      "channels": {"U1": {"rms": U, "angle": 0}, "U2": {"rms": U, "angle": -120},
                                                   "U3": {"rms": U, "angle": 120}},
                                      "xsnSync": {"period": 1, "endPhase": 0}})
        user = program_root.deployed_user()
        values = user["values"]
        values.update({
            "rms.adcReader.adcSimStartup": 0,
            "rms.adcReader.adcSimEnablePersistent": 1,
            "rms.adcReader.adcSimDevice": "/dev/adc-sim",
            "xsn.xsn_system1.load_type": 11,
            "xsn.xsn_system1.i1.config": "xsn.xsn1.out",
            "xsn.xsn_system1.i2.config": "xsn.xsn2.out",
            "xsn.xsn_system1.i3.config": "xsn.xsn3.out",
            "xsn.xsn_system2.load_type": 1,
            "xsn.xsn_system2.i1.config": "xsn.xsn4.out",
        })
        cls.test_root.write_user(user)

    @classmethod
    def start(cls):
        cls.program = cls.test_root.start(HX7400)
        cls.proc = cls.program.proc
        cls.program.wait_started()
        # Without a hub the reader waits: no external-sensor item has a record.
        cls.before_hub = {name: cls.image(name)[0] for name in ("xsn.xsn1.out", "xsn.xsn_system1.out")}
        cls.start_hub(SENSORS)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stop_hub()
            if cls.program is not None:
                cls.program.terminate()
        finally:
            cls.test_root.close(cls.failed)

    # ---- helpers

    @classmethod
    def path(cls, instrument_path):
        return cls.test_root.path(instrument_path)

    @classmethod
    def env(cls):
        return cls.test_root.env()

    @classmethod
    def log(cls):
        with open(cls.path("/hx7400.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    @classmethod
    def image(cls, name):
        """(time, quality, values) of an item from the process image, taken
        under its semaphore; a scope item gives (time, quality, (number of
        samples, eight curves of 720 samples))."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        kind, count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            sec, nsec, quality = struct.unpack("<iiI", memory.read(12, offset))
            if kind == "ScopePointer":
                samples = struct.unpack("<I", memory.read(4, offset + 20))[0]
                data = struct.unpack("<5760f", memory.read(4 * 5760, offset + 24))
                values = (samples, [data[720 * c:720 * (c + 1)] for c in range(8)])
            else:
                values = struct.unpack("<%d%s" % (count, "I" if kind == "ItqPointer" else "f"),
                                       memory.read(4 * count, offset + 12))
        finally:
            lock.release()
            memory.detach()
        return sec + nsec * 1e-9, quality, list(values) if kind != "ScopePointer" else values

    def fresh(self, name, after, predicate=lambda record: True, seconds=90.0):
        """The first record of an item stamped after `after` that satisfies
        the predicate."""
        found = []

        def check():
            record = self.image(name)
            if record[0] > after and predicate(record):
                found.append(record)
                return True
            return False
        self.assertTrue(wait_for(check, seconds), "no new record of %s: %r\n%s"
                        % (name, self.image(name), self.log()[-3000:]))
        return found[0]

    def assertNear(self, actual, expected, tolerance, what):
        self.assertLessEqual(abs(actual - expected), tolerance, "%s: %r, not %r" % (what, actual, expected))


class XsnEndToEndTest(XsnProgram):
    """The hub stand-in's cycles; the cases run in the order of their
    names, the sensor falling silent last."""

    @classmethod
    def start_hub(cls, sensors):
        if cls.hub is not None:
            cls.hub.terminate()
            cls.hub.wait(timeout=30)
            cls.hub.stdout.close()
        description = cls.path("/hub.json")
        with open(description, "w") as f:
            json.dump({"sys_freq": 0, "interval": 1.0, "count": 0, "sensors": sensors}, f)
        cls.hub = subprocess.Popen(["/usr/bin/python3", "-B", STANDIN, description], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        line = cls.hub.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("the hub stand-in did not start: " + line + cls.hub.stdout.read())

    @classmethod
    def stop_hub(cls):
        if cls.hub is not None:
            cls.hub.terminate()
            cls.hub.wait(timeout=30)
            cls.hub.stdout.close()
            cls.hub = None

    # ---- cases

    def test_a_sensors_and_their_system_in_the_process_image(self):
        self.assertIsNone(self.proc.poll(), self.log()[-3000:])
        self.assertEqual(self.before_hub, {"xsn.xsn1.out": 0.0, "xsn.xsn_system1.out": 0.0})
        t, quality, system = self.fresh("xsn.xsn_system1.out", 0.0, lambda r: r[2][13] > 0)
        # Stamped with the end of the synchronised period: one period after
        # U1's first upward zero crossing after the whole second of the mark.
        self.assertGreaterEqual(t - math.floor(t), 0.0199)
        self.assertLessEqual(t - math.floor(t), 0.0401)
        self.assertEqual(quality & ~program_root.TEN_MINUTE_TICK, 0)
        for n in (1, 2, 3):
            with self.subTest(sensor=n):
                ts, qs, v = self.image("xsn.xsn%d.out" % n)
                self.assertGreaterEqual(ts, t - 1)
                self.assertEqual(qs & ~program_root.TEN_MINUTE_TICK, 0)
                self.assertNear(v[0], I, 0.01, "RMS current")
                self.assertNear(v[1], P, 2.0, "P")
                self.assertNear(v[2], Q, 2.0, "Q")
                self.assertNear(v[3], U * I, 2.0, "S")
                self.assertNear(v[4], 0.0, 0.1, "THD")
                self.assertNear(v[6], P, 2.0, "P1")
                self.assertNear(v[7], Q, 2.0, "Q1")
        # The environment words of sensor 1: h in hundredths, b as it is.
        _t, _q, v1 = self.image("xsn.xsn1.out")
        self.assertNear(v1[8], 21.5, 1e-4, "environment h")
        self.assertEqual(v1[9], 7.0)
        with self.subTest("system"):
            for k in (1, 2, 3):
                self.assertNear(system[k], I, 0.01, "I%d" % k)
            self.assertNear(system[4], 0.0, 0.05, "no neutral sensor")
            self.assertNear(system[13], 3 * P, 6.0, "total P")
            self.assertNear(system[17], 3 * Q, 6.0, "total Q")
            self.assertNear(system[21], 3 * U * I, 6.0, "total S")
            self.assertNear(system[29], 0.866, 0.003, "total power factor")
            for k in (37, 38, 39):
                self.assertNear(system[k], 30.0, 0.5, "phase angle %d" % k)
            _tq, _qq, quadrants = self.image("xsn.xsn_system1.quadrants")
            self.assertNear(quadrants[0], 3 * P, 6.0, "import")
            self.assertEqual(quadrants[1], 0.0)
            self.assertNear(quadrants[2], 3 * Q, 6.0, "inductive")
            self.assertEqual(quadrants[3], 0.0)
        with self.subTest("single-phase system 2"):
            _t2, q2, single = self.image("xsn.xsn_system2.out")
            self.assertEqual(q2 & ~program_root.TEN_MINUTE_TICK, 0)
            self.assertNear(single[1], I4, 0.01, "I1")
            self.assertNear(single[13], U * I4 * math.cos(math.radians(30.0)), 2.0, "P")
            self.assertNear(single[2], 0.0, 1e-6, "L2 unused")
        # No calculated neutral: load type 11 has none.
        _t, _q, neutral = self.image("xsn.xsn_in_calculation.out")
        self.assertEqual(neutral[0], 0.0)

    def test_b_the_selected_system_fills_the_scope_item(self):
        # System 2 (index 1): its one sensor of 60 samples as I1.
        self.assertEqual(bus_call("setITQ", "su", "remote.xsn_scope_buffer_system.remoteitq", "1"), ["i", "0"])
        _t, _q, (samples, curves) = self.fresh("xsn.xsn_scope_buffer.scopebuffer", time.time() - 1,
                                               lambda r: r[2][0] == 60)
        self.assertNear(max(curves[4][:60]), I4 * math.sqrt(2.0), 0.05, "peak of sensor 4")
        for c in (5, 6, 7):
            self.assertTrue(all(v == 0.0 for v in curves[c]), "curve %d" % c)
        # System 1 (index 0): its three sensors of 120 samples.
        self.assertEqual(bus_call("setITQ", "su", "remote.xsn_scope_buffer_system.remoteitq", "0"), ["i", "0"])
        t, quality, (samples, curves) = self.fresh("xsn.xsn_scope_buffer.scopebuffer", time.time() - 1,
                                                   lambda r: r[2][0] == 120)
        self.assertEqual(samples, 120)
        self.assertEqual(quality & ~program_root.TEN_MINUTE_TICK, 0)
        # It starts at the sync position: U1's zero crossing after the second.
        self.assertLessEqual(t - math.floor(t), 0.0201)
        peak = I * math.sqrt(2.0)
        for c in (4, 5, 6):
            with self.subTest(curve=c):
                current = curves[c][:120]
                self.assertNear(max(current), peak, 0.05, "peak of I%d" % (c - 3))
                self.assertNear(min(current), -peak, 0.05, "trough of I%d" % (c - 3))
                self.assertTrue(all(v == 0.0 for v in curves[c][120:]))
        # No neutral sensor: an empty curve. U1 starts at its zero crossing.
        self.assertTrue(all(v == 0.0 for v in curves[7]))
        u1 = curves[0][:120]
        self.assertNear(max(u1), U * math.sqrt(2.0), 3.0, "peak of U1")
        self.assertLess(abs(u1[0]), 0.1 * U)
        self.assertGreater(u1[10], 0.0)

    def test_c_a_sensor_falling_silent_gives_manipulated_zeros(self):
        silent = [dict(s, flags=0) if s["index"] == 1 else dict(s) for s in SENSORS]
        self.start_hub(silent)
        now = time.time()
        t, quality, v = self.fresh("xsn.xsn2.out", now, lambda r: r[1] & VALUE_MANIPULATED)
        self.assertEqual(v, [0.0] * 10)
        # The others go on.
        _t1, q1, v1 = self.fresh("xsn.xsn1.out", t - 0.5)
        self.assertEqual(q1 & VALUE_MANIPULATED, 0)
        self.assertNear(v1[1], P, 2.0, "P of sensor 1")
        self.assertIsNone(self.proc.poll(), self.log()[-3000:])

    def test_d_the_program_stops_cleanly(self):
        type(self).proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=120)
        log = self.log()
        self.assertEqual(code, 0, log[-3000:])
        for text in ("AddressSanitizer", "LeakSanitizer", "did not stop", "Destroyed while thread",
                     "ERROR [channel.Xsn"):
            self.assertNotIn(text, log)
        self.assertIn("ChannelXsnReader terminated", log)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    unittest.main()
