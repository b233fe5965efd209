"""What the running program publishes as good is computed from whole, valid,
mains-synchronised input, end to end: the sampling simulator feeds ox-hx7400
(the probed build, the deployed meta data and default configuration, own
root, private bus) with steady voltages of 230 V and currents of 5 A whose
frequency wanders between 49.5 and 50.5 Hz, a rectangular 8.8 Hz flicker of
Pinst 1 on U3 only, an interruption, a dip that begins in the last 30 ms of
a second, a driver overflow and a step of the clock inside a window;
meanwhile the program, started without a reference current module, is given
one and then none again with ox-config, the spectrum's current module is
set to one that is not fitted and back, and the option board's temperature
sensor is opened and closed again on its chip simulator. Probe channels keep
every record of the 10-period values, the spectra of U1N and I1, the Pinst
of the three phases and the temperature; the simulator records every
sample, and numpy computes from them (and the IEC formulas from the
scenario) what each window should hold.

Checked: no Pinst of 0.1 or more goes out unflagged on U1 and U2 (without
flicker), the flags end again after each event and come no longer than a
second after the clock's step; with the deployed configuration every
unflagged 10-cycle voltage is that of its samples and lies within 0.1 % of
230 V, and so does H1, at 49.5 and at 50.5 Hz too; each switch of the
current module gives one flagged window, the others hold one module's
currents (the module's own from the switch on); every unflagged spectrum of
I1 is that of its samples; the THD maximum of U1N (a pure sine) stays below
0.1 %, no window of an event's edge in it; the open sensor gives no
unflagged temperature of 0.

Every time here is signal time (records' time stamps), never wall time."""
import calendar
import math
import os
import subprocess
import time
import unittest

import numpy

import option_chips
import pq_reference
import program_root
from program_root import TEN_MINUTE_TICK, wait_for

HX7400 = os.environ["OX_HX7400"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
RECORD = "/var/lib/ox-simulator/stream.rec"
START = "2027-01-01T00:00:07Z"
NOMINAL = 230.0
CURRENT = 5.0
# The frequency 50 + 0.5 sin(2 pi t / 80 s): 50.5 Hz at 20 s, 49.5 Hz at 60 s
# and 50.5 Hz again at 100 s.
DRIFT_PERIOD = 80.0


def cycles(t):
    """The fundamental's cycles from the start to signal time t."""
    w = 2.0 * math.pi / DRIFT_PERIOD
    return 50.0 * t + 0.5 * (1.0 - math.cos(w * t)) / w


def end_of_second(second):
    """The time of the last sample of the 10-cycle window that ends the
    second (the first window ending at or after it): the sampling follows
    the frequency, 360 samples a cycle, and until the first ten-minute tick
    the program's windows end on every 3600th sample from the 90th (the
    first begins a quarter period into the stream)."""
    k = math.ceil((cycles(second) * 360.0 - 89.0) / 3600.0)
    target = (89.0 + 3600.0 * k) / 360.0
    lo, hi = second - 0.3, second + 0.3
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if cycles(mid) < target else (lo, mid)
    return 0.5 * (lo + hi)


# The events, 26 s apart so that the flags of each end before the next:
# (start, end) in seconds after the scenario's start. The interruption lies
# in the second window of its second, so that the program's report of it
# reaches the driver within that window; the dip, to 85 % (detected late),
# begins 30 ms before the end of its second's last window, whose filters
# answer it before the driver marks its samples.
INTERRUPTION = (24.3, 24.7)
DIP_BEFORE_END = 0.030
DIP_SECOND_END = end_of_second(50.0)
DIP = (round(DIP_SECOND_END - DIP_BEFORE_END, 5), round(DIP_SECOND_END - DIP_BEFORE_END, 5) + 0.3)
OVERFLOW = 76.3
# The clock set forward by 2 s in the middle of a window, once the flags of
# the overflow have ended (the end, in signal time, comes 2 s sooner).
CLOCK_STEP = (98.1, 2.0)
# The reference current module on (the own inputs) and off again (none),
# the spectrum's current module set to one that is not fitted and back, the
# sensor open and closed again, at these signal times (as soon as the
# stream has reached them).
FFT_MODULE_ABSENT, FFT_MODULE_OWN = 30.0, 36.0
MODULE_ON, MODULE_OFF = 56.0, 62.0
SENSOR_OPEN, SENSOR_CLOSED = 64.0, 68.0
END = 108.0
# Probes: name, probe type, source.
PROBES = (("out", "ProbeVtq", "rms.rms.out"),
          ("harm", "ProbeVtq", "rms.fft.harm_u1n"),
          ("harm_i1", "ProbeVtq", "rms.fft.harm_i1"),
          ("thd_max", "ProbeVtq", "rms.fft.thd_u1n_max"),
          ("pinst1", "ProbeVtq", "rms.flicker_u1n.pinst"),
          ("pinst2", "ProbeVtq", "rms.flicker_u2n.pinst"),
          ("pinst3", "ProbeVtq", "rms.flicker_u3n.pinst"),
          ("temp", "ProbeVtq", "temp.temp1_1.out"))
# Out values: U1N, U2N, U3N, I1, P1.
U_OUT = (1, 2, 3)
I1_OUT, P1_OUT = 10, 17
MODULE_INCOMPLETE = 0x20000


def pt100_register(ohm):
    """The temperature chip's reading for a sensor resistance (the option
    board's divider, 0.1 uV a count)."""
    parallel = 249.0 * ohm / (249.0 + ohm)
    volts = 2.666666 * parallel / (1008.92 + parallel)
    return round(volts / 1e-7)


class Run:
    """One run of the program; the cases only read what it left."""

    def prepare(self):
        self.test_root = program_root.TestRoot("value-quality", meta=None, slot=1, dirs=("var/lib",),
                                               env={"OX_SIMULATOR_RECORD": RECORD})
        self.kept = False
        self.program = None
        tree = program_root.deployed_meta()
        program_root.add_probes(tree, [(name, kind) for name, kind, _source in PROBES])
        self.test_root.write_meta(tree)
        self.chips = self.test_root.start_chips()
        # A healthy Pt100 at 100 degrees (at 0 degrees its value would be
        # the 0 the check is about).
        self.chips.set(option_chips.TEMP, "IRMSA", pt100_register(138.5))
        os.makedirs(os.path.dirname(self.path(RECORD)), exist_ok=True)
        self.user = program_root.deployed_user()
        values = self.user["values"]
        program_root.simulate_sampling(values)
        for name, _kind, source in PROBES:
            values["probe.%s.in.config" % name] = source
        # Started without a reference current module.
        values["rms.rms.RmsCurrentModule"] = 99

    def cleanup(self):
        if getattr(self, "test_root", None) is not None:
            self.test_root.close(self.kept)

    def path(self, instrument_path):
        return self.test_root.path(instrument_path)

    def log(self):
        with open(self.path("/hx7400.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def probe(self, name):
        """(signal time, ns since the epoch, quality, values) of every record."""
        rows = []
        for line in program_root.whole_lines(self.path("/tmp/probe/probe.%s.log" % name)):
            r = line.split()
            ns = int(r[0]) * 1000000000 + int(r[1])
            rows.append((ns * 1e-9 - self.start_seconds, ns, int(r[2], 16), [float(v) for v in r[4:]]))
        return rows

    def signal_time(self):
        rows = self.probe("out")
        return rows[-1][0] if rows else 0.0

    def at(self, seconds, action):
        """The action once the stream has reached the signal time."""
        if not wait_for(lambda: self.signal_time() >= seconds or self.program.proc.poll() is not None, 300, 0.02):
            raise AssertionError("the signal did not reach %.1f s:\n%s" % (seconds, self.log()[-4000:]))
        if self.program.proc.poll() is not None:
            raise AssertionError("the program ended:\n" + self.log()[-4000:])
        self.times[action.__name__] = self.signal_time()
        action()

    def config_set(self, key, value):
        subprocess.run([CONFIG_TOOL, "set", key, str(value)], env=self.test_root.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)

    def run_scenario(self):
        self.start_seconds = calendar.timegm(time.strptime(START, "%Y-%m-%dT%H:%M:%SZ"))
        self.test_root.write_scenario({
            # As fast as the program takes the samples, held to four times
            # real time so that a setting changed over ox-config lands near
            # the signal time it was meant for.
            "name": "value quality", "frequency": 50, "start": START, "pacing": "fast", "speedLimit": 4,
            "drift": {"amplitude": 0.5, "period": DRIFT_PERIOD},
            "channels": {"U1": {"rms": NOMINAL, "angle": 0}, "U2": {"rms": NOMINAL, "angle": -120},
                         "U3": {"rms": NOMINAL, "angle": 120},
                         "I1": {"rms": CURRENT, "angle": 0}, "I2": {"rms": CURRENT, "angle": -120},
                         "I3": {"rms": CURRENT, "angle": 120}},
            "flicker": [{"shape": "rectangular", "frequency": 8.8, "depth": 0.196, "channels": "U3"}],
            "events": [{"kind": "interruption", "start": INTERRUPTION[0],
                        "duration": round(INTERRUPTION[1] - INTERRUPTION[0], 3)},
                       {"kind": "dip", "start": DIP[0], "duration": round(DIP[1] - DIP[0], 3), "level": 85}],
            "faults": [{"kind": "overflow", "at": OVERFLOW}],
            "clockSteps": [{"at": CLOCK_STEP[0], "step": CLOCK_STEP[1]}]})
        self.test_root.write_user(self.user)
        self.program = self.test_root.start(HX7400)
        self.kept = True
        self.program.wait_started()
        self.times = {}

        def fft_module_absent():
            self.config_set("rms.fft.CurrentModule", 1)

        def fft_module_own():
            self.config_set("rms.fft.CurrentModule", 0)

        def module_on():
            self.config_set("rms.rms.RmsCurrentModule", 0)

        def module_off():
            self.config_set("rms.rms.RmsCurrentModule", 99)

        def sensor_open():
            self.chips.set(option_chips.TEMP, "IRMSA", pt100_register(1e9))

        def sensor_closed():
            self.chips.set(option_chips.TEMP, "IRMSA", pt100_register(138.5))

        for moment, action in ((FFT_MODULE_ABSENT, fft_module_absent), (FFT_MODULE_OWN, fft_module_own),
                               (MODULE_ON, module_on), (MODULE_OFF, module_off), (SENSOR_OPEN, sensor_open),
                               (SENSOR_CLOSED, sensor_closed)):
            self.at(moment, action)
        self.at(END, lambda: None)
        self.code = self.program.terminate(timeout=120)
        self.final_log = self.log()
        self.samples = pq_reference.Samples(self.path(RECORD))
        self.kept = False


def good(quality):
    return quality & ~TEN_MINUTE_TICK == 0


class ValueQualityTest(program_root.SharedRunTest):
    RUN = Run

    def window(self, ns):
        """The reference window of a record stamped with its last sample."""
        s = self.case.samples
        k = int(numpy.searchsorted(s.ns, ns))
        if k >= len(s) or s.ns[k] != ns or k < 3599:
            return None
        return pq_reference.Window(s, k - 3599, 3600, 10)

    # ---- cases

    def test_the_program_stops_cleanly(self):
        self.assertEqual(self.case.code, 0, self.case.final_log[-3000:])
        for text in program_root.STOP_FAULTS:
            self.assertNotIn(text, self.case.final_log)

    def test_no_unflagged_pinst_of_the_phases_without_flicker_after_events(self):
        c = self.case
        for name in ("pinst1", "pinst2"):
            rows = c.probe(name)
            self.assertGreater(len(rows), 90, name)
            bad = [(round(t, 1), v[0], hex(q)) for t, _ns, q, v in rows if good(q) and v[0] >= 0.1]
            self.assertEqual(bad, [], name)
            # The events are flagged, and after each the flags end again:
            # good values come within 25 s, before the next event.
            for start in (INTERRUPTION[0], DIP[0], OVERFLOW):
                around = [q for t, _ns, q, _v in rows if start < t < start + 2.0]
                self.assertTrue(around and not good(around[0]), (name, start))
                later = [t for t, _ns, q, _v in rows if start + 2.0 < t < start + 25.0 and good(q)]
                self.assertTrue(later, (name, start))
            # The dip began where it was meant to: the first Pinst after it
            # (flagged above) is that of the second it began in.
            first = min(t for t, _ns, _q, _v in rows if t > DIP[0])
            self.assertAlmostEqual(first - DIP[0], DIP_BEFORE_END, delta=0.002, msg=name)
        # The clock's step is no loss: the filters go on, and only the
        # second it lies in is flagged (its step's mark).
        step = CLOCK_STEP[0] + CLOCK_STEP[1]
        for name in ("pinst1", "pinst2", "pinst3"):
            rows = [(t, q) for t, _ns, q, _v in c.probe(name) if t > step - 1.0]
            self.assertTrue(rows, name)
            self.assertEqual([(round(t, 2), hex(q)) for t, q in rows if not good(q) and t > step + 1.0], [], name)
        # The flicker of U3 is measured all the same: Pinst 1.
        flicker = [v[0] for t, _ns, q, v in c.probe("pinst3") if good(q) and t > 21.0]
        self.assertGreater(len(flicker), 20)
        for value in flicker:
            self.assertAlmostEqual(value, 1.0, delta=0.1)

    def near_an_event(self, t0, t1):
        """Whether a window from t0 to t1 holds the edges of an event or the
        overflow's gap (their windows, flagged or not, differ from 230 V)."""
        for a, b in (INTERRUPTION, DIP, (OVERFLOW, OVERFLOW)):
            if t0 < b + 0.3 and t1 > a - 0.3:
                return True
        return False

    def unflagged_windows(self, probe):
        """(time, values, reference window, near an event) of every unflagged
        record of a 10-period output; those away from the events cover the
        frequencies at both ends of the wander."""
        c = self.case
        out = []
        for t, ns, q, v in c.probe(probe):
            if not good(q) or t < 1.0:
                continue
            w = self.window(ns)
            self.assertIsNotNone(w, "no window ends at %.4f s" % t)
            out.append((t, v, w, self.near_an_event(w.t0 - c.start_seconds, t)))
        away = [w.frequency for _t, _v, w, near in out if not near]
        self.assertGreater(len(away), 300)
        self.assertGreater(sum(f < 49.52 for f in away), 10)
        self.assertGreater(sum(f > 50.48 for f in away), 10)
        return out

    def test_every_unflagged_ten_cycle_voltage_follows_the_mains(self):
        for t, v, w, near in self.unflagged_windows("out"):
            for k, out in enumerate(U_OUT):
                # The samples' own value ...
                self.assertAlmostEqual(v[out], w.u[k], delta=0.01, msg="U%dN at %.2f s" % (k + 1, t))
                # ... and, away from the events, 10 whole cycles of 230 V.
                if not near:
                    self.assertAlmostEqual(v[out], NOMINAL, delta=0.001 * NOMINAL,
                                           msg="U%dN at %.2f s, %.3f Hz" % (k + 1, t, w.frequency))

    def test_every_unflagged_fundamental_follows_the_mains(self):
        for t, v, w, near in self.unflagged_windows("harm"):
            if not near:
                self.assertAlmostEqual(v[1], NOMINAL, delta=0.001 * NOMINAL,
                                       msg="H1 at %.2f s, %.3f Hz" % (t, w.frequency))

    def test_a_switch_of_the_current_module_gives_one_flagged_window(self):
        c = self.case
        out = [(t, q, v) for t, _ns, q, v in c.probe("out") if t > 1.0]
        flagged = [k for k, (t, q, v) in enumerate(out) if q & MODULE_INCOMPLETE]
        self.assertEqual(len(flagged), 2, [(round(out[k][0], 2), hex(out[k][1])) for k in flagged])
        on, off = flagged
        self.assertGreaterEqual(out[on][0], c.times["module_on"] - 0.01)
        self.assertLess(out[on][0], c.times["module_off"])
        self.assertGreaterEqual(out[off][0], c.times["module_off"] - 0.01)
        for k, (t, q, v) in enumerate(out):
            if not good(q):
                continue
            # Started without currents, the module chosen later is measured.
            current = CURRENT if on < k < off else 0.0
            self.assertAlmostEqual(v[I1_OUT], current, delta=0.01, msg="I1 at %.2f s" % t)
            if not self.near_an_event(t - 0.2, t):
                self.assertAlmostEqual(v[P1_OUT], NOMINAL * current, delta=2.0, msg="P1 at %.2f s" % t)

    def test_every_unflagged_spectrum_of_i1_is_that_of_its_samples(self):
        """H1 of I1 in percent of the maximum load current (5 A) against the
        harmonic group of the window's samples; the spectrum's current
        module that is not fitted reads zeros, which go out flagged."""
        c = self.case
        rows = [(t, ns, q, v) for t, ns, q, v in c.probe("harm_i1") if t > 1.0]
        flagged = [t for t, _ns, q, _v in rows if q & MODULE_INCOMPLETE]
        self.assertTrue(flagged)
        self.assertGreaterEqual(min(flagged), c.times["fft_module_absent"] - 0.01)
        checked = 0
        for t, ns, q, v in rows:
            if not good(q):
                continue
            w = self.window(ns)
            self.assertIsNotNone(w, "no window ends at %.4f s" % t)
            # The group of order 1: lines 5 to 15 of the 10-cycle window,
            # the outer two by half.
            line = numpy.abs(numpy.fft.rfft(c.samples.values[w.start:w.end, 4])) * math.sqrt(2.0) / 3600.0
            group = math.sqrt((line[6:15] ** 2).sum() + 0.5 * (line[5] ** 2 + line[15] ** 2))
            self.assertAlmostEqual(v[1], 100.0 * group / CURRENT, delta=0.05, msg="H1 of I1 at %.2f s" % t)
            checked += 1
        self.assertGreater(checked, 300)

    def test_the_thd_maximum_of_a_pure_voltage_takes_no_window_of_an_event(self):
        """Every window an event touched is left out, the one holding the
        dip's first 30 ms (not yet marked by the driver) too: a pure sine's
        THD, some 0.002 %, stays the maximum."""
        rows = [(round(t, 2), hex(q), v[0]) for t, _ns, q, v in self.case.probe("thd_max") if t > 0.0]
        self.assertTrue(rows)
        self.assertEqual([r for r in rows if r[2] >= 0.1], [])

    def test_an_open_sensor_gives_no_unflagged_temperature_of_zero(self):
        c = self.case
        rows = [(t, q, v) for t, _ns, q, v in c.probe("temp")]
        zeros = [(round(t, 1), hex(q)) for t, q, v in rows if v[2] == 0.0]
        self.assertGreater(len(zeros), 10)
        self.assertEqual([z for z in zeros if int(z[1], 16) & ~TEN_MINUTE_TICK == 0], [])
        broken = [q for t, q, v in rows if v[1] > 9000.0]
        self.assertTrue(broken)
        self.assertTrue(all(q & 0x8000 for q in broken))
        # Good again after it: about 100 degrees, unflagged.
        last = rows[-1]
        self.assertEqual(last[1], 0)
        self.assertAlmostEqual(last[2][2], 99.98, delta=0.5)


if __name__ == "__main__":
    unittest.main()
