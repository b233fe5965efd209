"""The external sensors end to end through the real hub: the sampling
simulator marks the sensors' sync position once per second, the simulated
radio central (sim/xsn-central, a pseudo-terminal peer) sends the frames of
three 5 A sensors, ox-xsn-central turns them into cycle messages on port
5555 and sends the central the sampling frequency that it reads from the
running ox-hx7400's process image; the program synchronises the cycles and
fills "xsn.xsn1.out". The downlinks are the ones the central recorded. Runs
on a private bus in private IPC and network namespaces (fixed ports)."""
import json
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_root  # noqa: E402
import test_xsn  # noqa: E402
from program_root import wait_for  # noqa: E402
from test_xsn import I, P, Q  # noqa: E402

HUB = os.environ["OX_XSN_CENTRAL"]
SOURCE = os.environ["OX_SOURCE_DIR"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
CENTRAL = os.path.join(SOURCE, "sim", "xsn-central", "xsn-central")
TRACK = os.path.join(SOURCE, "deploy", "ox-xsn-central.trackconfig.xml")

# slot, sensor id, phase against U1 (the phase voltages at 0, -120, 120)
SENSORS = [{"slot": 0, "id": 0x1001, "rms": I, "phase": -30.0, "samples": 120},
           {"slot": 1, "id": 0x1002, "rms": I, "phase": -150.0, "samples": 120},
           {"slot": 2, "id": 0x1003, "rms": I, "phase": 90.0, "samples": 120}]


class HubProgram(test_xsn.XsnProgram):
    """One start of the program and of the hub on the simulated central with
    the class's sensors."""

    sensors = SENSORS
    central = None
    central_codes = []
    hub_proc = None
    hub_log = None

    @classmethod
    def start_hub(cls, _standin_sensors):
        # The hub's stty below the root.
        os.makedirs(cls.path("/bin"), exist_ok=True)
        with open(cls.path("/bin/stty"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(cls.path("/bin/stty"), 0o755)
        cls.start_central(cls.sensors)
        cls.hub_log = open(cls.path("/xsn-hub.log"), "ab")
        env = dict(cls.env(), OX_NO_RT="1")
        cls.hub_proc = subprocess.Popen([HUB, "--track", TRACK], env=env, stdout=cls.hub_log,
                                        stderr=subprocess.STDOUT)
        if not wait_for(lambda: "Device %s opened." % cls.path("/dev/ttyXSN") in cls.hub_text()
                        or cls.hub_proc.poll() is not None, 60):
            raise AssertionError("the hub did not open the central:\n" + cls.hub_text()[-3000:])
        if cls.hub_proc.poll() is not None:
            raise AssertionError("the hub ended at its start:\n" + cls.hub_text()[-3000:])

    @classmethod
    def start_central(cls, sensors):
        """The radio central with these sensors, in place of the running one."""
        cls.stop_central()
        script = cls.path("/central.json")
        with open(script, "w") as f:
            json.dump({"hw": 3, "revision": 0, "interval": 1.0, "count": 0, "record": cls.path("/downlinks.jsonl"),
                       "sensors": sensors}, f)
        cls.central = subprocess.Popen(["/usr/bin/python3", "-B", CENTRAL, script], env=cls.env(),
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = cls.central.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("the radio central did not start: " + line + cls.central.stdout.read())

    @classmethod
    def stop_central(cls):
        if cls.central is not None:
            cls.central.send_signal(signal.SIGTERM)
            try:
                cls.central_codes.append(cls.central.wait(timeout=30))
            except subprocess.TimeoutExpired:
                cls.central.kill()
                cls.central.wait()
                cls.central_codes.append(None)
            cls.central.stdout.close()
            cls.central = None

    @classmethod
    def stop_hub(cls):
        cls.stop_central()
        if cls.hub_proc is not None and cls.hub_proc.poll() is None:
            cls.hub_proc.send_signal(signal.SIGTERM)
            try:
                cls.hub_proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                cls.hub_proc.kill()
                cls.hub_proc.wait()
        if cls.hub_log is not None:
            cls.hub_log.close()
            cls.hub_log = None

    @classmethod
    def hub_text(cls):
        path = cls.path("/xsn-hub.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def frequency_frames(self, start=0):
        """The sampling-frequency frames (0x81) the central received, from
        the start-th downlink on: (sequence, code, value)."""
        path = self.path("/downlinks.jsonl")
        out = []
        for line in program_root.whole_lines(path)[start:]:
            frame = bytes.fromhex(json.loads(line))
            if frame[:1] == b"\x81" and len(frame) == 14:
                out.append((frame[4], frame[5], struct.unpack_from("<H", frame, 6)[0]))
        return out

    def downlink_count(self):
        path = self.path("/downlinks.jsonl")
        return len(program_root.whole_lines(path))


class HubEndToEndTest(HubProgram):
    """The central is restarted with other sensors. The cases run in the
    order of their names."""

    def test_a_the_sensors_through_the_hub_in_the_process_image(self):
        self.assertIsNone(self.proc.poll(), self.log()[-3000:])
        self.assertEqual(self.before_hub, {"xsn.xsn1.out": 0.0, "xsn.xsn_system1.out": 0.0})
        t, quality, v = self.fresh("xsn.xsn1.out", 0.0, lambda r: r[2][0] > 0)
        self.assertEqual(quality & ~program_root.TEN_MINUTE_TICK, 0)
        self.assertNear(v[0], I, 0.01, "RMS current")
        self.assertNear(v[1], P, 2.0, "P")
        self.assertNear(v[2], Q, 2.0, "Q")
        for n in (2, 3):
            _t, qn, vn = self.fresh("xsn.xsn%d.out" % n, t - 1.0)
            self.assertEqual(qn & ~program_root.TEN_MINUTE_TICK, 0)
            self.assertNear(vn[0], I, 0.01, "RMS current of sensor %d" % n)
        _t, _q, system = self.fresh("xsn.xsn_system1.out", t - 1.0, lambda r: r[2][13] > 0)
        self.assertNear(system[13], 3 * P, 6.0, "total P")

    def test_b_the_sampling_frequency_from_the_image_reaches_the_central(self):
        # 18,000 samples a second, as the central's 50 Hz code scales it.
        self.assertAlmostEqual(self.image("rms.adcReader.sampling_frequency")[2][0], 18000.0, delta=0.1)
        self.assertTrue(wait_for(lambda: len(self.frequency_frames()) >= 3, 60), self.hub_text()[-3000:])
        frames = self.frequency_frames()
        self.assertEqual([(code, value) for _seq, code, value in frames[-3:]], [(0, 50000)] * 3)
        # one sequence number further each cycle
        seqs = [seq for seq, _code, _value in frames]
        self.assertTrue(all((b - a) & 0xFF == 1 for a, b in zip(seqs, seqs[1:])), seqs)

    def test_c_the_sensor_item_follows_the_simulated_sensor(self):
        # Another central: its link goes away, the hub takes the new one
        # after its status frame; sensor 1 now carries 2 A.
        opened = self.hub_text().count("Device %s opened." % self.path("/dev/ttyXSN"))
        self.start_central([dict(SENSORS[0], rms=2.0)] + SENSORS[1:])
        # The first ended on SIGTERM in order.
        self.assertEqual(self.central_codes, [0])
        self.assertTrue(wait_for(lambda: self.hub_text().count("Device %s opened." % self.path("/dev/ttyXSN"))
                                 > opened, 60), self.hub_text()[-3000:])
        now = time.time()
        _t, quality, v = self.fresh("xsn.xsn1.out", now, lambda r: abs(r[2][0] - 2.0) < 0.05)
        self.assertEqual(quality & ~program_root.TEN_MINUTE_TICK, 0)
        self.assertNear(v[0], 2.0, 0.01, "RMS current")
        self.assertNear(v[1], P * 2.0 / I, 1.0, "P")
        _t2, _q2, v2 = self.fresh("xsn.xsn2.out", now)
        self.assertNear(v2[0], I, 0.01, "RMS current of sensor 2")

    def test_d_sixty_hertz_scales_the_sampling_frequency_by_ten_thirds(self):
        start = self.downlink_count()
        env = dict(os.environ, OX_ROOT=self.root)
        subprocess.run([CONFIG_TOOL, "set", "rms.SystemFrequency", "1"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        self.assertTrue(wait_for(lambda: any(code == 1 for _s, code, _v in self.frequency_frames(start)), 60),
                        self.hub_text()[-3000:])
        sixty = [(code, value) for _s, code, value in self.frequency_frames(start) if code == 1]
        self.assertEqual(sixty[0], (1, 60000))
        # From then on every frame has it.
        first = [code for _s, code, _v in self.frequency_frames(start)].index(1)
        self.assertTrue(all(f[1:] == (1, 60000) for f in self.frequency_frames(start)[first:]),
                        self.frequency_frames(start))

    def test_e_the_hub_and_the_program_stop_cleanly(self):
        self.assertIsNone(self.hub_proc.poll(), self.hub_text()[-3000:])
        self.hub_proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.hub_proc.wait(timeout=60), 0, self.hub_text()[-3000:])
        hub = self.hub_text()
        self.assertEqual(hub.count("Signal TERM received"), 1)
        for text in ("AddressSanitizer", "LeakSanitizer", "runtime error", "Unhandled Exception"):
            self.assertNotIn(text, hub)
        type(self).proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=120)
        log = self.log()
        self.assertEqual(code, 0, log[-3000:])
        for text in ("AddressSanitizer", "LeakSanitizer", "did not stop", "Destroyed while thread",
                     "ERROR [channel.Xsn"):
            self.assertNotIn(text, log)


if __name__ == "__main__":
    unittest.main()
