"""The function blocks of the deployed network in the running ox-hx7400, fed
by the sampling simulator through the acquisition and the RMS module, on the
private system bus the launcher provides: the limit switch on U1N, the logic
function on it and the sum alarm on that, through a dip of the simulated
voltage (watched by receiver channels of the probed build, in signal time);
the alarm acknowledged and reset and the CSV progress set with busctl; the
zero values and the security flag. Items are read from the process image the
way the instrument's other programs read it (segment and semaphore)."""
import os
import struct
import subprocess
import unittest

import program_root
from program_root import wait_for

HX7400 = os.environ["OX_HX7400"]
HX7400_PROBED = os.environ["OX_HX7400_PROBED"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
MODULE_RESET = 0x80000

START = 1798761607.0  # 2027-01-01T00:00:07Z, the simulated clock's start
DIP_AT, DIP_LENGTH = 6.0, 0.4

PROBES = [
    ("limit", "ProbeBtq", "limit.limit1.out"),
    ("logic", "ProbeBtq", "logic_function.logicfunction1.digitaloutputvalue"),
    ("alarmstate", "ProbeBtq", "sum_alarm.alarm.alarmstate"),
    ("alarmgui", "ProbeItq", "sum_alarm.alarm.alarmgui"),
    ("zero_itq", "ProbeItq", "sys.modbus_reserve.zero_itq"),
    ("zero_vtq", "ProbeVtq", "sys.modbus_reserve.zero_vtq"),
    ("zero_etq", "ProbeEtq", "sys.modbus_reserve.zero_etq"),
    ("sectick", "ProbeEtq", "rms.rms.sectick"),
]


def scenario(dip):
    """Three-phase 230 V without noise; with a dip of U1 to 60 % for 0.4 s
    at 6 s after the start when asked."""
    doc = {
        "name": "function blocks",
        "frequency": 50,
        "start": "2027-01-01T00:00:07Z",
        "pacing": "fast",
        "channels": {
            "U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
            "U3": {"rms": 230.0, "angle": 120},
            "I1": {"rms": 5.0, "angle": -30}, "I2": {"rms": 5.0, "angle": -150},
            "I3": {"rms": 5.0, "angle": 90},
        },
    }
    if dip:
        doc["events"] = [{"kind": "dip", "start": DIP_AT, "duration": DIP_LENGTH, "level": 60, "channels": ["U1"]}]
    return doc


def rows(path):
    """The whole lines a receiver channel wrote: (time, quality, values)."""
    out = []
    for line in program_root.whole_lines(path):
        w = line.split()
        out.append((int(w[0]) + int(w[1]) * 1e-9, int(w[2], 16), [float(v) for v in w[4:]]))
    return out


class Run:
    """One run of the program in a root of its own, on the simulator."""

    def __init__(self, name, program, dip, values=None, probes=False):
        self.test_root = program_root.TestRoot(name, meta=None)
        self.root = self.test_root.dir
        tree = program_root.deployed_meta()
        user = program_root.deployed_user()
        if probes:
            program_root.add_probes(tree, [(channel_name, kind) for channel_name, kind, _source in PROBES])
            for channel_name, _kind, source in PROBES:
                user["values"]["probe.%s.in.config" % channel_name] = source
        self.test_root.write_meta(tree)
        user["values"].update({
            "rms.adcReader.adcSimStartup": 0,
            "rms.adcReader.adcSimEnablePersistent": 1,
            "rms.adcReader.adcSimDevice": "/dev/adc-sim",
        })
        user["values"].update(values or {})
        self.test_root.write_user(user)
        self.test_root.write_scenario(scenario(dip))
        # The option board's chips, which the deployed network reads.
        self.chips = self.test_root.start_chips()
        self.program = self.test_root.start(program, append=False)
        self.proc = self.program.proc
        self.failed = False

    def path(self, instrument_path):
        return self.test_root.path(instrument_path)

    def env(self):
        return self.test_root.env()

    def log(self):
        return self.program.log()

    def probe(self, name):
        return rows(self.path("/tmp/probe/probe.%s.log" % name))

    def wait(self, predicate, what, seconds=120):
        ok = wait_for(lambda: predicate() or self.proc.poll() is not None, seconds)
        if self.proc.poll() is not None:
            raise AssertionError("the program ended while waiting for %s:\n%s" % (what, self.log()[-4000:]))
        if not ok:
            raise AssertionError("no %s after %d s:\n%s" % (what, seconds, self.log()[-3000:]))

    def stop(self):
        code = self.program.terminate(timeout=60)
        self.test_root.stop_simulator()
        self.chips.stop()
        return code

    def finish(self):
        """Stops what is still running; the root stays only after a failure."""
        self.test_root.close(self.failed)


def bus_call(method, signature, *args):
    out = subprocess.run(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                          method, signature, *args], check=True, capture_output=True, text=True)
    return out.stdout.split()


class Image:
    """Items of the process image, read under its semaphore."""

    def __init__(self):
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        self.table = program_root.item_table(ITEMS_CSV)
        self.memory = sysv_ipc.SharedMemory(key, flags=0)
        self.lock = sysv_ipc.Semaphore(key, flags=0)

    def read(self, name):
        kind, count, offset = self.table[name]
        fmt = {"VtqPointer": "f", "BtqPointer": "I", "ItqPointer": "I", "StqPointer": "H", "DtqPointer": "d",
               "EtqPointer": ""}[kind]
        self.lock.acquire(5)
        try:
            sec, nsec, quality = struct.unpack("<iiI", self.memory.read(12, offset))
            values = struct.unpack("<%d%s" % (count, fmt), self.memory.read(struct.calcsize("<%d%s" % (count, fmt)),
                                                                             offset + 12)) if fmt else ()
        finally:
            self.lock.release()
        return sec + nsec * 1e-9, quality, values

    def value(self, name):
        return self.read(name)[2][0]

    def close(self):
        self.memory.detach()


class ThroughTheDip(unittest.TestCase):
    """One start of the probed program on a scenario with one dip; the cases
    only read what it left."""

    @classmethod
    def setUpClass(cls):
        cls.program = Run("through_the_dip", HX7400_PROBED, dip=True, probes=True)
        try:
            # The alarm rose with the dip and cleared after it.
            cls.program.wait(lambda: [r[2][0] for r in cls.program.probe("alarmgui")][-2:] == [2.0, 0.0],
                         "alarm raised and cleared by the dip")
            # And the chain stays quiet for a while after it.
            cls.program.wait(lambda: any(r[0] > START + DIP_AT + 10 for r in cls.program.probe("sectick")),
                         "ten seconds of signal after the dip")
            cls.image = Image()
            cls.items = {name: cls.image.read(name) for name in
                         ("sys.security.out", "sys.csv_generator.progress", "sys.modbus_reserve.zero_btq",
                          "sys.modbus_reserve.zero_dtq", "sys.modbus_reserve.zero_stq", "history_t1.mh_s.out_0",
                          "history_t1.mh_s.out_4", "sum_alarm.alarm.alarmgui", "sum_alarm.alarm.alarmstate")}
            cls.image.close()
            cls.code = cls.program.stop()
        except BaseException:
            cls.program.failed = True
            cls.program.finish()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.finish()

    def setUp(self):
        self.addCleanup(self.mark_failure)

    def mark_failure(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is not None and not result.wasSuccessful():
            type(self).program.failed = True

    def test_the_program_ran_and_stopped_cleanly(self):
        self.assertEqual(self.code, 0, self.program.log()[-3000:])
        for text in ("Cannot connect all signals", "Sender not found", "Wrong Index", "not initialized",
                     "Cannot setup"):
            self.assertNotIn(text, self.program.log())

    def test_the_limit_switches_on_during_the_dip_and_off_after_it(self):
        limit = self.program.probe("limit")
        values = [r[2][0] for r in limit]
        self.assertEqual(values, [0.0, 1.0, 0.0], limit)
        self.assertTrue(limit[0][1] & MODULE_RESET, "the first value after the start is marked")
        on, off = limit[1][0] - START, limit[2][0] - START
        self.assertGreaterEqual(on, DIP_AT)
        self.assertLess(on, DIP_AT + DIP_LENGTH + 0.2)
        self.assertGreater(off, DIP_AT + DIP_LENGTH)
        self.assertLess(off, DIP_AT + DIP_LENGTH + 0.8)

    def test_the_logic_function_follows_and_holds_off_two_seconds(self):
        limit = self.program.probe("limit")
        logic = self.program.probe("logic")
        self.assertEqual([r[2][0] for r in logic], [0.0, 1.0, 0.0], logic)
        self.assertTrue(logic[0][1] & MODULE_RESET)
        self.assertEqual(logic[0][0], limit[0][0])
        self.assertEqual(logic[1][0], limit[1][0], "switched on at once, at the limit's record")
        # Switched off by the first second tick 2 s after the limit cleared,
        # stamped with the limit's record: the tick came later.
        self.assertEqual(logic[2][0], limit[2][0])
        ticks = [r[0] for r in self.program.probe("sectick")]
        self.assertTrue(any(t >= limit[2][0] + 2.0 for t in ticks))

    def test_the_sum_alarm_rises_with_the_logic_function_and_clears_after_it(self):
        logic = self.program.probe("logic")
        gui = self.program.probe("alarmgui")
        state = self.program.probe("alarmstate")
        self.assertEqual([r[2][0] for r in gui], [0.0, 2.0, 0.0], gui)
        self.assertEqual([r[2][0] for r in state], [0.0, 1.0, 0.0], state)
        # The start publishes a clear alarm at time zero.
        self.assertEqual((gui[0][0], gui[0][1]), (0.0, 0))
        self.assertEqual((state[0][0], state[0][1]), (0.0, 0))
        self.assertEqual(gui[1][0], logic[1][0])
        self.assertEqual(state[2][0], logic[2][0])
        self.assertEqual(self.items["sum_alarm.alarm.alarmgui"][2], (0,))
        self.assertEqual(self.items["sum_alarm.alarm.alarmstate"][2], (0,))

    def test_the_constants_hold_zeros_published_once(self):
        for name in ("zero_itq", "zero_vtq", "zero_etq"):
            records = self.program.probe(name)
            self.assertEqual(len(records), 1, name)
            self.assertEqual(records[0][:2], (0.0, 0), name)
            self.assertTrue(all(v == 0.0 for v in records[0][2]), name)
        for name in ("sys.modbus_reserve.zero_btq", "sys.modbus_reserve.zero_dtq", "sys.modbus_reserve.zero_stq"):
            self.assertEqual(self.items[name], (0.0, 0, (0,)), name)

    def test_security_flag_progress_and_history_items(self):
        when, quality, values = self.items["sys.security.out"]
        self.assertEqual((quality, values), (0, (0,)))
        self.assertGreater(when, 1.6e9, "stamped with the clock when the thread started")
        self.assertEqual(self.items["sys.csv_generator.progress"], (0.0, 0, (4294967295,)))
        # The apparent power of 3 x 230 V x 5 A, the newest first.
        _t0, _q0, newest = self.items["history_t1.mh_s.out_0"]
        _t4, _q4, oldest = self.items["history_t1.mh_s.out_4"]
        self.assertAlmostEqual(newest[0], 3450.0, delta=5.0)
        self.assertAlmostEqual(oldest[0], 3450.0, delta=5.0)
        self.assertLess(self.items["history_t1.mh_s.out_4"][0], self.items["history_t1.mh_s.out_0"][0])


class OverTheBus(unittest.TestCase):
    """The deployed program with the limit switched on at any voltage, so
    that the alarm is raised from the start: acknowledged and reset with
    busctl, and the CSV progress set."""

    def setUp(self):
        self.program = Run("over_the_bus", HX7400, dip=False,
                       values={"limit.limit1.onlimit": 1000.0, "limit.limit1.offlimit": 2000.0})
        self.addCleanup(self.program.finish)

    def test_acknowledge_reset_and_progress(self):
        run = self.program
        try:
            run.wait(lambda: "Memory Size:" in run.log(), "start")
            image = Image()
            self.addCleanup(image.close)
            # The display's and the state's items are two stores: the image may
            # hold the first before the second.
            run.wait(lambda: image.value("sum_alarm.alarm.alarmgui") == 2 and
                     image.value("sum_alarm.alarm.alarmstate") == 1, "the alarm raised")

            self.assertEqual(bus_call("setETQ", "s", "remote.alarmackn_gui.remoteetq"), ["i", "0"])
            run.wait(lambda: image.value("sum_alarm.alarm.alarmgui") == 1, "the acknowledge")
            self.assertEqual(image.value("sum_alarm.alarm.alarmstate"), 1)

            self.assertEqual(bus_call("setETQ", "s", "remote.alarmreset_gui.remoteetq"), ["i", "0"])
            run.wait(lambda: image.value("sum_alarm.alarm.alarmstate") == 0, "the reset")
            # The display keeps the acknowledged alarm while the source is active.
            self.assertEqual(image.value("sum_alarm.alarm.alarmgui"), 1)
            _t, quality, _v = image.read("sum_alarm.alarm.alarmstate")
            self.assertEqual(quality, 0x10000, "the reset event's quality (set by an operator)")

            self.assertEqual(image.read("sys.csv_generator.progress"), (0.0, 0, (4294967295,)))
            self.assertEqual(bus_call("setITQ", "su", "remote.csv_progress.remoteitq", "42"), ["i", "0"])
            run.wait(lambda: image.value("sys.csv_generator.progress") == 42, "the progress")
            when, quality, _v = image.read("sys.csv_generator.progress")
            self.assertEqual(quality, 0, "relayed with quality Ok")
            self.assertGreater(when, 1.6e9)
            self.assertEqual(run.stop(), 0, run.log()[-3000:])
        except BaseException:
            run.failed = True
            raise


if __name__ == "__main__":
    unittest.main()
