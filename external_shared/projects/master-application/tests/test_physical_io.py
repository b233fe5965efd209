"""The physical inputs and outputs, the clock, the UPS and the scheduler in
the running ox-hx7400 on the deployed network, its drivers played by files
and FIFOs below its root (io_drivers.py), the power manager and the
scheduler by the platform services' mock on the private system bus the
launcher provides: a digital output set over the bus, a digital input
changed through its change device, an analog output on the Enel curve, the
time-zone files and the UPS state, and a dip of the free-running simulator
that the quality-event recorder logs and the scheduler client announces to
the mock's scheduler a minute (of signal time) after the dip's end. Items
are read from the process image the way the instrument's other programs
read it."""
import os
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import unittest

import test_function_blocks as fb

PLATFORM_MOCK = os.environ["OX_PLATFORM_MOCK_PY"]


class PlatformServices:
    """The platform's scheduler and power manager, played by the mock; its
    lines (answers and the calls it received) are collected as they come."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-B", PLATFORM_MOCK, "--lifetime", "900"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.wait(lambda lines: "ready" in lines, 30):
            raise RuntimeError("the platform services' mock did not start")

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.strip())
                self.changed.notify_all()
        with self.changed:
            self.lines.append("<ended>")
            self.changed.notify_all()

    def wait(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        with self.changed:
            while not predicate(self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or "<ended>" in self.lines:
                    return predicate(self.lines)
                self.changed.wait(left)
        return True

    def announcements(self):
        """(type, id) of every event announcement so far."""
        with self.changed:
            return [(int(w[1]), int(w[2])) for w in (line.split() for line in self.lines)
                    if len(w) == 3 and w[0] == "NewEventAnnouncement"]

    def command(self, line):
        with self.changed:
            answered = self.lines.count("ok " + line.split()[0])
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        if not self.wait(lambda lines: lines.count("ok " + line.split()[0]) > answered, 30):
            raise RuntimeError("the mock did not answer " + line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


class TickWatch:
    """Samples the signal time of the second ticks (the UPS state's time)
    and the scheduler's announcements together from the start, so that a
    case run later still knows how far the signal had got while nothing was
    announced."""

    def __init__(self, image, services):
        self.image = image
        self.services = services
        self.quiet = 0.0  # the latest tick time seen before any announcement
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                tick = self.image.read("sys.ups.state")[0]
            except Exception:  # the image's semaphore busy for long: try again
                continue
            if not [a for a in self.services.announcements() if a[0] == PQ_EVENT]:
                self.quiet = max(self.quiet, tick)
            self.stopping.wait(0.02)

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


PQ_EVENT = 2  # the scheduler interface's type of a power-quality event


class PhysicalIo(unittest.TestCase):
    """One start of the program; the cases act on it in turn."""

    @classmethod
    def setUpClass(cls):
        cls.services = PlatformServices()
        cls.services.command("set pm_state 6")
        cls.services.command("set pm_vakk 3651")
        # Analog output 1 of slot 1 on the Enel 50 Hz curve, fed by a remote
        # float input; the loggers started, for the dip's event record.
        cls.program = fb.Run("physical_io", fb.HX7400, dip=True, values={
            "opt_analogout.analogout_1_1.outputType": 1,
            "opt_analogout.analogout_1_1.outputCurve": 504,
            "opt_analogout.analogout_1_1.measuredvalue.config": "remote.analogout_opt1_2.remotevtq",
            "logControl.log_control.startAlways": True,
        })
        cls.ticks = None
        try:
            cls.program.wait(lambda: "Memory Size:" in cls.program.log(), "start")
            cls.image = fb.Image()
            cls.ticks = TickWatch(cls.image, cls.services)
        except BaseException:
            cls.program.failed = True
            cls.program.finish()
            cls.services.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.ticks is not None:
            cls.ticks.stop()
        cls.image.close()
        cls.program.finish()
        cls.services.stop()

    def setUp(self):
        self.addCleanup(self.mark_failure)

    def mark_failure(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is not None and any(getattr(t, "test_case", t) is self for t, _ in result.failures + result.errors):
            self.program.failed = True

    @property
    def io(self):
        return self.program.chips.io

    def test_a_digital_output_set_over_the_bus_writes_its_out_file_and_item(self):
        item = "basedigitalout.digitaloutput1.digitaloutputstate"
        self.program.wait(lambda: self.io.read("/opt/ox/oxdev/base-d_out1/mode") == b"state", "the output configured")
        self.assertEqual(self.io.read("/opt/ox/oxdev/base-d_out1/out"), b"0")
        self.assertEqual(fb.bus_call("setBTQ", "sb", "remote.digout_base_1.remotebtq", "true"), ["i", "0"])
        self.program.wait(lambda: self.io.read("/opt/ox/oxdev/base-d_out1/out") == b"01", "the output's write")
        self.program.wait(lambda: self.image.value(item) == 1, "the output's item")
        _when, quality, _values = self.image.read(item)
        self.assertEqual(quality, 0)
        # The other output is untouched.
        self.assertEqual(self.io.read("/opt/ox/oxdev/base-d_out2/out"), b"0")

    def test_a_byte_from_the_change_device_sets_the_input_item(self):
        item = "basedigitalin.digitalinput1.digitalinputvalue"
        self.assertEqual(self.io.read("/opt/ox/oxdev/base-d_in1/value"), b"0\n")
        self.io.change("/dev/base-d_in1", True)
        self.program.wait(lambda: self.image.value(item) == 1, "the input's item high")
        self.io.change("/dev/base-d_in1", False)
        self.program.wait(lambda: self.image.value(item) == 0, "the input's item low")
        self.assertEqual(self.io.read("/opt/ox/oxdev/base-d_in1/value"), b"0\n")

    def test_an_analog_output_on_the_enel_curve_converts_fifty_hertz(self):
        converter = "/opt/ox/oxdev/option-1-a_out/out_voltage0_raw"
        self.program.wait(lambda: self.io.read(converter) == b"2047", "the converter zeroed")
        self.assertEqual(fb.bus_call("setVTQ", "sd", "remote.analogout_opt1_2.remotevtq", "50.0"), ["i", "0"])
        self.program.wait(lambda: self.io.read(converter) == b"3050", "the converter's value")
        self.program.wait(lambda: abs(self.image.value("opt_analogout.analogout_1_1.out") - 12.0) < 1e-4,
                          "the output's item")

    def test_the_time_zone_is_linked_and_named(self):
        link = self.program.path("/etc/localtime")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), self.program.path("/usr/share/zoneinfo/UTC"))
        with open(self.program.path("/etc/timezone")) as f:
            self.assertEqual(f.read(), "UTC\n")

    def test_the_ups_state_follows_the_power_manager(self):
        item = "sys.ups.state"
        self.program.wait(lambda: self.image.read(item)[2] == (6, 6, 3651), "the UPS state")
        self.services.command("set pm_state 2")
        self.services.command("set pm_vakk 3951")
        self.program.wait(lambda: self.image.read(item)[2] == (2, 3, 3951), "the UPS state after the change")
        # Ticks carry their own time.
        self.assertGreater(self.image.read(item)[0], 1.6e9)

    def test_a_dip_reaches_the_scheduler_a_minute_after_its_end(self):
        dip_end = fb.START + fb.DIP_AT + fb.DIP_LENGTH
        self.program.wait(lambda: [a for a in self.services.announcements() if a[0] == PQ_EVENT],
                          "the dip's announcement", seconds=300)
        announced = [a for a in self.services.announcements() if a[0] == PQ_EVENT]
        self.assertEqual(len(announced), 1, announced)
        # Announced with the event's start, the dip's start at the next
        # zero crossing.
        start = announced[0][1] * 1e-9
        self.assertGreaterEqual(start, fb.START + fb.DIP_AT - 1e-6)
        self.assertLessEqual(start, fb.START + fb.DIP_AT + 0.011)
        # Not at the event's end: the ticks went on well past it first (the
        # UPS state's time may lag the scheduler's tick, never lead it).
        self.assertGreater(self.ticks.quiet, dip_end + 45.0, "the signal time seen before the announcement")
        # The recorder logged the same event (its row starts with the start).
        path = self.program.path("/mnt/sdcard/ox-logger.db")
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
        try:
            rows = con.execute("SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
                               "WHERE l.name = 'pqeventlogger' ORDER BY r.id").fetchall()
        finally:
            con.close()
        self.assertEqual(len(rows), 1)
        sec, nsec = struct.unpack_from("<ii", rows[0][0])
        self.assertEqual(sec * 1000000000 + nsec, announced[0][1])


if __name__ == "__main__":
    unittest.main()
