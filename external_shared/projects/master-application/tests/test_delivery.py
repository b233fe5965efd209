"""Records between the module threads of the running program while its
configuration changes: the sampling simulator, free-running at a frequency
off the nominal one (the zero crossings move the half-period windows all
the time), feeds ox-hx7400 (the probed build) beside a busy process, while
the RMS channel's zero-crossing input is re-wired again and again and its
nominal voltage changed. The interval values of "rms.rms.out", watched
through a receiver channel, follow each other by one interval (but across
the first ten-minute tick, which puts the grid on the clock's boundary), or
the one after a gap says that it lacks inputs; the RMS channel neither restarts its
windows nor meets a notice where it did not expect one. Then its block-notice
input itself is re-wired off and on: the blocks written meanwhile are never
noticed, and the first value after each such gap says so."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import program_root  # noqa: E402
import test_measurement as tm  # noqa: E402

INTERVAL = 0.2  # ten periods at 50 Hz: 3600 samples
INCOMPLETE = 0x20000
TEN_MINUTE_TICK = 0x10
CHANGES = 12
# Only the block notices (the signal time) and the interval values.
tm.PROBES[:] = [p for p in tm.PROBES if p[0] in ("samples", "out")]


class DeliveryTest(tm.MeasurementCase):
    def change(self, key, value):
        """Sets a key with ox-config, waits until the program has applied
        it, and lets a second of signal pass."""
        applies = lambda: self.log().count("Call slotApplyConfiguration")  # noqa: E731
        before = applies()
        subprocess.run([tm.CONFIG_TOOL, "set", key, value], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL)
        self.assertTrue(tm.wait_for(lambda: applies() > before, 60), self.log()[-2000:])
        self.run_until(self.signal_seconds() + 1.0)

    def test_rewirings_and_parameter_changes_lose_no_interval_unflagged(self):
        self.start(tm.scenario(50, offset=0.05))
        self.run_until(2)
        first = len(self.probe("out").rows)
        # One core kept busy beside the program for the changes.
        load = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        try:
            for k in range(CHANGES):
                self.change("rms.rms.rms1_2_sync.config", "none" if k % 2 == 0 else "rms.fft.rms1_2_sync")
                self.change("rms.rms.NomVoltagePhaseToNeutral", "231" if k % 2 == 0 else "230")
        finally:
            load.kill()
            load.wait()
        self.run_until(self.signal_seconds() + 1.0)
        rms_log = lambda: [line for line in self.program.own_log().splitlines() if "channel.Rms" in line]  # noqa: E731
        times, qualities = self.probe("out").times(), self.probe("out").qualities()
        self.assertGreater(len(times) - first, CHANGES * 2 * 4)
        unflagged_gaps, flagged = self.gaps(times, qualities, max(first, 1))
        self.assertEqual(unflagged_gaps, [], "values after a gap without its flag")
        for text in ("Wrong Ringbuffer Position", "State Machine"):
            self.assertEqual([line for line in rms_log() if text in line], [])
        # Free-running, the back-pressure keeps every thread within its
        # bound: nothing was dropped, so nothing is flagged either.
        self.assertEqual(flagged, [], "flagged values in a stream that lost nothing")

        # The block notices re-wired off and on: a second of blocks never
        # noticed each time, a gap the values must say.
        second = len(times)
        for _ in range(2):
            self.change("rms.rms.calculate_samples.config", "none")
            self.change("rms.rms.calculate_samples.config", "rms.adcReader.samples_available")
        times, qualities = self.probe("out").times(), self.probe("out").qualities()
        unflagged_gaps, flagged = self.gaps(times, qualities, second)
        self.assertEqual(unflagged_gaps, [], "values after a notice gap without its flag")
        self.assertEqual(len(flagged), 2, flagged)
        self.assertTrue(all(abs(step - INTERVAL) > 0.5 for _, step, _ in flagged), flagged)
        self.assertEqual(len([line for line in rms_log() if "Wrong Ringbuffer Position" in line]), 2)
        self.assertIsNone(self.proc.poll())
        self.stop()

    @staticmethod
    def gaps(times, qualities, begin):
        """The values from `begin` on that do not follow the one before by
        one interval and carry no flag, and those that carry the flag."""
        unflagged, flagged = [], []
        for k in range(begin, len(times)):
            step = times[k] - times[k - 1]
            # The ten-minute tick puts the grid on the clock's boundary: the
            # windows next to the one that carries it may be of another
            # length.
            at_tick = (qualities[k] | qualities[k - 1]) & TEN_MINUTE_TICK
            gap = (round(times[k - 1], 6), round(step, 6), hex(qualities[k]))
            if qualities[k] & INCOMPLETE:
                flagged.append(gap)
            elif abs(step - INTERVAL) > 1e-6 and not at_tick:
                unflagged.append(gap)
        return unflagged, flagged


if __name__ == "__main__":
    unittest.main()
