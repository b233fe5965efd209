"""The external sensors through the real hub with 100 sensors: the simulated
radio central sends the frames of 100 sensors, each with a current of its
own, ox-xsn-central turns them into cycle messages, and the running
ox-hx7400 fills every sensor's item "xsn.xsn1.out" to "xsn.xsn100.out" with
its current (and, for the four sensors of the configured systems, their
apparent power); the hub drops nothing and logs no error. Runs on a
private bus in private IPC and network namespaces (fixed ports)."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_root  # noqa: E402
from program_root import wait_for  # noqa: E402
from test_xsn import U  # noqa: E402
from test_xsn_hub import HubProgram  # noqa: E402

COUNT = 100


def current(slot):
    return 0.5 + 0.05 * slot


class HundredSensorsTest(HubProgram):
    """One start of the program and of the hub; the cases run in the order
    of their names."""

    sensors = [{"slot": slot, "id": 0x2000 + slot, "rms": current(slot), "phase": -30.0, "samples": 120}
               for slot in range(COUNT)]

    def test_a_every_sensor_in_the_process_image(self):
        self.assertIsNone(self.proc.poll(), self.log()[-3000:])
        since = time.time()
        right = {}

        def all_right():
            for slot in range(COUNT):
                if slot in right:
                    continue
                t, quality, v = self.image("xsn.xsn%d.out" % (slot + 1))
                if t > since and abs(v[0] - current(slot)) < 0.01:
                    right[slot] = (quality, v)
            return len(right) == COUNT
        self.assertTrue(wait_for(all_right, 180, 0.2),
                        "sensors without their value: %s\n%s" % (sorted(set(range(COUNT)) - set(right)),
                                                                 self.hub_text()[-3000:]))
        for slot, (quality, v) in sorted(right.items()):
            with self.subTest(sensor=slot + 1):
                self.assertEqual(quality & ~program_root.TEN_MINUTE_TICK, 0)
                self.assertNear(v[0], current(slot), 0.01, "RMS current")
                if slot < 4:
                    # The sensors of the configured systems have a voltage,
                    # the others give currents only.
                    self.assertNear(v[3], U * current(slot), 0.5 + 0.005 * U * current(slot), "S")
                else:
                    self.assertEqual(v[3], 0.0, "S without a voltage")
        hub = self.hub_text()
        self.assertNotIn("left out of the cycle", hub)
        # The root holds no firmware package: the hub says so at its start.
        self.assertEqual([line for line in hub.splitlines() if "ERROR" in line and "No DFU Package found." not in line],
                         [])

    def test_b_the_hub_and_the_program_stop_cleanly(self):
        self.assertIsNone(self.hub_proc.poll(), self.hub_text()[-3000:])
        self.hub_proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.hub_proc.wait(timeout=60), 0, self.hub_text()[-3000:])
        for text in ("AddressSanitizer", "LeakSanitizer", "runtime error", "Unhandled Exception"):
            self.assertNotIn(text, self.hub_text())
        type(self).proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=120), 0, self.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
