"""Mains-signalling events end to end: the sampling simulator feeds the
running ox-hx7400 (the probed build, private bus, own root, four-wire star
system at 230 V) with a 5 s burst of 175 Hz at 2 % of 230 V on all three
phases (a ripple-control telegram); the FFT module measures it as the
mains-signalling voltage "rms.fft.mains_signalling", the signal trigger
"pqStaticTrigger.signallingVoltage" reports the event to the signal-event
recorder "pqeventloggermodule.signaleventlogger", which writes one 48-byte
event row and hands the signal voltages of the event to the signal-voltage
recorder "disturb.signalvoltagelogger". Probe channels watch the FFT
output, the trigger's out and its reports; the rows are read as a user
reads them (sqlite3, struct), the process image with sysv_ipc.

Every time here is signal time (records' time stamps), never wall time."""
import calendar
import json
import os
import sqlite3
import struct
import time
import unittest

import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
START = "2027-01-01T00:00:07Z"
BURST = 4.0           # s after the scenario start
BURST_LENGTH = 5.0
WINDOW = 0.2          # the FFT module's 10-period window
SIGNAL = 0.02 * 230.0
# The 48-byte signal-event row.
EVENT = struct.Struct("<ii ii i i i f ii ii")
# Probes: name, probe type, source.
PROBES = (("mains", "ProbeVtq", "rms.fft.mains_signalling"),
          ("out", "ProbeVtq", "pqStaticTrigger.signallingVoltage.out"),
          ("synclog", "ProbeItq", "pqStaticTrigger.signallingVoltage.synclog"))


def item_table():
    return {name: (count, offset) for name, (_kind, count, offset) in program_root.item_table(ITEMS_CSV).items()}


def seconds(sec, nsec):
    return sec + nsec * 1e-9


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


class Run:
    """One run of the program; the cases only read what it left."""

    def prepare(self):
        self.test_root = program_root.TestRoot("signal-events", meta=None, slot=1)
        self.root = self.test_root.dir
        self.program = None
        self.proc = None
        self.kept = False
        self.write_meta()
        self.chips = self.test_root.start_chips()
        self.user = program_root.deployed_user()
        values = self.user["values"]
        program_root.simulate_sampling(values)
        for name, _kind, source in PROBES:
            values["probe.%s.in.config" % name] = source
        values["logControl.log_control.startAlways"] = True

    def cleanup(self):
        """Kills what still runs; the root stays when the run failed."""
        if getattr(self, "test_root", None) is not None:
            self.test_root.close(self.kept)

    def path(self, instrument_path):
        return self.test_root.path(instrument_path)

    def env(self):
        return self.test_root.env()

    def write_meta(self):
        tree = program_root.deployed_meta()
        program_root.add_probes(tree, [(name, kind) for name, kind, _source in PROBES])
        self.test_root.write_meta(tree)

    def log(self):
        with open(self.path("/hx7400.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def probe_rows(self, name):
        path = self.path("/tmp/probe/probe.%s.log" % name)
        rows = []
        for line in program_root.whole_lines(path):
            r = line.split()
            rows.append((seconds(int(r[0]), int(r[1])) - self.start_seconds, r[3:]))
        return rows

    def reports(self):
        return [(t, [int(v) for v in r[1:]]) for t, r in self.probe_rows("synclog")]

    def image(self, name, kind, key=None):
        import sysv_ipc
        if key is None:
            key = int(bus_call("getSharedMemoryKey", "")[1])
        count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            sec, nsec, quality = struct.unpack("<iiI", memory.read(12, offset))
            values = struct.unpack("<%d%s" % (count, kind), memory.read(4 * count, offset + 12))
        finally:
            lock.release()
            memory.detach()
        return seconds(sec, nsec) - self.start_seconds, quality, list(values)

    def latest_out(self, timeout=60):
        """The trigger's out item in the image and the probe's last row of
        the out, read at a moment when they agree: the stream runs on, so
        the probe's file, the image and the file again are read in turn
        until the row before and the row after the image's read are the
        image's own (the last attempt when none agreed in time)."""
        key = int(bus_call("getSharedMemoryKey", "")[1])
        deadline = time.monotonic() + timeout
        while True:
            before = self.probe_rows("out")[-1]
            image = self.image("pqStaticTrigger.signallingVoltage.out", "f", key)
            after = self.probe_rows("out")[-1]
            if before[0] == image[0] == after[0] or time.monotonic() > deadline:
                return image, after

    def db(self, sql, args=()):
        path = self.path("/mnt/sdcard/ox-logger.db")
        if not os.path.exists(path):
            return []
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
        try:
            return con.execute(sql, args).fetchall()
        except sqlite3.OperationalError:
            return []
        finally:
            con.close()

    def rows(self, logger):
        return [r[0] for r in self.db("SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
                                      "WHERE l.name = ? ORDER BY r.id", (logger,))]

    def run_scenario(self):
        self.start_seconds = calendar.timegm(time.strptime(START, "%Y-%m-%dT%H:%M:%SZ"))
        self.test_root.write_scenario({
            # As fast as the program takes the samples: the slowest reader
            # of the sample rings holds the stream, so a late or starved
            # reader loses no signal.
            "name": "ripple control", "frequency": 50, "start": START, "pacing": "fast",
            "channels": {"U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
                         "U3": {"rms": 230.0, "angle": 120},
                         "I1": {"rms": 5.0, "angle": -30}, "I2": {"rms": 5.0, "angle": -150},
                         "I3": {"rms": 5.0, "angle": 90}},
            "interharmonics": [{"order": 3.5, "percent": 2.0, "start": BURST, "duration": BURST_LENGTH,
                                "channels": "voltages"}]})
        self.test_root.write_user(self.user)
        self.program = self.test_root.start(HX7400)
        self.proc = self.program.proc
        self.kept = True
        ended = lambda: self.proc.poll() is not None
        # The event is logged at the end of its recording, 30 windows after
        # its start; the mains values run on for two more seconds.
        done = lambda: (self.rows("signaleventlogger") and self.probe_rows("mains")
                        and self.probe_rows("mains")[-1][0] > BURST + 6.0 + 2.0)
        if not wait_for(lambda: done() or ended(), 300, 0.2):
            raise AssertionError("no signal event within 300 s:\n" + self.log()[-4000:])
        if ended():
            raise AssertionError("the program ended:\n" + self.log()[-4000:])
        self.event_image = self.image("pqeventloggermodule.signaleventlogger.event", "I")
        self.out_image, self.last_out = self.latest_out()
        self.code = self.program.terminate(timeout=120)
        self.final_log = self.log()
        self.kept = False


class SignalEventsTest(program_root.SharedRunTest):
    RUN = Run

    # ---- cases

    def test_the_program_stops_cleanly(self):
        self.assertEqual(self.case.code, 0, self.case.final_log[-3000:])
        for text in ("AddressSanitizer", "LeakSanitizer", "did not stop", "Destroyed while thread",
                     "Could not initialize ChannelLoggerSignalEvent", "Write Pointer = nullptr"):
            self.assertNotIn(text, self.case.final_log)

    def test_the_fft_measures_the_burst_and_the_trigger_passes_it_on(self):
        c = self.case
        mains = c.probe_rows("mains")
        out = {t: float(v[1]) for t, v in c.probe_rows("out")}
        self.assertTrue(mains)
        inside = outside = 0
        for t, v in mains:
            self.assertEqual(int(v[0]), 6)
            u1 = float(v[1])
            if BURST + 2 * WINDOW <= t <= BURST + BURST_LENGTH - 2 * WINDOW:
                inside += 1
                self.assertAlmostEqual(u1, SIGNAL, delta=0.01 * SIGNAL, msg="at %.1f s" % t)
            elif t < BURST - 2 * WINDOW or t > BURST + BURST_LENGTH + 2 * WINDOW:
                outside += 1
                self.assertLess(u1, 0.1, "at %.1f s" % t)
            # The trigger's out: the evaluated voltage (U1N) of the window.
            if t in out:
                self.assertEqual(out[t], u1, "at %.1f s" % t)
        self.assertGreaterEqual(inside, 20)
        self.assertGreaterEqual(outside, 20)
        self.assertGreaterEqual(len(out), len(mains) - 2)
        # The item holds the trigger's last out value.
        t, _q, values = c.out_image
        self.assertAlmostEqual(t, c.last_out[0], delta=1e-6)
        self.assertEqual(values[0], struct.unpack("<f", struct.pack("<f", float(c.last_out[1][1])))[0])

    def test_the_trigger_reports_start_course_and_end(self):
        c = self.case
        reports = c.reports()
        for _t, v in reports:
            self.assertEqual(len(v), 10)
            self.assertEqual((v[0], v[1], v[2], v[3], v[8], v[9]), (10, 0, 7, 1, 30, bits(230.0)))
        starts = [(t, v) for t, v in reports if v[4] == 4]
        ends = [(t, v) for t, v in reports if v[4] == 16]
        self.assertEqual(len(starts), 1, reports)
        self.assertEqual(len(ends), 1, reports)
        t0, s = starts[0]
        t1, _e = ends[0]
        self.assertEqual((s[5], s[7]), (4, 5))
        self.assertLessEqual(abs(t0 - BURST), 2 * WINDOW + 1e-6)
        self.assertAlmostEqual(t1 - t0, BURST_LENGTH, delta=2 * WINDOW + 1e-6)
        between = [v[7] for t, v in reports if t0 < t < t1]
        self.assertTrue(between)
        self.assertEqual(between, [10] + [11] * (len(between) - 1))
        recording_end = [(t, v) for t, v in reports if v[4] == 2 and v[5] == 16]
        self.assertEqual(len(recording_end), 1, reports)
        t2, r = recording_end[0]
        self.assertAlmostEqual(t2 - t0, 30 * WINDOW, delta=1e-3)
        self.assertEqual((r[6] - s[6]) % 40, 30)

    def test_one_event_row_and_the_event_item(self):
        c = self.case
        rows = c.rows("signaleventlogger")
        self.assertEqual(len(rows), 1)
        self.assertEqual(len(rows[0]), 48)
        f = EVENT.unpack(rows[0])
        start = seconds(f[0], f[1]) - c.start_seconds
        duration = seconds(f[2], f[3])
        self.assertLessEqual(abs(start - BURST), 2 * WINDOW + 1e-6)
        self.assertAlmostEqual(duration, BURST_LENGTH, delta=0.4)
        self.assertEqual((f[4], f[5], f[6]), (7, 1, 10))
        self.assertEqual(f[7], 230.0)
        recorded = (seconds(f[8], f[9]) - c.start_seconds, seconds(f[10], f[11]) - c.start_seconds)
        self.assertAlmostEqual(recorded[0], start - 5 * WINDOW, delta=1e-3)
        self.assertAlmostEqual(recorded[1], start + 29 * WINDOW, delta=1e-3)
        # The recorder's event output: 7, at the report that logged it (the
        # end of the recording, 30 windows after the start).
        t, _q, values = c.event_image
        self.assertEqual(values[0], 7)
        self.assertAlmostEqual(t, start + 30 * WINDOW, delta=1e-3)
        # The row decoded by the logger library.
        decoded = c.db("SELECT r.decoded FROM records r JOIN loggers l ON l.id = r.logger_id "
                       "WHERE l.name = 'signaleventlogger'")
        self.assertEqual(len(decoded), 1)
        d = json.loads(decoded[0][0])
        self.assertEqual(d["utcStart"], [f[0], f[1]])
        self.assertEqual(d["duration"], [f[2], f[3]])
        self.assertEqual((d["triggerType"], d["eventSource"], d["reportValue0"]), (7, 1, 10))
        self.assertEqual(d["referenceValue"], 230.0)
        self.assertEqual(d["recordedTimeRange"], [[f[8], f[9]], [f[10], f[11]]])

    def test_the_signal_voltages_of_the_event(self):
        c = self.case
        start = seconds(*EVENT.unpack(c.rows("signaleventlogger")[0])[0:2]) - c.start_seconds
        voltages = []
        for blob in c.rows("signalvoltagelogger"):
            self.assertEqual(len(blob), 36)
            w = struct.unpack("<iiI6f", blob)
            voltages.append((seconds(w[0], w[1]) - c.start_seconds, w[3:]))
        times = [t for t, _v in voltages]
        self.assertEqual(times, sorted(set(times)), "strictly increasing, none twice")
        # All 35 records, none left in the cache by the stop.
        self.assertEqual(len(voltages), 35)
        self.assertAlmostEqual(times[0], start - 5 * WINDOW, delta=1e-3)
        self.assertAlmostEqual(times[-1], start + 29 * WINDOW, delta=1e-3)
        for t, v in voltages:
            if BURST + 2 * WINDOW <= t <= BURST + BURST_LENGTH - 2 * WINDOW:
                self.assertAlmostEqual(v[0], SIGNAL, delta=0.01 * SIGNAL, msg="at %.1f s" % t)
                self.assertAlmostEqual(v[1], SIGNAL, delta=0.01 * SIGNAL, msg="at %.1f s" % t)
                self.assertAlmostEqual(v[2], SIGNAL, delta=0.01 * SIGNAL, msg="at %.1f s" % t)


if __name__ == "__main__":
    unittest.main()
