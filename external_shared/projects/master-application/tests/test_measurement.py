"""The measurement chain end to end: the sampling simulator, started by the
running program through the root's service script, feeds the acquisition
and the RMS module of ox-hx7400, which paces the spectrum module; the scope
buffer and the distortion powers follow the spectrum. What they emit is
watched through receiver channels linked into this build of the program
(one file per observed output below the root), through the process image,
read the way the instrument's other programs read it (segment and
semaphore), and through the FRAM image and the audit log.

The simulator runs as fast as the program takes the samples (its slowest
reader of the sample rings holds it), so every rate here is counted in
signal time (the records' time stamps), never in wall time."""
import calendar
import cmath
import json
import math
import os
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import option_chips
import program_root
from program_root import wait_for

HX7400 = os.environ["OX_HX7400"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
RATE = 18000.0
RING = 21600
MODULE_RESET = 0x80000
CONFIG_CHANGED = 0x40000
TEN_MINUTE_TICK = 0x10
INTERVAL_INCOMPLETE = 0x20000

# The receiver channels: name, class, observed output.
PROBES = [
    ("samples", "ProbeItq", "rms.adcReader.samples_available"),
    ("sampling_frequency", "ProbeVtq", "rms.adcReader.sampling_frequency"),
    ("out", "ProbeVtq", "rms.rms.out"),
    ("rms_1_2", "ProbeRms1_2", "rms.rms.rms_1_2"),
    ("tick100ms", "ProbeEtq", "rms.rms.100mstick"),
    ("sectick", "ProbeEtq", "rms.rms.sectick"),
    ("systemfrequency", "ProbeVtq", "rms.rms.systemfrequency"),
    ("trigger", "ProbeItq", "rms.rms.10_12_period_trigger"),
    ("interval_count", "ProbeVtq", "rms.rms.interval_count"),
    ("pinst", "ProbeVtq", "rms.flicker_u1n.pinst"),
    ("pinst_u12", "ProbeVtq", "rms.flicker_u12.pinst"),
    ("pst", "ProbeVtq", "rms.flicker_u1n.pst"),
    ("rcm_out", "ProbeVtq", "rcm.rcm1_1.out"),
    ("temp_out", "ProbeVtq", "temp.temp1_1.out"),
    ("zero_crossing", "ProbeItq", "rms.fft.h1_zero_crossing"),
]

ITEMS = ["rms.adcReader.offset", "rms.adcReader.frequency", "rms.adcReader.frequency_10s",
         "rms.adcReader.sampling_frequency",
         "rms.rms.out", "rms.rms.out_qdr1", "rms.rms.out_qdr2", "rms.rms.out_qdr3", "rms.rms.out_qdr4",
         "rms.rms.current_quadrant", "rms.rms.out_uxn", "rms.rms.systemfrequency", "rms.rms.interval_count",
         "rms.rms.nominalvalues", "rms.rms.measurement_info"]
SPECTRUM_ITEMS = ["rms.fft.harm_u1n", "rms.fft.harm_u2n", "rms.fft.harm_u3n", "rms.fft.harm_i1", "rms.fft.phi_u1n",
                  "rms.fft.int_harm_grp_u1n", "rms.fft.out", "rms.fft.phasorangle", "rms.fft.mains_signalling",
                  "rms.fft.out_qdr1", "rms.fft.out_qdr2", "rms.fft.thd_u1n_max", "rms.fft.harm_u1n_max",
                  "rms.fft.thd_u12_max", "rms.fft.harm_complex", "rms.scope_buffer.scopebuffer",
                  "deformed_power.d.out", "deformed_power.d1.out"]
FRAM_DECODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "components",
                           "core-system", "tests", "nonvolatile", "fram_decode.py")


def scenario(frequency, offset=0.0, start="2027-01-01T00:00:07Z", clock_steps=()):
    """Three-phase 230 V, 5 A lagging by 30 degrees, in the 1-2-3 sense,
    without noise, harmonics or events, free-running; the real-time
    clock set forward by each (at, step) of clock_steps."""
    doc = {
        "name": "test %g Hz" % frequency,
        "frequency": frequency,
        "start": start,
        # As fast as the program takes the samples: the slowest reader of
        # the sample rings (RMS, spectrum, flicker) holds the stream, so a
        # starved module thread loses no block on a busy machine.
        "pacing": "fast",
        "channels": {
            "U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
            "U3": {"rms": 230.0, "angle": 120},
            "I1": {"rms": 5.0, "angle": -30}, "I2": {"rms": 5.0, "angle": -150},
            "I3": {"rms": 5.0, "angle": 90},
        },
    }
    if offset:
        doc["frequencyOffset"] = offset
    if clock_steps:
        doc["clockSteps"] = [{"at": at, "step": step} for at, step in clock_steps]
    return doc


def scenario_start(doc):
    """The scenario's start as seconds since the epoch."""
    return calendar.timegm(time.strptime(doc["start"], "%Y-%m-%dT%H:%M:%SZ"))


def phasor(doc, channel):
    c = doc["channels"].get(channel, {"rms": 0.0})
    return cmath.rect(1.0, math.radians(c.get("angle", 0.0)))


def t(sec, nsec):
    return sec + nsec * 1e-9


class Records:
    """The lines one receiver channel wrote, parsed."""

    def __init__(self, path):
        self.rows = [line.split() for line in program_root.whole_lines(path)]

    def times(self):
        return [t(int(r[0]), int(r[1])) for r in self.rows]

    def qualities(self):
        return [int(r[2], 16) for r in self.rows]

    @staticmethod
    def values(row):
        return [float(v) for v in row[4:]]


# Quantities a four-wire system (type 10) does not publish: the reference
# voltage and current, UNE and IN, everything of the fourth power path and
# the reference voltage's minimum, maximum and deviations.
UNPUBLISHED_TYPE_10 = {0, 4, 9, 13, 20, 25, 30, 36, 41, 46, 62, 69, 76, 83, 101, 105, 109, 113}


def expected_out(u, i, phi_deg, frequency):
    """The 116 interval values of a balanced star system (type 10): phase
    voltage u, currents i lagging by phi; with the unit scale of each value
    for the tolerances."""
    phi = math.radians(phi_deg)
    ull = u * math.sqrt(3.0)
    p, q, s = u * i * math.cos(phi), u * i * math.sin(phi), u * i
    pf, qs, lf = p / s, q / s, 1.0 - p / s
    v = [0.0] * 116
    scale = [1.0] * 116
    V, A, W = u, i, s

    def put(index, value, unit):
        v[index] = value
        scale[index] = unit

    put(0, u, V)
    for k in (1, 2, 3):
        put(k, u, V)
    put(4, 0.0, V)
    for k in (5, 6, 7):
        put(k, ull, V)
    put(8, 0.0, V)
    put(9, i, A)
    for k in (10, 11, 12):
        put(k, i, A)
    for k in (13, 14, 15):
        put(k, 0.0, A)
    put(16, 3 * p, W)
    for k in (17, 18, 19):
        put(k, p, W)
    put(20, 0.0, W)
    put(21, 3 * q, W)
    for k in (22, 23, 24):
        put(k, q, W)
    put(25, 0.0, W)
    put(26, 3 * s, W)
    for k in (27, 28, 29):
        put(k, s, W)
    put(30, 0.0, W)
    put(31, frequency, frequency)
    for k in (32, 33, 34, 35):
        put(k, pf, 1.0)
    put(36, 1.0, 1.0)
    for k in (37, 38, 39, 40):
        put(k, qs, 1.0)
    put(41, 0.0, 1.0)
    for k in (42, 43, 44, 45):
        put(k, lf, 1.0)
    put(46, 0.0, 1.0)
    put(47, u, V)
    put(48, i, A)
    put(49, i, A)
    put(50, 0.0, V)
    put(51, 0.0, A)
    put(52, u, V)
    put(53, 0.0, V)
    put(54, 0.0, V)
    put(55, i, A)
    put(56, 0.0, A)
    put(57, 0.0, A)
    for k in (58, 59, 60, 61):
        put(k, 0.0, 100.0)
    # Minimum and maximum against the nominal voltages (230 V and the
    # star system's line voltage), then the deviations in percent.
    nominal = [u, u, u, u, ull, ull, ull]
    for n, k in enumerate(range(62, 69)):
        put(k, nominal[n], V)
    for n, k in enumerate(range(69, 76)):
        put(k, nominal[n], V)
    for k in range(76, 90):
        put(k, 0.0, 100.0)
    put(90, 3 * q, W)
    for k in (91, 92, 93):
        put(k, 0.0, W)
    put(94, 3 * p, W)
    put(95, 0.0, W)
    put(96, 3 * q, W)
    put(97, 0.0, W)
    for k in (98, 99, 100):
        put(k, p, W)
    for k in range(101, 106):
        put(k, 0.0, W)
    for k in (106, 107, 108):
        put(k, q, W)
    for k in range(109, 114):
        put(k, 0.0, W)
    put(114, u, V)
    put(115, ull, V)
    for k in UNPUBLISHED_TYPE_10:
        v[k] = 0.0
    return v, scale


class MeasurementCase(program_root.RootCase):
    """A case with a root of its own: the deploy meta data with the
    receiver channels, the deployed user settings with the sampling
    simulator, the option board's chips; the program started on a scenario
    and the signal time followed through the block notices."""

    def setUp(self):
        # A root of its own below the test-root base (the simulator's socket
        # lies below it, at whatever depth), kept for a look only when its
        # case failed.
        self.make_root(meta=None, measured_values=False)
        self.write_meta()
        self.user = program_root.deployed_user()
        values = self.user["values"]
        for channel in ("rms.adcReader", "rms.container"):
            values.update({
                channel + ".adcSimStartup": 0,
                channel + ".adcSimEnablePersistent": 1,
                channel + ".adcSimDevice": "/dev/adc-sim",
            })
        for name, _kind, source in PROBES:
            values["probe.%s.in.config" % name] = source
        # The option board of the deployed meta data.
        self.chips = self.test_root.start_chips()

    # ---- helpers

    def write_meta(self):
        """The deploy meta data with a module of receiver channels; the XML
        form only (one form is enough)."""
        tree = program_root.deployed_meta()
        modules = tree.getroot().find("system/modules")
        probe = ET.SubElement(modules, "module", name="probe", type="Probe", thread="ProbeThread")
        for name, kind, _source in PROBES:
            pointer = {"ProbeItq": ("itq", "ItqPointer"), "ProbeVtq": ("vtq", "VtqPointer"),
                       "ProbeEtq": ("etq", "EtqPointer"), "ProbeRms1_2": ("rms1_2Xtq", "Rms1_2XtqPointer")}[kind]
            channel = ET.SubElement(probe, "channel", name=name, type=kind, thread="ProbeThread")
            ET.SubElement(channel, "input", contentType=pointer[0], name="in",
                          slotSignature="slotIn(%s)" % pointer[1])
        self.test_root.write_meta(tree)

    def start(self, scenario_doc, frequency_setting=0, sampling_sync=0):
        with open(self.path("/scenario.json"), "w") as f:
            json.dump(scenario_doc, f)
        for key in list(self.user["values"]):
            if key.startswith("rms.") and key.endswith(".SystemFrequency"):
                self.user["values"][key] = frequency_setting
            if key.startswith("rms.") and key.endswith(".adjustFrequency"):
                self.user["values"][key] = 60.0 if frequency_setting else 50.0
            if key.startswith("rms.") and key.endswith(".SamplingSync"):
                # 1: the sampling rate follows the signal's frequency.
                self.user["values"][key] = sampling_sync
        self.test_root.write_user(self.user)
        self.start_program(HX7400, append=False, wait=False)

    def probe(self, name):
        return Records(self.path("/tmp/probe/probe.%s.log" % name))

    def signal_seconds(self):
        """Signal time covered by the block notices so far."""
        times = self.probe("samples").times()
        return times[-1] - times[0] if len(times) > 1 else 0.0

    def run_until(self, seconds, timeout=300):
        ok = wait_for(lambda: self.signal_seconds() >= seconds or self.proc.poll() is not None, timeout, 0.2)
        if self.proc.poll() is not None:
            self.fail("the program ended:\n" + self.log()[-4000:])
        if not ok:
            sim_log = self.path("/var/log/ox-simulator.log")
            tail = open(sim_log).read()[-2000:] if os.path.exists(sim_log) else "(no simulator log)"
            self.fail("no %g s of signal after %d s (%g s):\n%s\n%s" %
                      (seconds, timeout, self.signal_seconds(), self.log()[-3000:], tail))

    def wait_rows(self, name, count, timeout=120):
        """Waits until a receiver channel has written count records: the
        RMS thread may be behind the acquisition."""
        ok = wait_for(lambda: len(self.probe(name).rows) >= count or self.proc.poll() is not None, timeout, 0.1)
        if not ok or self.proc.poll() is not None:
            self.fail("%s: %d of %d records after %d s:\n%s" %
                      (name, len(self.probe(name).rows), count, timeout, self.log()[-3000:]))

    def wait_signal_time(self, name, when, timeout=120):
        """Waits until a receiver channel has written a record stamped at or
        after the signal time `when`."""
        reached = lambda: any(x >= when for x in self.probe(name).times()[-3:])
        ok = wait_for(lambda: reached() or self.proc.poll() is not None, timeout, 0.1)
        if not ok or self.proc.poll() is not None:
            self.fail("%s: no record at or after %r after %d s:\n%s" % (name, when, timeout, self.log()[-3000:]))

    def stop(self):
        code = self.program.terminate(timeout=60)
        self.assertEqual(code, 0, self.log()[-3000:])


class MeasurementTest(MeasurementCase):
    def check_simulated_start(self):
        """The simulator's start, pending while the acquisition first opens
        its socket, is said at most once at INFO by each reader; none of the
        failures of a missing device is reported."""
        text = self.log()
        for failure in ("Can not open File", "mDevice == nullptr", "device not open"):
            self.assertNotIn(failure, text)
        # Once for each driver reader: the acquisition's and the trigger
        # container's.
        waits = [line for line in text.splitlines() if "Waiting for the sampling simulator to serve" in line]
        self.assertLessEqual(len([w for w in waits if "TriggerContainer" not in w]), 1)
        self.assertLessEqual(len([w for w in waits if "TriggerContainer" in w]), 1)

    def image(self, names=ITEMS):
        """Every named item's record (time, quality, values) from the process
        image, taken under its semaphore. A complex record gives complex
        values; a scope block gives (start time, quality, (end time, number
        of samples, eight channels of 720 samples, start seconds and
        nanoseconds))."""
        import sysv_ipc
        out = subprocess.run(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                              "getSharedMemoryKey"], check=True, capture_output=True, text=True)
        key = int(out.stdout.split()[1])
        table = program_root.item_table(ITEMS_CSV)
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        result = {}
        lock.acquire(5)
        try:
            for name in names:
                kind, count, offset = table[name]
                sec, nsec, quality = struct.unpack("<iiI", memory.read(12, offset))
                if kind == "ScopePointer":
                    end_sec, end_nsec, samples = struct.unpack("<iiI", memory.read(12, offset + 12))
                    data = struct.unpack("<5760f", memory.read(4 * 5760, offset + 24))
                    channels = [data[720 * c:720 * (c + 1)] for c in range(8)]
                    values = (t(end_sec, end_nsec), samples, channels, (sec, nsec))
                elif kind == "CtqPointer":
                    pairs = struct.unpack("<%df" % (2 * count), memory.read(8 * count, offset + 12))
                    values = [complex(pairs[2 * i], pairs[2 * i + 1]) for i in range(count)]
                else:
                    fmt = "<%d%s" % (count, "I" if kind == "ItqPointer" else "f")
                    values = struct.unpack(fmt, memory.read(4 * count, offset + 12))
                result[name] = (t(sec, nsec), quality, values)
        finally:
            lock.release()
            memory.detach()
        return result

    def wait_image(self, names, accept, timeout=120):
        """The image of the named items once `accept` takes it: the chain
        behind the acquisition (RMS, FFT) may lag the signal on a busy
        machine."""
        got = {}

        def ready():
            got.update(self.image(names))
            return accept(got) or self.proc.poll() is not None
        ok = wait_for(ready, timeout, 0.1)
        if not ok or self.proc.poll() is not None:
            self.fail("the image not as waited for after %d s: %r\n%s" % (timeout, got, self.log()[-3000:]))
        return got

    # ---- checks shared by the 50 Hz and the 60 Hz runs

    def check_chain(self, frequency):
        block = int(RATE / (4 * frequency))
        half = int(RATE / (2 * frequency))

        samples = self.probe("samples")
        self.assertGreater(len(samples.rows), 600)
        words = [[int(w) for w in r[4:]] for r in samples.rows]
        times = samples.times()
        with self.subTest("block notices"):
            self.assertTrue(all(int(r[3]) == 15 for r in samples.rows))
            self.assertTrue(all(w[2] == block for w in words), {w[2] for w in words})
            steps = {(b[0] - a[0]) % RING for a, b in zip(words, words[1:])}
            self.assertEqual(steps, {block})
            self.assertTrue(all(b[1] - a[1] == block for a, b in zip(words, words[1:])))
            spacing = {round((b - a) * RATE) for a, b in zip(times, times[1:])}
            self.assertEqual(spacing, {block})
            # Only the first processed block of the process says ModuleReset.
            self.assertEqual([q & MODULE_RESET for q in samples.qualities()[1:]], [0] * (len(words) - 1))

        with self.subTest("sampling frequency"):
            rates = [Records.values(r)[0] for r in self.probe("sampling_frequency").rows]
            self.assertGreater(len(rates), 600)
            for r in rates:
                self.assertAlmostEqual(r, RATE, delta=0.5)

        def check_spacing(name, seconds, first_after=None):
            rows = self.probe(name)
            stamps = rows.times()
            self.assertGreater(len(stamps), 3, name)
            for a, b in zip(stamps, stamps[1:]):
                self.assertAlmostEqual(b - a, seconds, delta=0.5 / RATE, msg=name)
            return rows

        with self.subTest("interval values five times a second, the first window not published"):
            out = check_spacing("out", 0.2)
            self.assertTrue(all(int(r[3]) == 116 for r in out.rows))
            # The first window began with the first block's first sample.
            first_window_start = times[0] - (block - 1) / RATE
            self.assertGreaterEqual(out.times()[0], first_window_start + 0.4 - 1.5 / RATE)
            trigger = check_spacing("trigger", 0.2)
            # The 10/12-period trigger goes with every published window: the
            # two logs, complete after the stop, hold the same windows up to
            # the last time both reached (the receivers write them in turn).
            common = min(out.times()[-1], trigger.times()[-1])
            self.assertEqual([x for x in out.times() if x <= common], [x for x in trigger.times() if x <= common])
            starts = [int(r[4]) % RING for r in trigger.rows]
            self.assertEqual({(b - a) % RING for a, b in zip(starts, starts[1:])}, {3600})

        with self.subTest("half-period records, synchronised by the spectrum's zero crossings"):
            rms12 = self.probe("rms_1_2")
            self.assertGreater(len(rms12.rows), 3)
            # ModuleReset until the first zero-crossing record of the spectrum
            # (after the first published window), then never again. How far
            # the RMS module has got when the crossings arrive depends on the
            # threads' pace, not on the signal: the first record without
            # ModuleReset follows the window of the first crossings.
            qualities = rms12.qualities()
            self.assertTrue(qualities[0] & MODULE_RESET)
            synced = next((k for k, q in enumerate(qualities) if not q & MODULE_RESET), None)
            self.assertIsNotNone(synced, "the half-period records stay ModuleReset")
            self.assertEqual([q & MODULE_RESET for q in qualities[synced:]], [0] * (len(qualities) - synced))
            first_crossings = self.probe("zero_crossing").times()[0]  # that window's last sample
            first_window_start = times[0] - (block - 1) / RATE
            self.assertGreaterEqual(first_crossings, first_window_start + 0.4 - 1.5 / RATE)
            self.assertGreater(rms12.times()[synced], first_crossings - half / RATE)
            # One record per half period, in time and in ring position; the
            # synchronisation moves the grid once, by less than a half period,
            # right after the first synchronised record.
            stamps = rms12.times()
            positions = [int(r[3]) for r in rms12.rows]
            for k, (a, b) in enumerate(zip(stamps, stamps[1:])):
                step = (positions[k + 1] - positions[k]) % RING
                if k == synced and step != half:
                    self.assertLess(step, half)
                    self.assertAlmostEqual(b - a, step / RATE, delta=0.5 / RATE)
                    continue
                self.assertEqual(step, half, "record %d" % k)
                self.assertAlmostEqual(b - a, half / RATE, delta=0.5 / RATE, msg="record %d" % k)
            for r in rms12.rows[5:]:
                row = [float(v) for v in r[6:13]]
                for k in (0, 1, 2):
                    self.assertAlmostEqual(row[k], 230.0, delta=0.023)
                for k in (4, 5, 6):
                    self.assertAlmostEqual(row[k], 230.0 * math.sqrt(3), delta=0.04)

        with self.subTest("ticks"):
            ticks = check_spacing("tick100ms", 0.1)
            secs = check_spacing("sectick", 1.0)
            self.assertTrue(all(q == 0 for q in ticks.qualities() + secs.qualities()))
            tick_times = ticks.times()
            # Every second tick is stamped like one of the 100 ms ticks.
            for s in secs.times()[:-1]:
                self.assertTrue(any(abs(s - x) < 1e-6 for x in tick_times), s)

    def check_image(self, frequency, unfilled=()):
        image = self.image()
        with self.subTest("every item of the two channels is filled"):
            # The interval count comes after the first ten-minute
            # synchronisation, the 10-second values after a whole window.
            for name in ITEMS:
                if name == "rms.rms.interval_count" or name in unfilled:
                    continue
                if name == "rms.rms.nominalvalues":
                    # Sent with each applied configuration, before the
                    # first block: no time yet.
                    self.assertEqual(image[name][2][0], frequency)
                    continue
                self.assertGreater(image[name][0], 1.7e9, name)
        with self.subTest("the 116 interval values"):
            _when, quality, values = image["rms.rms.out"]
            expected, scale = expected_out(230.0, 5.0, 30.0, frequency)
            self.assertEqual(len(values), 116)
            for k, (got, want) in enumerate(zip(values, expected)):
                if want == 0.0:
                    self.assertLessEqual(abs(got), 1e-4 * scale[k], "value %d: %r" % (k, got))
                else:
                    self.assertLessEqual(abs(got - want), 1e-4 * abs(want), "value %d: %r, not %r" % (k, got, want))
            nominal = image["rms.rms.nominalvalues"][2]
            self.assertEqual(nominal[0], frequency)
            self.assertAlmostEqual(nominal[1], 230.0, places=3)
            self.assertAlmostEqual(nominal[3], 5.0, places=5)

    def check_spectrum(self, frequency, doc):
        """The spectrum of the balanced system of scenario(): the zero crossings
        against the generator's phases, the fundamentals, powers and angles, the
        maxima of a fresh FRAM and the scope snapshot at U1's zero crossing."""
        rate_deg = 360.0 * frequency / RATE  # degrees of the fundamental per sample
        t0 = scenario_start(doc)
        with self.subTest("zero crossings of the fundamentals"):
            triggers = {(int(r[0]), int(r[1])): int(r[4]) for r in self.probe("trigger").rows}
            u = [phasor(doc, c) for c in ("U1", "U2", "U3")]
            lines = [u[1] - u[0], u[2] - u[1], u[0] - u[2]]
            angles = [math.degrees(cmath.phase(p)) for p in u + lines]
            rows = self.probe("zero_crossing").rows
            self.assertGreater(len(rows), 5)
            checked = 0
            for r in rows:
                start = triggers.get((int(r[0]), int(r[1])))
                if start is None:
                    continue
                end_time = t(int(r[0]), int(r[1]))  # the window's last sample
                for i, position in enumerate(int(v) for v in r[4:10]):
                    offset = (position - start + 10800) % RING - 10800
                    crossing = end_time - (3599 - offset) / RATE
                    phase = (360.0 * frequency * (crossing - t0) + angles[i]) % 360.0
                    self.assertLessEqual(min(phase, 360.0 - phase), rate_deg * 1.01,
                                         "crossing %d of window %s: phase %.3f" % (i, r[:2], phase))
                checked += 1
            self.assertGreater(checked, 5)

        image = self.image(SPECTRUM_ITEMS)
        with self.subTest("spectrum items"):
            for name in SPECTRUM_ITEMS:
                if name == "rms.fft.thd_u12_max":
                    # A star system has no line-voltage maximum.
                    self.assertEqual(image[name][0], 0.0)
                    self.assertEqual(image[name][2][0], 0.0)
                    continue
                self.assertGreater(image[name][0], 1.7e9, name)
            harm = image["rms.fft.harm_u1n"][2]
            self.assertAlmostEqual(harm[1], 230.0, delta=0.023)
            self.assertLess(max(harm[2:]), 0.01)
            self.assertAlmostEqual(image["rms.fft.harm_i1"][2][1], 100.0, delta=0.01)
            out = image["rms.fft.out"][2]
            phi = math.radians(30.0)
            for k in (0, 1, 2):
                self.assertAlmostEqual(out[k], 5.0, delta=5e-4)
            self.assertAlmostEqual(out[3], 3 * 230.0 * 5.0 * math.cos(phi), delta=1.5)
            self.assertAlmostEqual(out[15], 3 * 230.0 * 5.0 * math.sin(phi), delta=1.5)
            self.assertAlmostEqual(out[31], math.cos(phi), delta=1e-3)
            for k, want in zip((39, 40, 41), (-120.0, -120.0, 240.0 - 360.0)):
                self.assertAlmostEqual(out[k], want, delta=0.05)
            for k in (42, 43, 44):
                self.assertAlmostEqual(out[k], 30.0, delta=0.05)
            self.assertAlmostEqual(out[45], 230.0, delta=0.05)
            self.assertLess(out[51], 0.01)
            self.assertLess(out[55], 0.01)
            angles = image["rms.fft.phasorangle"][2]
            for k, want in enumerate((0.0, -120.0, 120.0)):
                self.assertAlmostEqual(angles[k], want, delta=0.05)
            self.assertAlmostEqual(image["rms.fft.out_qdr1"][2][0], math.cos(phi), delta=1e-3)
            self.assertEqual(image["rms.fft.out_qdr2"][2][0], 1.0)
            # The maxima of a sine without harmonics.
            self.assertLess(image["rms.fft.thd_u1n_max"][2][0], 0.01)
            self.assertAlmostEqual(image["rms.fft.harm_u1n_max"][2][1], 230.0, delta=0.05)
            complex_values = image["rms.fft.harm_complex"][2]
            self.assertAlmostEqual(abs(complex_values[1]), 230.0, delta=0.05)

        with self.subTest("scope snapshot at U1's zero crossing"):
            start, quality, (end, samples, channels, (sec, nsec)) = image["rms.scope_buffer.scopebuffer"]
            self.assertEqual(quality, 0)
            self.assertEqual(samples, 2 * int(RATE / frequency))
            self.assertAlmostEqual(end - start, (samples - 1) / RATE, delta=1e-6)
            steps = {"U1": 0.02365, "U2": 0.02365, "U3": 0.02365, "I1": 0.0003637754, "I2": 0.0003637754,
                     "I3": 0.0003637754}
            for c, name in enumerate(("U1", "U2", "U3", None, "I1", "I2", "I3", None)):
                if name is None:
                    self.assertLessEqual(max(abs(v) for v in channels[c]), 1e-6, c)
                    continue
                rms = doc["channels"][name]["rms"]
                angle = math.radians(doc["channels"][name].get("angle", 0.0))
                worst = 0.0
                for k, got in enumerate(channels[c]):
                    # Whole seconds apart: a double of the epoch time is too coarse.
                    when = (sec - t0) + nsec * 1e-9 + k / RATE
                    want = rms * math.sqrt(2.0) * math.sin(2 * math.pi * frequency * when + angle)
                    worst = max(worst, abs(got - want))
                self.assertLessEqual(worst, steps[name], "%s: off by %g" % (name, worst))
            # The snapshot begins where U1 rises through zero.
            self.assertLessEqual(abs(channels[0][0]), 230.0 * math.sqrt(2.0) * math.radians(rate_deg) * 1.01)
            self.assertGreater(channels[0][5], channels[0][0])

    # ---- cases

    def test_three_phase_50_hz(self):
        doc = scenario(50)
        self.start(doc)
        self.run_until(4)
        self.wait_rows("out", 10)
        self.check_image(50, unfilled=("rms.adcReader.frequency_10s", "rms.rms.systemfrequency"))
        self.check_spectrum(50, doc)
        self.stop()
        self.check_chain(50)
        self.check_simulated_start()

    def test_three_phase_60_hz(self):
        doc = scenario(60)
        self.start(doc, frequency_setting=1)
        self.run_until(6)
        self.wait_rows("out", 10)
        self.check_image(60, unfilled=("rms.adcReader.frequency_10s", "rms.rms.systemfrequency"))
        self.check_spectrum(60, doc)
        self.stop()
        self.check_chain(60)

    def test_distortion_power_and_mains_signalling(self):
        """1 A of fifth harmonic on a 230 V phase: its distortion power is
        230 var; a 175 Hz tone of 2 % of 230 V: 4.60 V of mains signalling."""
        doc = scenario(50)
        doc["channels"]["I1"] = {"rms": 0.0}
        doc["harmonics"] = [{"order": 5, "rms": 1.0, "channels": "I1"}]
        doc["interharmonics"] = [{"frequency": 175.0, "percent": 2.0, "channels": "U1"}]
        self.start(doc)
        self.run_until(3)
        # The first distortion power after the start may come before any
        # reactive power has: it is 0 and marked incomplete.
        image = self.wait_image(["deformed_power.d1.out", "rms.fft.out", "rms.fft.harm_i1", "rms.fft.mains_signalling"],
                                lambda i: all(r[0] > 0 for r in i.values())
                                and not i["deformed_power.d1.out"][1] & INTERVAL_INCOMPLETE)
        when, quality, d1 = image["deformed_power.d1.out"]
        self.assertGreater(when, 1.7e9)
        self.assertAlmostEqual(d1[0], 230.0, delta=2.3, msg="quality 0x%x" % quality)
        self.assertLess(abs(image["rms.fft.out"][2][16]), 0.5, "no reactive power of the fundamental")
        self.assertAlmostEqual(image["rms.fft.harm_i1"][2][5], 20.0, delta=0.02)
        self.assertAlmostEqual(image["rms.fft.mains_signalling"][2][0], 4.6, delta=0.046)
        self.stop()

    def test_maxima_survive_a_restart_and_a_reset_survives_a_crash(self):
        """The THD maxima are kept in the FRAM across a restart; a reset takes
        the present values, leaves an audit entry, and is in the FRAM at once,
        so that a crash right after it does not bring the old maxima back."""
        seclog = self.path("/seclog.jsonl")
        high = scenario(50)
        high["harmonics"] = [{"order": 5, "percent": 5.0, "channels": "voltages"}]
        self.start(high)
        self.run_until(2)
        first = self.wait_image(["rms.fft.thd_u1n_max"],
                                lambda i: abs(i["rms.fft.thd_u1n_max"][2][0] - 5.0) <= 0.01)["rms.fft.thd_u1n_max"]
        self.assertAlmostEqual(first[2][0], 5.0, delta=0.01)
        self.stop()
        # The simulator outlives the program: the next run gets its own scenario.
        self.test_root.stop_simulator()

        low = scenario(50, start="2027-01-01T00:01:07Z")
        low["harmonics"] = [{"order": 5, "percent": 2.0, "channels": "voltages"}]
        os.remove(self.path("/tmp/probe/probe.samples.log"))
        self.start(low)
        self.run_until(2)
        # The second run's spectrum has come (the maximum is the first run's).
        kept = self.wait_image(["rms.fft.thd_u1n_max", "rms.fft.out"],
                               lambda i: abs(i["rms.fft.out"][2][55] - 2.0) <= 0.01)
        self.assertAlmostEqual(kept["rms.fft.thd_u1n_max"][2][0], 5.0, delta=0.01)
        self.assertEqual(kept["rms.fft.thd_u1n_max"][0], first[0], "the maximum of the first run")
        self.assertAlmostEqual(kept["rms.fft.out"][2][55], 2.0, delta=0.01)

        out = subprocess.run(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                              "setETQ", "s", "remote.minmaxreset_harm.remoteetq"],
                             check=True, capture_output=True, text=True)
        self.assertEqual(out.stdout.split(), ["i", "0"])

        def audit():
            if not os.path.exists(seclog):
                return []
            with open(seclog) as f:
                return [json.loads(line) for line in f if "Reset values of" in line]
        self.assertTrue(wait_for(lambda: audit(), 30), self.log()[-2000:])
        self.proc.kill()
        self.proc.wait()
        entry = audit()[0]
        self.assertEqual(entry["text"], "Reset values of fft")
        self.assertEqual(entry["user"], "user")
        self.assertEqual(entry["host"], "localhost")
        fram = subprocess.run(["/usr/bin/python3", FRAM_DECODE, self.path("/proc/spi-fram")], check=True,
                              capture_output=True, text=True)
        distortion = json.loads(fram.stdout)["Fft"][0]["distortion"]
        self.assertAlmostEqual(distortion[0]["values"][0], 2.0, delta=0.01, msg="THD U1N after the reset")
        self.assertEqual(distortion[3]["values"][0], 0.0, "no line voltages in a star system")

    def test_10_second_frequency_follows_the_signal(self):
        self.start(scenario(50, 0.037, start="2027-01-01T00:00:09Z"))
        self.run_until(13)
        self.wait_rows("systemfrequency", 1)
        freq = self.probe("systemfrequency")
        self.assertGreaterEqual(len(freq.rows), 1, self.log()[-2000:])
        for r in freq.rows:
            self.assertAlmostEqual(Records.values(r)[0], 50.037, delta=0.01)
        # The windows follow the 10-second grid: each value is stamped with
        # the first sample of a whole ten seconds.
        for stamp in freq.times():
            self.assertLess(stamp - math.floor(stamp / 10) * 10, 1.0 / RATE + 1e-6, stamp)
        # The hardware's 10-second frequency reaches the image too.
        when, _quality, values = self.image()["rms.adcReader.frequency_10s"]
        self.assertGreater(when, 1.7e9)
        self.assertAlmostEqual(values[0], 50.037, delta=0.01)
        self.stop()

    # ---- the flickermeters and the option board

    def wait_values(self, name, close, timeout=120):
        """Waits until the newest record of a receiver channel has values
        that `close` accepts."""
        def newest():
            rows = self.probe(name).rows
            return Records.values(rows[-1]) if rows else None
        ok = wait_for(lambda: (newest() is not None and close(newest())) or self.proc.poll() is not None,
                      timeout, 0.05)
        if not ok or self.proc.poll() is not None:
            self.fail("%s: newest values %r:\n%s" % (name, newest(), self.log()[-3000:]))

    def test_free_running_flicker_loses_no_window(self):
        """Free-running without a speed limit (the slowest reader of the
        sample rings holds the stream, not the acquisition alone), from 20 s
        before a ten-minute boundary: a 0.25 % sinusoidal modulation at
        8.8 Hz, Pinst 1.00 by IEC 61000-4-15. The Pinst of the first 20 s,
        while the filters settle, are flagged incomplete; every later one is
        good and within 1 % of 1.00, the first Pst, of the part of
        the interval the program measured, is flagged incomplete, and no
        module skipped a block or window."""
        doc = scenario(50, start="2027-01-01T00:09:40Z")
        doc["flicker"] = [{"shape": "sine", "frequency": 8.8, "depth": 0.25, "channels": ["U1"]}]
        t0 = scenario_start(doc)
        boundary = t0 + 20
        self.start(doc)
        self.wait_signal_time("pinst", boundary + 100, timeout=600)
        log = self.log()
        self.assertNotIn("written over before they were read", log, log[-3000:])
        # The digital inputs' threads wait for their next edge in their own
        # loop: the stream neither waits for them nor drops what they are owed.
        held = [l for l in log.splitlines() if "DigitalIn" in l and ("took nothing" in l or "dropped" in l)]
        self.assertEqual(held, [], "\n".join(held[:5]))
        pinst = [(t(int(r[0]), int(r[1])), int(r[2], 16), float(r[4])) for r in self.probe("pinst").rows]
        checked = 0
        for when, quality, value in pinst:
            # The filters settle over their first 100 windows (20 s), flagged;
            # the grid's new alignment at the tick (+20 s) adds a second.
            if when < t0 + 21.5:
                self.assertNotEqual(quality & INTERVAL_INCOMPLETE, 0, "Pinst at %+.3f s" % (when - t0))
                continue
            self.assertEqual(quality & ~TEN_MINUTE_TICK, 0, "Pinst at %+.0f s: quality %#x" % (when - t0, quality))
            self.assertAlmostEqual(value, 1.0, delta=0.01, msg="Pinst at %+.0f s" % (when - t0))
            checked += 1
        self.assertGreaterEqual(checked, 95)
        pst = self.probe("pst").rows
        self.assertTrue(pst, "no Pst")
        self.assertEqual(t(int(pst[0][0]), int(pst[0][1])), boundary)
        self.assertNotEqual(int(pst[0][2], 16) & INTERVAL_INCOMPLETE, 0, pst[0])
        self.stop()

    def test_flicker_the_option_board_and_the_configuration_on_one_start(self):
        """Two checks on one start of the program (the same scenario and
        settings): the flickermeters and the option board follow their
        signals; only changes of the sample path mark a block."""
        self.start(scenario(50))
        self.check_flicker_and_the_option_board_follow_their_signals()
        self.check_only_sample_path_changes_mark_a_block()
        self.stop()

    def check_flicker_and_the_option_board_follow_their_signals(self):
        # Pinst of each whole second of signal, for the phase voltages of
        # the four-wire system only.
        self.run_until(6)
        self.wait_rows("pinst", 4)
        stamps = self.probe("pinst").times()
        self.assertEqual({round(b - a, 6) for a, b in zip(stamps, stamps[1:])}, {1.0}, stamps)
        self.assertEqual(self.probe("pinst_u12").rows, [])

        # The residual current follows the chip's registers (0.1 uA and
        # 0.2 nA per count): 0.2 A on the 1-A input, 1 mA on the 2-mA input.
        rcm = option_chips.RCM
        for vrms, irmsb in ((2000000, 5000000), (7000000, 1500000)):
            self.chips.set(rcm, "VRMS", vrms)
            self.chips.set(rcm, "IRMSB", irmsb)
            want = (vrms * 1e-7, irmsb * 2e-10)
            self.wait_values("rcm_out", lambda v: abs(v[0] - want[0]) < 1e-6 and abs(v[1] - want[1]) < 1e-9)
        # A reset of the chip while the program uses it: noticed by the
        # checksum, reported and the chip configured again (its gain written
        # anew), and the values follow on.
        writes = self.chips.get_count(rcm, "writes", "CONFIG")
        self.chips.command(rcm, "reset")
        self.assertTrue(wait_for(lambda: "unexpected CRC change, reconfig ADE7953" in self.log()), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: self.chips.get_count(rcm, "writes", "CONFIG") > writes))
        self.chips.set(rcm, "VRMS", 3000000)
        self.wait_values("rcm_out", lambda v: abs(v[0] - 0.3) < 1e-6)
        # A power loss just before the chip's next CONFIG write, the
        # switching of its high-pass filter around the breakage read (off or
        # on): that write turns the reset chip's checksum on again, and the
        # reset is noticed all the same.
        lost = "unexpected CRC change, reconfig ADE7953"
        reports = self.log().count(lost)
        self.chips.command(rcm, "reset-before write CONFIG")
        self.assertTrue(wait_for(lambda: self.log().count(lost) > reports), self.log()[-3000:])
        self.chips.set(rcm, "VRMS", 4000000)
        self.wait_values("rcm_out", lambda v: abs(v[0] - 0.4) < 1e-6)

        # The temperature input: the divider voltage of a Pt100 of 138.5
        # ohm (99.98 degrees), then of 100 ohm (0 degrees); the resistance
        # follows at once, the temperature through its smoothing.
        temp = option_chips.TEMP
        for resistance, degrees in ((138.5, 99.98), (100.0, 0.0)):
            parallel = 249.0 * resistance / (249.0 + resistance)
            volts = 2.666666 * parallel / (1008.92 + parallel)
            self.chips.set(temp, "IRMSA", round(volts / 1e-7))
            self.wait_values("temp_out", lambda v: abs(v[1] - resistance) < 0.05 and abs(v[2] - degrees) < 0.1)

    # ---- the ten-minute synchronisation

    def boundary_sample(self, boundary):
        """The ring position and the time of the first sample at or after
        the UTC time `boundary`, from the block notices (each stamped with
        its last sample; the samples of a block are evenly spaced), and its
        index counted from the first sample of the first notice."""
        rows = self.probe("samples").rows
        for k in range(1, len(rows)):
            words = [int(w) for w in rows[k][4:]]
            last = t(int(rows[k][0]), int(rows[k][1]))
            before = t(int(rows[k - 1][0]), int(rows[k - 1][1]))
            if before < boundary <= last:
                count = words[2]
                spacing = (last - before) / count
                # nanosecond times: a sample on the boundary is found exactly
                i = max(0, math.ceil((boundary - (last - (count - 1) * spacing)) / spacing - 1e-3))
                first_index = int(rows[0][5]) - int(rows[0][6])
                return ((words[0] + i) % RING, last - (count - 1 - i) * spacing,
                        words[1] - words[2] + i - first_index)
        self.fail("no block reaches %r" % boundary)

    def check_ten_minute_sync(self, boundaries, exact):
        out = self.probe("out")
        trigger = self.probe("trigger")
        counts = self.probe("interval_count")
        ticked = [k for k, q in enumerate(out.qualities()) if q & TEN_MINUTE_TICK]
        # One window per boundary carries the tick: the last window of the
        # interval, which ends with the boundary's sample or runs past it.
        self.assertEqual(len(ticked), len(boundaries), [out.times()[k] for k in ticked])
        marks = [self.boundary_sample(b) for b in boundaries]
        for n, (b, k, (position, when, _index)) in enumerate(zip(boundaries, ticked, marks)):
            with self.subTest(boundary=b):
                if exact:
                    self.assertEqual(when, b)
                self.assertGreater(out.times()[k], b - 1e-6)
                self.assertLess(out.times()[k], b + 0.2)
                self.assertEqual(trigger.qualities()[k] & TEN_MINUTE_TICK, TEN_MINUTE_TICK)
                # The windows of the new interval begin with the next sample.
                self.assertEqual(int(trigger.rows[k + 1][4]) % RING, (position + 1) % RING)
                if exact and n > 0:
                    # From the first synchronisation on, a sample exactly on
                    # the boundary ends a window, stamped with the boundary.
                    self.assertEqual((int(out.rows[k][0]), int(out.rows[k][1])), (int(b), 0))
                    self.assertAlmostEqual(out.times()[k + 1], b + 0.2, delta=1e-6)
        # The count of windows after each boundary is the one measured at
        # the boundary before: 0 after the first, then the windows from the
        # start to the first synchronisation, then those between two.
        values = [Records.values(r)[0] for r in counts.rows]
        self.assertEqual(len(values), len(boundaries))
        self.assertEqual(values[0], 0.0)
        expected = [(marks[0][2] + 1) / 3600.0] + [(b[2] - a[2]) / 3600.0 for a, b in zip(marks, marks[1:])]
        for got, want in zip(values[1:], expected):
            self.assertAlmostEqual(got, want, delta=1e-4)
        # Each published with the first window that closes at or after its
        # boundary.
        for b, row in zip(boundaries, counts.rows):
            self.assertIn(t(int(row[0]), int(row[1])), out.times())
            self.assertGreater(t(int(row[0]), int(row[1])), b - 1e-6)
            self.assertLess(t(int(row[0]), int(row[1])), b + 0.2)
        return values

    def test_ten_minute_synchronisation_on_samples_at_the_boundaries(self):
        """With a start on a whole second and the fixed rate, a sample lies
        exactly on each boundary. The clock is set forward twice, so that
        three boundaries come within 26 s of signal, 10 s apart."""
        start = 1798762195  # 2027-01-01T00:09:55Z
        self.start(scenario(50, start="2027-01-01T00:09:55Z", clock_steps=[(10, 590), (20, 590)]))
        boundaries = [start + 5, start + 5 + 600, start + 5 + 1200]
        self.run_until(26)
        self.wait_signal_time("trigger", boundaries[-1] + 0.4)
        # The last count reaches the process image.
        self.assertEqual(self.image()["rms.rms.interval_count"][2][0], 50.0)
        self.stop()
        values = self.check_ten_minute_sync(boundaries, exact=True)
        # Between two synchronisations: 10 s of samples, 50 windows.
        self.assertEqual(values[2], 50.0)

    def test_ten_minute_synchronisation_with_samples_off_the_boundaries(self):
        """The sampling rate follows a signal 0.037 Hz above 50 Hz: no sample
        lies on a boundary, the tick goes to the first one after it."""
        start = 1798762195
        self.start(scenario(50, 0.037, start="2027-01-01T00:09:55Z", clock_steps=[(10, 590)]), sampling_sync=1)
        boundaries = [start + 5, start + 5 + 600]
        self.run_until(16)
        self.wait_signal_time("trigger", boundaries[-1] + 0.4)
        self.stop()
        rates = [Records.values(r)[0] for r in self.probe("sampling_frequency").rows[-10:]]
        self.assertGreater(min(rates), RATE + 10)
        self.check_ten_minute_sync(boundaries, exact=False)

    def check_only_sample_path_changes_mark_a_block(self):
        """Blocks marked as changed by the configuration, counted from here
        on: none for a setting outside the sample path, one for the
        acquisition's offset filter."""
        self.run_until(2)
        applies = lambda: self.log().count("Call slotApplyConfiguration")
        env = dict(os.environ, OX_ROOT=self.root)
        marked = lambda: sum(1 for q in self.probe("samples").qualities() if q & CONFIG_CHANGED)  # noqa: E731
        self.assertEqual(marked(), 0, "no block marked before a change")

        def change(key, value, more_seconds):
            before = applies()
            subprocess.run([CONFIG_TOOL, "set", key, value], env=env, check=True, stdout=subprocess.DEVNULL)
            self.assertTrue(wait_for(lambda: applies() > before, 30), self.log()[-2000:])
            self.run_until(self.signal_seconds() + more_seconds)
            return marked()

        self.assertEqual(change("remote.csv_progress.deviceobject", "9", 1.5), 0)
        self.assertEqual(change("rms.adcReader.AdjustOffsetFilter", "0.02", 1.5), 1)


if __name__ == "__main__":
    unittest.main()
