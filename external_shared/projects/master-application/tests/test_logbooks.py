"""The logbooks, the frequency histogram and its statistic in the running
program: the sampling simulator feeds the measurement chain of ox-hx7400,
whose 10-second frequency the deployed histogram and statistic loggers
count; remote boolean inputs set over the command services (busctl) give
entries of the event, alarm and state logbooks; the option board's
temperature chip (its simulator) raises the first temperature alarm, which
the temperature logbook records with its text; five alarms cached by the
temperature logbook are written by the program's stop (SIGTERM). The rows
are read with Python's sqlite3 and decoded with struct, the statistic's
running record from the FRAM image."""
import os
import sqlite3
import struct
import unittest
import xml.etree.ElementTree as ET

import option_chips
import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
STATISTIC_RECORD = 3516   # the first statistic logger's six FRAM words
BURST = "remote.analogout_simulation_opt1_1.remotebtq"
MODULE_RESET = 0x80000
# Seconds of signal from the simulator's start to the first minute boundary
# of its clock, where the histogram is rewritten and the statistic closes
# its first record: time for the start and for three 10-second
# frequencies, with one to spare, before it.
MINUTE_AFTER = 60


class LogbooksTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta=None, slot=1)
        self.write_meta()
        self.chips = self.test_root.start_chips()
        # A Pt100 at 0 degrees: no temperature alarm at the start.
        self.set_pt100(100.0)
        self.test_root.write_scenario({"name": "logbooks", "frequency": 50, "pacing": "realtime",
                                       "start": program_root.minute_boundary_start(MINUTE_AFTER),
                                       "channels": {"U1": {"rms": 230.0, "angle": 0},
                                                    "U2": {"rms": 230.0, "angle": -120},
                                                    "U3": {"rms": 230.0, "angle": 120}}})
        self.user = program_root.deployed_user()
        self.user["values"].update({
            "rms.adcReader.adcSimStartup": 0,
            "rms.adcReader.adcSimEnablePersistent": 1,
            "rms.adcReader.adcSimDevice": "/dev/adc-sim",
            "logControl.log_control.startAlways": True,
            # Shorter intervals than the deployed hour and ten minutes.
            "histogram.frequency.LogInterval": 2,
            "statistic.frequency.LoggerInterval": 60,
            # The burst input: the same remote signal into the state logbook
            # (written at once) and into the temperature logbook (cached).
            "logbook.eventalarm.input3.config": BURST,
            "logbook.eventalarm.set3": 3,
            "logbook.eventalarm.eventString3": "burst",
            "templog.temp.temp2_1_breakage.config": BURST,
            "templog.temp.temp2_1_breakage_str": "Temperature 3: sensor breakage",
        })

    # ---- helpers

    def write_meta(self):
        """The deploy meta data with one more input on each logbook channel
        (the burst input); the XML form only."""
        tree = program_root.deployed_meta()
        for channel in tree.getroot().iter("channel"):
            if channel.get("type") == "LoggerEventAlarm":
                ET.SubElement(channel, "input", contentType="btq", name="input3",
                              slotSignature="slotInput3(BtqPointer)")
            if channel.get("type") == "LoggerTemp":
                ET.SubElement(channel, "input", contentType="btq", name="temp2_1_breakage",
                              slotSignature="slotTemp2_1_breakage(BtqPointer)")
        self.test_root.write_meta(tree)

    def set_pt100(self, ohm):
        parallel = 249.0 * ohm / (249.0 + ohm)
        volts = 2.666666 * parallel / (1008.92 + parallel)
        self.chips.set(option_chips.TEMP, "IRMSA", round(volts / 1e-7))

    def start(self):
        self.test_root.write_user(self.user)
        self.start_program(HX7400)

    def query(self, sql, *args):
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

    def entries(self, logbook):
        """(seconds, nanoseconds, event number, value, text index, text) of
        each entry, decoded from its image."""
        out = []
        for blob, text in self.query("SELECT e.data, e.text FROM logbook_entries e JOIN logbooks b "
                                     "ON b.id = e.logbook_id WHERE b.name = ? ORDER BY e.id", logbook):
            s, ns, number, value, _reserved, index = struct.unpack("<iiiiii", blob)
            out.append((s, ns, number, value, index, text))
        return out

    def records(self, logger, data_type):
        return [blob for (blob,) in self.query(
            "SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
            "WHERE l.name = ? AND l.data_type = ? ORDER BY r.id", logger, data_type)]

    def histograms(self):
        out = []
        for blob in self.records("frequency", 12):
            v = struct.unpack("<iiiiiffiii2650f", blob)
            out.append({"end": v[0], "start": v[2], "lower": v[5], "upper": v[6], "total": v[7],
                        "missing": v[8], "expected": v[9], "percent": v[10:]})
        return out

    def statistics(self):
        return [struct.unpack("<iiiiIiii", blob) for blob in self.records("frequency", 14)]

    def fram_words(self):
        with open(self.path("/proc/spi-fram"), "rb") as f:
            data = f.read()
        return struct.unpack_from("<6I", data, STATISTIC_RECORD)

    # ---- the case

    def test_logbooks_histogram_and_statistic_of_the_running_program(self):
        self.start()
        self.assertTrue(wait_for(lambda: "Loggers started (series" in self.log()), self.log()[-3000:])

        # Remote signal 1 is an event, 2 an alarm: one entry per value, in
        # strictly increasing time, with the configured texts.
        for value in ("true", "false", "true"):
            self.assertEqual(bus_call("setBTQ", "sb", "remote.digout_base_simulation_1.remotebtq", value),
                             ["i", "0"])
        bus_call("setBTQ", "sb", "remote.digout_base_simulation_2.remotebtq", "true")
        self.assertTrue(wait_for(lambda: len([e for e in self.entries("event") if e[2] == 1]) >= 3),
                        self.log()[-3000:])
        self.assertTrue(wait_for(lambda: len(self.entries("alarm")) >= 1), self.log()[-3000:])
        events = [e for e in self.entries("event") if e[2] == 1]
        self.assertEqual([e[3] for e in events[-3:]], [1, 0, 1])
        self.assertEqual({(e[4], e[5]) for e in events}, {(0, "Digital output 1 (simulated)")})
        times = [(e[0], e[1]) for e in events]
        self.assertEqual(times, sorted(set(times)))
        self.assertEqual(self.entries("alarm")[-1][2:], (2, 1, 1, "Digital output 2 (simulated)"))

        # The temperature chip at 99.98 degrees: alarm 1 after its delay,
        # logged through the cache with its text.
        self.set_pt100(138.5)
        self.assertTrue(wait_for(lambda: any(e[2] == 1 and e[3] == 1 for e in self.entries("temp")), seconds=60),
                        "%r\n%s" % (self.entries("temp"), self.log()[-3000:]))
        alarm = [e for e in self.entries("temp") if e[2] == 1 and e[3] == 1][0]
        self.assertEqual(alarm[4:], (0, "Temperature 1: alarm 1"))

        # The histogram: a record as soon as the first 10-second value came,
        # rewritten at each minute's end with the values of the minute.
        self.assertTrue(wait_for(lambda: any(h["total"] >= 3 for h in self.histograms()), seconds=150),
                        "%r\n%s" % ([dict(h, percent=None) for h in self.histograms()], self.log()[-3000:]))
        histograms = self.histograms()
        self.assertEqual(len(histograms), 1, "one record for the day")
        h = histograms[0]
        self.assertEqual((h["lower"], h["upper"]), (45.0, 71.5))
        self.assertEqual(h["missing"], h["expected"] - h["total"])
        self.assertAlmostEqual(sum(h["percent"]), 100.0, delta=0.01)
        top = max(range(2650), key=lambda k: h["percent"][k])
        self.assertIn(top, (499, 500), "the class of 50 Hz")
        self.assertNotIn("wrong Histogram Limits", self.log())

        # The statistic: a record per minute, the 50 Hz values inside 99 to
        # 101 percent of the nominal 50 Hz.
        self.assertTrue(wait_for(lambda: len(self.statistics()) >= 1, seconds=150), self.log()[-3000:])
        last_s, _last_ns, first_s, _first_ns, _quality, inside, missing, outside = self.statistics()[0]
        self.assertEqual(last_s % 60, 0, "closed at the minute boundary")
        self.assertGreaterEqual(inside, 1)
        self.assertEqual(outside, 0)
        self.assertGreaterEqual(missing, 0)
        self.assertLessEqual(first_s, last_s)
        # The next interval's first value: the running record, which the
        # FRAM holds at every value, has begun after the closed one.
        self.assertTrue(wait_for(lambda: self.fram_words()[0] > last_s, seconds=60),
                        "%r\n%s" % (self.fram_words(), self.log()[-3000:]))

        # Five values of the burst input: the state logbook writes each at
        # once; the temperature logbook caches them, and the stop writes them.
        before = len([e for e in self.entries("temp") if e[2] == 14])
        for value in ("true", "false", "true", "false", "true"):
            bus_call("setBTQ", "sb", BURST, value)
        self.assertTrue(wait_for(lambda: len([e for e in self.entries("state") if e[2] == 3]) >= 5),
                        self.log()[-3000:])
        self.terminate()
        burst = [e for e in self.entries("temp") if e[2] == 14]
        self.assertEqual(len(burst) - before, 5, burst)
        self.assertEqual([e[3] for e in burst[-5:]], [1, 0, 1, 0, 1])
        self.assertEqual({e[4:] for e in burst[-5:]}, {(13, "Temperature 3: sensor breakage")})
        # The statistic's running record in the FRAM: timeFirst and timeLast
        # seconds, inside, outside, missing, quality.
        words = self.fram_words()
        self.assertGreater(words[0], 0)
        self.assertGreaterEqual(words[1], words[0])
        self.assertEqual(words[3], 0)


if __name__ == "__main__":
    unittest.main()
