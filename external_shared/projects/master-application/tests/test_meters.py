"""The meters in the running program: the sampling simulator feeds the
measurement chain of ox-hx7400 (the probed build) with a balanced
three-phase load; the energy meter of the import power counts into its FRAM
record, takes an operator's set value over the command services (busctl),
and its register, the sum meter's difference and the operating seconds are
read from the process image under its semaphore (python3-sysv-ipc); receiver
channels log the meter's register records and the interval values, whose
numpy integral the register's growth must match; the hourly meter logger
is switched to minutes by ox-config and logs the register at the next
minute boundary (sqlite3); after SIGTERM the FRAM (decoded with struct)
holds the register last emitted, and the next start restores it."""
import json
import os
import sqlite3
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ET

import numpy

import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
METER = "meter_standard.meter_p_qdr14"
EXPORT_METER = "meter_standard.meter_p_qdr23"
SUM = "meter_sum.meter_p.out"
COUNTER = "opcnt.opsecs.value_counter"
LOGGER = "meter_p_qdr14_ht"
METER_RECORD = 4756      # the first energy meter's FRAM record
COUNTER_RECORD = 7252    # the first operation counter's
VALUE_MANIPULATED = 0x10000
MODULE_RESET = 0x80000
PIMPORT = 94
# Seconds of signal from the simulator's start to the first minute boundary
# of its clock: the meter logger is switched to minutes soon after the
# start, and the checks before its record need about twelve seconds of
# signal, so the boundary comes about when they are done.
BOUNDARY_AFTER = 25


def item_table():
    return {name: (count, offset) for name, (_kind, count, offset) in program_root.item_table(ITEMS_CSV).items()}


class MetersTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta=None, slot=1)
        self.write_meta()
        # The option board of the deployed meta data.
        self.chips = self.test_root.start_chips()
        # A balanced resistive load: 3 x 230 V x 5 A.
        self.test_root.write_scenario({
            "name": "meters", "frequency": 50, "pacing": "realtime",
            "start": program_root.minute_boundary_start(BOUNDARY_AFTER),
            "channels": {"U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
                         "U3": {"rms": 230.0, "angle": 120}, "I1": {"rms": 5.0, "angle": 0},
                         "I2": {"rms": 5.0, "angle": -120}, "I3": {"rms": 5.0, "angle": 120}}})
        self.user = program_root.deployed_user()
        self.user["values"].update({
            "rms.adcReader.adcSimStartup": 0,
            "rms.adcReader.adcSimEnablePersistent": 1,
            "rms.adcReader.adcSimDevice": "/dev/adc-sim",
            "logControl.log_control.startAlways": True,
            "probe.ht.in.config": METER + ".ht",
            "probe.power.in.config": "rms.rms.out.PImport",
        })

    # ---- helpers

    def write_meta(self):
        """The deploy meta data with receivers of the import meter's HT
        output and of the interval values; the XML form only."""
        tree = program_root.deployed_meta()
        modules = tree.getroot().find("system/modules")
        probe = ET.SubElement(modules, "module", name="probe", type="Probe", thread="ProbeThread")
        for name, kind in (("ht", "Dtq"), ("power", "Vtq")):
            channel = ET.SubElement(probe, "channel", name=name, type="Probe" + kind, thread="ProbeThread")
            ET.SubElement(channel, "input", contentType=kind.lower(), name="in",
                          slotSignature="slotIn(%sPointer)" % kind)
        self.test_root.write_meta(tree)

    def start(self):
        self.test_root.write_user(self.user)
        self.start_program(HX7400)

    def probe(self, name):
        """(seconds, quality, values) of every record the receiver got."""
        path = self.path("/tmp/probe/probe.%s.log" % name)
        out = []
        for line in program_root.whole_lines(path):
            w = line.split()
            out.append((int(w[0]) + int(w[1]) * 1e-9, int(w[2], 16), [float(x) for x in w[4:]]))
        return out

    def audit(self):
        path = self.path("/seclog.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def image(self, *names):
        """The first value of each item, all read under one hold of the
        image's semaphore, as the instrument's other programs read them."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        table = item_table()
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            values = []
            for name in names:
                _count, offset = table[name]
                fmt = "<I" if name == COUNTER else "<d"
                values.append(struct.unpack(fmt, memory.read(struct.calcsize(fmt), offset + 12))[0])
        finally:
            lock.release()
            memory.detach()
        return values

    def records(self):
        path = self.path("/mnt/sdcard/ox-logger.db")
        if not os.path.exists(path):
            return []
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
        try:
            rows = con.execute("SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
                               "WHERE l.name = ? ORDER BY r.id", (LOGGER,)).fetchall()
        finally:
            con.close()
        return [struct.unpack("<iiIId", blob) for (blob,) in rows]

    def fram(self):
        with open(self.path("/proc/spi-fram"), "rb") as f:
            data = f.read()
        _sec, _nsec, _quality, high = struct.unpack_from("<iiId", data, METER_RECORD)
        high_fraction = struct.unpack_from("<d", data, METER_RECORD + 40)[0]
        counter = struct.unpack_from("<I", data, COUNTER_RECORD)[0]
        return high + high_fraction, counter

    # ---- the case

    def test_the_import_meter_counts_is_set_logged_and_kept(self):
        self.start()
        self.assertTrue(wait_for(lambda: len(self.probe("ht")) >= 3), self.log()[-3000:])
        first = self.probe("ht")[0]
        self.assertEqual(first[1], MODULE_RESET)
        self.assertEqual(first[2], [0.0, 9999999990.0, 0.0])

        # An operator sets the registers; the audit names the meters.
        self.assertEqual(bus_call("setDTQ", "sd", "remote.meterset_std_meter_p_qdr14_ht.remotedtq", "1000"),
                         ["i", "0"])
        self.assertEqual(bus_call("setDTQ", "sd", "remote.meterset_std_meter_p_qdr23_ht.remotedtq", "100"),
                         ["i", "0"])
        self.assertTrue(wait_for(lambda: any(q == VALUE_MANIPULATED and v[0] == 1000.0
                                             for _t, q, v in self.probe("ht"))), self.log()[-3000:])
        texts = [(e["text"], e.get("user")) for e in self.audit()]
        self.assertIn(("Set HT value to 1000 of standard.meter_p_qdr14", "user"), texts)
        self.assertTrue(wait_for(lambda: ("Set HT value to 100 of standard.meter_p_qdr23", "user")
                                 in [(e["text"], e.get("user")) for e in self.audit()]))

        # The meter logger switched from hours to minutes by ox-config: it
        # logs the register at the next minute boundary of the signal's
        # clock, checked once the register's growth has been.
        subprocess.run([CONFIG_TOOL, "set", "meterlog.%s.LogInterval" % LOGGER, "2"], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        # The register grows at the simulated power: its growth over ten
        # seconds against the integral of the interval values it took.
        set_at = [i for i, (_t, q, _v) in enumerate(self.probe("ht")) if q == VALUE_MANIPULATED][0]
        self.assertTrue(wait_for(lambda: len(self.probe("ht")) >= set_at + 55), self.log()[-3000:])
        ht = self.probe("ht")[set_at + 1:]
        start, end = ht[0], ht[50]
        power = [(t, v[PIMPORT]) for t, _q, v in self.probe("power") if start[0] <= t <= end[0]]
        self.assertGreater(len(power), 40)
        times = numpy.array([t for t, _ in power])
        watts = numpy.array([p for _, p in power])
        self.assertAlmostEqual(float(numpy.mean(watts)), 3450.0, delta=35.0)
        energy = numpy.trapz(watts, times) / 3600.0
        grown = end[2][0] - start[2][0]
        self.assertAlmostEqual(grown, energy, delta=0.01 * energy)
        self.assertGreater(end[2][0], 1000.0)

        # The process image: the register, the difference of the two
        # registers, the operating seconds.
        high, low = self.image(METER + ".ht", METER + ".lt")
        self.assertGreater(high, 1000.0)
        self.assertEqual(low, 0.0)
        self.assertTrue(wait_for(lambda: (lambda v: abs(v[2] - (v[0] - v[1])) < 1e-6)(
            self.image(METER + ".ht", EXPORT_METER + ".ht", SUM))),
            "%r\n%s" % (self.image(METER + ".ht", EXPORT_METER + ".ht", SUM), self.log()[-2000:]))
        self.assertEqual(self.image(EXPORT_METER + ".ht")[0], 100.0, "no export")
        counted = self.image(COUNTER)[0]
        self.assertTrue(wait_for(lambda: self.image(COUNTER)[0] >= counted + 2), self.log()[-2000:])

        # The meter logger, switched to minutes, logs the register at the
        # next minute boundary, stamped with it.
        self.assertTrue(wait_for(lambda: len(self.records()) >= 1, seconds=150), self.log()[-3000:])
        sec, nsec, quality, _pad, value = self.records()[0]
        self.assertEqual(sec % 60, 0)
        self.assertEqual(nsec, 0)
        # A minute boundary that is also a ten-minute boundary carries the
        # measurement's ten-minute tick (0x10) through the register.
        self.assertEqual(quality & ~0x10, 0)
        # The first register taken at or after the boundary.
        after = [v[0] for t, _q, v in self.probe("ht") if t >= sec]
        self.assertEqual(value, after[0])

        # SIGTERM: the stop writes the register last emitted; the next start
        # restores it.
        self.terminate()
        last = self.probe("ht")[-1]
        stored, counter = self.fram()
        self.assertEqual(stored, last[2][0])
        self.assertGreaterEqual(counter, counted + 2)
        lines = len(self.probe("ht"))
        self.start()
        self.assertTrue(wait_for(lambda: len(self.probe("ht")) > lines), self.log()[-3000:])
        restored = self.probe("ht")[lines]
        self.assertEqual(restored[1], MODULE_RESET)
        self.assertEqual(restored[2][0], stored)
        self.assertTrue(wait_for(lambda: self.image(COUNTER)[0] >= counter), self.log()[-2000:])
        self.terminate()


if __name__ == "__main__":
    unittest.main()
