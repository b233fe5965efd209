"""The whole instrument in one run (instrument.py): about two minutes of a
four-wire 230 V system at 50.05 Hz with harmonics, an interharmonic, a
flicker modulation, a dip, a swell, a short interruption, a rapid voltage
change and a 175 Hz mains-signalling burst, run free (the simulator paced by
the program's reading, at most at real time). The measurement program is
restarted once in the middle. What the program measured and logged is
compared with the scenario and with a numpy reference computed from the
samples the simulator recorded (pq_reference.py).

The cases run in the order of their names on the one run set up by the
class; every time here is signal time (records' stamps)."""
import csv
import json
import math
import os
import select
import sqlite3
import struct
import time
import unittest

import numpy
from pymodbus.exceptions import ModbusIOException

import instrument
import pq_reference
from instrument import wait_until
from program_root import TEN_MINUTE_TICK

# The timeline in seconds of signal since the first sample. The samples
# follow the clock from "now" (the hub stamps its cycles with the clock's
# seconds, which the program matches with the simulator's sync marks); at
# STEP_AT the simulated clock is set forward to about 20 s before a
# ten-minute boundary, so that the ten-minute values and the window grid's
# synchronisation come within the run. The hub's sensors are read before.
RESTART_AT = 25.0       # the program's restart
# The error channel's absolute count: the FRAM's first record, behind the
# 16-byte layout checksum.
ERROR_COUNT_AT = 16
# What a healthy start may report in a root without a watchdog device: the
# device has no stand-in there (one would have to answer the watchdog's ioctls).
ROOT_WITHOUT_WATCHDOG = ("Cannot open watchdog",)
STEP_AT = 60.0          # the clock step
END = 150.0             # signal seconds the run lasts
NOMINAL = 230.0
FREQUENCY = 50.05
RATE = 360 * FREQUENCY
# The simulator starts a few seconds after the scenario is written; the
# step is reckoned from this guess (the tick comes 20 s after the step,
# earlier by what the start is late, and always before the first event).
START_LATENCY = 8.0

# kind, phases, start, duration, level (percent)
EVENTS = [
    ("dip", ["U1"], 90.0, 0.2, 60.0),
    ("swell", ["U2"], 100.0, 0.1, 120.0),
    ("interruption", "voltages", 110.0, 0.3, 0.0),
    ("rapidChange", "voltages", 125.0, 4.0, 95.0),
]
SIGNAL_BURST = (140.0, 4.0, 3.0)  # start, duration, percent of 230 V at order 3.5

SCENARIO = {
    "name": "the whole instrument",
    "frequency": 50,
    "frequencyOffset": FREQUENCY - 50.0,
    "start": "now",
    "pacing": "realtime",
    # A driver ring of 55 s: a program starved for a while by a loaded
    # machine reads on late rather than losing samples to an overflow.
    "driver": {"ringRecords": 1000000},
    "channels": {"U1": {"rms": NOMINAL, "angle": 0}, "U2": {"rms": NOMINAL, "angle": -120},
                 "U3": {"rms": NOMINAL, "angle": 120},
                 "I1": {"rms": 5.0, "angle": -30}, "I2": {"rms": 4.0, "angle": -150},
                 "I3": {"rms": 4.5, "angle": 80}},
    "harmonics": [{"order": 3, "percent": 1.0, "angle": 10, "channels": "voltages"},
                  {"order": 5, "percent": 3.0, "angle": -30, "channels": "voltages"},
                  {"order": 7, "percent": 1.5, "angle": 45, "channels": "voltages"},
                  {"order": 11, "percent": 0.8, "channels": "voltages"},
                  {"order": 3, "percent": 8.0, "channels": "currents"},
                  {"order": 5, "percent": 5.0, "angle": -60, "channels": "currents"},
                  {"order": 7, "percent": 3.0, "angle": 30, "channels": "currents"}],
    "interharmonics": [{"order": 2.5, "percent": 0.5, "channels": ["U1"]},
                       {"order": 3.5, "percent": SIGNAL_BURST[2], "start": SIGNAL_BURST[0],
                        "duration": SIGNAL_BURST[1], "channels": "voltages"}],
    "flicker": [{"shape": "rectangular", "frequency": 8.8, "depth": 0.3, "channels": ["U3"]}],
    "events": [{"kind": k, "start": s, "duration": d, "level": level, "channels": c} for k, c, s, d, level in EVENTS],
    "xsnSync": {"period": 1, "endPhase": 0},
}
CENTRAL = {"hw": 3, "revision": 0, "interval": 1.0, "count": 0,
           "sensors": [{"slot": 0, "id": 0x1001, "rms": 5.0, "phase": -30.0, "samples": 120},
                       {"slot": 1, "id": 0x1002, "rms": 4.0, "phase": -150.0, "samples": 120},
                       {"slot": 2, "id": 0x1003, "rms": 4.5, "phase": 80.0, "samples": 120}]}

def deployed_channels():
    """"module.channel" of every channel of the deployed meta data."""
    modules = instrument.program_root.deployed_meta().getroot().find("system/modules")
    return {"%s.%s" % (m.get("name"), c.get("name")) for m in modules.findall("module") for c in m.findall("channel")}


METER = "meter_standard.meter_p_qdr14.ht"
# Every meter register and operating counter of the deployed network.
METERS = ["meter_standard.meter_%s.%s" % (m, r) for m in ("p_qdr14", "p_qdr23", "q_qdr12", "q_qdr34")
          for r in ("ht", "lt")] + \
         ["meter_sum.meter_%s.out" % m for m in ("p_qdr14", "p_qdr23", "p", "q_qdr12", "q_qdr34", "q")]
COUNTERS = ["opcnt.opsecs.value_counter"] + ["opcnt_user.opsecs%d.value_counter" % n for n in (1, 2, 3)]
HARMONICS = {"rms.fft.harm_u1n": 0, "rms.fft.harm_u2n": 1, "rms.fft.harm_u3n": 2, "rms.fft.harm_i1": 4,
             "rms.fft.harm_i2": 5, "rms.fft.harm_i3": 6}
INTERHARMONICS = {"rms.fft.int_harm_grp_u1n": 0, "rms.fft.int_harm_grp_u2n": 1, "rms.fft.int_harm_grp_u3n": 2}
# 3-second and 10-minute means (quadratic) of the 10-period values: item,
# index of rms.rms.out; the instrument deploys every one of them.
_MEAN_INDEX = {"u1n": 1, "u2n": 2, "u3n": 3, "u12": 5, "u23": 6, "u31": 7, "i1": 10, "i2": 11, "i3": 12}
ALL_MEANS = dict({"mean_3s.%s_3s.out" % q: k for q, k in _MEAN_INDEX.items()},
                 **{"mean_10min.%s_10min.out" % q: k for q, k in _MEAN_INDEX.items()},
                 **{"mean_10min.f_10min.out": 31})
MEANS = {name: index for name, index in ALL_MEANS.items() if name.rsplit(".", 1)[0] in deployed_channels()}
# Pinst of the flickermeters of the phase voltages.
PINST = {"U1": "rms.flicker_u1n.pinst", "U2": "rms.flicker_u2n.pinst", "U3": "rms.flicker_u3n.pinst"}
WATCHED = ["rms.rms.out", "rms.fft.out", "rms.fft.mains_signalling", METER] + list(HARMONICS) + \
    list(INTERHARMONICS) + list(MEANS) + list(PINST.values())
# The layout of the event record (pq_event_decode.py of the event-logger tests);
# its quality in the first four reserved bytes.
EVENT = struct.Struct("<ii ii i I i fff 28i 4s i I I 48s 4i")
INTERVAL_INCOMPLETE = 0x20000
# A dip is stored as classified by the second harmonic around it: the
# scenario's dips (no second harmonic) are true dips.
KINDS = {"dip": (11,), "swell": (1,), "interruption": (3,), "rapidChange": (4,)}
SOURCES = {"U1": 0x1, "U2": 0x2, "U3": 0x4}
# The deployed triggers' threshold and hysteresis, percent of the nominal voltage.
THRESHOLDS = {"dip": (90.0, 2.0), "swell": (110.0, 2.0)}


def scenario():
    """The scenario with its clock step reckoned from now."""
    doc = json.loads(json.dumps(SCENARIO))
    before = time.time() + START_LATENCY + STEP_AT
    boundary = math.ceil((before + 40.0) / 600.0) * 600.0
    doc["clockSteps"] = [{"at": STEP_AT, "step": round(boundary - 20.0 - before, 3)}]
    return doc


def sources(channels):
    if channels == "voltages":
        channels = ["U1", "U2", "U3"]
    bits = 0
    for c in channels:
        bits |= SOURCES[c]
    return bits


# The sampling follows the signal's frequency (so that a window of 10
# periods is 3600 samples at 50.05 Hz); the RS-485 line at 115200 bit/s.
VALUES = {"rms.adcReader.SamplingSync": 1, "rms.container.SamplingSync": 1,
          "rs485.communication1.Baudrate": 115200}



class InstrumentTest(unittest.TestCase):
    inst = None

    @classmethod
    def setUpClass(cls):
        cls.inst = instrument.Instrument("instrument", scenario(), values=VALUES, central=CENTRAL)
        try:
            cls.inst.start()
            cls.recorder = instrument.Recorder(cls.inst.image, WATCHED)
            cls.recorder.start()
            cls.run_scenario()
        except BaseException:
            cls.inst.failed = True
            cls.teardown_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.teardown_all()

    @classmethod
    def teardown_all(cls):
        if getattr(cls, "recorder", None) is not None:
            cls.recorder.stop()
            cls.recorder = None
        if cls.inst is not None:
            if cls.inst.hx is not None and cls.inst.hx.running():
                cls.inst.stop()
            cls.inst.close()
            cls.inst = None

    def run(self, result=None):
        result = super().run(result)
        if result is not None and not result.wasSuccessful():
            type(self).inst.failed = True if type(self).inst is not None else None
        return result

    # ---- signal time

    @classmethod
    def clock(cls):
        """(UTC of the first sample, the clock step in seconds): the first
        from the record of the samples, the step as the scenario asks it."""
        if getattr(cls, "_clock", None) is None:
            path = cls.inst.path(instrument.RECORD)
            if not os.path.exists(path) or os.path.getsize(path) < 48:
                return None
            with open(path, "rb") as f:
                sec, nsec = struct.unpack("<ii", f.read(8))
            cls._clock = (sec + nsec * 1e-9, cls.inst.scenario["clockSteps"][0]["step"])
        return cls._clock

    @classmethod
    def utc(cls, e):
        first, step = cls.clock()
        return first + e + (step if e >= STEP_AT else 0.0)

    @classmethod
    def elapsed(cls, utc):
        clock = cls.clock()
        if clock is None:
            return -1.0
        first, step = clock
        if utc >= first + STEP_AT + step:
            return utc - first - step
        return utc - first

    @classmethod
    def tick(cls):
        """The ten-minute boundary after the step: UTC and signal time."""
        first, step = cls.clock()
        boundary = math.ceil((first + STEP_AT + step) / 600.0) * 600.0
        return boundary, cls.elapsed(boundary)

    @classmethod
    def signal_time(cls):
        records = cls.recorder.get("rms.rms.out")
        return cls.elapsed(records[-1][0]) if records else -1.0

    @classmethod
    def run_scenario(cls):
        inst = cls.inst
        if not wait_until(lambda: cls.signal_time() >= RESTART_AT, 300):
            raise AssertionError("no signal up to the restart: %.1f\n%s" % (cls.signal_time(), inst.log()[-3000:]))
        cls.recorder.paused.set()
        cls.before_restart = inst.image.read(*(METERS + COUNTERS))
        cls.restart_code = inst.hx.terminate()
        # The first start, a healthy one: its log and the errors the error
        # channel counted into the FRAM (which started empty).
        cls.first_start_log = inst.hx.own_log()
        cls.first_start_errors = struct.unpack_from("<I", inst.root.fram(), ERROR_COUNT_AT)[0]
        inst.start_program()
        # The meters and counters that had a record before come back with
        # one (the others, not connected in the deployed network, have none).
        cls.kept_items = [name for name, r in cls.before_restart.items() if r[0] > 0]
        if not wait_until(lambda: all(r[0] > 0 for r in inst.image.read(*cls.kept_items).values()), 120):
            raise AssertionError("the meters were not restored: %r" % inst.image.read(*cls.kept_items))
        cls.after_restart = inst.image.read(*(METERS + COUNTERS))
        cls.recorder.paused.clear()
        # The sensors through the hub, before the clock step leaves the
        # hub's seconds behind.
        names = ["xsn.xsn%d.out" % n for n in (1, 2, 3)] + ["xsn.xsn_system1.out"]
        cls.sensors = None

        def sensors_reached():
            got = inst.image.read(*names)
            if all(got[n][0] > 0 and got[n][2][0] > 0 for n in names[:3]) and got[names[3]][2][13] > 0:
                cls.sensors = got
            return cls.sensors is not None or cls.signal_time() >= STEP_AT - 2.0
        wait_until(sensors_reached, 300)
        cls.sensors_missing = None if cls.sensors is not None else (inst.image.read(*names),
                                                                     inst.text("/xsn-hub.log")[-2000:])
        if not wait_until(lambda: cls.signal_time() >= END, 600):
            raise AssertionError("the run did not reach its end: %.1f\n%s" % (cls.signal_time(), inst.log()[-3000:]))
        # What the image showed, kept in the root for a look.
        with open(inst.path("/image-records.json"), "w") as f:
            json.dump({name: cls.recorder.get(name) for name in WATCHED}, f)

    # ---- helpers

    def db(self, sql, args=()):
        path = self.inst.path("/mnt/sdcard/ox-logger.db")
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def rows(self, logger):
        return self.db("SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id WHERE l.name = ? "
                       "ORDER BY r.id", (logger,))

    def events(self):
        out = []
        for (blob,) in self.rows("pqeventlogger"):
            f = EVENT.unpack(blob)
            out.append({"start": self.elapsed(f[0] + f[1] * 1e-9), "duration": f[2] + f[3] * 1e-9, "type": f[4],
                        "source": f[5], "values": (f[7], f[8], f[9]),
                        "samples": (self.elapsed(f[43] + f[44] * 1e-9), self.elapsed(f[45] + f[46] * 1e-9)),
                        "utc": (f[0], f[1]), "quality": struct.unpack_from("<I", f[42])[0]})
        return out

    @classmethod
    def samples(cls):
        if getattr(cls, "_samples", None) is None:
            cls._samples = pq_reference.Samples(cls.inst.path(instrument.RECORD))
        return cls._samples

    @classmethod
    def windows(cls):
        """The reference windows from the ten-minute tick on: the tick's
        sample closes the window before, the next one opens the grid."""
        if getattr(cls, "_windows", None) is None:
            s = cls.samples()
            tick = s.first_at(cls.tick()[0])
            cls._windows = pq_reference.windows_from(s, tick + 1)
        return cls._windows

    # ---- the cases, in order

    def test_0_a_healthy_start_logs_and_counts_no_error(self):
        # The root holds what the device's image holds; only the missing
        # watchdog device is left, logged and counted once.
        errors = [line for line in self.first_start_log.splitlines() if " ERROR " in line or " FATAL " in line]
        unexpected = [line for line in errors if not any(text in line for text in ROOT_WITHOUT_WATCHDOG)]
        self.assertEqual(unexpected, [], "\n".join(errors))
        self.assertEqual(len(errors), len(ROOT_WITHOUT_WATCHDOG), "\n".join(errors))
        self.assertEqual(self.first_start_errors, len(ROOT_WITHOUT_WATCHDOG), "\n".join(errors))

    def test_1_every_event_once_with_its_kind_phase_times_and_residual_voltage(self):
        expected = self.expected_events()
        self.assertTrue(wait_until(lambda: len(self.events()) >= len(expected), 60), self.events())
        events = self.events()
        found = []
        figures = {"start": 0.0, "duration": 0.0, "residual": 0.0}
        for kind, channels, start, duration, level, ref in expected:
            with self.subTest(kind=kind, start=start):
                mine = [e for e in events if e["type"] in KINDS[kind] and abs(e["start"] - start) < 1.0]
                self.assertEqual(len(mine), 1, events)
                e = mine[0]
                found.append(e)
                self.assertEqual(e["source"] & 0xFFF, sources(channels), e)
                # The Urms(1/2) of one period, refreshed every half period
                # and stamped with its end, sees the event at the end of its
                # first window beyond the threshold: no earlier than the
                # scenario's start and at most one period after it.
                # An interruption begins when the last phase's window is
                # below the threshold: up to two thirds of a period later.
                late = (1.0 + (2.0 / 3.0 if kind == "interruption" else 0.0)) / FREQUENCY
                self.assertGreaterEqual(e["start"], start - 1e-6, e)
                self.assertLessEqual(e["start"], start + late + 1e-3, e)
                if ref is not None:
                    ref_start, ref_end, ref_residual = ref
                    self.assertAlmostEqual(e["start"], ref_start, delta=0.5 / FREQUENCY, msg=(e, ref))
                    self.assertAlmostEqual(e["duration"], ref_end - ref_start, delta=1.0 / FREQUENCY, msg=(e, ref))
                    self.assertAlmostEqual(e["values"][1], ref_residual, delta=0.002 * NOMINAL, msg=(e, ref))
                    figures["start"] = max(figures["start"], abs(e["start"] - ref_start))
                    figures["duration"] = max(figures["duration"], abs(e["duration"] - (ref_end - ref_start)))
                    figures["residual"] = max(figures["residual"], abs(e["values"][1] - ref_residual))
                if kind == "interruption":
                    # An interruption ends when the first phase's window is
                    # back: up to two thirds of a period shorter at each end.
                    self.assertAlmostEqual(e["duration"], duration, delta=late + (2.0 / 3.0) / FREQUENCY, msg=e)
                elif kind in THRESHOLDS:
                    shortest, longest = self.duration_bounds(duration, level, *THRESHOLDS[kind])
                    self.assertGreaterEqual(e["duration"], shortest, (e, shortest, longest))
                    self.assertLessEqual(e["duration"], longest, (e, shortest, longest))
                else:
                    self.assertAlmostEqual(e["duration"], duration, delta=late, msg=e)
                if kind == "rapidChange":
                    # The change's steady-state step.
                    self.assertAlmostEqual(e["values"][2], NOMINAL * abs(100.0 - level) / 100.0, delta=0.002 * NOMINAL,
                                           msg=e)
                else:
                    self.assertAlmostEqual(e["values"][1], NOMINAL * level / 100.0, delta=0.002 * NOMINAL, msg=e)
        self.assertEqual([e for e in events if e not in found], [], "no event the scenario does not have")
        # The mains-signalling burst: one signal event, measured on 10-period
        # windows (its times within a window), with the reference voltage.
        window = 10.0 / FREQUENCY
        signals = [struct.unpack("<iiiiiIif4i", blob) for (blob,) in self.rows("signaleventlogger")]
        # A window that holds the sudden fall or rise of an interruption has the
        # step's spectrum, 175 Hz included, above the trigger's 1 %: a
        # signal event of that window (the measurement does not leave out
        # windows of voltage events); any other is not the scenario's.
        edges = [t for k, _c, s, d, _l in EVENTS if k == "interruption" for t in (s, s + d)]
        signals = [x for x in signals
                   if not any(abs(self.elapsed(x[0] + x[1] * 1e-9) - e) <= window + 1e-3 for e in edges)]
        self.assertEqual(len(signals), 1, signals)
        sig = signals[0]
        self.assertEqual(sig[4], 7)
        self.assertNotEqual(sig[5] & 0x7, 0)
        # Its start is the stamp of the first window over the threshold, the
        # window's end: after the burst's start, at most two windows later
        # (the first window it reaches may hold too little of it).
        start = self.elapsed(sig[0] + sig[1] * 1e-9)
        self.assertGreaterEqual(start, SIGNAL_BURST[0] - 1e-3)
        self.assertLessEqual(start, SIGNAL_BURST[0] + 2 * window + 1e-3)
        self.assertAlmostEqual(sig[2] + sig[3] * 1e-9, SIGNAL_BURST[1], delta=window + 1e-3)
        self.assertEqual(sig[7], NOMINAL)
        print("events against the reference, worst: start %.4f s, duration %.4f s, residual %.3f V"
              % (figures["start"], figures["duration"], figures["residual"]))

    def expected_events(self):
        """(kind, channels, start, duration, level, reference detection) of
        every event the scenario makes: an interruption of all phases is a
        dip of all phases as well; a rapid change is one at its start and
        one at its end (each as long as its ramp)."""
        samples = self.samples()
        out = []
        for kind, channels, start, duration, level in EVENTS:
            names = ["U1", "U2", "U3"] if channels == "voltages" else channels
            index = [int(c[1]) - 1 for c in names]

            def ref(k, thresholds):
                return pq_reference.detect(samples, k, index, self.utc(start - 0.5), self.utc(start + duration + 0.5),
                                           NOMINAL, thresholds)
            if kind == "dip":
                out.append((kind, channels, start, duration, level, self.shifted(ref("dip", THRESHOLDS["dip"]))))
            elif kind == "swell":
                out.append((kind, channels, start, duration, level, self.shifted(ref("swell", THRESHOLDS["swell"]))))
            elif kind == "interruption":
                out.append(("dip", channels, start, duration, level, self.shifted(ref("dip", THRESHOLDS["dip"]))))
                out.append((kind, channels, start, duration, level, self.shifted(ref("interruption", (5.0, 2.0)))))
            elif kind == "rapidChange":
                out.append((kind, channels, start, 0.0, level, None))
                out.append((kind, channels, start + duration, 0.0, level, None))
        return out

    @staticmethod
    def duration_bounds(duration, level, threshold, hysteresis):
        """(shortest, longest) duration in seconds that the Urms(1/2) values
        (one period, refreshed every half period, stamped with the window's
        end) give to a change to level percent with sharp edges that lasts
        duration seconds: the event starts with the first window whose share
        g of the period at the level makes it cross the threshold, and ends
        with the first window back beyond threshold and hysteresis. A
        window's share of the energy of a sine differs from its share of the
        time by at most 1/(2 pi) of the period; the refresh adds up to half a
        period at each edge; the stamps lie on samples."""
        period = 1.0 / FREQUENCY
        x = level / 100.0
        back = threshold + hysteresis if x < 1.0 else threshold - hysteresis
        spread = 1.0 / (2.0 * math.pi)

        def time_shares(threshold_percent):
            g = (1.0 - (threshold_percent / 100.0) ** 2) / (1.0 - x * x)
            return max(0.0, g - spread), min(1.0, g + spread)
        start_low, start_high = time_shares(threshold)
        end_low, end_high = time_shares(back)
        # Start delay: [start_low, start_high + 1/2] periods; end delay after
        # the change's end: [1 - end_high, 1 - end_low + 1/2] periods.
        shortest = duration + ((1.0 - end_high) - (start_high + 0.5)) * period - 1.0 / RATE
        longest = duration + ((1.0 - end_low + 0.5) - start_low) * period + 1.0 / RATE
        return shortest, longest

    @staticmethod
    def shifted(ref):
        if ref is None:
            return None
        return InstrumentTest.elapsed(ref[0]), InstrumentTest.elapsed(ref[1]), ref[2]

    def test_1b_the_rms_and_sample_records_of_the_events_are_the_recorded_signal(self):
        samples = self.samples()
        events = self.events()
        self.assertTrue(events)
        # The half-period values of U1N: each the one-period RMS of the
        # recorded samples ending at its stamp.
        rms = [struct.unpack("<iiIf", blob) for (blob,) in self.rows("u1n_rmslogger")]
        self.assertGreater(len(rms), 200)
        worst = 0.0
        x = samples.values[:, 0]
        for sec, nsec, _quality, value in rms:
            end = int(numpy.searchsorted(samples.ns, sec * 1000000000 + nsec))
            self.assertLess(end, len(samples))
            self.assertEqual(samples.ns[end], sec * 1000000000 + nsec, "a stamp of a recorded sample")
            want = float(numpy.sqrt(numpy.mean(x[end - 359:end + 1] ** 2)))
            worst = max(worst, abs(value - want))
        self.assertLess(worst, 0.002 * NOMINAL)
        # The excerpts of the samples: U1, U2, U3 at their recorded times.
        # At real-time pace nothing holds the acquisition for the loggers: a
        # program starved on a loaded machine reads the driver's backlog at
        # once, and an excerpt's samples may be written over in the sample
        # rings before the logger reads them. Such an event's record is
        # flagged incomplete and the loss logged with its time; its excerpt
        # begins with the first sample still read, and is empty when none was.
        log = self.inst.log()
        for e in events:
            if e["quality"] & INTERVAL_INCOMPLETE:
                with self.subTest(start=e["start"], incomplete=True):
                    self.assertIn("utc=(%d,%d): " % e["utc"], log, "%r: flagged incomplete, no loss logged" % e)
        kept = [e for e in events if not e["quality"] & INTERVAL_INCOMPLETE or e["samples"][1] > e["samples"][0]]
        # The sample logger writes an excerpt after its event, behind the
        # event logger on a busy machine: wait until every excerpt's first
        # sample has been written (or the time is up and the check below
        # names the excerpt missing).
        def excerpt_rows():
            return [struct.unpack("<iii11f", blob) for (blob,) in self.rows("samplelogger")]

        def first_samples_logged(rows):
            times = [self.elapsed(r[0] + r[1] * 1e-9) for r in rows]
            return all(any(abs(t - e["samples"][0]) < 1.0 / RATE for t in times) for e in kept)
        wait_until(lambda: first_samples_logged(excerpt_rows()), 120)
        rows = excerpt_rows()
        self.assertGreater(len(rows), 1800 * len(kept) // 2)
        deviation = 0.0
        for row in rows:
            ns = row[0] * 1000000000 + row[1]
            k = int(numpy.searchsorted(samples.ns, ns))
            self.assertEqual(samples.ns[k], ns)
            deviation = max(deviation, max(abs(row[3 + c] - samples.values[k, c]) for c in range(3)))
        self.assertLess(deviation, 1e-3 * NOMINAL)
        for e in kept:
            with self.subTest(start=e["start"]):
                times = [self.elapsed(r[0] + r[1] * 1e-9) for r in rows]
                self.assertTrue(any(abs(t - e["samples"][0]) < 1.0 / RATE for t in times),
                                "%r: the excerpt's first sample is not logged; rows from %r" %
                                (e, [round(t, 4) for t in times if abs(t - e["start"]) < 30.0][:3]))
        print("event records against the recorded samples: RMS %.4f V, samples %.5f V" % (worst, deviation))

    def test_1bb_the_half_period_values_keep_each_phases_own_crossings_through_the_events(self):
        # Each phase's half-period windows end on its own zero crossings: in
        # an event's recording every value comes half a period after the one
        # before, and U2N's values come a third of a period after U1N's, U3N's
        # a sixth (120 and 240 degrees, on the half-period grid). A window of
        # the spectrum that holds an interruption's start or end must not put
        # the phases on one grid, nor move a phase's windows. Values a
        # starved recorder lost are flagged incomplete; the steps to them are
        # not counted. Recordings lie seconds apart. The first spectrum window
        # after an interruption that holds enough voltage to be taken may
        # still hold its edge and give crossings a sample or two off, which
        # the next window puts right: steps within 2.5 samples of half a
        # period are the phase's own.
        half = 1e9 / (2.0 * FREQUENCY)
        sample = 1e9 / RATE
        stamps = {}
        for phase in (1, 2, 3):
            rows = [struct.unpack("<iiIf", blob) for (blob,) in self.rows("u%dn_rmslogger" % phase)]
            self.assertGreater(len(rows), 200)
            stamps[phase] = numpy.array([sec * 1000000000 + nsec for sec, nsec, _q, _v in rows], dtype=numpy.int64)
            whole = [not q & INTERVAL_INCOMPLETE for _s, _n, q, _v in rows]
            odd = [(round(self.elapsed(stamps[phase][k] * 1e-9), 4), round((stamps[phase][k] - stamps[phase][k - 1]) / 1e6, 2))
                   for k in range(1, len(rows)) if whole[k] and whole[k - 1]
                   and stamps[phase][k] - stamps[phase][k - 1] < 5e8
                   and abs(stamps[phase][k] - stamps[phase][k - 1] - half) > 2.5 * sample]
            with self.subTest(phase=phase):
                self.assertEqual(odd, [], "U%dN: (signal time, step in ms) off half a period" % phase)
        for phase, share in ((2, 1.0 / 3.0), (3, 1.0 / 6.0)):
            want = share * 2.0 * half
            k = numpy.searchsorted(stamps[phase], stamps[1])
            inside = k < len(stamps[phase])
            after = stamps[phase][k[inside]] - stamps[1][inside]
            paired = after < half
            off = [(round(self.elapsed(t * 1e-9), 4), round(d / sample, 1))
                   for t, d in zip(stamps[1][inside][paired], after[paired]) if abs(d - want) > 2.5 * sample]
            with self.subTest(phase=phase):
                self.assertGreater(int(paired.sum()), 200)
                self.assertEqual(off, [], "U%dN after U1N: (signal time, samples) off %.0f samples" %
                                 (phase, want / sample))

    def test_1c_the_flickermeters_flag_the_seconds_the_voltage_events_touched(self):
        # Pinst, the largest instantaneous flicker sensation of each second,
        # carries the qualities of the second's windows: the samples the
        # driver took while the program reported a voltage event carry it.
        # While the voltage is interrupted the sensation runs to its limit,
        # 1000, flagged; it settles again within a few seconds (the 300 ms
        # smoothing), unflagged; seconds no event touched have no flag.
        start, duration = next((s, d) for k, _c, s, d, _l in EVENTS if k == "interruption")
        first_event = min(s for _k, _c, s, _d, _l in EVENTS)
        rapid = next(s for k, _c, s, _d, _l in EVENTS if k == "rapidChange")
        # U3's rectangular modulation of 0.3 % at 8.8 Hz: the flickermeter's
        # unit response is 0.196 % (IEC 61000-4-15), and the sensation goes
        # with the square of the modulation.
        u3 = (SCENARIO["flicker"][0]["depth"] / 0.196) ** 2
        tick = self.tick()[1]
        figures = {}
        for phase, name in PINST.items():
            with self.subTest(phase=phase):
                records = [(self.elapsed(t), q, v[0]) for t, q, v in self.recorder.get(name) if t > 0]
                # The program's first seconds after its restart settle the
                # filters (their high-pass starts from the first window);
                # nor the seconds about the clock step, nor the ten-minute
                # tick and the settling after it (the window grid is
                # synchronised anew there, and the flickermeters, which read
                # 3,600 samples from each window's start, see a jump).
                # (the new program's first record: the first after the gap
                # the restart left, the old program's last ones before it).
                later = [r[0] for r in records if r[0] > RESTART_AT]
                restarted = next((b for a, b in zip(later, later[1:]) if b - a > 1.5), later[0])
                quiet = [r for r in records if restarted + 5.0 < r[0] < first_event
                         and not STEP_AT - 1.0 <= r[0] <= STEP_AT + 3.0 and not tick - 1.0 <= r[0] <= tick + 6.0]
                self.assertGreater(len(quiet), 10, records)
                self.assertEqual([r for r in quiet if r[1] & 0xE00000], [], "no voltage-event flag")
                values = [v for _t, _q, v in quiet]
                if phase == "U3":
                    self.assertAlmostEqual(min(values), u3, delta=0.1 * u3)
                    self.assertAlmostEqual(max(values), u3, delta=0.1 * u3)
                else:
                    self.assertLess(max(values), 0.01)
                touched = [r for r in records if start < r[0] < start + duration + 2.0]
                flagged = [r for r in touched if r[1] & 0x800000]
                self.assertTrue(flagged, touched)
                self.assertEqual(max(v for _t, _q, v in flagged), 1000.0, touched)
                after = [r for r in records if start + duration + 6.0 < r[0] < rapid - 0.5]
                self.assertGreater(len(after), 5, records)
                self.assertEqual([r for r in after if r[1] & 0xE00000], [], "the flag ends with the event")
                settled = max(values) * 1.1 + 0.05
                self.assertLess(max(v for _t, _q, v in after), settled, after)
                figures[phase] = (round(max(values), 4), len(flagged), round(max(v for _t, _q, v in after), 4))
        print("Pinst: (quiet maximum, seconds flagged at the interruption, maximum after it):", figures)

    def test_2_ten_period_values_against_the_reference(self):
        windows = self.windows()
        out = [r for r, _w in self.windows_of("rms.rms.out")]
        self.assertGreater(len(out), 100)
        worst = {}
        for stamp, _q, v in out:
            w = pq_reference.window_for_stamp(windows, stamp)
            if w is None:
                continue
            if min(w.u) < 0.05 * NOMINAL:
                # A window inside the interruption: the program sets what
                # lies below its zero-point limits to 0 (and the power
                # factor to 1), a convention the reference does not follow.
                continue
            checks = [("U", [v[1], v[2], v[3]], w.u, 0.001 * NOMINAL),
                      ("ULL", [v[5], v[6], v[7]], w.ull, 0.001 * NOMINAL * 3 ** 0.5),
                      ("I", [v[10], v[11], v[12]], w.i, 0.001 * 5.0),
                      ("P", [v[17], v[18], v[19]], w.p, 0.001 * NOMINAL * 5.0),
                      ("S", [v[27], v[28], v[29]], w.s, 0.001 * NOMINAL * 5.0),
                      ("Q", [v[22], v[23], v[24]], w.q, 0.002 * NOMINAL * 5.0),
                      ("PF", [v[33], v[34], v[35]], w.pf, 0.002),
                      ("f", [v[31]], [w.frequency], 0.010)]
            for name, got, want, tolerance in checks:
                if any(numpy.isnan(want)):
                    continue
                if name == "Q":
                    got = [g if defined else abs(g) for g, defined in zip(got, w.q_sign_defined)]
                    want = [q if defined else abs(q) for q, defined in zip(want, w.q_sign_defined)]
                d = max(abs(a - b) for a, b in zip(got, want))
                if d > worst.get(name, (0.0, 0.0, 0.0))[0]:
                    worst[name] = d, tolerance, self.elapsed(stamp)
        print("10-period worst deviations:", worst)
        for name, (d, tolerance, at) in worst.items():
            self.assertLessEqual(d, tolerance, "%s at %.3f s" % (name, at))

    def windows_of(self, name, stationary=False):
        """(record, reference window) of every record of an item after the
        ten-minute tick that the recorded samples cover; stationary: none
        of a window that an event touches."""
        windows = self.windows()
        after = self.tick()[0] + 0.5
        spans = [(self.utc(s - 0.05), self.utc(s + d + 0.3)) for _k, _c, s, d, _l in EVENTS]
        out = []
        for record in self.recorder.get(name):
            if record[0] > after:
                w = pq_reference.window_for_stamp(windows, record[0])
                if w is None:
                    continue
                if stationary and any(w.t0 < b and w.t_last > a for a, b in spans):
                    continue
                out.append((record, w))
        return out

    def test_2b_spectrum_against_the_reference(self):
        # IEC 61000-4-7 class I: 5 % of the reading, at least 0.05 % of the
        # nominal voltage (0.15 % of the nominal current) for small ones.
        worst = {}

        def note(what, got, want, tolerance, at):
            d = abs(got - want)
            kept = worst.get(what)
            if kept is None or d / tolerance > kept[0] / kept[1]:
                worst[what] = (d, tolerance, at, got, want)

        for name, channel in HARMONICS.items():
            voltage = channel < 4
            records = self.windows_of(name, stationary=True)
            self.assertGreater(len(records), 100, name)
            for (stamp, _q, v), w in records:
                # Voltages in percent of their fundamental, currents of the
                # nominal current (5 A).
                base = w.subgroups[1, channel] if voltage else 5.0
                for h in range(2, 51):
                    want = 100.0 * w.subgroups[h, channel] / base
                    tolerance = max(0.05 * want, 0.05 * NOMINAL / base if voltage else 0.15 * 5.0 / base)
                    note("%s H2-H50" % name, v[h], want, tolerance, self.elapsed(stamp))
        for name, channel in INTERHARMONICS.items():
            for (stamp, _q, v), w in self.windows_of(name, stationary=True):
                base = w.subgroups[1, channel]
                for h in range(1, 50):
                    want = 100.0 * w.interharmonic_groups[h, channel] / base
                    note("%s" % name, v[h], want, max(0.05 * want, 0.05 * NOMINAL / base), self.elapsed(stamp))
        for (stamp, _q, v), w in self.windows_of("rms.fft.out", stationary=True):
            for k in range(3):
                note("THDS U%d" % (k + 1), v[67 + k], w.thds[k], max(0.05 * w.thds[k], 0.05), self.elapsed(stamp))
                note("THD U%d" % (k + 1), v[55 + k], w.thd_lines[k], max(0.05 * w.thd_lines[k], 0.05), self.elapsed(stamp))
            note("unbalance u2/u1", v[51], w.unbalance, 0.15, self.elapsed(stamp))
        burst = [(r, w) for r, w in self.windows_of("rms.fft.mains_signalling")
                 if self.utc(SIGNAL_BURST[0] + 0.3) < w.t0 and w.t_last < self.utc(SIGNAL_BURST[0] + SIGNAL_BURST[1])]
        self.assertGreater(len(burst), 5)
        for (stamp, _q, v), w in burst:
            for k in range(3):
                note("mains signalling U%d" % (k + 1), v[k], w.mains_signalling[k], 0.001 * NOMINAL, self.elapsed(stamp))
        print("spectrum, worst against the tolerance:")
        for what, (d, tolerance, at, got, want) in sorted(worst.items()):
            print("  %-40s %.4f of %.4f at %.2f s (%.4f, reference %.4f)" % (what, d, tolerance, at, got, want))
        for what, (d, tolerance, at, got, want) in worst.items():
            self.assertLessEqual(d, tolerance, "%s at %.2f s: %r, reference %r" % (what, at, got, want))

    def test_2c_three_second_and_ten_minute_means_against_the_reference(self):
        # The instrument's network has the means of every voltage and current
        # (and of the frequency over ten minutes).
        self.assertEqual(sorted(MEANS), sorted(ALL_MEANS))
        print("means checked: %s" % sorted(MEANS))
        windows = self.windows()
        samples = self.samples()
        boundary, tick = self.tick()
        ten_period = self.recorder.get("rms.rms.out")
        figures = {}
        for name, index in MEANS.items():
            records = [r for r in self.recorder.get(name) if r[0] > 0]
            self.assertTrue(records, name)
            checked = 0
            for stamp, _q, v in records:
                if name.startswith("mean_3s") and stamp >= boundary + 3.0 - 1e-6 and stamp <= windows[-1].t_last:
                    # A record at or after the interval's end closes it and
                    # is its last value.
                    close = next(k for k, w in enumerate(windows) if w.t_last >= stamp - 1e-6)
                    # It opens after the window that closed the interval
                    # before; the one that closed the last interval before
                    # the tick is the old grid's, not among these windows,
                    # so the first interval after it opens with the first.
                    if stamp < boundary + 3.0 + 1e-3:
                        opened = -1
                    else:
                        opened = next(k for k, w in enumerate(windows) if w.t_last >= stamp - 3.0 - 1e-6)
                    want = pq_reference.quadratic_mean([self.quantity(w, index) for w in windows[opened + 1:close + 1]])
                elif name.startswith("mean_10min") and abs(stamp - boundary) < 1e-3:
                    # The interval the clock step began, up to the boundary:
                    # the 10-period windows the program closed in it.
                    step_utc = self.utc(STEP_AT)
                    inside = [r[0] for r in ten_period if step_utc < r[0] <= boundary + 1e-6]
                    self.assertGreater(len(inside), 20, name)
                    values = []
                    for t in inside:
                        last = samples.first_at(t)
                        if index == 31:
                            # The frequency from the zero crossings on the
                            # signal's own time: the first window holds
                            # samples from before the clock step.
                            values.append(pq_reference.crossing_frequency(
                                self.signal_times(last - 3599, last + 1), samples.values[last - 3599:last + 1, 0]))
                            continue
                        values.append(self.quantity(pq_reference.Window(samples, last - 3599, 3600, 10), index))
                    want = pq_reference.quadratic_mean(values)
                else:
                    continue
                tolerance = 0.001 * (NOMINAL * (3 ** 0.5 if 5 <= index <= 7 else 1.0) if index < 10 else
                                     (5.0 if index < 31 else 10.0))
                d = abs(v[0] - want)
                figures[name] = max(figures.get(name, 0.0), d)
                self.assertLessEqual(d, tolerance, "%s at %.1f s: %r, reference %r" % (name, self.elapsed(stamp), v[0],
                                                                                       want))
                checked += 1
            self.assertGreater(checked, 0, "%s: %r" % (name, [(self.elapsed(r[0]), r[2]) for r in records[-5:]]))
        print("means, worst deviations:", {k: round(v, 5) for k, v in figures.items()})

    @classmethod
    def signal_times(cls, a, b):
        """Signal seconds of the recorded samples a to b - 1 (the clock step
        taken out)."""
        first, step = cls.clock()
        t = cls.samples().t[a:b]
        return numpy.where(t >= first + STEP_AT + step - 1e-6, t - step, t) - first

    @staticmethod
    def quantity(w, index):
        if 1 <= index <= 3:
            return w.u[index - 1]
        if 5 <= index <= 7:
            return w.ull[index - 5]
        if 10 <= index <= 12:
            return w.i[index - 10]
        if index == 31:
            return w.frequency
        raise KeyError(index)

    def test_3_meters_count_the_reference_energy_and_keep_across_the_restart(self):
        self.assertEqual(self.restart_code, 0)
        # Every meter and counter comes back as it was at the stop: the
        # register the stop wrote, never less than before it.
        self.assertTrue({METER, "meter_sum.meter_p.out", "opcnt.opsecs.value_counter"} <= set(self.kept_items),
                        self.kept_items)
        for name in self.kept_items:
            with self.subTest(item=name):
                before = self.before_restart[name][2][0]
                after = self.after_restart[name][2][0]
                self.assertGreaterEqual(after, before)
                # At most what a few seconds at the simulated load add.
                self.assertLessEqual(after - before, 5.0 if name.startswith("meter") else 3)
        # The import meter's register: what the windows between two of its
        # records held of the reference's active power.
        windows = self.windows()
        records = [r for r in self.recorder.get(METER) if self.tick()[0] + 1.0 < r[0] <= windows[-1].t_last]
        self.assertGreater(len(records), 100)
        first, last = records[0], records[-1]
        a = windows.index(pq_reference.window_for_stamp(windows, first[0]))
        b = windows.index(pq_reference.window_for_stamp(windows, last[0]))
        want = pq_reference.energy(windows[a + 1:b + 1])
        grown = last[2][0] - first[2][0]
        print("import energy over %.1f s: %.4f Wh, reference %.4f Wh (%.4f %%)"
              % (last[0] - first[0], grown, want, 100.0 * (grown - want) / want))
        self.assertAlmostEqual(grown, want, delta=0.001 * want)

    # ---- Modbus

    def register_groups(self, table):
        """{first register: [byte offset of each register's word]} of a
        read table of the register library (its generated entries)."""
        groups = {}
        with open(os.environ["OX_MB_ENTRIES"]) as f:
            rows = csv.DictReader(f)
            for row in rows:
                if row["table"] == table:
                    groups.setdefault(int(row["first"]), []).append(int(row["offset"]))
        return groups

    def words(self, offsets):
        """The image's 16-bit words at the offsets, under one hold."""
        image = self.inst.image
        image.lock.acquire(5)
        try:
            return [struct.unpack("<H", image.memory.read(2, o))[0] for o in offsets]
        finally:
            image.lock.release()

    # What the server logs when it cannot take an image's lock within its
    # time-out; it then answers "busy" (6).
    LOCK_TIMED_OUT = "Cannot lock shared memory"

    def ask(self, client, what, first, request):
        """The answer to a request (a call on the client), or None when it
        is to be asked again, each such one recorded with what shows it was
        due: no answer within the master's time-out (the master waited all
        of it, and the answer that comes late is taken off the line, so that
        the next request does not get it), or the server's "busy" (6),
        counted against the lock time-outs that the server logged."""
        began = time.monotonic()
        answer = request()
        waited = time.monotonic() - began
        if isinstance(answer, ModbusIOException):
            timeout = client.params.timeout
            self.assertGreaterEqual(waited, timeout - 0.05, "%s: request at %d: %r after %.2f s, within the %d s "
                                    "time-out" % (what, first, answer, waited, timeout))
            late = self.late_answer(client, what, first, str(answer))
            # A whole late answer's function code: after the address (RTU)
            # or the MBAP header (TCP); an exception answer sets its high bit.
            at = 1 if hasattr(client.socket, "in_waiting") else 7
            whole = "no response" in str(answer).lower()
            late_code = late[at + 1] if whole and len(late) > at + 1 and late[at] & 0x80 else None
            self.unanswered.append((what, first, "none in %.1f s" % waited, late.hex(), late_code))
            return None
        code = getattr(answer, "exception_code", None) if answer.isError() else None
        if code == 6:
            self.unanswered.append((what, first, "answered", None, code))
            return None
        return answer

    def late_answer(self, client, what, first, why, within=60.0):
        """The bytes of the answer that came after the master's time-out,
        read off the line up to a silence of half a second: a whole answer
        from slave 1 (an RTU frame with its CRC, or a TCP frame with the
        request's transaction id) when the master had got none of it."""
        sock = client.socket
        fd = sock.fileno()
        got = b""
        end = time.monotonic() + within
        while time.monotonic() < end:
            ready = select.select([fd], [], [], 0.5 if got else max(0.0, end - time.monotonic()))[0]
            if not ready:
                if got:
                    break
                continue
            chunk = sock.read(sock.in_waiting or 1) if hasattr(sock, "in_waiting") else sock.recv(4096)
            if not chunk:
                break
            got += chunk
        self.assertTrue(got, "%s: request at %d: %s, and no answer came within %.0f s after it" % (what, first, why, within))
        if "no response" in why.lower():
            if hasattr(sock, "in_waiting"):
                from pymodbus.utilities import checkCRC
                whole = len(got) >= 5 and got[0] == 1 and checkCRC(got[:-2], got[-2] << 8 | got[-1])
            else:
                whole = (len(got) >= 9 and struct.unpack(">HHH", got[:6]) == (client.transaction.tid, 0, len(got) - 6)
                         and got[6] == 1)
            self.assertTrue(whole, "%s: request at %d: the late answer %s is no whole answer" % (what, first, got.hex()))
        return got

    def check_groups(self, client, what):
        """Every register and coil group read once; each register the image's
        word it maps (the image read before and after, values move), each
        coil the first word of its item nonzero."""
        registers = self.register_groups("read")
        coils = self.register_groups("coilRead")
        self.assertGreater(len(registers), 400)
        counted = 0
        for first, offsets in sorted(registers.items()):
            for at in range(0, len(offsets), 120):
                part = offsets[at:at + 120]
                wrong = ["no answer"]
                for _attempt in range(10):
                    before = self.words(part)
                    answer = self.ask(client, what, first + at,
                                      lambda: client.read_holding_registers(first - 1 + at, len(part), slave=1))
                    after = self.words(part)
                    if answer is None:
                        continue
                    self.assertFalse(answer.isError(), "%s: registers %d+%d: %r, exception %r"
                                     % (what, first + at, len(part), answer, getattr(answer, "exception_code", None)))
                    wrong = [k for k, r in enumerate(answer.registers) if r != before[k] and r != after[k]]
                    if not wrong:
                        break
                self.assertEqual(wrong, [], "%s: registers %d+%d differ from the image" % (what, first + at, len(part)))
                counted += len(part)
        for first, offsets in sorted(coils.items()):
            got, before, after = [None], [False], [False]
            for _attempt in range(10):
                before = [w != 0 for w in self.words(offsets)]
                answer = self.ask(client, what, first, lambda: client.read_coils(first - 1, len(offsets), slave=1))
                after = [w != 0 for w in self.words(offsets)]
                if answer is None:
                    continue
                self.assertFalse(answer.isError(), "%s: coils %d: %r, exception %r"
                                 % (what, first, answer, getattr(answer, "exception_code", None)))
                got = list(answer.bits[:len(offsets)])
                if all(g in (b, a) for g, b, a in zip(got, before, after)):
                    break
            self.assertTrue(all(g in (b, a) for g, b, a in zip(got, before, after)), "%s: coils %d" % (what, first))
            counted += len(offsets)
        return counted

    def test_4_modbus_tcp_and_rtu_serve_every_register_group_as_the_image_holds_it(self):
        from pymodbus.client import ModbusSerialClient, ModbusTcpClient
        self.unanswered = []
        logs = {"TCP": "/ox-modbus-server-tcp.log", "RTU": "/ox-modbus-server-rtu.log"}
        logged = {what: len(self.inst.text(log)) for what, log in logs.items()}
        # A master that waits out its time-out keeps the line: the answer
        # that comes late is read off it before the next request.
        tcp = ModbusTcpClient("127.0.0.1", port=502, timeout=5, reset_socket=False)
        self.assertTrue(wait_until(tcp.connect, 60), self.inst.text("/ox-modbus-server-tcp.log")[-2000:])
        self.addCleanup(tcp.close)
        n = self.check_groups(tcp, "TCP")
        rtu = ModbusSerialClient(port=self.inst.path("/dev/ttyMaster"), baudrate=115200, parity="N", stopbits=1,
                                 bytesize=8, timeout=2, reset_socket=False)
        self.assertTrue(rtu.connect())
        self.addCleanup(rtu.close)
        self.assertEqual(self.check_groups(rtu, "RTU"), n)
        print("Modbus: %d registers and coils over TCP and over RTU; requests asked again: %r"
              % (n, self.unanswered))
        # Each request asked again was due: one that went unanswered was
        # waited for up to the time-out and answered late (ask), and every
        # exception answer (in time or late) stands for a lock time-out the
        # server logged.
        for what, log in logs.items():
            with self.subTest(server=what):
                timed_out = self.inst.text(log)[logged[what]:].count(self.LOCK_TIMED_OUT)
                busy = [u for u in self.unanswered if u[0] == what and u[4] is not None]
                self.assertLessEqual(len(busy), timed_out, busy)

    # ---- the sensors' hub

    def test_5_the_three_sensors_reach_their_items_and_the_three_phase_module(self):
        self.assertIsNone(self.sensors_missing)
        got = self.sensors
        total = 0.0
        for n, sensor in enumerate(CENTRAL["sensors"], start=1):
            with self.subTest(sensor=n):
                _t, quality, v = got["xsn.xsn%d.out" % n]
                # The ten-minute tick marks a record at a ten-minute boundary
                # (of whichever clock the run is on then); the value is good.
                self.assertEqual(quality & ~TEN_MINUTE_TICK, 0)
                self.assertAlmostEqual(v[0], sensor["rms"], delta=0.01)
                lag = SCENARIO["channels"]["U%d" % n]["angle"] - sensor["phase"]
                p = NOMINAL * sensor["rms"] * numpy.cos(numpy.radians(lag))
                self.assertAlmostEqual(v[1], p, delta=0.005 * NOMINAL * sensor["rms"])
                total += p
        self.assertAlmostEqual(got["xsn.xsn_system1.out"][2][13], total, delta=0.01 * total)

    def test_5b_the_profinet_controller_receives_the_mapped_items(self):
        # The controller's AR plugs 5001-5004 (rms.rms.out 0 to 3, floats)
        # and 5221 (the active energy's high tariff, a double); each output
        # image carries the system state and those values big-endian, copied
        # from one record of each item.
        images = self.inst.profinet_images()
        self.assertGreaterEqual(len(images), 4, images)
        decoded = [(n, struct.unpack_from(">I4f", d), struct.unpack_from(">d", d, 20)[0]) for n, d in images]

        keys = {"rms.rms.out": [tuple(v[1:]) for _n, v, _e in decoded], METER: [e for _n, _v, e in decoded]}

        def value_key(name, record):
            return tuple(record[2][:4]) if name == "rms.rms.out" else record[2][0]

        def unmatched():
            found = {name: {value_key(name, r) for r in self.recorder.get(name)} for name in keys}
            return [(name, k, decoded[k][0], key) for name, image_keys in keys.items()
                    for k, key in enumerate(image_keys) if key not in found[name]]

        def missed_there(name, k):
            # The recorder polls every few milliseconds; held back longer
            # than the item's period (a loaded machine), it misses a record
            # that the gateway copied. An image whose values it never saw is
            # accepted only where its own records show that miss: a gap of
            # more than one and a half periods between the records of the
            # images next to it.
            records = self.recorder.get(name)
            at = {value_key(name, r): i for i, r in enumerate(records)}
            image_keys = keys[name]
            before = next((at[image_keys[j]] for j in range(k - 1, -1, -1) if image_keys[j] in at), None)
            after = next((at[image_keys[j]] for j in range(k + 1, len(image_keys)) if image_keys[j] in at), None)
            if before is None and after is None:
                return False
            low = before if before is not None else max(after - 1, 0)
            high = after if after is not None else min(before + 1, len(records) - 1)
            spacing = sorted(b[0] - a[0] for a, b in zip(records, records[1:]))
            if not spacing or high <= low:
                return False
            period = spacing[len(spacing) // 2]
            return any(records[i + 1][0] - records[i][0] > 1.5 * period for i in range(low, high))
        # The recorder may take the newest record a little after the gateway.
        wait_until(lambda: not unmatched(), 10)
        self.assertEqual([u for u in unmatched() if not missed_there(u[0], u[1])], [], unmatched())
        self.assertTrue(all(v[0] & 0x1 for _n, v, _e in decoded), "fresh data in every image")
        self.assertEqual({v[0] & 0x2 for _n, v, _e in decoded}, {0, 2}, "the life bit toggles")
        # U1N of the newest image: the mains, not an empty value.
        self.assertGreater(decoded[-1][1][2], 0.5 * NOMINAL)

    # ---- the stop

    def test_6_sigterm_ends_every_program_cleanly(self):
        inst = self.inst
        # The start's order: the services the boot starts, the measurement
        # program, the simulator it starts, the hub, the display service.
        order = [name for name, _pid, _t in inst.started]
        self.assertEqual(order, ["ox-modbus-server-tcp", "ox-modbus-server-rtu", "ox-hx7400", "ox-simulator",
                                 "ox-xsn-central", "ox-dimmer", "ox-profinet-lb6100lb8100hx7400"])
        times = [t for _name, _pid, t in inst.started]
        self.assertTrue(all(t is not None for t in times), inst.started)
        self.assertEqual(times, sorted(times), inst.started)
        pids = {"ox-hx7400": inst.hx.proc.pid, "ox-xsn-central": inst.hub.pid, "ox-dimmer": inst.dimmer.pid,
                "xsn-central": inst.central.pid, "ox-profinet-lb6100lb8100hx7400": inst.profinet.pid,
                "ox-netx-simulator": inst.netx.pid}
        codes = inst.stop()
        self.assertEqual(codes, {"ox-profinet-lb6100lb8100hx7400": 0, "ox-netx-simulator": 0, "ox-dimmer": 0,
                                 "ox-xsn-central": 0, "xsn-central": 0, "ox-hx7400": 0})
        self.assertFalse(os.path.exists(inst.path("/run/ox-profinet")), "the gateway's runtime files removed")
        pids.update({k: v for k, v in inst.service_pids.items() if v})
        self.assertEqual(set(inst.service_pids), {"ox-modbus-server-tcp", "ox-modbus-server-rtu", "ox-simulator"})
        self.assertTrue(all(inst.service_pids.values()), inst.service_pids)
        self.assertEqual([name for name, pid in pids.items() if instrument.pid_alive(pid)], [], "no process left")
        logs = {"ox-hx7400": inst.log(), "ox-xsn-central": inst.text("/xsn-hub.log"),
                "ox-dimmer": inst.text("/dimmer.log"), "ox-profinet-lb6100lb8100hx7400": inst.text("/profinet.log"),
                "ox-modbus-server-tcp": inst.text("/ox-modbus-server-tcp.log"),
                "ox-modbus-server-rtu": inst.text("/ox-modbus-server-rtu.log"),
                "ox-simulator": inst.text("/var/log/ox-simulator.log")}
        for name, text in logs.items():
            with self.subTest(program=name):
                for fault in instrument.STOP_FAULTS:
                    self.assertNotIn(fault, text)
        self.assertIn("Terminating with exit code 0", logs["ox-modbus-server-tcp"])
        self.assertIn("Terminating with exit code 0", logs["ox-modbus-server-rtu"])
        self.assertIn("Terminating with exit code 0", logs["ox-profinet-lb6100lb8100hx7400"])
        self.assertIn("ox-simulator: stopped", logs["ox-simulator"])
        # No core dump anywhere in the root or beside the test.
        cores = [os.path.join(d, f) for top in (inst.root.dir, os.getcwd()) for d, _s, files in os.walk(top)
                 for f in files if f == "core" or f.startswith("core.")]
        self.assertEqual(cores, [])
        # Every database closed whole.
        databases = [os.path.join(d, f) for d, _s, files in os.walk(inst.root.dir) for f in files
                     if f.endswith(".db")]
        self.assertTrue(databases)
        for path in databases:
            with self.subTest(database=os.path.relpath(path, inst.root.dir)):
                con = sqlite3.connect(path)
                try:
                    self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
                finally:
                    con.close()
                self.assertFalse(os.path.exists(path + "-journal"))
                self.assertFalse(os.path.exists(path + "-wal") and os.path.getsize(path + "-wal") > 0)


if __name__ == "__main__":
    unittest.main()
