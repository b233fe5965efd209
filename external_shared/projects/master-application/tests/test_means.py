"""The road of one mean value in the running program: the sampling simulator
at full pace feeds ox-hx7400 (the probed build), whose module "mean_3s.u1n_3s"
forms the quadratic 3-second mean of U1N with its extremes, which the mean
logger writes as DataMean rows; "minmax.u1n_mm" holds the extremes of U1N in
the FRAM, is reset over the command services (busctl) and publishes them
again after a restart. Receiver channels record the RMS values and the
module outputs; numpy reckons the expected means; rows (sqlite3) and the
FRAM image are decoded with struct."""
import json
import os
import sqlite3
import struct
import unittest
import xml.etree.ElementTree as ET

import numpy as np

import program_root
from program_root import bus_call

HX7400 = os.environ["OX_HX7400"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
MINMAX_RECORD = 6452  # the first MinMax record of the FRAM layout
INTERVAL = 3
PROBES = {"rms": "rms.rms.out.U1N", "mean": "mean_3s.u1n_3s.out", "mmin": "minmax.u1n_mm.min",
          "mmax": "minmax.u1n_mm.max"}



def wait_for(predicate, seconds=120.0, step=0.05):
    return program_root.wait_for(predicate, seconds, step)


def item_table():
    return {name: (count, offset) for name, (_kind, count, offset) in program_root.item_table(ITEMS_CSV).items()}


class MeansTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta=None, slot=1)
        self.write_meta()
        # The option board of the deployed meta data.
        self.chips = self.test_root.start_chips()
        # U1N swings slowly by +-5 %, so that every interval has its own
        # mean and extremes. As fast as the program takes the samples: the
        # slowest reader of the sample rings holds the stream, so the RMS
        # thread loses no interval values on a busy machine.
        self.test_root.write_scenario({
            "name": "means", "frequency": 50, "pacing": "fast", "start": "2027-01-01T00:00:07Z",
            "channels": {"U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
                         "U3": {"rms": 230.0, "angle": 120}},
            "flicker": [{"shape": "sine", "frequency": 0.13, "depth": 10}]})
        self.user = program_root.deployed_user()
        values = self.user["values"]
        values.update({
            "rms.adcReader.adcSimStartup": 0,
            "rms.adcReader.adcSimEnablePersistent": 1,
            "rms.adcReader.adcSimDevice": "/dev/adc-sim",
            "logControl.log_control.startAlways": True,
        })
        for probe, source in PROBES.items():
            values["probe.%s.in.config" % probe] = source
        self.test_root.write_user(self.user)

    # ---- helpers

    def write_meta(self):
        """The deploy meta data with receiver channels on the RMS value and
        the outputs of the two modules; the XML form only."""
        tree = program_root.deployed_meta()
        modules = tree.getroot().find("system/modules")
        probe = ET.SubElement(modules, "module", name="probe", type="Probe", thread="ProbeThread")
        for name in PROBES:
            channel = ET.SubElement(probe, "channel", name=name, type="ProbeVtq", thread="ProbeThread")
            ET.SubElement(channel, "input", contentType="vtq", name="in", slotSignature="slotIn(VtqPointer)")
        self.test_root.write_meta(tree)

    def start(self):
        self.start_program(HX7400)

    def probe(self, name):
        """(time, quality, values) of every record a receiver got."""
        path = self.path("/tmp/probe/probe.%s.log" % name)
        rows = []
        for line in program_root.whole_lines(path):
            r = line.split()
            rows.append((int(r[0]) + int(r[1]) * 1e-9, int(r[2], 16), [float(v) for v in r[4:]]))
        return rows

    def probe_index(self, name):
        with open(self.path("/tmp/probe/probe.%s.index" % name)) as f:
            return int(f.read().split()[0])

    def image(self, name):
        """Time, quality and values of an item, read from the process image
        under its semaphore."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            sec, nsec, quality = struct.unpack("<iiI", memory.read(12, offset))
            values = struct.unpack("<%df" % count, memory.read(4 * count, offset + 12))
        finally:
            lock.release()
            memory.detach()
        return sec + nsec * 1e-9, quality, list(values)

    def db(self, sql, args=()):
        con = sqlite3.connect("file:%s?mode=ro" % self.path("/mnt/sdcard/ox-logger.db"), uri=True, timeout=10)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def mean_rows(self):
        """The DataMean rows of the mean logger: (time, minimum, mean, maximum)."""
        rows = self.db("SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
                       "WHERE l.name = 'mean_u1n_3s' ORDER BY r.id")
        out = []
        for (blob,) in rows:
            sec, nsec, _q, lo, mean, hi = struct.unpack("<iiIfff", blob)
            out.append((sec + nsec * 1e-9, lo, mean, hi))
        return out

    def audit(self, user="user"):
        path = self.path("/seclog.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [e["text"] for e in (json.loads(line) for line in f if line.strip()) if e.get("user") == user]

    def fram_minmax(self):
        with open(self.path("/proc/spi-fram"), "rb") as f:
            data = f.read()
        return [struct.unpack_from("<iiIf", data, MINMAX_RECORD + 16 * k) for k in range(2)]

    # ---- cases

    def test_the_three_second_mean_of_u1n_reaches_image_and_logger(self):
        self.start()
        self.assertTrue(wait_for(lambda: len(self.probe("mean")) >= 7 and len(self.mean_rows()) >= 4),
                        self.log()[-3000:])
        index = self.probe_index("rms")
        rms = [(t, v[index]) for t, _q, v in self.probe("rms")]
        times = np.array([t for t, _ in rms])
        values = np.array([v for _, v in rms], dtype=np.float64)
        means = self.probe("mean")
        self.assertNotEqual(means[0][1] & 0x80000, 0, "the first record is the restart")
        checked = 0
        for t, quality, (mean, lo, hi) in means[2:]:
            with self.subTest(end=t):
                self.assertAlmostEqual(t % INTERVAL, 0.0, places=6)
                self.assertEqual(quality & 0xA0000, 0)
                closing = int(np.searchsorted(times, t - 1e-6))
                previous = int(np.searchsorted(times, t - INTERVAL - 1e-6))
                if closing >= len(times):
                    continue
                members = values[previous + 1:closing + 1]
                # The extremes start at the value that closed the interval before.
                extremes = values[previous:closing + 1]
                self.assertGreater(len(members), 5)
                self.assertAlmostEqual(mean, float(np.sqrt(np.mean(members ** 2))), delta=1e-3)
                self.assertAlmostEqual(lo, float(np.float32(extremes.min())), places=3)
                self.assertAlmostEqual(hi, float(np.float32(extremes.max())), places=3)
                self.assertGreater(hi - lo, 0.5, "the swing of the scenario")
                checked += 1
        self.assertGreaterEqual(checked, 3)

        # The process image holds one of the mean records, the logger's rows
        # carry the records' times and values (both read before the receiver,
        # which may lag behind them).
        t, _q, image = self.image("mean_3s.u1n_3s.out")
        rows = self.mean_rows()
        self.assertTrue(wait_for(lambda: any(round(m[0], 3) == round(t, 3) for m in self.probe("mean"))))
        by_time = {round(m[0], 3): m[2] for m in self.probe("mean")}
        for a, b in zip(image, by_time[round(t, 3)]):
            self.assertAlmostEqual(a, b, places=3)
        self.assertGreaterEqual(len(rows), 4)
        for t, lo, mean, hi in rows:
            with self.subTest(row=t):
                self.assertAlmostEqual(t % INTERVAL, 0.0, places=6)
                self.assertIn(round(t, 3), by_time)
                self.assertEqual([round(x, 2) for x in (mean, lo, hi)],
                                 [round(x, 2) for x in by_time[round(t, 3)]])
        self.terminate()

    def test_the_extremes_are_reset_by_the_operator_and_survive_a_restart(self):
        self.start()
        self.assertTrue(wait_for(lambda: len(self.probe("rms")) >= 20 and len(self.probe("mmax")) >= 2),
                        self.log()[-3000:])
        self.assertEqual(bus_call("setETQ", "s", "remote.minmaxreset_uif.remoteetq"), ["i", "0"])
        self.assertTrue(wait_for(lambda: "Reset value of minmax.u1n_mm" in self.audit()), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: any(q & 0x10000 for _t, q, _v in self.probe("mmin"))))
        reset = [r for r in self.probe("mmin") if r[1] & 0x10000][0]
        rms_times = {round(t, 3) for t, _q, _v in self.probe("rms")}
        self.assertIn(round(reset[0], 3), rms_times, "the reset takes the last measured value and its time")
        self.terminate()

        # The FRAM holds the extremes since the reset.
        stored = self.fram_minmax()
        for sec, nsec, _quality, _value in stored:
            self.assertGreaterEqual(sec + nsec * 1e-9, reset[0] - 1e-6)

        before = len(self.probe("mmin")), len(self.probe("mmax"))
        self.start()
        self.assertTrue(wait_for(lambda: len(self.probe("mmin")) > before[0] and len(self.probe("mmax")) > before[1]))
        for (sec, nsec, quality, value), rows, n in zip(stored, (self.probe("mmin"), self.probe("mmax")), before):
            t, q, v = rows[n]
            self.assertAlmostEqual(t, sec + nsec * 1e-9, places=6, msg="the restored extreme comes first")
            self.assertEqual(q, quality)
            self.assertAlmostEqual(v[0], value, places=3)
        self.terminate()


if __name__ == "__main__":
    unittest.main()
