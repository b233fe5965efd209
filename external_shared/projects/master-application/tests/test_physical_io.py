"""The physical inputs and outputs, the clock and the UPS in the running
ox-hx7400 on the deployed network, its drivers played by files and FIFOs
below its root (io_drivers.py) and the power manager by the platform
services' mock on the private system bus the launcher provides: a digital
output set over the bus, a digital input changed through its change device,
an analog output on the Enel curve, the time-zone files and the UPS state.
Items are read from the process image the way the instrument's other
programs read it."""
import os
import subprocess
import sys
import unittest

import test_function_blocks as fb

PLATFORM_MOCK = os.environ["OX_PLATFORM_MOCK_PY"]


class PowerManager:
    """The platform's power manager, played by the mock."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-B", PLATFORM_MOCK, "--only", "powermanager",
                                      "--lifetime", "900"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the power manager's mock did not start")

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        word = line.split()[0]
        while True:
            answer = self.proc.stdout.readline()
            if not answer:
                raise RuntimeError("the power manager's mock ended")
            if answer.strip() == "ok " + word:
                return

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class PhysicalIo(unittest.TestCase):
    """One start of the program; the cases act on it in turn."""

    @classmethod
    def setUpClass(cls):
        cls.power = PowerManager()
        cls.power.command("set pm_state 6")
        cls.power.command("set pm_vakk 3651")
        # Analog output 1 of slot 1 on the Enel 50 Hz curve, fed by a remote
        # float input.
        cls.program = fb.Run("physical_io", fb.HX7400, dip=False, values={
            "opt_analogout.analogout_1_1.outputType": 1,
            "opt_analogout.analogout_1_1.outputCurve": 504,
            "opt_analogout.analogout_1_1.measuredvalue.config": "remote.analogout_opt1_2.remotevtq",
        })
        try:
            cls.program.wait(lambda: "Memory Size:" in cls.program.log(), "start")
            cls.image = fb.Image()
        except BaseException:
            cls.program.failed = True
            cls.program.finish()
            cls.power.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.image.close()
        cls.program.finish()
        cls.power.stop()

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
        self.power.command("set pm_state 2")
        self.power.command("set pm_vakk 3951")
        self.program.wait(lambda: self.image.read(item)[2] == (2, 3, 3951), "the UPS state after the change")
        # Ticks carry their own time.
        self.assertGreater(self.image.read(item)[0], 1.6e9)


if __name__ == "__main__":
    unittest.main()
