"""The generator refuses a Modbus register model that is off.

Each case copies one register model, changes one thing and resolves it
against the item model (in this process, the item table loaded once); it
must fail with a message naming the fault. Through the command line,
a refused model writes nothing.
"""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("OX_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
import generator  # noqa: E402
ITEMS = os.path.join(SOURCE, "external_shared", "components", "generated", "model")
MODELS = os.path.join(SOURCE, "mb-characteristics", "model")
sys.path.insert(0, os.path.join(SOURCE, "tools", "codegen"))
from oxcodegen import items as itemsmod  # noqa: E402
from oxcodegen import mbtables  # noqa: E402
from oxcodegen.model import ModelError  # noqa: E402


def group(doc, key, first):
    return next(g for g in doc[key] if g.get("first") == first)


def count_off(doc):
    group(doc, "read", 850)["count"] = 21


def misspelt_item(doc):
    group(doc, "read", 850)["regs"] = ["rms.fft.outt[45-54]"]


def value_beyond_item(doc):
    group(doc, "read", 850)["regs"] = ["rms.fft.out[70-79]"]


def read_in_the_left_out_bytes(doc):
    group(doc, "read", 850)["regs"] = ["rms.fft.out[45-53]", "fft_3s.u1n_thds_3s.out_trend"]


def reserve_use_changed(doc):
    g = group(doc, "read", 900)
    g["regs"][-1] = "sys.modbus_reserve.zero_vtq*3"
    g["regs"].append("rms.fft.out[0]")


def a_group_less(doc):
    doc["read"] = [g for g in doc["read"] if g.get("first") != 850]


def overlapping_groups(doc):
    group(doc, "read", 850)["first"] = 180


def write_key_of_another_kind(doc):
    group(doc, "regWrite", 2900)["kind"] = "Itq"


def write_count_off(doc):
    group(doc, "regWrite", 9990)["count"] = 4


def coil_on_a_float(doc):
    group(doc, "coilRead", 180)["coils"] = ["rms.rms.systemfrequency"]


def coil_key_not_remote(doc):
    group(doc, "coilWrite", 20)["keys"] = ["limit.limit1.out.event.input"]


def coil_key_of_another_kind(doc):
    group(doc, "coilWrite", 20)["keys"] = ["remote.digout_base_1.remotebtq.event.input"]


def anchor_off(doc):
    doc["expect"]["anchors"]["rms.rms.out"] = 26552


def unknown_converter(doc):
    doc["variantRead"][0]["values"][0] = "2 d_uint64_mf0_01"


def sibling_registers_off(doc):
    doc["variantRead"][0]["values"][-1] = "31 filler"


CASES = [
    ("ox-mb-characteristics", count_off, "states 21 registers but its content makes 20"),
    ("ox-mb-characteristics", misspelt_item, "no item 'rms.fft.outt'"),
    ("ox-mb-characteristics", value_beyond_item, "rms.fft.out has 79 values, no value 79"),
    ("ox-mb-characteristics", read_in_the_left_out_bytes, "which the map leaves out"),
    ("ox-mb-characteristics", reserve_use_changed, "sys.modbus_reserve.zero_vtq is read by 36 registers"),
    ("ox-mb-characteristics", a_group_less, "443 groups, expected 444"),
    ("ox-mb-characteristics", overlapping_groups, "overlaps"),
    ("ox-mb-characteristics", write_key_of_another_kind, "no item 'remote.analogout_opt1_1.remoteitq'"),
    ("ox-mb-characteristics", write_count_off, "its 3 keys make 6"),
    ("ox-mb-characteristics", coil_on_a_float, "is not a 32-bit boolean or integer value"),
    ("ox-mb-characteristics", coil_key_not_remote, "names item limit.limit1.out of kind Btq, not a remote Etq"),
    ("ox-mb-characteristics", coil_key_of_another_kind, "of kind Btq, not a remote Etq item"),
    ("ox-mb-characteristics", anchor_off, "anchor rms.rms.out"),
    ("ox-mb-characteristics-tkv2600", unknown_converter, "unknown converter 'd_uint64_mf0_01'"),
    ("ox-mb-characteristics-tkv2600", sibling_registers_off, "states 56 registers but its values make 55"),
]


def run(model, out):
    return generator.in_process(["--model", ITEMS, "--mb-table", "t", model, out])


class RegisterModelChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = itemsmod.load(ITEMS)

    def test_the_models_pass(self):
        # (The build generates both libraries through the command line.)
        for name in ("ox-mb-characteristics", "ox-mb-characteristics-tkv2600"):
            lib = mbtables.build(name, os.path.join(MODELS, name + ".json"), self.table)
            self.assertTrue(lib.tables)

    def test_a_refused_model_writes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(MODELS, "ox-mb-characteristics.json"), encoding="utf-8") as f:
                doc = json.load(f)
            count_off(doc)
            model = os.path.join(tmp, "model.json")
            with open(model, "w", encoding="utf-8") as f:
                json.dump(doc, f)
            out = os.path.join(tmp, "out.cpp")
            r = run(model, out)
            self.assertEqual(r.returncode, 1)
            self.assertIn("register model error", r.stderr)
            self.assertFalse(os.path.exists(out))

    def test_refusals(self):
        for name, change, message in CASES:
            with self.subTest(change.__name__), tempfile.TemporaryDirectory() as tmp:
                with open(os.path.join(MODELS, name + ".json"), encoding="utf-8") as f:
                    doc = json.load(f)
                change(doc)
                model = os.path.join(tmp, "model.json")
                with open(model, "w", encoding="utf-8") as f:
                    json.dump(doc, f)
                with self.assertRaises(ModelError) as e:
                    mbtables.build(name, model, self.table)
                self.assertIn(message, str(e.exception))


if __name__ == "__main__":
    unittest.main()
