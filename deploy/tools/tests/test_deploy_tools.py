"""The deploy tools: the default configuration that make-default-config
writes for the deployed meta data, and check-connections, which resolves
every connection of a module network as the main program does."""
import copy
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

SKELETON = os.environ["OX_CONFIG_SKELETON"]
DEPLOY_SRC = os.environ["OX_DEPLOY_SRC"]
DEPLOY_DIR = os.environ["OX_DEPLOY_DIR"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
TOOLS = os.path.join(DEPLOY_SRC, "tools")
META = os.path.join(DEPLOY_SRC, "meta.xml")


def load_tool(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(TOOLS, name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def run_check(meta, config, items=True):
    args = ["/usr/bin/python3", "-B", os.path.join(TOOLS, "check-connections"), SKELETON, meta, config]
    if items:
        args.append(ITEMS_CSV)
    return subprocess.run(args, capture_output=True, text=True)


with open(SKELETON, encoding="utf-8") as f:
    SKELETON_DOC = json.load(f)


def module_keys(kind):
    return [row[0] for row in SKELETON_DOC[kind] if row[3:] == ["module"]]


class DeployedNetworkTest(unittest.TestCase):
    def test_every_connection_of_the_deployed_files_resolves(self):
        r = run_check(META, os.path.join(DEPLOY_DIR, "default-config.json"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")

    def test_the_external_sensor_modules_are_those_of_their_table(self):
        tool = os.path.join(TOOLS, "xsn-channels")
        r = subprocess.run(["/usr/bin/python3", "-B", tool, "--check", META], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A hand edit inside the block is found; rewriting mends it.
        with open(META, encoding="utf-8") as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as d:
            copy_path = os.path.join(d, "meta.xml")
            with open(copy_path, "w", encoding="utf-8") as f:
                f.write(text.replace('<channel name="xsn42" ', '<channel name="xsn420" ', 1))
            r = subprocess.run(["/usr/bin/python3", "-B", tool, "--check", copy_path], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            subprocess.run(["/usr/bin/python3", "-B", tool, copy_path], check=True)
            with open(copy_path, encoding="utf-8") as f:
                self.assertEqual(f.read(), text)
        root = ET.parse(META).getroot()
        xsn = [m for m in root.iter("module") if m.get("name") == "xsn"][0]
        names = [c.get("name") for c in xsn.findall("channel")]
        self.assertEqual(len(names), 204)
        for name in ("xsn1", "xsn100", "xsn_system1", "xsn_system100", "xsn_sync", "xsn_configurator",
                     "xsn_in_calculation", "xsn_scope_buffer"):
            self.assertIn(name, names)
        reader = [m for m in root.iter("module") if m.get("name") == "xsn_reader"][0]
        self.assertEqual([c.get("thread") for c in reader.findall("channel")], ["XsnReaderThread"])

    def test_the_default_configuration_holds_the_module_wide_settings(self):
        with open(os.path.join(DEPLOY_DIR, "default-config.json"), encoding="utf-8") as f:
            values = json.load(f)["values"]
        keys = module_keys("Rms")
        self.assertEqual(len(keys), 39)
        self.assertEqual(module_keys("AdcReader"), keys)
        for suffix in keys:
            with self.subTest(key=suffix):
                self.assertIn("rms" + suffix, values)
                self.assertEqual(values["rms" + suffix], values["rms.adcReader" + suffix])
                self.assertEqual(values["rms" + suffix], values["rms.rms" + suffix])
        self.assertEqual(values["rms.SystemFrequency"], 0)
        self.assertEqual(values["rms.NomCurrent"], 5.0)
        self.assertIn("rms.MaxLoadCurrent", values)
        # A key that belongs to its channel only stays there.
        self.assertNotIn("rms.ChannelInterval", values)
        self.assertEqual(values["rms.rms.calculate_samples.config"], "rms.adcReader.samples_available")

    def test_every_logged_item_has_its_measured_value_description(self):
        # Without a description (interval, valid) the loggers drop every record.
        with open(os.path.join(DEPLOY_DIR, "default-config.json"), encoding="utf-8") as f:
            values = json.load(f)["values"]
        with open(os.path.join(DEPLOY_SRC, "measured-values.json"), encoding="utf-8") as f:
            items = json.load(f)["items"]
        loggers = [m.get("name") + "." + c.get("name") for m in ET.parse(META).getroot().iter("module")
                   for c in m.findall("channel") if c.get("type") in ("LoggerVtq", "LoggerMean", "LoggerHarmonics")]
        self.assertIn("logger.vtq_u1n", loggers)
        for channel in loggers:
            with self.subTest(channel=channel):
                item = values[channel + ".measuredvalue.config"]
                self.assertTrue(values[channel + ".Enabled"])
                self.assertIn(item, items)
                self.assertTrue(items[item].get("valid", True))
                self.assertGreater(items[item]["interval"], 0)


class MakeDefaultConfigTest(unittest.TestCase):
    """The tool's tables varied in one process: what it refuses, and where
    per-channel and module-wide values land."""

    def setUp(self):
        self.tool = load_tool("make-default-config")
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.out = os.path.join(self.dir.name, "out.json")

    def make(self, type_values=None, channel_values=None):
        tool = self.tool
        saved = (tool.TYPE_VALUES, tool.CHANNEL_VALUES)
        try:
            if type_values is not None:
                tool.TYPE_VALUES = type_values
            if channel_values is not None:
                tool.CHANNEL_VALUES = channel_values
            code = tool.main(["make-default-config", SKELETON, META, self.out])
        finally:
            tool.TYPE_VALUES, tool.CHANNEL_VALUES = saved
        if code != 0:
            return code, None
        with open(self.out, encoding="utf-8") as f:
            return code, json.load(f)["values"]

    def test_a_channel_value_lands_on_that_channel_only(self):
        channels = copy.deepcopy(self.tool.CHANNEL_VALUES)
        channels["rms.adcReader"] = {".digest_state.config": "rms.rms.measurement_info"}
        code, values = self.make(channel_values=channels)
        self.assertEqual(code, 0)
        self.assertEqual(values["rms.adcReader.digest_state.config"], "rms.rms.measurement_info")
        self.assertEqual(values["rms.rms.calculate_samples.config"], "rms.adcReader.samples_available")

    def test_refused_tables(self):
        base = copy.deepcopy(self.tool.CHANNEL_VALUES)
        cases = [
            ("a channel the meta data lacks", None, dict(base, **{"rms.ghost": {".interval": 1}})),
            ("a key the channel's type lacks", None, dict(base, **{"rms.rms": {".no_such_key": 1}})),
            ("a key the type lacks", dict(self.tool.TYPE_VALUES, Rms={".no_such_key": 1}), None),
            # Module-wide settings on which the channels of one module disagree:
            # the running program would rewrite them at every start.
            ("channels that disagree", None, dict(base, **{"rms.rms": dict(base["rms.rms"], **{".NomCurrent": 1.0})})),
        ]
        for name, types, channels in cases:
            with self.subTest(case=name):
                code, _ = self.make(type_values=types, channel_values=channels)
                self.assertEqual(code, 1)

    def test_channels_that_agree_give_the_module_wide_value(self):
        base = copy.deepcopy(self.tool.CHANNEL_VALUES)
        channels = dict(base)
        module = next(m for m in ET.parse(META).getroot().iter("module") if m.get("name") == "rms")
        for channel in module.findall("channel"):
            full = "rms." + channel.get("name")
            channels[full] = dict(base.get(full, {}), **{".MaxLoadCurrent": 7.5})
        code, values = self.make(channel_values=channels)
        self.assertEqual(code, 0)
        self.assertEqual(values["rms.MaxLoadCurrent"], 7.5)


class CheckConnectionsTest(unittest.TestCase):
    """check-connections on the deployed meta data with one source of the RMS
    channel changed, and with the meta data changed under a good
    configuration."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        with open(os.path.join(DEPLOY_DIR, "default-config.json"), encoding="utf-8") as f:
            self.config = json.load(f)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def check_source(self, key, source):
        config = copy.deepcopy(self.config)
        config["values"][key] = source
        return run_check(META, self.write("config.json", json.dumps(config)))

    def test_sources(self):
        key = "rms.rms.rms1_2_sync.config"
        cases = [
            ("whole output", "rms.rms.measurement_info", None),
            ("named value", "rms.rms.out.U1N", None),
            ("named value of the sampling frequency", "rms.adcReader.sampling_frequency.f", None),
            ("unconnected", "none", None),
            ("unknown value name", "rms.rms.out.NoSuchValue", "Wrong Index: rms.rms.out.NoSuchValue"),
            ("value names are exact", "rms.rms.out.u1n", "Wrong Index: rms.rms.out.u1n"),
            ("a value of an output without names", "rms.rms.interval_count.x",
             "Wrong Index: rms.rms.interval_count.x"),
            ("unknown output", "rms.rms.nosuch", "Signal nosuch of channel rms not found"),
            ("another content type", "rms.rms.out", "contentType incompatible (vtq != itq)"),
            ("no channel of that name", "rms.ghost.out", "not available in the configuration"),
            ("not an output", "rms.rms", "must name an output"),
        ]
        for name, source, problem in cases:
            with self.subTest(case=name):
                r = self.check_source(key, source)
                if problem is None:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(problem, r.stdout)
                    self.assertTrue(r.stdout.startswith(key + ": "), r.stdout)

    def test_an_input_left_empty_that_its_type_needs_is_reported(self):
        for key in ("sys.sysinfo.errcnt.config", "sys.scheduler.initiateSnapshot.config"):
            for empty in ("", "none"):
                with self.subTest(key=key, empty=empty):
                    r = self.check_source(key, empty)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertTrue(r.stdout.startswith(key + ": left unconnected, but expected to be connected ("),
                                    r.stdout)
        # An input no type needs may stay empty.
        r = self.check_source("rms.rms.rms1_2_sync.config", "")
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_a_configured_channel_missing_from_the_meta_data_is_a_sender_not_found(self):
        # The default configuration holds the spectrum channel; the meta data
        # here does not.
        tree = ET.parse(META)
        module = next(m for m in tree.getroot().iter("module") if m.get("name") == "rms")
        module.remove(next(c for c in module.findall("channel") if c.get("name") == "fft"))
        meta = os.path.join(self.dir.name, "meta.xml")
        tree.write(meta, encoding="UTF-8", xml_declaration=True)
        r = run_check(meta, self.write("config.json", json.dumps(self.config)))
        self.assertEqual(r.returncode, 1)
        self.assertIn("rms.rms.rms1_2_sync.config: Sender not found: 'rms.fft.rms1_2_sync'", r.stdout)
        # Its process-image items do not bind either.
        self.assertIn("item rms.fft.harm_u1n: Sender not found: 'rms.fft.harm_u1n'", r.stdout)

    def test_an_item_of_a_deployed_channel_needs_its_output(self):
        tree = ET.parse(META)
        for variant in ("removed", "other record type"):
            with self.subTest(variant=variant):
                tree = ET.parse(META)
                channel = next(c for c in tree.getroot().iter("channel") if c.get("name") == "adcReader")
                offset = next(o for o in channel.findall("output") if o.get("name") == "offset")
                if variant == "removed":
                    channel.remove(offset)
                    want = "item rms.adcReader.offset: Signal offset of channel adcReader not found"
                else:
                    offset.set("signalSignature", "signalOffset(ItqPointer)")
                    want = "item rms.adcReader.offset: Cannot connect signal signalOffset(ItqPointer)"
                meta = os.path.join(self.dir.name, "meta.xml")
                tree.write(meta, encoding="UTF-8", xml_declaration=True)
                r = run_check(meta, os.path.join(DEPLOY_DIR, "default-config.json"))
                self.assertEqual(r.returncode, 1)
                self.assertIn(want, r.stdout)


class MeasuredValueOffsetsTest(unittest.TestCase):
    """The image places of the measured-value descriptions come from the
    generated item table, and the tool notices one that is off."""

    def run_tool(self, path, *extra):
        return subprocess.run(["/usr/bin/python3", "-B", os.path.join(TOOLS, "measured-value-offsets"), ITEMS_CSV, path]
                              + list(extra), capture_output=True, text=True)

    def test_deployed_offsets_match_the_item_table(self):
        path = os.path.join(DEPLOY_SRC, "measured-values.json")
        result = self.run_tool(path, "--check")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(path, encoding="utf-8") as f:
            items = json.load(f)["items"]
        # The hub reads the sampling frequency at offset + 12 + position x width.
        self.assertIn("rms.adcReader.sampling_frequency.f", items)
        self.assertEqual(items["rms.adcReader.sampling_frequency.f"]["position"], 0)

    def test_an_offset_off_by_one_is_found_and_mended(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "mv.json")
            with open(os.path.join(DEPLOY_SRC, "measured-values.json"), encoding="utf-8") as f:
                doc = json.load(f)
            good = doc["items"]["rms.adcReader.sampling_frequency.f"]["offset"]
            doc["items"]["rms.adcReader.sampling_frequency.f"]["offset"] = good + 1
            with open(path, "w", encoding="utf-8") as f:
                json.dump(doc, f)
            result = self.run_tool(path, "--check")
            self.assertEqual(result.returncode, 1)
            self.assertIn("rms.adcReader.sampling_frequency.f: offset", result.stderr)
            self.assertEqual(self.run_tool(path).returncode, 0)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(json.load(f)["items"]["rms.adcReader.sampling_frequency.f"]["offset"], good)


if __name__ == "__main__":
    unittest.main()
