"""The power-quality triggers end to end: the sampling simulator feeds the
running ox-hx7400 (private bus, own root, four-wire star system at 230 V,
scale factor 1), whose RMS module sends every half-period record to the
trigger container "rms.container"; the container drives the RMS triggers
"pqtrigger.*", whose trigger records are watched through receiver channels
(one file per trigger below the root), and sends the voltage-event flags to
the driver, which the simulator records with the stream position each word
arrived at.

The simulator runs as fast as the program takes the samples: every time
here is signal time (the records' time stamps or the stream position),
never wall time."""
import calendar
import json
import os
import socket
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import io_drivers
import program_root
from program_root import wait_for

HX7400 = os.environ["OX_HX7400"]
SIMULATOR = os.environ["OX_SIMULATOR"]
RATE = 18000.0
START = "2027-01-01T00:00:07Z"
START_SECONDS = calendar.timegm(time.strptime(START, "%Y-%m-%dT%H:%M:%SZ"))

INITIAL, ARMED, BEGIN, RUNNING, END = 1, 2, 4, 8, 16
DIP, SWELL, INTERRUPT = 0x200000, 0x400000, 0x800000
INCOMPLETE = 0x20000
TRIGGERS = ("dip", "swell", "interruption", "rvc", "frequency", "snapshot")
PROBES = [("rms_1_2", "ProbeRms1_2", "rms.rms.rms_1_2"), ("samples", "ProbeItq", "rms.adcReader.samples_available")] + \
    [(name, "ProbeItq", "pqtrigger.%s.synclog" % name) for name in TRIGGERS]


def scenario(events=(), **more):
    doc = {
        "name": "triggers", "frequency": 50, "start": START, "pacing": "fast",
        "channels": {
            "U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
            "U3": {"rms": 230.0, "angle": 120},
            "I1": {"rms": 5.0, "angle": -30}, "I2": {"rms": 5.0, "angle": -150},
            "I3": {"rms": 5.0, "angle": 90},
        },
        "events": list(events),
    }
    doc.update(more)
    return doc


def bits(value):
    return struct.unpack("<f", struct.pack("<I", value))[0]


def expected_record_steps(trigger_end, rms_end, sample_end):
    """The steps (half periods after the start) at which an event sends its
    records, by the trigger counter's rules: every start and end of the
    trigger and of its two recordings, and while one of them runs, each
    step at which the counter (10 at the start, counting down each step,
    back to 10 after 0) has run out; an end of the trigger, or of one
    recording beside the other, clears it."""
    def state(step, end):
        return BEGIN if step == 0 else RUNNING if step < end else END if step == end else ARMED

    steps, counter = [], 0
    for step in range(max(trigger_end, rms_end, sample_end) + 1):
        trig, rms, smp = state(step, trigger_end), state(step, rms_end), state(step, sample_end)
        active = lambda s: s in (BEGIN, RUNNING, END)
        ended = (rms == END and active(smp)) or (smp == END and active(rms))

        def count_down(c):
            return c - 1 if c > 0 else 10
        if trig == ARMED:
            counter = 0 if ended else count_down(counter)
        elif trig == BEGIN:
            counter = 10
        elif trig == RUNNING:
            counter = count_down(counter)
        else:
            counter = 0
        due = lambda s: s in (BEGIN, END) or (s == RUNNING and counter == 0)
        if due(trig) or due(rms) or due(smp):
            steps.append(step)
    return steps


class Record:
    """One trigger record as a receiver channel wrote it."""

    def __init__(self, row):
        self.time = int(row[0]) - START_SECONDS + int(row[1]) * 1e-9
        self.quality = int(row[2], 16)
        self.values = [int(v) for v in row[4:]]
        self.state, self.rms_state, self.sample_state = self.values[4], self.values[5], self.values[6]

    def float(self, k):
        return bits(self.values[k])


class TriggersTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta=None, measured_values=False)
        self.extra = []
        self.addCleanup(self.stop_extra)
        self.write_meta()
        self.user = program_root.deployed_user()
        values = self.user["values"]
        program_root.simulate_sampling(values)
        for name, _kind, source in PROBES:
            values["probe.%s.in.config" % name] = source

    def stop_extra(self):
        for p in self.extra:
            if p.poll() is None:
                p.terminate()
                p.wait()

    # ---- helpers

    def write_meta(self):
        tree = program_root.deployed_meta()
        modules = tree.getroot().find("system/modules")
        # An instrument without an option board: its modules need the
        # board's chips.
        for module in list(modules):
            if module.get("name") in ("rcm", "temp"):
                modules.remove(module)
        # The physical inputs and outputs read and write their drivers' files.
        self.io = io_drivers.IoDrivers(self.root)
        self.addCleanup(self.io.stop)
        self.io.start()
        probe = ET.SubElement(modules, "module", name="probe", type="Probe", thread="ProbeThread")
        for name, kind, _source in PROBES:
            pointer = {"ProbeItq": ("itq", "ItqPointer"), "ProbeRms1_2": ("rms1_2Xtq", "Rms1_2XtqPointer")}[kind]
            channel = ET.SubElement(probe, "channel", name=name, type=kind, thread="ProbeThread")
            ET.SubElement(channel, "input", contentType=pointer[0], name="in", slotSignature="slotIn(%s)" % pointer[1])
        self.test_root.write_meta(tree)

    def set_all(self, suffix, value, prefix="rms."):
        """One setting for every channel of the measurement module (its
        module-wide settings must agree)."""
        for key in list(self.user["values"]):
            if key.startswith(prefix) and key.endswith(suffix):
                self.user["values"][key] = value

    def start(self, doc):
        with open(self.path("/scenario.json"), "w") as f:
            json.dump(doc, f)
        self.test_root.write_user(self.user)
        self.start_program(HX7400, append=False, wait=False)

    def rows(self, name):
        path = self.path("/tmp/probe/probe.%s.log" % name)
        return [line.split() for line in program_root.whole_lines(path)]

    def records(self, name, since=-1e9, until=1e9):
        return [r for r in (Record(row) for row in self.rows(name)) if since <= r.time < until]

    def record_times(self):
        """Signal times of the half-period records so far."""
        return [int(r[0]) - START_SECONDS + int(r[1]) * 1e-9 for r in self.rows("rms_1_2")]

    def run_until(self, seconds, timeout=600):
        def reached():
            times = self.record_times()
            return (times and times[-1] >= seconds) or self.proc.poll() is not None
        ok = wait_for(reached, timeout, 0.2)
        if self.proc.poll() is not None:
            self.fail("the program ended:\n" + self.log()[-4000:])
        if not ok:
            self.fail("no record at %g s of signal after %d s:\n%s" % (seconds, timeout, self.log()[-3000:]))

    def stop(self):
        code = self.program.terminate(timeout=60)
        self.assertEqual(code, 0, self.log()[-3000:])

    def simulator_status(self, device="/dev/adc-sim"):
        """The simulator's status reply (frame 0x03, answer 0x86)."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        # The root lies deep below the build tree: a socket path that long
        # does not fit an address, its name relative to its folder does.
        here = os.getcwd()
        os.chdir(os.path.dirname(self.path(device)))
        try:
            s.connect(os.path.basename(device))
        finally:
            os.chdir(here)
        try:
            s.sendall(struct.pack("<II", 3, 0))
            while True:
                head = self.receive(s, 8)
                kind, length = struct.unpack("<II", head)
                payload = self.receive(s, length)
                if kind == 0x86:
                    return json.loads(payload.decode("utf-8"))
        finally:
            s.close()

    @staticmethod
    def receive(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the simulator closed the connection")
            data += chunk
        return data

    def quality_words(self, status):
        """(signal time, word) of each quality-flag word the driver got."""
        return [(w["position"] / RATE, int(w["word"])) for w in status["qualityFlagHistory"]]

    def bus_call(self, method, signature, *args):
        return subprocess.run(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                               method, signature, *args], check=True, capture_output=True, text=True)

    def heartbeat(self):
        """The frequency trigger as a sign of the container's progress: its
        band below 50 Hz keeps an event running, whose records come every
        eleventh half period. The stream runs ahead of the container (its
        driver requests wait for the simulator), so records the RMS module
        has sent may not be evaluated yet."""
        self.user["values"]["pqtrigger.frequency.threshold"] = 99.0
        self.user["values"]["pqtrigger.frequency.threshold2"] = 99.9

    def wait_evaluated(self, seconds, timeout=600):
        def reached():
            records = self.records("frequency")
            return (records and records[-1].time >= seconds) or self.proc.poll() is not None
        ok = wait_for(reached, timeout, 0.2)
        if self.proc.poll() is not None:
            self.fail("the program ended:\n" + self.log()[-4000:])
        self.assertTrue(ok, "the container did not reach %g s of signal in %d s" % (seconds, timeout))

    def event(self, name, since, until):
        """The records of one event of a trigger: from its first start in
        the window up to the record that ends its last recording."""
        records = self.records(name, since, until)
        starts = [i for i, r in enumerate(records) if r.state == BEGIN]
        self.assertTrue(starts, "%s: no start in [%g, %g): %r" % (name, since, until,
                                                                 [(r.time, r.state) for r in records]))
        return records[starts[0]:]

    # ---- cases

    def test_voltage_events_four_wire(self):
        events = [
            {"kind": "dip", "start": 3.0, "duration": 0.1, "level": 50, "channels": "U1"},
            {"kind": "swell", "start": 6.0, "duration": 0.1, "level": 112, "channels": "U2"},
            {"kind": "interruption", "start": 9.0, "duration": 0.1, "level": 2, "channels": "U3"},
            {"kind": "interruption", "start": 12.0, "duration": 0.1, "level": 2},
            {"kind": "rapidChange", "start": 15.0, "duration": 4.0, "level": 100.0 * 218.0 / 230.0},
            {"kind": "rapidChange", "start": 24.0, "duration": 6.0, "level": 100.0 * 218.0 / 230.0},
            # Half a second into the second change, whose detection takes a
            # second.
            {"kind": "dip", "start": 24.5, "duration": 0.1, "level": 50, "channels": "U1"},
        ]
        self.heartbeat()
        self.start(scenario(events))
        self.wait_evaluated(31.0)
        status = self.simulator_status()
        # The snapshot from its remote input, with the stream running.
        before = len(self.records("snapshot"))
        self.bus_call("setETQ", "s", "remote.triggerSnapShot.remoteetq")
        self.assertTrue(wait_for(lambda: len([r for r in self.records("snapshot") if r.state == END]) >= 1, 120),
                        self.log()[-2000:])
        self.stop()
        text = self.log()

        with self.subTest("the first 100 records reach no trigger"):
            times = self.record_times()
            self.assertGreater(len(times), 2000)
            self.assertIn("Anzahl Current Module geaendert: 1", text)

        with self.subTest("dip of 100 ms to 50 % on L1"):
            dip = self.event("dip", 2.9, 5.9)
            first = dip[0]
            self.assertAlmostEqual(first.time, 3.0, delta=0.025)
            self.assertEqual((first.state, first.values[3], first.rms_state, first.sample_state),
                             (BEGIN, 1, BEGIN, BEGIN))
            self.assertEqual(first.values[2], 2)
            steps = [round((r.time - first.time) * 100) for r in dip]
            edge = lambda attribute: next(s for r, s in zip(dip, steps) if getattr(r, attribute) == END)
            self.assertEqual(steps, expected_record_steps(edge("state"), edge("rms_state"), edge("sample_state")),
                             [(s, r.state, r.rms_state, r.sample_state) for r, s in zip(dip, steps)])
            ends = [r for r in dip if r.state == END]
            self.assertEqual(len(ends), 1)
            end = ends[0]
            self.assertAlmostEqual(end.time, 3.1, delta=0.025)
            self.assertAlmostEqual(end.float(18), 115.0, delta=0.5)
            self.assertAlmostEqual(end.float(24), 115.0, delta=0.5)
            self.assertTrue(any(r.rms_state == END for r in dip) and any(r.sample_state == END for r in dip))
            last = dip[-1]
            self.assertFalse({last.rms_state, last.sample_state} & {BEGIN, RUNNING})
            # The driver got the dip flag from the start record on until the
            # end record, then Ok: the first two words, each arriving once
            # the stream had passed the record that caused it (the stream
            # runs ahead of the records the program works on), before the
            # next event.
            words = self.quality_words(status)
            self.assertEqual([w for _at, w in words[:2]], [DIP, 0], words[:4])
            self.assertGreaterEqual(words[0][0], first.time - 0.001)
            self.assertGreaterEqual(words[1][0], end.time - 0.001)
            self.assertNotIn(DIP, [w for _at, w in words[2:3]])

        with self.subTest("swell on L2"):
            swell = self.event("swell", 5.9, 6.5)
            self.assertAlmostEqual(swell[0].time, 6.0, delta=0.025)
            self.assertEqual(swell[0].values[3], 2)
            self.assertEqual(self.records("dip", 5.9, 6.5), [])

        with self.subTest("interruption of one phase: a dip, no interruption"):
            self.assertEqual(self.records("interruption", 8.9, 9.5), [])
            self.assertEqual(self.event("dip", 8.9, 9.5)[0].values[3], 4)

        with self.subTest("interruption of all three phases"):
            intr = self.event("interruption", 11.9, 12.5)
            self.assertAlmostEqual(intr[0].time, 12.0, delta=0.035)
            self.assertIn(DIP | INTERRUPT, [w for _at, w in self.quality_words(status)])

        with self.subTest("a 230 V to 218 V step"):
            rvc = self.event("rvc", 14.9, 24.0)
            self.assertAlmostEqual(rvc[0].time, 15.0, delta=0.05)
            ends = [r for r in rvc if r.state == END]
            self.assertTrue(ends, [(r.time, r.state) for r in rvc])
            end = ends[0]
            self.assertAlmostEqual(end.float(32), 12.0, delta=0.5)
            self.assertAlmostEqual(end.float(33), 12.0, delta=0.5)
            self.assertEqual(end.values[18:27], [0] * 9)

        with self.subTest("a dip during a change ends the change without an event"):
            rvc = self.event("rvc", 23.9, 29.9)
            self.assertAlmostEqual(rvc[0].time, 24.0, delta=0.05)
            dip_start = self.event("dip", 24.4, 25.0)[0].time
            during = [r for r in rvc if r.time >= dip_start]
            self.assertTrue(during, [(r.time, r.state) for r in rvc])
            self.assertEqual(during[0].state, ARMED)
            self.assertFalse({during[0].rms_state, during[0].sample_state} & {BEGIN, RUNNING, END})
            self.assertEqual([r for r in rvc if r.state == END], [])
            self.assertEqual(during[0].time, dip_start)
            self.assertEqual([r for r in during[1:] if r.time < 24.7], [], "no record while the dip lasts")

        with self.subTest("snapshot from the remote input"):
            shot = self.records("snapshot")[before:]
            states = [r.state for r in shot]
            self.assertEqual(states[:2], [BEGIN, END], [(r.time, r.state) for r in shot])
            # Start, running, end in three half periods (the times of the
            # phases that stand for the event lie up to a third of a period
            # apart).
            self.assertAlmostEqual(shot[1].time - shot[0].time, 0.02, delta=0.0075)
            self.assertEqual(shot[0].values[2], 10)
            self.assertEqual(self.records("snapshot", 0, 31.0)[:before], self.records("snapshot")[:before])

    def test_adjust_mode_sends_ok(self):
        self.user["values"]["rms.container.AdjustMode"] = True
        self.set_all(".AdjustMode", True)
        self.heartbeat()
        self.start(scenario([{"kind": "dip", "start": 2.0, "duration": 0.1, "level": 50, "channels": "U1"}]))
        self.wait_evaluated(3.0)
        status = self.simulator_status()
        self.stop()
        self.assertTrue(self.event("dip", 1.9, 2.5))
        self.assertEqual([w for _at, w in self.quality_words(status) if w != 0], [])

    def test_frequency_events(self):
        # 49.4 Hz from the start: the first evaluated record starts the band
        # trigger's event, flagged (begun before the trigger saw it), so the
        # event's time tells which record was the first one evaluated.
        with self.subTest("49.4 Hz"):
            self.start(scenario(frequencyOffset=-0.6))
            self.run_until(3.0)
            # The trigger's records are written by a thread of their own and
            # may lag behind the half-period records: wait for the first one
            # before the stop.
            wait_for(lambda: self.records("frequency") or self.proc.poll() is not None, 120, 0.2)
            self.stop()
            times = sorted(self.record_times())
            freq = self.records("frequency")
            self.assertTrue(freq)
            self.assertEqual(freq[0].state, BEGIN)
            self.assertAlmostEqual(freq[0].time, times[100], delta=1e-6)
            self.assertEqual(freq[0].quality & INCOMPLETE, INCOMPLETE)
            self.assertAlmostEqual(freq[0].float(18), 49.4, delta=0.01)

    def test_frequency_drift(self):
        # 50 Hz +- 0.7 Hz over 8 s: events above 50.5 Hz and below
        # 49.5 Hz, each ending only back inside 49.55 to 50.45 Hz.
        # At the pace of real time: the container reads the driver's present
        # frequency, so the stream must not run ahead of the records it works
        # on. Held to real time from the first samples read, not paced from
        # the simulator's start: a program slow to open the device on a busy
        # machine would miss the first events.
        amplitude, period = 0.7, 8.0
        self.start(scenario(drift={"amplitude": amplitude, "period": period}, speedLimit=1))
        self.run_until(9.0)
        self.stop()
        freq = self.records("frequency")
        starts = [r for r in freq if r.state == BEGIN]
        # (The stop closes an event in progress with a last record flagged
        # incomplete: no end of the frequency's.)
        ends = [r for r in freq if r.state == END]
        if ends and ends[-1] is freq[-1] and freq[-1].quality & INCOMPLETE:
            ends.pop()
        self.assertGreaterEqual(len(starts), 2, [(r.time, r.state) for r in freq])
        self.assertGreaterEqual(len(ends), 2)
        # Above 50.5 Hz, then below 49.5 Hz, alternately: the start value is
        # L1's minimum and maximum of the start record.
        for k, r in enumerate(starts):
            if k % 2 == 0:
                self.assertGreater(r.float(18), 50.5, r.time)
            else:
                self.assertLess(r.float(18), 49.5, r.time)
        # The extremes follow the frequency up to the end: a high event's
        # minimum is the value that ended it, inside 50.45 Hz, and stayed
        # above it until then; a low event's maximum likewise with 49.55 Hz.
        for k, e in enumerate(ends):
            before = [r for r in freq if starts[k].time <= r.time < e.time]
            if k % 2 == 0:
                self.assertLess(e.float(18), 50.45, e.time)
                self.assertTrue(all(r.float(18) >= 50.45 for r in before), e.time)
            else:
                self.assertGreater(e.float(21), 49.55, e.time)
                self.assertTrue(all(r.float(21) <= 49.55 for r in before), e.time)

    def test_three_wire_rapid_changes(self):
        # A three-wire system: the line voltages' limits are those of the
        # phase voltages scaled alike, so 4 % starts a change, 2 % does not.
        self.set_all(".SystemType", 3)
        self.heartbeat()
        self.start(scenario([
            {"kind": "rapidChange", "start": 4.0, "duration": 3.0, "level": 96.0},
            {"kind": "rapidChange", "start": 12.0, "duration": 3.0, "level": 98.0},
        ]))
        self.wait_evaluated(17.0)
        self.stop()
        self.assertTrue(self.event("rvc", 3.9, 4.5))
        self.assertEqual([r for r in self.records("rvc", 11.0, 17.0) if r.state == BEGIN], [])

    def test_container_opens_its_device_later(self):
        # The container's own device is served only after a while: until
        # then its frequency carries a read error and no frequency event
        # starts (a driver frequency of 0 Hz would start one); then it opens
        # the device, whose frequency (0 Hz: it is not configured) starts one.
        self.user["values"]["rms.container.adcSimDevice"] = "/dev/adc-sim-late"
        # The dip tells how far the container got.
        self.start(scenario([{"kind": "dip", "start": 3.0, "duration": 0.1, "level": 50, "channels": "U1"}]))
        self.assertTrue(wait_for(lambda: any(r.state == END for r in self.records("dip")), 300), self.log()[-3000:])
        evaluated = [r for r in self.records("dip") if r.state == END][0].time
        self.assertEqual(self.records("frequency"), [])
        with open(self.path("/late.json"), "w") as f:
            json.dump(scenario(), f)
        self.extra.append(subprocess.Popen([SIMULATOR, "--scenario", self.path("/late.json"), "--socket",
                                            self.path("/dev/adc-sim-late"), "--fast"], env=self.env(),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.assertTrue(wait_for(lambda: any(r.state == BEGIN for r in self.records("frequency")), 120),
                        self.log()[-3000:])
        self.stop()
        starts = [r for r in self.records("frequency") if r.state == BEGIN]
        self.assertGreater(starts[0].time, evaluated)
        # The late device samples nothing before it is configured: 0 Hz.
        self.assertEqual(starts[0].float(18), 0.0)
        self.assertIn("Opened", self.log())


if __name__ == "__main__":
    unittest.main()
