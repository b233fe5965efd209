"""Power-quality events end to end: the sampling simulator feeds the running
ox-hx7400 (the probed build, private bus, own root, four-wire star system
at 230 V) with dips of U1 to 50 % for 100 ms, each starting at a zero
crossing; the RMS trigger "pqtrigger.dip" reports them to the quality-event
recorder "pqeventloggermodule.pqeventlogger", which writes one 232-byte
event record per event and hands the half-period RMS values and the
samples of each event to the disturbance recorders ("disturb.*"). The rows
are read as a user reads them (sqlite3, struct), the FRAM image with
struct, the samples are compared with the generator's own signal.

Every time here is signal time (records' time stamps), never wall time."""
import calendar
import json
import math
import os
import re
import sqlite3
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import program_root
from program_root import bus_call

HX7400 = os.environ["OX_HX7400"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
FRAM_UNIQUE_ID = 3512
RATE = 18000.0
PEAK = 230.0 * math.sqrt(2.0)
COMMANDS = ("loggerStart",)
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
INCOMPLETE, CONFIG_CHANGED, MODULE_RESET = 0x00020000, 0x00040000, 0x00080000
# The layout of the event record (pq_event_decode.py of the event-logger tests).
EVENT = struct.Struct("<ii ii i I i fff 28i 4s i I I 48s 4i")
DIPS = (3.0, 6.0, 9.0)



def wait_for(predicate, seconds=240.0, step=0.05):
    return program_root.wait_for(predicate, seconds, step)


def item_table():
    return {name: (count, offset) for name, (_kind, count, offset) in program_root.item_table(ITEMS_CSV).items()}


def seconds(sec, nsec):
    return sec + nsec * 1e-9


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def u1(t, dips):
    """The generator's U1 at t seconds after the scenario start."""
    level = 0.5 if any(d <= t < d + 0.1 for d in dips) else 1.0
    return level * PEAK * math.sin(2.0 * math.pi * 50.0 * t)


class PqEventsTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta=None, slot=1)
        self.write_meta()
        self.chips = self.test_root.start_chips()
        self.user = program_root.deployed_user()
        values = self.user["values"]
        program_root.simulate_sampling(values)
        values["probe.rms.in.config"] = "rms.rms.out.U1N"
        values["logControl.log_control.start.config"] = "remote.loggerStart.remoteetq"
        template = "remote.triggerSnapShot."
        for key in [k for k in values if k.startswith(template)]:
            for name in COMMANDS:
                values["remote.%s.%s" % (name, key[len(template):])] = values[key]

    # ---- helpers

    def write_meta(self):
        """The deploy meta data with a receiver of U1N (the signal time) and
        the remote start of the loggers; the XML form only."""
        tree = program_root.deployed_meta()
        root = tree.getroot()
        modules = root.find("system/modules")
        remote = [m for m in modules.findall("module") if m.get("name") == "remote"][0]
        definitions = root.find("input_value_definitions")
        for name in COMMANDS:
            channel = ET.SubElement(remote, "channel", name=name, type="RemoteETQ", thread="RemoteThread")
            ET.SubElement(channel, "output", contentType="etq", name="remoteetq",
                          signalSignature="signalRemoteETQ(EtqPointer)")
            ET.SubElement(definitions, "remote", id="remote.%s.remoteetq" % name, type="etq")
        probe = ET.SubElement(modules, "module", name="probe", type="Probe", thread="ProbeThread")
        channel = ET.SubElement(probe, "channel", name="rms", type="ProbeVtq", thread="ProbeThread")
        ET.SubElement(channel, "input", contentType="vtq", name="in", slotSignature="slotIn(VtqPointer)")
        self.test_root.write_meta(tree)

    def start(self, start, dips, scenario=None, speed_limit=0, **values):
        """The simulator on dips of U1 to 50 % for 100 ms at the given
        seconds (and what `scenario` adds), at most speed_limit seconds of
        signal a second (0: as fast as the readers go); the program on the
        deployed configuration with the values."""
        self.start_seconds = calendar.timegm(time.strptime(start, "%Y-%m-%dT%H:%M:%SZ"))
        with open(self.path("/scenario.json"), "w") as f:
            # Free-running (no limit unless one is asked for): the recorder
            # holds the sample rings while it records, so the acquisition
            # waits for it and no excerpt is written over (terminate() checks
            # the log for it). Paced by the acquisition's reading (not the
            # wall clock from the simulator's own start), so that a late or
            # starved reader loses no signal in the driver's ring.
            doc = {"name": "pqevents", "frequency": 50, "start": start, "pacing": "fast",
                   "channels": {"U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
                                "U3": {"rms": 230.0, "angle": 120},
                                "I1": {"rms": 5.0, "angle": -30}, "I2": {"rms": 5.0, "angle": -150},
                                "I3": {"rms": 5.0, "angle": 90}},
                   "events": [{"kind": "dip", "start": d, "duration": 0.1, "level": 50, "channels": "U1"}
                              for d in dips], "speedLimit": speed_limit, **(scenario or {})}
            json.dump(doc, f)
        self.user["values"].update(values)
        self.test_root.write_user(self.user)
        self.start_program(HX7400)

    def terminate(self):
        super().terminate()
        self.test_root.stop_simulator()
        # The recorder's readers did not fall behind: nothing written over
        # before they read it, no excerpt or RMS record flagged incomplete,
        # and they were never let go.
        if not getattr(self, "readers_keep_up", True):
            return
        log = self.log()
        for text in ("rings overrun", "were overwritten before they were read", "event recorder (samples) did not",
                     "event recorder (RMS values) did not", "recording starts not yet taken by the event recorder"):
            at = log.find(text)
            self.assertEqual(at, -1, log[max(0, at - 1500):at + 500])

    def signal_time(self):
        """Signal seconds after the start of the last U1N interval received."""
        path = self.path("/tmp/probe/probe.rms.log")
        last = None
        for line in program_root.whole_lines(path):
            r = line.split()
            last = int(r[0]) + int(r[1]) * 1e-9 - self.start_seconds
        return last if last is not None else -1.0

    def image_itq(self, name):
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            sec, nsec, quality = struct.unpack("<iiI", memory.read(12, offset))
            values = struct.unpack("<%dI" % count, memory.read(4 * count, offset + 12))
        finally:
            lock.release()
            memory.detach()
        return seconds(sec, nsec), quality, list(values)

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
        return self.db("SELECT r.data, r.unique_id FROM records r JOIN loggers l ON l.id = r.logger_id "
                       "WHERE l.name = ? ORDER BY r.id", (logger,))

    def events(self):
        out = []
        for blob, unique_id in self.rows("pqeventlogger"):
            self.assertEqual(len(blob), 232)
            f = EVENT.unpack(blob)
            out.append({"start": seconds(f[0], f[1]) - self.start_seconds, "duration": seconds(f[2], f[3]),
                        "type": f[4], "source": f[5], "min": f[8], "depth": f[9],
                        "rms": [(seconds(*f[10 + 4 * i:12 + 4 * i]) - self.start_seconds,
                                 seconds(*f[12 + 4 * i:14 + 4 * i]) - self.start_seconds) for i in range(7)],
                        "tag": f[38], "one": f[39], "modules": f[40], "module": f[41],
                        "quality": struct.unpack("<I", f[42][:4])[0],
                        "samples": (seconds(f[43], f[44]) - self.start_seconds,
                                    seconds(f[45], f[46]) - self.start_seconds),
                        "id": unique_id, "raw": blob})
        return out

    def fram_unique_id(self):
        with open(self.path("/proc/spi-fram"), "rb") as f:
            f.seek(FRAM_UNIQUE_ID)
            return struct.unpack("<i", f.read(4))[0]

    # ---- cases

    def test_three_dips_become_three_event_rows_with_their_excerpts(self):
        self.start("2027-01-01T00:00:07Z", DIPS, **{"logControl.log_control.startAlways": True})
        self.assertTrue(wait_for(lambda: len(self.events()) >= 3 and self.signal_time() > DIPS[-1] + 2.5),
                        self.log()[-3000:])
        # The last output of the recorder: the third event, logged (armed).
        t, _q, out = self.image_itq("pqeventloggermodule.pqeventlogger.event")
        self.assertAlmostEqual(t - self.start_seconds, DIPS[-1], delta=0.011)
        self.assertEqual(out[0], 2)
        self.assertEqual(out[3], 2)
        self.terminate()

        events = self.events()
        self.assertEqual(len(events), 3)
        for e, dip in zip(events, DIPS):
            with self.subTest(dip=dip):
                # A dip without a second harmonic: a true dip.
                self.assertEqual(e["type"], 11)
                self.assertEqual(e["source"], 1)
                self.assertGreaterEqual(e["start"], dip - 1e-6)
                self.assertLessEqual(e["start"], dip + 0.010 + 1e-6)
                self.assertAlmostEqual(e["duration"], 0.1, delta=0.02)
                self.assertAlmostEqual(e["min"], 115.0, delta=0.5)
                self.assertAlmostEqual(e["depth"], 115.0, delta=0.5)
                self.assertEqual(e["tag"], b"\x5a\x5a\x5a\x00")
                self.assertEqual((e["one"], e["modules"], e["module"]), (1, 1, 0))
                for k in (0, 1, 2):
                    start, end = e["rms"][k]
                    self.assertAlmostEqual(start, e["start"] - 1.0, delta=0.03, msg="voltage %d" % k)
                    self.assertGreater(end, e["start"] + e["duration"])
                s0, s1 = e["samples"]
                self.assertAlmostEqual(s0, e["start"] - 1800 / RATE, delta=2.0 / RATE)
                self.assertGreater(s1, e["start"] + e["duration"])
        ids = [e["id"] for e in events]
        self.assertEqual(ids, sorted(ids))
        self.assertEqual(len(set(ids)), 3)
        self.assertEqual(self.fram_unique_id(), ids[-1])

        # U1N's half-period values: from 1 s before to 1 s after each dip,
        # in strictly increasing time, each once, the dip's minimum 115 V.
        rms = []
        for blob, _id in self.rows("u1n_rmslogger"):
            self.assertEqual(len(blob), 16)
            sec, nsec, _quality, value = struct.unpack("<iiIf", blob)
            rms.append((seconds(sec, nsec) - self.start_seconds, value))
        times = [t for t, _v in rms]
        self.assertEqual(times, sorted(set(times)), "strictly increasing, none twice")
        for dip in DIPS:
            with self.subTest(rms_dip=dip):
                inside = [v for t, v in rms if dip - 1.0 - 0.015 <= t <= dip + 1.1 + 0.015]
                self.assertGreaterEqual(len(inside), 200)
                self.assertTrue(any(t <= dip - 0.98 for t, _v in rms if t > dip - 1.2))
                self.assertTrue(any(t >= dip + 1.08 for t, _v in rms if t < dip + 1.5))
                self.assertAlmostEqual(min(inside), 115.0, delta=1.0)

        # The samples: 56-byte rows from 1,800 samples before each start,
        # the generator's U1 at their times.
        samples = []
        for blob, _id in self.rows("samplelogger"):
            self.assertEqual(len(blob), 56)
            w = struct.unpack("<iii11f", blob)
            samples.append((seconds(w[0], w[1]) - self.start_seconds, w[3:]))
        stimes = [t for t, _v in samples]
        self.assertEqual(stimes, sorted(set(stimes)))
        for e in events:
            first = [t for t in stimes if t >= e["samples"][0] - 1e-6]
            self.assertTrue(first)
            self.assertAlmostEqual(first[0], e["start"] - 1800 / RATE, delta=2.0 / RATE)
        worst = max(abs(v[0] - u1(t, DIPS)) for t, v in samples)
        self.assertLess(worst, 0.02 * PEAK, "U1N against the generator")
        self.assertTrue(all(len(v) == 11 for _t, v in samples))
        header = self.db("SELECT s.header1, s.header2 FROM logger_series s JOIN loggers l ON l.id = s.logger_id "
                         "WHERE l.name = 'samplelogger'")
        self.assertTrue(header)
        # "rms.nominal.volt.factor" and "rms.nominal.curr.factor": the ADC
        # factors of the own voltage and current inputs (ratios and gains 1).
        self.assertEqual(header[0], (f32(0.02365), f32(0.0003637754)))

        # The unique ids continue after a restart, from the FRAM.
        last = self.fram_unique_id()
        self.start("2027-01-01T00:10:07Z", (3.0,), **{"logControl.log_control.startAlways": True})
        self.assertTrue(wait_for(lambda: len(self.events()) >= 4), self.log()[-3000:])
        self.terminate()
        fourth = self.events()[3]
        self.assertEqual(fourth["id"], last + 1)
        self.assertEqual(self.fram_unique_id(), last + 1)

    def test_each_dip_is_stored_with_its_classification_by_the_second_harmonic(self):
        # (dip of U1, the voltages carrying 10 % of a 100 Hz tone from 0.1 s
        # before it to 0.1 s after it, the stored kind): three half-period
        # values in a row above the limit (5 % of the RMS value) on every
        # phase make a false dip (the inrush of a transformer), on some of
        # the phases a dip of unknown kind, on none a true dip.
        cases = ((3.0, None, 11), (6.0, "voltages", 12), (9.0, ["U1"], 13))
        bursts = [{"frequency": 100.0, "percent": 10.0, "start": dip - 0.1, "duration": 0.3, "channels": channels}
                  for dip, channels, _kind in cases if channels]
        self.start("2027-01-01T00:00:07Z", [dip for dip, _c, _k in cases], scenario={"interharmonics": bursts},
                   **{"logControl.log_control.startAlways": True})
        self.assertTrue(wait_for(lambda: len(self.events()) >= len(cases)), self.log()[-3000:])
        self.terminate()
        events = self.events()
        self.assertEqual(len(events), len(cases), events)
        for e, (dip, channels, kind) in zip(events, cases):
            with self.subTest(dip=dip, burst=channels):
                self.assertEqual(e["type"], kind)
                self.assertEqual(e["source"], 1)
                self.assertGreaterEqual(e["start"], dip - 1e-6)
                self.assertLessEqual(e["start"], dip + 0.010 + 1e-6)
                self.assertAlmostEqual(e["duration"], 0.1, delta=0.02)
                # The minimum and depth of a dip of any kind.
                self.assertLess(e["min"], 0.55 * 230.0)
                self.assertAlmostEqual(e["depth"], 230.0 - e["min"], delta=0.01)

    def test_events_before_the_start_of_the_loggers_are_counted_and_reported(self):
        self.start("2027-01-01T00:00:07Z", DIPS + (20.0,))
        logged = lambda: self.log().count("pqeventlogger ist nicht gestartet, Ereignis wird nicht geloggt")
        self.assertTrue(wait_for(lambda: self.signal_time() > DIPS[-1] + 2.5), self.log()[-3000:])
        self.assertLess(self.signal_time(), 18.0, "the loggers start before the fourth dip")
        self.assertEqual(bus_call("setETQ", "s", "remote.loggerStart.remoteetq"), ["i", "0"])
        self.assertTrue(wait_for(lambda: len(self.events()) >= 1), self.log()[-3000:])
        self.terminate()
        log = self.log()
        self.assertEqual(logged(), 1, log[-3000:])
        self.assertEqual(log.count("pqeventlogger wurde gerade gestartet, Ereignis wurde 3 mal nicht geloggt"), 1)
        events = self.events()
        self.assertEqual(len(events), 1)
        self.assertAlmostEqual(events[0]["start"], 20.0, delta=0.011)

    def test_every_event_is_stored_once_whatever_ends_it(self):
        # The scenario's events in signal seconds, each with what must be
        # stored of it: (what, kind, start, duration, its tolerance, quality
        # flags of its record). A dip during which the event list is reset
        # over the bus leaves nothing (the reset deletes the stored events
        # and the triggers, held off for 2 s, see its rest no more); a half
        # period of invalid data inside a dip ends nothing: the dip goes on
        # to its end, flagged; a PRU time-out resets the triggers, which
        # close the dip it cuts, flagged, and see its rest as an event of its
        # own, flagged incomplete (its start unknown, up to three half
        # periods after the time-out); every dip's RMS recording ends with it
        # (.pretrigRms 0). A rapid change of U1 to 95 % ends a second later;
        # the dip half a second after its end cuts its RMS recording (a
        # second after the end): the change is written at the cut, flagged
        # incomplete, and once.
        config_changed, prus_timeout, incomplete = 0x00040000, 0x00000020, 0x00020000
        dip, swell, change = (2, 11, 12, 13), (1,), (4,)
        cases = (
            ("a plain dip", dip, 8.0, 0.6, 0.02, 0),
            ("a dip with a half period of a configuration change", dip, 11.0, 0.31, 0.03, config_changed),
            ("a swell", swell, 14.0, 0.2, 0.02, 0),
            ("a dip cut by a PRU time-out", dip, 17.0, 0.09, 0.03, prus_timeout),
            ("the rest of that dip", dip, 17.1, 0.17, 0.03, incomplete),
            ("a dip after the time-out", dip, 20.0, 0.1, 0.02, 0),
            ("a change whose recording a dip cuts", change, 23.0, 0.0, 0.02, incomplete),
            ("the dip that cuts it", dip, 24.5, 0.1, 0.02, 0),
        )
        late_start = {17.1: 0.05}
        cut = 24.5
        durations = {8.0: 0.6, 11.0: 0.31, 14.0: 0.2, 17.0: 0.3, 20.0: 0.1, 23.0: 100.0, 24.5: 0.1}
        # (The first dip lasts 2 s, so that the reset lands inside it however
        # long the bus call takes on a busy machine, and ends less than 2 s
        # after the reset: the triggers, held off for 2 s after it, restart
        # without a steady state at the dip's level.)
        events = [{"kind": "dip", "start": 3.0, "duration": 2.0, "level": 50, "channels": "U1"}]
        for _what, kind, start, _d, _tol, _q in cases:
            if start not in durations:
                continue
            name, level = {swell: ("swell", 115), change: ("rapidChange", 95)}.get(kind, ("dip", 50))
            events.append({"kind": name, "start": start, "duration": durations[start], "level": level,
                           "channels": "U1"})
        marks = [{"at": 11.15, "count": 1, "flags": config_changed}, {"at": 17.1, "count": 1, "flags": prus_timeout}]
        # At real-time pace: the reset over the bus must land inside the first
        # dip's 2 s of signal, a span of wall time only at that pace. The
        # recorder's first step after the reset reads back a whole RMS ring
        # (149 half periods), whose oldest values are written over at any
        # pace: its overrun lines are no fault of the readers' pace here.
        self.readers_keep_up = False
        first_sample = calendar.timegm(time.strptime("2027-01-01T00:00:07Z", "%Y-%m-%dT%H:%M:%SZ"))
        self.start("2027-01-01T00:00:07Z", (), scenario={"events": events, "qualityFlags": marks}, speed_limit=1,
                   **{"logControl.log_control.startAlways": True, "pqtrigger.dip.pretrigRms": 0})
        # The reset over the bus in the middle of the first dip.
        self.assertTrue(wait_for(lambda: self.signal_time() > 3.1), self.log()[-3000:])
        self.assertEqual(bus_call("setETQ", "s", "remote.loggerResetLogPQ.remoteetq"), ["i", "0"])
        self.assertLess(self.signal_time(), 4.9, "the reset lands inside the first dip")
        # Every event is written while the program runs: none stays held.
        self.assertTrue(wait_for(lambda: len(self.events()) >= len(cases) and self.signal_time() > cut + 2.0),
                        self.log()[-3000:])
        running = self.events()
        self.terminate()
        stored = self.events()
        # Paced by the wall clock, nothing holds the stream for a starved
        # recorder: a run of values lost to it is logged at its first step
        # (signal seconds here) and its event flagged incomplete.
        overruns = [float(m.group(1)) - first_sample for m in re.finditer(
            r"rings overrun: \d+ of \d+ (?:samples|half periods) of the step at ([0-9.]+) s", self.log())]
        self.assertEqual([e["id"] for e in stored], [e["id"] for e in running], "nothing was held until the stop")
        self.assertEqual(len(stored), len(cases), [(e["type"], e["start"], e["duration"]) for e in stored])
        for e, (what, kind, start, duration, tolerance, quality) in zip(stored, cases):
            with self.subTest(what):
                self.assertIn(e["type"], kind)
                self.assertEqual(e["source"], 1)
                self.assertGreaterEqual(e["start"], start - 1e-6)
                # (A swell of 115 % or a change of 5 % shows in a one-period
                # value only once the period lies wholly inside it.)
                self.assertLessEqual(e["start"], start + late_start.get(start, 0.020 if kind in (swell, change)
                                                                        else 0.010) + 1e-6)
                self.assertAlmostEqual(e["duration"], duration, delta=tolerance)
                lost = any(start - 3.0 <= t <= start + durations.get(start, duration) + 3.0 for t in overruns)
                self.assertEqual(e["quality"] & ~incomplete if lost and quality != incomplete else e["quality"],
                                 quality, "overruns logged at %s s" % overruns)
                for k in (0, 1, 2):
                    rms_start, rms_end = e["rms"][k]
                    self.assertGreater(rms_start, 0.0, "voltage %d" % k)
                    self.assertGreaterEqual(rms_end, rms_start, "voltage %d" % k)
                if kind == change:
                    # The step between its steady states, 5 % of 230 V.
                    self.assertAlmostEqual(e["depth"], 230.0 * 0.05, delta=0.002 * 230.0)
                    # Its RMS record: from a second before it up to the cut.
                    self.assertAlmostEqual(e["rms"][0][0], start - 1.0, delta=0.03)
                    self.assertAlmostEqual(e["rms"][0][1], cut, delta=0.03)
        self.assertNotIn("had no end and is discarded", self.log())
        self.assertEqual(self.log().count("recordings of the change cut off by another voltage event, closed"), 1)

    def test_events_across_the_programs_start_and_stop_and_changes_of_the_triggers(self):
        # Two runs of the program on one signal at the pace of real time (the
        # bus calls, the configuration changes and the stops land at moments
        # of the signal; the stream stands still while no program reads it,
        # so the second run starts where the first stopped): U1 at 50 % but
        # where given, signal seconds.
        dip, swell, snapshot, interruption, change = (2, 11, 12, 13), (1,), (10,), (3,), (4,)
        events = [
            {"kind": "dip", "start": 3.0, "duration": 5.0, "level": 50, "channels": "U1"},     # the reset inside it
            {"kind": "dip", "start": 11.0, "duration": 3.0, "level": 50, "channels": "U1"},    # the trigger off inside it
            {"kind": "swell", "start": 15.0, "duration": 0.5, "level": 115, "channels": "U2"},
            {"kind": "dip", "start": 24.0, "duration": 0.2, "level": 50, "channels": "U1"},    # during the snapshot
            {"kind": "interruption", "start": 28.0, "duration": 0.3, "channels": "voltages"},
            {"kind": "dip", "start": 31.0, "duration": 0.3, "level": 50, "channels": "U1"},
            {"kind": "dip", "start": 34.0, "duration": 10.0, "level": 50, "channels": "U1"},   # stop, restart inside it
            {"kind": "dip", "start": 47.0, "duration": 0.3, "level": 50, "channels": "U1"},    # the stop after it
        ]
        self.readers_keep_up = False
        # (.pretrigRms 150, the whole ring: its 149 half periods before a
        # dip are taken, and a dip's RMS recording runs 1.49 s after its end,
        # the second stop lands in it.)
        self.start("2027-01-01T00:00:07Z", (), scenario={"events": events}, speed_limit=1,
                   **{"logControl.log_control.startAlways": True, "pqtrigger.dip.pretrigRms": 150})

        # (A change of the configuration holds the program up for a moment,
        # the stream catches up after it: some seconds of signal go by in
        # one.)
        def at_signal(seconds, before):
            self.assertTrue(wait_for(lambda: self.signal_time() > seconds), self.log()[-3000:])
            self.assertLess(self.signal_time(), before, "late for the signal's moment")

        def config_set(key, value):
            subprocess.run([CONFIG_TOOL, "set", key, value], env=self.env(), check=True, stdout=subprocess.DEVNULL,
                           timeout=60)

        def row(rows, kinds, start, tolerance=0.05):
            found = [e for e in rows if e["type"] in kinds and abs(e["start"] - start) <= tolerance]
            self.assertEqual(len(found), 1, [(e["type"], round(e["start"], 3), e["duration"]) for e in rows])
            return found[0]

        # The reset of all triggers (and of the event list) inside the first
        # dip; held off 2 s, the triggers see the rest of it.
        at_signal(4.0, 5.8)
        self.assertEqual(bus_call("setETQ", "s", "remote.loggerResetLogPQ.remoteetq"), ["i", "0"])
        reset_at = self.signal_time()
        # The dip trigger switched off inside the second: the dip is closed
        # then; the swell after it is written at once.
        at_signal(12.0, 13.5)
        config_set("pqtrigger.dip.modulExistence", "0")
        self.assertTrue(wait_for(lambda: any(e["type"] in swell for e in self.events()) or self.signal_time() > 19.0),
                        self.log()[-3000:])
        self.assertLess(self.signal_time(), 19.0, "the swell waits for no dip")
        config_set("pqtrigger.dip.modulExistence", "1")
        # A snapshot (its recordings take three minutes), a dip during it:
        # the dip is written within seconds.
        at_signal(22.0, 23.5)
        self.assertEqual(bus_call("setETQ", "s", "remote.triggerSnapShot.remoteetq"), ["i", "0"])
        self.assertTrue(wait_for(lambda: any(abs(e["start"] - 24.0) < 0.05 for e in self.events())
                                 or self.signal_time() > 27.5), self.log()[-3000:])
        self.assertLess(self.signal_time(), 27.5, "the dip waits for no snapshot")
        # The stop inside the 10 s dip (the simulator, as the service, goes on).
        at_signal(35.5, 43.0)
        program_root.RootCase.terminate(self)
        first = self.events()
        stopped_at = self.signal_time()

        # The second run starts inside that dip and stops half a second
        # after the next one.
        self.start_program(HX7400)
        at_signal(47.8, 48.6)
        self.terminate()
        rows = self.events()
        self.assertEqual([e["id"] for e in rows[:len(first)]], [e["id"] for e in first])

        # Nothing of the first dip before the reset (the event list was
        # deleted); its rest, flagged: its start unknown.
        rest = row(rows, dip, reset_at + 2.0, tolerance=0.8)
        self.assertEqual(rest["quality"] & INCOMPLETE, INCOMPLETE)
        self.assertAlmostEqual(rest["start"] + rest["duration"], 8.0, delta=0.05)
        # The switched-off dip, closed then, flagged.
        off = row(rows, dip, 11.0, tolerance=0.011)
        self.assertEqual(off["quality"] & CONFIG_CHANGED, CONFIG_CHANGED)
        self.assertGreater(off["duration"], 0.9)
        self.assertLess(off["duration"], 2.9)
        row(rows, swell, 15.0, tolerance=0.03)
        # The snapshot: open at the first stop, written flagged.
        shot = row(rows, snapshot, 22.0, tolerance=1.5)
        self.assertEqual(shot["quality"] & INCOMPLETE, INCOMPLETE)
        row(rows, dip, 24.0, tolerance=0.011)
        row(rows, interruption, 28.0, tolerance=0.04)
        row(rows, dip, 31.0, tolerance=0.011)
        # The 10 s dip: written at the first stop as far as it went, and
        # again from the second start, each flagged, with their excerpts.
        before = row(rows, dip, 34.0, tolerance=0.011)
        self.assertEqual(before["quality"] & INCOMPLETE, INCOMPLETE)
        self.assertAlmostEqual(before["start"] + before["duration"], stopped_at, delta=0.5)
        after = row(rows, dip, stopped_at + 1.0, tolerance=0.8)
        self.assertEqual(after["quality"] & INCOMPLETE, INCOMPLETE)
        self.assertAlmostEqual(after["start"] + after["duration"], 44.0, delta=0.05)
        # The dip ended before the second stop, its recording cut: stored
        # whole, flagged.
        last = row(rows, dip, 47.0, tolerance=0.011)
        self.assertEqual(last["quality"] & INCOMPLETE, INCOMPLETE)
        self.assertAlmostEqual(last["duration"], 0.3, delta=0.02)
        # No rapid voltage change of the voltage's returns from the dips the
        # triggers began inside (or lost): no change at all; no
        # mains-signalling event of any of the edges.
        self.assertEqual([e for e in rows if e["type"] in change], [])
        self.assertEqual(self.rows("signaleventlogger"), [])
        self.assertEqual(len(rows), 11, [(e["type"], round(e["start"], 3), e["duration"]) for e in rows])
        # The excerpts of the events the stops cut: U1N's half periods from
        # before each to its stored end, samples from its pre-trigger time.
        rms = [seconds(*struct.unpack("<ii", blob[:8])) - self.start_seconds for blob, _id in self.rows("u1n_rmslogger")]
        samples = [seconds(*struct.unpack("<ii", blob[:8])) - self.start_seconds
                   for blob, _id in self.rows("samplelogger")]
        for what, e in (("the dip the first stop cut", before), ("the dip the second stop cut", last)):
            with self.subTest(what):
                r0, r1 = e["rms"][0]
                self.assertAlmostEqual(r0, e["start"] - 1.49, delta=0.03, msg="the ring's 149 half periods before it")
                self.assertGreaterEqual(r1, e["start"] + e["duration"] - 0.02)
                # (The oldest half periods of a pre-trigger of a whole ring
                # may be written over before the first read.)
                inside = [t for t in rms if r0 - 1e-6 <= t <= r1 + 1e-6]
                self.assertGreaterEqual(len(inside), 0.9 * (r1 - r0) * 100, "RMS rows of its range")
                self.assertTrue(any(abs(t - r1) < 0.011 for t in inside), "its last RMS row")
                s0, _s1 = e["samples"]
                self.assertTrue(any(abs(t - s0) < 2.0 / RATE for t in samples), "its first sample row")


if __name__ == "__main__":
    unittest.main()
