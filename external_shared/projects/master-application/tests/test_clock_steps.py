"""The clock moves under the running program: the sampling simulator plays
the scenario "clockSteps" (deploy/scenarios/clockSteps.json) into ox-hx7400
(the probed build): a balanced resistive load of 3 x 230 V x 5 A at 49.4 Hz
while the device's clock is set forward by an hour at 15 s and by 100 s at
20 s of signal and back by an hour at 35 s, a dip of U1 across the step back
and another after it; once the signal is past the steps, the time zone is
set with ox-config. One run, free-running within four times real time; the
checks read what a user reads.

- The import meter's register (through a receiver channel) grows by the
  signal's own energy, counted from the scenario in signal time, within
  1 %: no step across a clock change is integrated, each is logged.
- The limit switch of U1N (on below 207 V) into the alarm logbook: its rows
  (sqlite3, the entries' images decoded by struct) keep the true times of
  the dips in the clock of the moment, the first one after the step back
  flagged ClockChanged, with one warning.
- The frequency trigger's event (below 49.5 Hz from the start) is closed
  at its last value before the first step, flagged ClockChanged, its
  duration without the step (the stored event record, decoded by struct).
- The rate of the samples over each block that holds a step carries
  ClockChanged; no other.
- The daily meter logger's boundary moves with the zone: its record lies at
  the next midnight of the new zone, checked against Python's zoneinfo. A
  weekly and a monthly logger of the same register, on that midnight's
  weekday and day of month (Python's calendar), write theirs there too: a
  boundary less than an hour after the zone came is the next one, not a
  week or a month later.

Every rate and wait here is signal time (the records' time stamps) or a
bounded wait for a state, never wall time."""
import calendar
import datetime
import json
import math
import os
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET
import zoneinfo

import io_drivers
import program_root
from program_root import wait_for

HX7400 = os.environ["OX_HX7400"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
SCENARIO = os.path.join(program_root.DEPLOY_SRC, "scenarios", "clockSteps.json")
CLOCK_CHANGED = 0x8
MODULE_RESET = 0x80000
INCOMPLETE = 0x20000       # ModuleInterval_Incomplete
PIMPORT = 94                 # the import power in rms.rms.out
FREQUENCY_TRIGGER = 15
DIP_TYPES = (2, 11, 12, 13)  # a dip, as classified
RVC_TYPE = 4
BEGIN, END = 4, 16           # trigger record states
# When the daily boundary of the new zone comes, in seconds of signal; the
# zone is set once the signal is past SET_ZONE_AFTER.
BOUNDARY_AT = 110.0
SET_ZONE_AFTER = 38.0
ALARM_INPUT = 3              # the limit switch's input of the event and alarm logger
# The meter loggers of the import register: daily (deployed), weekly and
# monthly (added), all at midnight.
DAILY, WEEKLY, MONTHLY = "meter_p_qdr14_ht", "meter_p_qdr14_ht_week", "meter_p_qdr14_ht_month"
PROBES = [("ht", "ProbeDtq", "meter_standard.meter_p_qdr14.ht"),
          ("out", "ProbeVtq", "rms.rms.out"),
          ("rate", "ProbeVtq", "rms.adcReader.sampling_frequency"),
          ("frequency", "ProbeItq", "pqtrigger.frequency.synclog")]
EVENT = struct.Struct("<ii ii i I i fff 28i 4s i I I 48s 4i")


def scenario_and_boundary():
    """The scenario, started so that after its steps the clock reaches a
    whole hour of UTC at BOUNDARY_AT s of signal: the hour (not 23:00 or
    00:00 UTC, so that no midnight of UTC falls into the run), the zone
    whose midnight it is, and the scenario."""
    with open(SCENARIO) as f:
        doc = json.load(f)
    net = sum(s["step"] for s in doc["clockSteps"])
    hour = math.ceil((time.time() + 30 + BOUNDARY_AT + net) / 3600.0) * 3600
    while time.gmtime(hour).tm_hour in (23, 0):
        hour += 3600
    doc["start"] = hour - BOUNDARY_AT - net
    offset = (24 - time.gmtime(hour).tm_hour) % 24      # hours ahead of UTC
    zone = "Etc/GMT-%d" % offset if offset <= 14 else "Etc/GMT+%d" % (24 - offset)
    return doc, hour, zone


class Clock:
    """The device's clock of the scenario: the time stamp of a moment of
    signal, and back."""

    def __init__(self, doc):
        self.start = doc["start"]
        self.steps = sorted((s["at"], s["step"]) for s in doc["clockSteps"])

    def stamp(self, signal):
        return self.start + signal + sum(step for at, step in self.steps if at <= signal)

    def signal(self, stamp):
        """The signal time of a stamp: the stretches between the steps hold
        times of their own in this scenario (none is longer than the steps
        between them)."""
        shift, begin = 0.0, 0.0
        stretches = []
        for at, step in self.steps:
            stretches.append((begin, at, shift))
            begin, shift = at, shift + step
        stretches.append((begin, 1e9, shift))
        for begin, end, shift in stretches:
            s = stamp - self.start - shift
            if begin - 0.5 <= s < end + 0.5:
                return s
        return None


class ClockStepsTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta=None, slot=1)
        self.doc, self.boundary, self.zone = scenario_and_boundary()
        self.clock = Clock(self.doc)
        tree = program_root.deployed_meta()
        modules = tree.getroot().find("system/modules")
        # No option board: its modules need the board's chips.
        for module in list(modules):
            if module.get("name") in ("rcm", "temp"):
                modules.remove(module)
        for channel in tree.getroot().iter("channel"):
            if channel.get("type") == "LoggerEventAlarm":
                ET.SubElement(channel, "input", contentType="btq", name="input%d" % ALARM_INPUT,
                              slotSignature="slotInput%d(BtqPointer)" % ALARM_INPUT)
        # The weekly and the monthly logger: copies of the daily one.
        meterlog = [m for m in modules if m.get("name") == "meterlog"][0]
        daily = [ch for ch in meterlog if ch.get("name") == DAILY][0]
        for name in (WEEKLY, MONTHLY):
            copy = ET.fromstring(ET.tostring(daily))
            copy.set("name", name)
            meterlog.append(copy)
        program_root.add_probes(tree, [(name, kind) for name, kind, _source in PROBES])
        self.test_root.write_meta(tree)
        # The physical I/O's driver files and the zone files.
        self.io = io_drivers.IoDrivers(self.root)
        self.addCleanup(self.io.stop)
        self.io.start()
        # The C library follows the root's own zone link.
        os.symlink(self.path("/usr/share/zoneinfo/UTC"), self.path("/etc/localtime"))
        self.test_root.extra_env["TZ"] = ":" + self.path("/etc/localtime")
        self.user = program_root.deployed_user()
        values = self.user["values"]
        program_root.simulate_sampling(values)
        for name, _kind, source in PROBES:
            values["probe.%s.in.config" % name] = source
        values.update({
            "logControl.log_control.startAlways": True,
            "rtc.local.TimeZoneInfo": "UTC",
            # The import register's loggers, daily, weekly and monthly at
            # midnight, the week's and the month's on the new zone's next
            # midnight.
            "meterlog.%s.LogInterval" % DAILY: 4,
            "meterlog.%s.Hour" % DAILY: 0,
            "logbook.eventalarm.input%d.config" % ALARM_INPUT: "limit.limit1.out",
            "logbook.eventalarm.set%d" % ALARM_INPUT: 2,
            "logbook.eventalarm.eventString%d" % ALARM_INPUT: "U1N below 90 %",
        })
        midnight = datetime.datetime.fromtimestamp(self.boundary, zoneinfo.ZoneInfo(self.zone)).date()
        for name, interval, rule in ((WEEKLY, 5, {"DayOfWeek": calendar.weekday(midnight.year, midnight.month,
                                                                                midnight.day) + 1}),
                                     (MONTHLY, 6, {"DayOfMonth": midnight.day})):
            own = "meterlog.%s." % DAILY
            values.update({"meterlog.%s.%s" % (name, key[len(own):]): v for key, v in list(values.items())
                           if key.startswith(own)})
            values.update({"meterlog.%s.LogInterval" % name: interval, "meterlog.%s.Hour" % name: 0})
            values.update({"meterlog.%s.%s" % (name, key): v for key, v in rule.items()})

    # ---- helpers

    def rows(self, name):
        """(stamp, quality, values) of every record a receiver channel got."""
        out = []
        for line in program_root.whole_lines(self.path("/tmp/probe/probe.%s.log" % name)):
            w = line.split()
            out.append((int(w[0]) + int(w[1]) * 1e-9, int(w[2], 16), [float(x) for x in w[4:]]))
        return out

    def signal_reached(self):
        """The signal time of the last interval record (the steps are known:
        its stretch is the one after the last step it can follow)."""
        out = self.rows("out")
        if not out:
            return -1.0
        s = self.clock.signal(out[-1][0])
        return s if s is not None else -1.0

    def wait_signal(self, seconds, timeout=300):
        ok = wait_for(lambda: self.signal_reached() >= seconds or self.proc.poll() is not None, timeout, 0.1)
        self.assertIsNone(self.proc.poll(), "the program ended:\n" + self.log()[-4000:])
        self.assertTrue(ok, "no %g s of signal after %d s (%g s):\n%s" %
                        (seconds, timeout, self.signal_reached(), self.log()[-3000:]))

    def db(self, sql, args=()):
        return program_root.query_database(self.path("/mnt/sdcard/ox-logger.db"), sql, args)

    def logger_rows(self, logger):
        return [blob for (blob,) in self.db("SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
                                           "WHERE l.name = ? ORDER BY r.id", (logger,))]

    # ---- the run

    def test_meters_logbooks_triggers_and_the_zone_across_clock_steps(self):
        with open(self.path("/scenario.json"), "w") as f:
            json.dump(self.doc, f)
        self.test_root.write_user(self.user)
        self.start_program(HX7400, append=False, wait=False)

        # The zone set while the program runs, once the steps are behind.
        self.wait_signal(SET_ZONE_AFTER)
        subprocess.run([CONFIG_TOOL, "set", "rtc.local.TimeZoneInfo", self.zone], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        target = self.path("/usr/share/zoneinfo/" + self.zone)
        self.assertTrue(wait_for(lambda: os.path.realpath(self.path("/etc/localtime")) == os.path.realpath(target),
                                 60), self.log()[-3000:])
        set_at = self.rows("out")[-1][0]
        self.assertLess(self.clock.signal(set_at), BOUNDARY_AT - 5, "the zone came too late to be checked")

        self.assertTrue(wait_for(lambda: self.signal_reached() > BOUNDARY_AT + 2 and self.logger_rows(DAILY)
                                 or self.proc.poll() is not None, 300), self.log()[-3000:])
        # The weekly and the monthly logger take the same values.
        wait_for(lambda: self.logger_rows(WEEKLY) and self.logger_rows(MONTHLY), 20)
        self.terminate()
        log = self.log()
        c = self.clock

        with self.subTest("the meter grows by the signal's energy"):
            ht = [r for r in self.rows("ht") if not r[1] & MODULE_RESET]
            self.assertGreater(len(ht), 300)
            (t0, _q0, v0), (t1, _q1, v1) = ht[0], ht[-1]
            s0, s1 = c.signal(t0), c.signal(t1)
            self.assertIsNotNone(s0)
            self.assertGreater(s1, BOUNDARY_AT)
            # 3 x 230 V x 5 A, less 115 V x 5 A in the dips (4 s and 1 s).
            dips = sum(e["duration"] for e in self.doc["events"])
            energy = (3450.0 * (s1 - s0) - 115.0 * 5.0 * dips) / 3600.0
            grown = v1[0] - v0[0]
            self.assertAlmostEqual(grown, energy, delta=0.01 * energy, msg="%.3f Wh of %.3f Wh" % (grown, energy))
            # Each step is left out and said once; no other is (the short
            # window of the grid's synchronisation at the ten-minute tick
            # and the one after it are the signal's own).
            lines = [line for line in log.splitlines() if "meter_standard.meter_p_qdr14: the step of" in line]
            self.assertEqual(len(lines), len(self.doc["clockSteps"]), lines)
            self.assertTrue(all("(the clock changed)" in line for line in lines), lines)

        with self.subTest("the alarm logbook keeps the true times"):
            rows = self.db("SELECT e.data FROM logbook_entries e JOIN logbooks b ON b.id = e.logbook_id "
                           "WHERE b.name = 'alarm' AND e.event_number = ? ORDER BY e.id", (ALARM_INPUT,))
            entries = [struct.unpack("<iiiiii", bytes(blob)) for (blob,) in rows]
            # On at each dip's start, off at its end; the stamps of the
            # clock of each moment (the first dip ends after the step back).
            expected = []
            for e in self.doc["events"]:
                expected += [(e["start"], 1), (e["start"] + e["duration"], 0)]
            self.assertEqual([v for _s, _ns, _n, v, _flag, _t in entries], [v for _at, v in expected], entries)
            for (sec, nsec, _n, _v, flag, _t), (at, _value) in zip(entries, expected):
                self.assertAlmostEqual(sec + nsec * 1e-9, c.stamp(at), delta=0.5, msg=(at, sec, nsec))
            self.assertEqual([flag for _s, _ns, _n, _v, flag, _t in entries], [0, CLOCK_CHANGED, 0, 0])
            self.assertEqual(log.count("logbook.eventalarm: the clock was set back"), 1)

        with self.subTest("the frequency event closes flagged at the first step; none spans a step"):
            trigger = self.rows("frequency")
            ends = [r for r in trigger if r[2][4] == END]
            self.assertTrue(ends, [(c.signal(t), hex(q), v[4]) for t, q, v in trigger])
            self.assertTrue(ends[0][1] & CLOCK_CHANGED, hex(ends[0][1]))
            first_step = self.doc["clockSteps"][0]["at"]
            self.assertLess(c.signal(ends[0][0]), first_step)
            self.assertGreater(c.signal(ends[0][0]), first_step - 0.5)
            events = [EVENT.unpack(blob) for blob in self.logger_rows("pqeventlogger")]
            frequency = sorted((f for f in events if f[4] == FREQUENCY_TRIGGER),
                               key=lambda f: c.signal(f[0] + f[1] * 1e-9))
            self.assertTrue(frequency, [f[:6] for f in events])
            f = frequency[0]
            duration = f[2] + f[3] * 1e-9
            start = c.signal(f[0] + f[1] * 1e-9)
            self.assertLess(start + duration, first_step)
            self.assertGreater(duration, first_step - 5.0)
            self.assertTrue(struct.unpack_from("<I", f[42])[0] & CLOCK_CHANGED)
            # The frequency stays low: after each step its rest is an event
            # of its own, begun inside (its start not known), never one
            # whose duration holds a step.
            for f in frequency[1:]:
                start = c.signal(f[0] + f[1] * 1e-9)
                end = start + f[2] + f[3] * 1e-9
                self.assertTrue(struct.unpack_from("<I", f[42])[0] & INCOMPLETE, f[:6])
                self.assertFalse([at for at, _step in c.steps if start + 0.5 < at < end - 0.5], (start, end))

        with self.subTest("the dip across the step back is two events, each with its excerpts"):
            events = [EVENT.unpack(blob) for blob in self.logger_rows("pqeventlogger")]
            stamp = lambda f, k: f[k] + f[k + 1] * 1e-9
            dips = sorted(((c.signal(stamp(f, 0)), stamp(f, 2), struct.unpack_from("<I", f[42])[0], f)
                           for f in events if f[4] in DIP_TYPES), key=lambda d: d[0])
            shown = [(round(s, 3), round(d, 3), hex(q)) for s, d, q, _f in dips]
            self.assertEqual(len(dips), 3, shown)
            first, rest, after = dips
            (dip, _), back = [(e["start"], e["duration"]) for e in self.doc["events"]], self.doc["clockSteps"][-1]
            # Up to its last value before the step, flagged; its rest from the
            # first values after it, flagged as begun inside: half a period
            # and the step's half period lost between them, no more.
            self.assertAlmostEqual(first[0], dip[0], delta=0.011, msg=shown)
            self.assertTrue(first[2] & CLOCK_CHANGED, shown)
            self.assertAlmostEqual(first[0] + first[1], back["at"], delta=0.03, msg=shown)
            self.assertTrue(rest[2] & INCOMPLETE, shown)
            self.assertAlmostEqual(rest[0], back["at"], delta=0.05, msg=shown)
            self.assertAlmostEqual(rest[0] + rest[1], dip[0] + dip[1], delta=0.03, msg=shown)
            self.assertAlmostEqual(after[0], dip[0] + 12.0, delta=0.011, msg=shown)
            self.assertEqual(after[2], 0, shown)
            self.assertEqual([f[4] for f in events if f[4] == RVC_TYPE], [], "no rapid voltage change")
            # Each event's excerpts in the clock of its own moment: its RMS
            # range ends after it begins and holds U1N's half periods, its
            # sample range begins with a sample row; nothing read was taken
            # for written over.
            rms = sorted(sec + nsec * 1e-9 for sec, nsec, _q, _v in
                         (struct.unpack("<iiIf", blob) for blob in self.logger_rows("u1n_rmslogger")))
            samples = [sec + nsec * 1e-9 for sec, nsec in
                       (struct.unpack_from("<ii", blob) for blob in self.logger_rows("samplelogger"))]
            for s, _d, _q, f in dips:
                with self.subTest(dip=round(s, 3)):
                    r0, r1 = stamp(f, 10), stamp(f, 12)
                    self.assertLessEqual(r0, stamp(f, 0), shown)
                    self.assertGreater(r1, r0, shown)
                    inside = [t for t in rms if r0 - 1e-6 <= t <= r1 + 1e-6]
                    self.assertGreaterEqual(len(inside), 0.95 * (r1 - r0) * 2 * 49.4, (r0, r1, len(inside)))
                    s0 = stamp(f, 43)
                    self.assertTrue(any(abs(t - s0) < 1e-4 for t in samples), "its first sample row")
            at = log.find("were overwritten before they were read")
            self.assertEqual(at, -1, log[max(0, at - 1500):at + 300])

        with self.subTest("the sampling rate of a block with a step is flagged"):
            flagged = [t for t, q, _v in self.rows("rate") if q & CLOCK_CHANGED]
            self.assertEqual(len(flagged), len(self.doc["clockSteps"]), flagged)
            for (at, _step), t in zip(c.steps, flagged):
                self.assertAlmostEqual(c.signal(t), at, delta=0.5)

        with self.subTest("the daily, weekly and monthly boundaries move with the zone"):
            tz = zoneinfo.ZoneInfo(self.zone)
            local = datetime.datetime.fromtimestamp(set_at, tz)
            midnight = datetime.datetime.combine(local.date() + datetime.timedelta(days=1), datetime.time(0),
                                                 tzinfo=tz)
            self.assertEqual(int(midnight.timestamp()), self.boundary)
            utc_midnight = (int(set_at) // 86400 + 1) * 86400
            self.assertNotEqual(self.boundary, utc_midnight)
            back = self.doc["clockSteps"][-1]["at"]
            for logger in (DAILY, WEEKLY, MONTHLY):
                records = [struct.unpack("<iiIId", blob) for blob in self.logger_rows(logger)]
                self.assertEqual(len(records), 1, (logger, records))
                sec, nsec, quality, _pad, value = records[0]
                self.assertEqual((sec, nsec), (self.boundary, 0), logger)
                # The first record after the step back says so.
                self.assertTrue(quality & CLOCK_CHANGED, (logger, hex(quality)))
                # It holds the register of the first value at or after it
                # (in the clock after the step back: before it the stamps
                # lay ahead).
                after = [v[0] for t, _q, v in self.rows("ht") if t >= sec and c.signal(t) >= back]
                self.assertEqual(value, after[0], logger)


if __name__ == "__main__":
    unittest.main()
