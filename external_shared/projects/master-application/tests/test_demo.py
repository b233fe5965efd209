"""scripts/demo --fast on this build tree, in a root of its own: the whole
instrument starts (the program with its network, the simulator, the
Modbus TCP and RTU services, the hub, the display service and the browser),
runs a minute of the scenario's signal free-running and stops by itself.
The summary must show the minute's events from the logger database, the
Modbus registers must equal the image's values, the program must still run
when the summary is made, the demo must end with exit code 0 and leave no
process of its root behind."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from demo_processes import processes_of

SOURCE = os.environ["OX_SOURCE_DIR"]
BUILD = os.environ["OX_DEMO_BUILD_DIR"]
# A root of its own below the given folder, so that two test runs of one
# build tree side by side do not share (and remove) one root; removed again
# when the demo ended cleanly, kept for reading when it did not.
ROOT_PARENT = os.environ["OX_DEMO_ROOT_PARENT"]
os.makedirs(ROOT_PARENT, exist_ok=True)
ROOT = tempfile.mkdtemp(prefix="demo-fast-", dir=ROOT_PARENT)


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, OX_DEMO_BUILT="1", OX_DEMO_BUILD_DIR=BUILD, OX_DEMO_ROOT=ROOT)
        for key in ("OX_DEMO_ON_BUS", "OX_DEMO_SCENARIO", "DBUS_SYSTEM_BUS_ADDRESS"):
            env.pop(key, None)
        cls.run_ = subprocess.run([os.path.join(SOURCE, "scripts", "demo"), "--fast"], cwd=SOURCE, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1500)
        cls.out = cls.run_.stdout

    @classmethod
    def tearDownClass(cls):
        if cls.run_.returncode == 0 and not processes_of(ROOT):
            shutil.rmtree(ROOT, ignore_errors=True)

    def context(self):
        return "\n--- stdout (end)\n%s\n--- stderr (end)\n%s" % (self.out[-6000:], self.run_.stderr[-3000:])

    def summary(self):
        """The part after the summary's heading."""
        at = self.out.find("== summary after ")
        self.assertGreaterEqual(at, 0, self.context())
        return self.out[at:]

    def test_ends_by_itself_with_exit_code_0_and_leaves_no_process(self):
        self.assertEqual(self.run_.returncode, 0, self.context())
        self.assertIn("demo: stopped", self.out, self.context())
        self.assertEqual(processes_of(ROOT), [])

    def test_the_summary_counts_every_event_kind_of_the_minute(self):
        m = re.search(r"^demo summary: ([0-9.]+) s of signal, program (\w+), events: dip (\d+), swell (\d+), "
                      r"interruption (\d+), rapid change (\d+); signal events (\d+)$", self.out, re.M)
        self.assertIsNotNone(m, self.context())
        self.assertEqual(m.group(2), "running", self.context())
        first = float(re.search(r"== summary after [0-9.]+ s of signal \(([0-9.]+) s before", self.out).group(1))
        self.assertGreaterEqual(float(m.group(1)), first + 62.0)
        counts = dict(zip(("dip", "swell", "interruption", "rapid change", "signal"), map(int, m.groups()[2:])))
        for kind, count in counts.items():
            with self.subTest(kind=kind):
                self.assertGreaterEqual(count, 1, self.context())

    def test_the_summary_table_shows_the_whole_instrument(self):
        summary = self.summary()
        for line in ("U L-N [V]", "unbalance   U neg/pos", "flicker     U1N Pinst", "U1N   ", "meters: P import Wh",
                     "display: backlight", "interval row mean_u1n_3s", "loggers: 3 LoggerStarted"):
            with self.subTest(line=line):
                self.assertIn(line, summary, self.context())

    def test_modbus_registers_equal_the_image_over_tcp_and_rtu(self):
        # Each register beside the image's value read just before and just
        # after it: the register holds one of them (the intervals between
        # are equal but for noise).
        for label, text in (("tcp", self.summary()), ("rtu", self.out)):
            m = re.search(r"^modbus %s: (.*)$" % label, text, re.M)
            self.assertIsNotNone(m, label + self.context())
            cells = re.findall(r"(\d+) (\w+) ([0-9.]+) \(image ([0-9.]+) \.\. ([0-9.]+)\)", m.group(1))
            self.assertEqual([c[:2] for c in cells], [("102", "U1N"), ("106", "U3N"), ("110", "U23")], m.group(0))
            for register, _name, value, before, after in cells:
                with self.subTest(label=label, register=register):
                    low, high = sorted((float(before), float(after)))
                    self.assertGreaterEqual(float(value), low - 1.0, m.group(0))
                    self.assertLessEqual(float(value), high + 1.0, m.group(0))

    def test_the_profinet_controller_sees_the_mains_voltages(self):
        # The controller's last image and the process image are read a
        # moment apart: both show phase voltages of the scenario.
        # The last image alone may be a cycle whose notification timed out
        # while a loaded machine held the program back; the gateway marks
        # those honestly, so fresh data is asked of the kept images.
        m = re.search(r"^profinet: controller image (\d+) \(state 0x([0-9a-f]+), fresh data in (\d+) of the last "
                      r"(\d+)\): U1N ([0-9.]+)  U2N ([0-9.]+)  U3N ([0-9.]+)   process image ([0-9.]+)  ([0-9.]+)  "
                      r"([0-9.]+)$", self.summary(), re.M)
        self.assertIsNotNone(m, self.context())
        self.assertGreater(int(m.group(1)), 0)
        self.assertGreaterEqual(int(m.group(3)), 1, m.group(0))
        self.assertLessEqual(int(m.group(3)), int(m.group(4)), m.group(0))
        kept = re.search(r"^profinet: the last (\d+) controller images \(U1N U2N U3N\): (.*)$", self.summary(), re.M)
        self.assertIsNotNone(kept, self.context())
        images = [tuple(float(v) for v in triple.split()) for triple in kept.group(2).split(",  ")]
        self.assertEqual(len(images), int(kept.group(1)), kept.group(0))
        self.assertEqual(len(images), int(m.group(4)), kept.group(0))
        self.assertEqual(images[-1], tuple(float(v) for v in m.groups()[4:7]), kept.group(0))
        # The scenario's voltages outside its short events: 230 V, and 95 %
        # of it for 2 s a minute (the rapid change, with its ramps). Any
        # image, the newest too, may fall in a short event (an interruption
        # of all three phases, a dip, a swell of U3, each with the windows
        # that cover its edges), so each lies between none and the swell.
        # A fresh image is a new 10/12-period value (200 ms of signal), so
        # the kept ones span more than a short event with its edges (under
        # a second; the events are 10 s of signal apart): one of them holds
        # all three at the scenario's voltages.
        nominal = (0.95 * 230.0 - 0.01 * 230.0, 1.0 * 230.0 + 0.05 * 230.0)
        for image in images:
            for value in image:
                with self.subTest(image=image, value=value):
                    self.assertGreaterEqual(value, 0.0, kept.group(0))
                    self.assertLessEqual(value, 1.15 * 231.1 + 0.05 * 230.0, kept.group(0))
        self.assertTrue(any(all(nominal[0] <= v <= nominal[1] for v in image) for image in images),
                        "no kept image with the three voltages at %.1f to %.1f V: %s" % (nominal + (kept.group(0),)))

    def test_the_browser_screenshot_is_in_the_root(self):
        self.assertIn("screenshot of the display: %s/browser.png" % ROOT, self.out, self.context())
        self.assertTrue(os.path.getsize(os.path.join(ROOT, "browser.png")) > 0)


if __name__ == "__main__":
    unittest.main()
