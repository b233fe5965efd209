"""The generator refuses a model that is off, and writes a sound skeleton.

Each case copies the model into a private directory, changes one thing and
runs the generator's check on it (generator.py).
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("OX_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
import generator  # noqa: E402
MODEL = os.path.join(SOURCE, "external_shared", "components", "generated", "model")


def run(model_dir, *args):
    return generator.in_process(["--model", model_dir] + list(args))


def run_program(model_dir, *args):
    return generator.program(["--model", model_dir] + list(args), timeout=60)


def module(doc, name):
    return next(m for m in doc["modules"] if m["name"] == name)


def key(entries, suffix):
    return next(e for e in entries if e.get("key") == suffix)


# Each case: what it changes, a text the error must contain.
def drop_a_key(doc, blocks):
    keys = module(doc, "Rs485")["config"]["keys"]
    keys.remove(key(keys, ".Parity"))


def drop_a_key_and_its_count(doc, blocks):
    cfg = module(doc, "Rs485")["config"]
    cfg["keys"].remove(key(cfg["keys"], ".Parity"))
    cfg["keyCount"] -= 1


def retype_a_key(doc, blocks):
    key(module(doc, "Rs485")["config"]["keys"], ".MbAddress")["kind"] = "int"


def add_a_type(doc, blocks):
    doc["modules"].append({"name": "Extra", "config": {"keyCount": 1, "inputCount": 0, "moduleKeyCount": 0,
                                                      "keys": [{"key": ".x", "kind": "int", "default": 0}]},
                           "channel": {"inputCount": 0, "outputCount": 0, "inputs": [], "outputs": []}})


def expect_other_total(doc, blocks):
    doc["expect"]["inputs"] = 416


def duplicate_key(doc, blocks):
    keys = module(doc, "Rs485")["config"]["keys"]
    key(keys, ".Parity")["key"] = ".Baudrate"


def input_without_config_suffix(doc, blocks):
    key(module(doc, "Errors")["config"]["keys"], ".resetcount.config")["key"] = ".resetcount"


def text_key_named_config(doc, blocks):
    key(module(doc, "Rtc")["config"]["keys"], ".TimeZoneInfo")["key"] = ".TimeZoneInfo.config"


def unknown_block(doc, blocks):
    keys = module(doc, "Rms")["config"]["keys"]
    next(e for e in keys if "include" in e)["include"] = "acquisitionSettings"


def shorter_block(doc, blocks):
    blocks["blocks"]["acquisition"].pop()


def unmarked_secret(doc, blocks):
    del key(module(doc, "BasicSecurity")["config"]["keys"], ".adminPw")["secret"]


def module_key_not_trailing(doc, blocks):
    keys = module(doc, "Ethernet")["config"]["keys"]
    key(keys, ".HostName")["store"] = "channel"
    key(keys, ".modulExistence")["store"] = "module"


def lost_module_flag(doc, blocks):
    del key(module(doc, "Ethernet")["config"]["keys"], ".HostName")["store"]


def unsigned_out_of_range(doc, blocks):
    key(module(doc, "Rs485")["config"]["keys"], ".MbAddress")["default"] = -1


def bool_given_as_number(doc, blocks):
    key(blocks["blocks"]["acquisition"], ".VoltageChannel4")["default"] = 1


def array_without_cols(doc, blocks):
    del key(module(doc, "R2V_ModbusStrings")["config"]["keys"], ".SlaveID")["cols"]


def run_without_placeholder(doc, blocks):
    keys = module(doc, "SumAlarm")["config"]["keys"]
    run = next(e for e in keys if "run" in e)
    run["keys"][0]["key"] = ".logicinput.config"


def reserved_member_name(doc, blocks):
    key(module(doc, "Rtc")["config"]["keys"], ".TimeZoneInfo")["key"] = ".signals"


def misspelt_field(doc, blocks):
    key(module(doc, "Rs485")["config"]["keys"], ".Parity")["defualt"] = 0


CASES = [
    (drop_a_key, "keyCount says 6"),
    (drop_a_key_and_its_count, "keys: model has 1410, expected 1411"),
    (retype_a_key, "scalars unsigned: model has 123, expected 124"),
    (add_a_type, "types: model has 80, expected 79"),
    (expect_other_total, "inputs: model has 417, expected 416"),
    (duplicate_key, "key .Baudrate appears twice"),
    (input_without_config_suffix, "input connection exactly when it ends in .config"),
    (text_key_named_config, "input connection exactly when it ends in .config"),
    (unknown_block, "unknown block 'acquisitionSettings'"),
    (shorter_block, "(AdcReader): 65 keys, but keyCount says 66"),
    (unmarked_secret, "key .adminPw: looks like a credential"),
    (module_key_not_trailing, "follows a key written under the module name"),
    (lost_module_flag, "1 keys written under the module name, but moduleKeyCount says 2"),
    (unsigned_out_of_range, "default -1 does not fit kind unsigned"),
    (bool_given_as_number, "default 1 does not fit kind bool"),
    (array_without_cols, "an array needs both rows and cols"),
    (run_without_placeholder, "lacks {n}"),
    (reserved_member_name, "member name signals, which C++ or Qt reserves"),
    (misspelt_field, "unknown field(s) defualt"),
]


class ModelChecks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ox-model-")
        self.model = os.path.join(self.dir, "model")
        shutil.copytree(MODEL, self.model)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def load(self):
        with open(os.path.join(self.model, "modules.json"), encoding="utf-8") as f:
            doc = json.load(f)
        with open(os.path.join(self.model, "config-blocks.json"), encoding="utf-8") as f:
            blocks = json.load(f)
        return doc, blocks

    def save(self, doc, blocks):
        with open(os.path.join(self.model, "modules.json"), "w", encoding="utf-8") as f:
            json.dump(doc, f)
        with open(os.path.join(self.model, "config-blocks.json"), "w", encoding="utf-8") as f:
            json.dump(blocks, f)

    def test_the_model_passes(self):
        r = run_program(self.model, "--check")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    def test_a_model_that_is_off_fails_with_a_message(self):
        for change, message in CASES:
            with self.subTest(change.__name__):
                shutil.rmtree(self.model)
                shutil.copytree(MODEL, self.model)
                doc, blocks = self.load()
                change(doc, blocks)
                self.save(doc, blocks)
                out = os.path.join(self.dir, "out")
                r = run(self.model, "--check", "--out", out)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out), "nothing is written for a broken model")

    def test_broken_json_names_file_and_line(self):
        path = os.path.join(self.model, "config-blocks.json")
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        lines[3] = lines[3].rstrip(",") + ",,"
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        r = run_program(self.model, "--check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("config-blocks.json:4:", r.stderr)

    def test_skeleton_lists_every_key_in_model_order(self):
        path = os.path.join(self.dir, "skeleton.json")
        r = run(self.model, "--skeleton", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        sk = json.loads(text)
        names = list(sk)
        self.assertEqual(len(names), 79)
        self.assertEqual((names[0], names[2], names[24], names[78]), ("Errors", "Ethernet", "XsnConfigurator", "Tcp"))
        self.assertEqual(sum(len(v) for v in sk.values()), 1411)
        self.assertEqual(sk["Ethernet"][36:47][0], [".Client01", "text", ""])
        self.assertEqual(sk["Ethernet"][45], [".Client10", "text", ""])
        self.assertEqual(sk["LoggerTemp"][5], [".temp1_2_alarm1.config", "input", ""])
        self.assertEqual(sk["LoggerTemp"][88], [".temp4_2_shortcircuit_str", "text", ""])
        self.assertEqual(sk["XsnConfigurator"][99], [".systemConfig100.config", "input", ""])
        gain = next(r for r in sk["AdcReader"] if r[0] == ".adjustGain")
        self.assertEqual(gain[1], "float_array")
        self.assertEqual(len(gain[2]), 8)
        self.assertTrue(all(row == [0.0] * 20 for row in gain[2]))
        slave = next(r for r in sk["R2V_ModbusStrings"] if r[0] == ".SlaveID")
        self.assertEqual(slave, [".SlaveID", "int_array", [[0], [0], [0], [0]]])
        factor = next(r for r in sk["TriggerContainer"] if r[0] == ".adcSimCurrentFactor")
        self.assertEqual(factor, [".adcSimCurrentFactor", "float", 0.0003637754, "module"])
        for typ in ("AdcReader", "Rms", "TriggerContainer", "Fft", "ScopeBuffer", "Flicker", "FilterValidity"):
            self.assertEqual(sk[typ][-39][0], ".oor_level", typ)
            self.assertEqual(sk[typ][-1], [".CurrentChannel4", "bool", True, "module"], typ)
            # The acquisition block belongs to the whole module; the keys before it do not.
            self.assertTrue(all(row[3:] == ["module"] for row in sk[typ][-39:]), typ)
            self.assertTrue(all(len(row) == 3 for row in sk[typ][:-39]), typ)
        self.assertEqual(sum(1 for rows in sk.values() for row in rows if row[3:] == ["module"]), 423)
        self.assertEqual(sk["Ethernet"][-2:], [[".HostName", "text", "HX7400xxxxx", "module"], [".ClockSync", "int", 0, "module"]])

    def test_outputs_are_the_listed_files(self):
        r = run(self.model, "--list-outputs")
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = sorted(r.stdout.split(";"))
        out = os.path.join(self.dir, "out")
        r = run(self.model, "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        written = sorted(os.path.relpath(os.path.join(d, f), out)
                         for d, _, files in os.walk(out) for f in files)
        self.assertEqual(written, listed)
        self.assertIn("include/CaConfigParamsR2V_ModbusStrings.h", listed)
        self.assertIn("include/CaConfigR2V_ModbusStrings.h", listed)
        with open(os.path.join(out, "src", "ConfigReaderTable.cpp"), encoding="utf-8") as f:
            table = f.read()
        registered = [line.split('"')[1] for line in table.split("\n") if "registerReader<" in line and '("' in line]
        self.assertEqual(len(registered), 79)
        self.assertEqual((registered[0], registered[78]), ("CaConfigErrors", "CaConfigTcp"))


if __name__ == "__main__":
    unittest.main()
