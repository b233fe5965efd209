"""The sampling simulator's faults through the running program: read errors
and a ring overflow in one run of ox-hx7400 (the probed build), a simulator
that dies (SIGKILL, then SIGTERM) and is started again by its service script
in another, clock steps forwards and backwards in a third.
The interval values of "rms.rms.out" and the block notices are watched
through receiver channels: the program goes on, says what happened in its
log, flags every value whose time the fault broke (a value without flag
follows the one before by one interval, in a clock that runs on) and gives
good values again once the fault has ended."""
import itertools
import json
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import time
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
METERS = ["meter_standard.meter_p_qdr14.ht", "meter_standard.meter_p_qdr14.lt"]
CLOCK_CHANGED, INCOMPLETE = 0x8, 0x20000
MEAN_INTERVAL = 3
# The 3-second mean of U1N beside the interval values.
tm.PROBES.append(("mean", "ProbeVtq", "mean_3s.u1n_3s.out"))
# Loggers whose records are rewritten in place, and the event loggers: they
# may hold several rows of one time.
EVENT_AND_UPDATED_KINDS = (5, 11, 12)


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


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

    def meters(self):
        """The energy meters' registers (value 0 of each record) from the
        process image, under its semaphore."""
        import sysv_ipc
        key = int(program_root.bus_call("getSharedMemoryKey", "")[1])
        table = program_root.item_table(tm.ITEMS_CSV)
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            return [struct.unpack("<d", memory.read(8, table[name][2] + 12))[0] for name in METERS]
        finally:
            lock.release()
            memory.detach()

    def service(self, *args):
        return subprocess.run([self.path("/etc/init.d/ox-simulator"), *args], env=self.env(), capture_output=True,
                              text=True, timeout=60)

    def test_a_simulator_that_dies_and_comes_back_gives_flagged_values_then_good_ones(self):
        """Killed (SIGKILL) and stopped (SIGTERM), each time started again
        by its service script with a clock that went on meanwhile: both
        readers of the device (the acquisition's and the trigger
        container's, which notices at its first request after the loss)
        say the loss once and the return once; nothing comes while the
        simulator is gone, the first values after it are flagged, good
        values follow within a few seconds of signal, the meters go on and
        nothing crashes."""
        doc = tm.scenario(50)
        self.start(doc)
        device = self.path("/dev/adc-sim")
        self.run_until(3)
        for n, sig in enumerate((signal.SIGKILL, signal.SIGTERM), 1):
            with self.subTest(signal=sig.name):
                settled = self.out()[-1][0]
                self.assertTrue(tm.wait_for(lambda: self.goodAfter(self.out(), settled, 5), 120), self.out()[-5:])
                meters = self.meters()
                with open(self.path("/run/ox-simulator.pid")) as f:
                    pid = int(f.read())
                os.kill(pid, sig)
                self.assertTrue(tm.wait_for(lambda: not program_root.pid_alive(pid), 30))
                gone = "Error while reading from %s : No such device" % device
                back = "Continue reading from %s after error: No such device" % device
                said = lambda text, reader: len([line for line in self.log().splitlines()  # noqa: E731
                                                 if text in line and "[%s]" % reader in line])
                self.assertTrue(tm.wait_for(lambda: said(gone, "AdcReader.acquisition") == n, 60),
                                self.log()[-3000:])
                last = self.probe("samples").times()[-1]
                # The interval values of the samples read before the loss
                # may still be on their way (the RMS module's thread follows
                # the acquisition's): the record of the last interval that
                # ends within them is the last value of the old stream.
                self.assertTrue(tm.wait_for(lambda: self.out()[-1][0] > last - INTERVAL - 0.02, 30),
                                (last, self.out()[-3:]))
                before = self.out()
                # Nothing is read while the simulator is gone: the service
                # reports it as stopped, and no value came after the loss.
                self.assertNotEqual(self.service("status").returncode, 0)
                self.assertEqual(self.probe("samples").times()[-1], last)
                # The instrument's clock went on meanwhile: the new stream
                # begins a few seconds after the last sample.
                restart = int(last) + 3
                self.test_root.write_scenario(tm.scenario(50, start=iso(restart)))
                started = self.service("start")
                self.assertEqual(started.returncode, 0, started.stderr)
                # The start returns once the device serves (a killed
                # simulator's socket is not taken for it).
                folder = os.open(os.path.dirname(device), os.O_PATH | os.O_DIRECTORY)
                try:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                        # Reached through its folder: the root may lie deeper
                        # than a socket address holds.
                        probe.connect("/proc/self/fd/%d/%s" % (folder, os.path.basename(device)))
                finally:
                    os.close(folder)
                self.assertTrue(tm.wait_for(lambda: self.goodAfter(self.out(), restart, 10), 120),
                                (self.out()[-5:], self.log()[-3000:]))
                records = self.out()
                self.assertSound(records)
                after = records[len(before):]
                self.assertTrue(all(t >= restart for t, _q, _v in after), after[:3])
                self.assertFalse(GOOD(after[0][1]), after[:3])
                # Good values again within 3 s of signal.
                first_good = next(t for t, q, _v in after if GOOD(q))
                self.assertLess(first_good - restart, 3.0, after[:20])
                for reader in ("AdcReader.acquisition", "channel.TriggerContainer.AdcReader"):
                    self.assertTrue(tm.wait_for(lambda: said(back, reader) == n, 30), (reader, self.log()[-3000:]))
                    self.assertEqual(said(gone, reader), n, reader)
                # The high tariff runs (the low one stays 0).
                self.assertTrue(tm.wait_for(lambda: self.meters()[0] > meters[0], 60), (meters, self.meters()))
                for a, b in zip(meters, self.meters()):
                    self.assertGreaterEqual(b, a)
                self.assertIsNone(self.proc.poll())
        log = self.log()
        for failure in ("errno:", "mDevice == nullptr", "Can not open File"):
            self.assertNotIn(failure, log)
        self.stop()

    def test_clock_steps_forwards_and_backwards_flag_the_values_at_the_step_and_the_values_go_on(self):
        """The simulator's clock set 30 s forwards at 6 s and 30 s back at
        30 s of signal, so that the ten-minute boundary comes twice. The
        interval values go on through both steps; the first one after each
        step carries ClockChanged and so does no other; the values follow
        each other by one interval except across the steps; the
        ten-minute tick marks the boundary each time it comes; the 3-second
        mean restarts at each step and closes its intervals on the 3-second
        grid again; the loggers hold no two rows for one time and their
        database stays sound."""
        start = 1798762160  # 2027-01-01T00:09:20Z
        boundary = start + 40
        steps = [(6, 30), (30, -30)]
        os.makedirs(self.path("/etc/ox-persistent"), exist_ok=True)
        with open(self.path("/etc/ox-persistent/activeslot"), "w") as f:
            f.write("1\n")
        self.user["values"]["logControl.log_control.startAlways"] = True
        self.start(tm.scenario(50, start=iso(start), clock_steps=steps))
        # Sample times of the first samples after the steps.
        stepped = [start + 6 + 30, start + 30]

        def done():
            # The second boundary passed: good values after it, behind the
            # backward step.
            records = self.out()
            top = next((k for k in range(1, len(records)) if records[k][0] <= records[k - 1][0]), None)
            return top is not None and self.goodAfter(records[top:], boundary + 2, 10)

        self.assertTrue(tm.wait_for(lambda: done() or self.proc.poll() is not None, 180),
                        (self.out()[-5:], self.log()[-3000:]))
        self.assertIsNone(self.proc.poll(), self.log()[-3000:])
        records = self.out()
        self.assertSound(records)
        times = [t for t, _q, _v in records]
        # One step back in the stamps: at the backward step.
        back = [k for k in range(1, len(times)) if times[k] <= times[k - 1]]
        self.assertEqual(len(back), 1, [(times[k - 1] - start, times[k] - start) for k in back])
        changed = [k for k, (_t, q, _v) in enumerate(records) if q & CLOCK_CHANGED]
        self.assertEqual([round(times[k] - when, 1) for k, when in zip(changed, stepped)], [0.0, 0.0],
                         [(times[k] - start, hex(records[k][1])) for k in changed])
        self.assertEqual(changed[1], back[0])
        for when in stepped:
            with self.subTest(step=when - start):
                self.assertTrue(self.goodAfter(records, when, 20), "no good values after the step")
        # The ten-minute tick at the boundary, once before and once after
        # the backward step.
        ticked = [t for t, q, _v in records if q & tm.TEN_MINUTE_TICK]
        self.assertEqual([round(t - boundary, 1) for t in ticked], [0.0, 0.0], [t - start for t in ticked])
        self.assertLess(times.index(ticked[0]), back[0])
        self.assertGreater(len(times) - 1 - times[::-1].index(ticked[1]), back[0])
        self.assertEqual(self.log().count("[channel.AdcReader] Time Changed UTC: "), 2)

        means = [(t, q) for t, q in zip(self.probe("mean").times(), self.probe("mean").qualities())]
        # The stamps of the 3 s after the forward step come again after the
        # backward one: each step's means are those after the one before.
        first = 0
        for when in stepped:
            with self.subTest(mean_after=when - start):
                # Restarted at the step's first value ...
                restart = next((k for k in range(first, len(means)) if abs(means[k][0] - when) < 0.3), None)
                self.assertIsNotNone(restart, [(t - start, hex(q)) for t, q in means])
                after = list(itertools.takewhile(lambda m: when - 0.3 < m[0] < when + 10, means[restart:]))
                first = restart + 1
                self.assertNotEqual(after[0][1] & MODULE_RESET, 0, after[:3])
                # ... then intervals on the 3-second grid, the first one
                # incomplete, then good ones.
                grid = after[1:]
                self.assertGreaterEqual(len(grid), 2, after)
                for t, _q in grid:
                    self.assertAlmostEqual(round(t, 3) % MEAN_INTERVAL, 0.0, places=3)
                self.assertTrue(any(GOOD(q) for _t, q in grid[1:]), [(t - start, hex(q)) for t, q in after])

        self.stop()
        con = sqlite3.connect("file:%s?mode=ro" % self.path("/mnt/sdcard/ox-logger.db"), uri=True, timeout=10)
        try:
            self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            self.assertGreater(con.execute("SELECT count(*) FROM records").fetchone()[0], 0)
            doubles = con.execute(
                "SELECT l.name, r.time_s, r.time_ns, count(*) FROM records r JOIN loggers l ON l.id = r.logger_id "
                "WHERE l.data_type NOT IN (%s) GROUP BY r.logger_id, r.time_s, r.time_ns HAVING count(*) > 1"
                % ",".join(map(str, EVENT_AND_UPDATED_KINDS))).fetchall()
            self.assertEqual(doubles, [])
        finally:
            con.close()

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
