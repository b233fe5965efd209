"""The deployed module network in the running ox-hx7400, on its deploy
files, on the private system bus the launcher provides, each case with an
instrument root of its own: the bindings of its process-image items and
inputs, the module-wide settings the program leaves as the configuration
holds them, and the value names that four-part sources pick values by."""
import csv
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import unittest
import xml.etree.ElementTree as ET

import program_root
from program_root import wait_for

HX7400 = os.environ["OX_HX7400"]
HX7400_PROBED = os.environ["OX_HX7400_PROBED"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
DEPLOY_SRC = os.environ["OX_DEPLOY_SRC"]
DEPLOY_DIR = os.environ["OX_DEPLOY_DIR"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
BINDING_ERRORS = ("Cannot connect all signals", "Sender not found", "Wrong Index", "Can't find id",
                  "Can't connect new id", "Cannot connect signal", " not found: '")


def deployed_items():
    """The items whose channel the deployed meta data holds."""
    meta = ET.parse(os.path.join(DEPLOY_SRC, "meta.xml")).getroot()
    channels = {m.get("name") + "." + c.get("name") for m in meta.iter("module") for c in m.findall("channel")}
    with open(ITEMS_CSV, newline="") as f:
        rows = [row for row in csv.reader(f) if row and row[0].isdigit()]
    return len(rows), [r[1] for r in rows if r[1].rsplit(".", 1)[0] in channels]


class DeployedNetworkTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta="both", measured_values=False, simulator=False)
        self.user = program_root.deployed_user()
        # The option board of the deployed meta data.
        self.chips = self.test_root.start_chips()

    # ---- helpers

    def write_user(self):
        self.test_root.write_user(self.user)

    def use_meta(self, tree):
        """Meta data of the case's own, in the XML form only."""
        os.remove(self.path("/etc/ox/meta.dat"))
        self.test_root.write_meta(tree)

    def start(self, program=HX7400, *args, write_user=True):
        if write_user:
            self.write_user()
        p = self.test_root.start(program, args, append=False)
        p.wait_started()
        return p.proc

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, self.log()[-3000:])

    def config_get(self, key):
        out = subprocess.run([CONFIG_TOOL, "get", key], env=self.env(), capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 else None

    def config_set(self, key, value):
        subprocess.run([CONFIG_TOOL, "set", key, value], env=self.env(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def operator_events(self):
        db = self.path("/mnt/sdcard/ox-logger.db")
        if not os.path.exists(db):
            return []
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
        try:
            return con.execute("SELECT action, object FROM operator_events ORDER BY id").fetchall()
        finally:
            con.close()

    # ---- bindings

    def test_a_healthy_start_binds_every_item_of_the_deployed_channels_and_ignores_the_others(self):
        total, mine = deployed_items()
        self.assertGreater(len(mine), 100)
        proc = self.start()
        self.stop(proc)
        log = self.log()
        for text in BINDING_ERRORS:
            self.assertNotIn(text, log)
        # The items of channels this device does not deploy are ignored, not failed.
        ignored = re.search(r"Number of connected signals: \d+ and ignored signals: (\d+)", log)
        self.assertIsNotNone(ignored, log[-3000:])
        self.assertEqual(int(ignored.group(1)), total - len(mine))

    def test_a_missing_sender_of_a_deployed_channel_is_still_reported(self):
        def without_offset(tree):
            channel = next(c for c in tree.getroot().iter("channel") if c.get("name") == "adcReader")
            channel.remove(next(o for o in channel.findall("output") if o.get("name") == "offset"))

        def without_rms_channel(tree):
            module = next(m for m in tree.getroot().iter("module") if m.get("name") == "rms")
            module.remove(next(c for c in module.findall("channel") if c.get("name") == "rms"))

        cases = [
            ("an output the channel does not declare", without_offset,
             "Signal offset of channel adcReader not found: 'rms.adcReader.offset'"),
            # Configured, so the store knows it, but not in the meta data.
            ("a configured channel the meta data lacks", without_rms_channel,
             "Sender not found: 'rms.rms.out' slotSignature: slotRmsRmsOut(VtqPointer)"),
        ]
        for name, change, text in cases:
            with self.subTest(case=name):
                tree = program_root.deployed_meta()
                change(tree)
                self.use_meta(tree)
                proc = self.start()
                self.stop(proc)
                log = self.log()
                self.assertIn(text, log)
                self.assertIn("Cannot connect all signals", log)
                shutil.copy(os.path.join(DEPLOY_DIR, "meta.dat"), self.path("/etc/ox/meta.dat"))

    # ---- module-wide settings

    def test_the_program_writes_no_module_wide_setting_back(self):
        # Channel values the module-wide keys do not hold: one left out, one
        # different. The module-wide keys are the configuration's (the
        # defaults and the user's); the channels' readings do not write them.
        values = self.user["values"]
        del values["rms.MaxLoadCurrent"]
        frequency = values["rms.SystemFrequency"]
        meta = ET.parse(os.path.join(DEPLOY_SRC, "meta.xml")).getroot()
        module = next(m for m in meta.iter("module") if m.get("name") == "rms")
        for channel in ["rms." + c.get("name") for c in module.findall("channel")]:
            values[channel + ".MaxLoadCurrent"] = 6.5
            values[channel + ".SystemFrequency"] = 1
        proc = self.start(HX7400, "-l")

        # An operator's change of a channel while the program runs: only the
        # operator's changes are operator events (1, 10).
        applies = lambda: self.log().count("Call slotApplyConfiguration")
        before = applies()
        self.config_set("rms.adcReader.MaxLoadCurrent", "7.25")
        self.assertTrue(wait_for(lambda: applies() > before), self.log()[-2000:])
        self.config_set("remote.csv_progress.deviceobject", "9")
        self.assertTrue(wait_for(lambda: len(self.operator_events()) >= 2), self.log()[-2000:])
        self.stop(proc)
        self.assertEqual(self.operator_events(), [(1, 10), (1, 10)])
        self.assertIsNone(self.config_get("rms.MaxLoadCurrent"))
        self.assertEqual(self.config_get("rms.SystemFrequency"), str(frequency))
        self.assertEqual(self.config_get("rms.adcReader.MaxLoadCurrent"), "7.25")
        self.assertEqual(self.config_get("rms.rms.MaxLoadCurrent"), "6.5", "the other channel keeps its own")

    def test_a_start_whose_module_wide_settings_agree_writes_nothing(self):
        config = self.path("/etc/ox/config/user.json")
        self.write_user()
        before = os.stat(config).st_mtime_ns
        with open(config, "rb") as f:
            content = f.read()
        proc = self.start(write_user=False)
        self.stop(proc)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(os.stat(config).st_mtime_ns, before)

    # ---- value names

    def test_four_part_sources_pick_their_value_by_name(self):
        tree = program_root.deployed_meta()
        modules = tree.getroot().find("system/modules")
        probe = ET.SubElement(modules, "module", name="probe", type="Probe", thread="ProbeThread")
        sources = {"u1n": "rms.rms.out.U1N", "q3": "rms.rms.out.Q3", "une": "rms.rms.out_uxn.UNE",
                   "f": "rms.adcReader.sampling_frequency.f", "bad": "rms.rms.out.NoSuchValue"}
        for name in sources:
            channel = ET.SubElement(probe, "channel", name=name, type="ProbeVtq", thread="ProbeThread")
            ET.SubElement(channel, "input", contentType="vtq", name="in", slotSignature="slotIn(VtqPointer)")
        self.use_meta(tree)
        for name, source in sources.items():
            self.user["values"]["probe.%s.in.config" % name] = source
        proc = self.start(HX7400_PROBED)

        def index(name):
            try:
                with open(self.path("/tmp/probe/probe.%s.index" % name)) as f:
                    text = f.read().strip()
                return int(text) if text else None
            except OSError:
                return None
        want = {"u1n": 1, "q3": 24, "une": 3, "f": 0}
        self.assertTrue(wait_for(lambda: all(index(n) == i for n, i in want.items())),
                        {n: index(n) for n in sources})
        self.stop(proc)
        log = self.log()
        self.assertEqual(log.count("Wrong Index: rms.rms.out.NoSuchValue"), 1, log[-3000:])
        self.assertIn("Can't find id='rms.rms.out.NoSuchValue'", log)
        self.assertEqual(index("bad"), -1, "the unresolved source connects nothing")
        for good in ("U1N", "Q3", "UNE", "sampling_frequency.f"):
            self.assertNotIn("Wrong Index: rms." + ("adcReader." if "." in good else "rms.out.") + good, log)
        self.assertNotIn("Cannot connect all signals", log)


class HealthyStartTest(program_root.RootCase):
    """The deployed network on the sampling simulator, started healthy."""

    def setUp(self):
        self.make_root(meta="both")
        self.chips = self.test_root.start_chips()
        self.test_root.write_user(program_root.deployed_user())

    def test_the_analog_outputs_take_their_deployed_characteristic_without_error(self):
        self.start_program(HX7400)
        code = self.program.terminate()
        log = self.log()
        self.assertEqual(code, 0, log[-3000:])
        errors = [line for line in log.splitlines() if re.search(r"\b(ERROR|FATAL) \[", line)
                  and ("analogout" in line or "AnalogOutput" in line or "outputCurve" in line)]
        self.assertEqual(errors, [], "\n".join(errors[:20]))


if __name__ == "__main__":
    unittest.main()
