"""The sampling simulator's faults through the running program: read errors
and a ring overflow in one run of ox-hx7400 (the probed build).
The interval values of "rms.rms.out" and the block notices are watched
through receiver channels: the program goes on, says what happened in its
log, flags every value whose time the fault broke (a value without flag
follows the one before by one interval, in a clock that runs on) and gives
good values again once the fault has ended."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import program_root  # noqa: E402
import test_measurement as tm  # noqa: E402

INTERVAL = 0.2  # ten periods at 50 Hz
# Only the ten-minute tick says nothing about the value.
GOOD = lambda quality: quality & ~program_root.TEN_MINUTE_TICK == 0  # noqa: E731
READ_ERRORS_AT, OVERFLOW_AT = 4, 8
ADC_READ_ERROR, MODULE_RESET = 0x80, 0x80000


class SamplingFaultsTest(tm.MeasurementCase):
    def out(self):
        """(time, quality, U1N) of every interval record, in order."""
        records = self.probe("out")
        return [(t, q, tm.Records.values(row)[1]) for t, q, row in
                zip(records.times(), records.qualities(), records.rows)]

    def assertSound(self, records):
        """Every record without flag follows the one before by one interval
        and holds the simulated voltage."""
        for (t0, _q0, _v0), (t1, q1, v1) in zip(records, records[1:]):
            if GOOD(q1):
                self.assertAlmostEqual(t1 - t0, INTERVAL, delta=0.02,
                                       msg="good value at %.3f after %.3f" % (t1, t0))
                self.assertAlmostEqual(v1, 230.0, delta=1.0, msg="good value at %.3f" % t1)

    def goodAfter(self, records, when, count=10):
        """At least `count` good records in a row after signal time `when`."""
        run = 0
        for t, q, _v in records:
            if t > when:
                run = run + 1 if GOOD(q) else 0
                if run >= count:
                    return True
        return False

    def test_read_errors_and_an_overflow_give_flagged_values_and_logged_errors_and_good_values_again(self):
        doc = tm.scenario(50)
        doc["faults"] = [{"kind": "readError", "at": READ_ERRORS_AT, "count": 20},
                         {"kind": "overflow", "at": OVERFLOW_AT}]
        self.start(doc)
        start = tm.scenario_start(doc)
        self.run_until(OVERFLOW_AT + 4)
        self.assertTrue(tm.wait_for(lambda: self.goodAfter(self.out(), start + OVERFLOW_AT + 1), 120),
                        self.out()[-5:])
        records = self.out()
        self.assertSound(records)
        for when, text in ((READ_ERRORS_AT, "Input/output error"), (OVERFLOW_AT, "File too large")):
            with self.subTest(fault=text):
                flagged = [(t, q) for t, q, _v in records if start + when <= t < start + when + 1 and
                           q & ADC_READ_ERROR]
                self.assertTrue(flagged, [(t - start, hex(q)) for t, q, _v in records if not GOOD(q)])
                self.assertTrue(self.goodAfter(records, start + when + 1), "no good values after the fault")
                self.assertIn("Error while reading from %s : %s" % (self.path("/dev/adc-sim"), text),
                              self.program.own_log())
        # After the overflow the stream was reset: the first values say so.
        self.assertTrue(any(q & MODULE_RESET for t, q, _v in records if t >= start + OVERFLOW_AT), records[-3:])
        self.assertIsNone(self.proc.poll())
        self.stop()

    def test_a_killed_simulator_not_yet_reaped_is_started_again(self):
        """The service script takes a zombie (a killed simulator whose parent
        has not reaped it; kill -0 still finds it) as not running, so that
        its start serves again instead of doing nothing."""
        script = self.path("/etc/init.d/ox-simulator")
        with open(self.path("/scenario.json"), "w") as f:
            json.dump(tm.scenario(50), f)
        zombie = os.fork()
        if zombie == 0:
            os._exit(0)
        self.addCleanup(os.waitpid, zombie, 0)
        self.assertTrue(tm.wait_for(lambda: not program_root.pid_alive(zombie), 30))
        with open(self.path("/run/ox-simulator.pid"), "w") as f:
            f.write("%d\n" % zombie)
        run = lambda *args: subprocess.run([script, *args], env=self.env(), capture_output=True,  # noqa: E731
                                           text=True, timeout=60)
        self.assertNotEqual(run("status").returncode, 0)
        started = run("start")
        self.assertEqual(started.returncode, 0, started.stderr)
        with open(self.path("/run/ox-simulator.pid")) as f:
            pid = int(f.read())
        self.assertNotEqual(pid, zombie)
        self.assertTrue(program_root.pid_alive(pid))
        self.assertEqual(run("status").returncode, 0)
        self.assertEqual(run("stop").returncode, 0)
        self.assertFalse(program_root.pid_alive(pid))


if __name__ == "__main__":
    unittest.main()
