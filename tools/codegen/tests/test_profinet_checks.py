"""The generator refuses a PROFINET parameter model that is off, and writes
the parameter list from the shipped one.

Each refusal case of the parameter list copies the model into a private
directory, changes one thing in profinet-params.json and runs
tools/codegen/generate --profinet-params on it; nothing may be written then.
The refusals of the items, groups and module rows are checked in-process
against the item table (loaded once), and one of them through the generator.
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
sys.path.insert(0, os.path.join(SOURCE, "tools", "codegen"))
from oxcodegen import items as itemsmod  # noqa: E402
from oxcodegen import profinet  # noqa: E402
from oxcodegen.model import ModelError  # noqa: E402


def run(model_dir, out, modules=None, groups=None):
    extra = ["--profinet-modules", modules] if modules else []
    extra += ["--profinet-groups", groups] if groups else []
    return generator.in_process(["--model", model_dir, "--profinet-params", out] + extra)


def run_program(model_dir, out):
    return generator.program(["--model", model_dir, "--profinet-params", out], timeout=60)


def drop_value(doc):
    doc["values"].pop()


def double_among_floats(doc):
    doc["values"][10]["kind"] = "double"


def float_among_doubles(doc):
    doc["values"][-1]["kind"] = "float"


def number_gap(doc):
    doc["values"][100]["number"] += 1


def group_shifted(doc):
    doc["values"][31]["group"] = "harmonics"


def fixed_missing(doc):
    doc["parameters"].pop(5)


def type_without_storage(doc):
    doc["parameters"][0]["type"] = 13


def unknown_callback(doc):
    doc["parameters"][1]["callback"] = "nobody"


def unnamed_value(doc):
    doc["values"][7]["name"] = ""


def unknown_item(doc):
    doc["values"][3]["item"] = "rms.rms.nothing"


def index_past_item(doc):
    doc["values"][0]["index"] = 116  # rms.rms.out holds 116 values


def float_from_double_item(doc):
    doc["values"][0]["item"] = "meter_user.meter1.ht"


def double_from_float_item(doc):
    doc["values"][-1]["item"] = "rms.fft.out"


def group_count_off(doc):
    doc["groups"][1]["count"] = 107


def group_code_off(doc):
    doc["groups"][8]["code"] = "0x43"


def fixed_row_missing(doc):
    doc["modules"].pop(4)


def row_parameter_unknown(doc):
    doc["modules"][8]["input"] = "No such state"


def row_type_without_parameter(doc):
    doc["modules"][0]["inputType"] = 7


def row_type_not_profinet(doc):
    doc["modules"][5]["recordType"] = 12


CASES = [
    (drop_value, "entries"),
    (double_among_floats, "220 float"),
    (float_among_doubles, "220 float"),
    (number_gap, "number"),
    (group_shifted, "group"),
    (fixed_missing, "fixed entries"),
    (type_without_storage, "no storage"),
    (unknown_callback, "unknown callback"),
    (unnamed_value, "no name"),
]

MODULE_CASES = [
    (unknown_item, "no item 'rms.rms.nothing'"),
    (index_past_item, "index 116 outside item rms.rms.out"),
    (float_from_double_item, "holds Dtq"),
    (double_from_float_item, "holds Vtq"),
    (group_count_off, "profinet groups"),
    (group_code_off, "profinet groups"),
    (fixed_row_missing, "8 fixed rows"),
    (row_parameter_unknown, "no parameter 'No such state'"),
    (row_type_without_parameter, "go together"),
    (row_type_not_profinet, "not a PROFINET data type"),
]


class ProfinetModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = itemsmod.load(MODEL)
        with open(os.path.join(MODEL, "profinet-params.json"), encoding="utf-8") as f:
            cls.original = f.read()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="profinet-model-")
        self.model = os.path.join(self.tmp, "model")
        shutil.copytree(MODEL, self.model)
        self.out = os.path.join(self.tmp, "ParamList.cpp")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_refusals(self):
        path = os.path.join(self.model, "profinet-params.json")
        for change, message in CASES:
            with self.subTest(change.__name__):
                doc = json.loads(self.original)
                change(doc)
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(doc, f, ensure_ascii=False)
                r = run(self.model, self.out)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_item_and_module_refusals(self):
        for change, message in MODULE_CASES:
            with self.subTest(change.__name__):
                doc = json.loads(self.original)
                change(doc)
                with self.assertRaises(ModelError) as e:
                    profinet.check(doc)
                    profinet.check_items(doc, self.table)
                self.assertIn(message, str(e.exception))
        profinet.check_items(json.loads(self.original), self.table)

    def test_a_refused_model_writes_nothing(self):
        path = os.path.join(self.model, "profinet-params.json")
        doc = json.loads(self.original)
        index_past_item(doc)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
        modules = os.path.join(self.tmp, "ModuleTable.cpp")
        groups = os.path.join(self.tmp, "ReadGroups.cpp")
        r = run(self.model, self.out, modules, groups)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("index 116 outside item rms.rms.out", r.stderr)
        self.assertFalse(os.path.exists(self.out))
        self.assertFalse(os.path.exists(modules))
        self.assertFalse(os.path.exists(groups))

    def test_the_shipped_model_makes_the_list(self):
        r = run_program(self.model, self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.out, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count("&param_user_bAccessState}"), 293)
        self.assertIn("{0x40018001u, \"System voltage\"", text)
        self.assertIn("{0x400180FCu, \"User-defined meter 12, low tariff\"", text)


    def test_the_shipped_model_makes_the_module_table(self):
        modules = os.path.join(self.tmp, "ModuleTable.cpp")
        r = run(self.model, self.out, modules)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(modules, encoding="utf-8") as f:
            rows = [line.strip() for line in f if line.startswith("    {")]
        self.assertEqual(len(rows), 261)
        # Head station, the records of slot 0 / subslot 0xA and the system state.
        self.assertTrue(rows[0].startswith("{0x0u, 0x1u, 0xFFFFFFFFu, 0u, 0xFFFFu, 0xFFFFu, 0xFFFFu, 0u, 0x1u, 0x1u,"))
        self.assertIn("0x0u, 0xAu, 0x1u, 0u, 0x7u, 0xFFFFu, 0xFFFFu, 0u, 0x0u, 0x0u, "
                      "&PARAM_USER_tSWVersionApplication, nullptr, nullptr, 1u,", rows[5])
        self.assertIn("0x1u, 0x1u, 0xFFFFFFFFu, 0u, 0xFFFFu, 0x7u, 0xFFFFu, 0u, 0x100001u, 0x1u, "
                      "nullptr, &PARAM_USER_tSYSTEM_STATE, nullptr, 0xFFFFFFFFu, 1u,", rows[8])
        # Measured values: module ident = group code << 16 | position, float 9, double 16.
        idents = {9: ("0x210001u", "0x9u", 5001), 40: ("0x210020u", "0x9u", 5032), 41: ("0x220001u", "0x9u", 5033),
                  148: ("0x22006Cu", "0x9u", 5140), 228: ("0x320018u", "0x9u", 5220),
                  229: ("0x410001u", "0x10u", 5221), 260: ("0x420018u", "0x10u", 5252)}
        for row, (ident, itype, number) in idents.items():
            with self.subTest(row=row):
                self.assertIn(f"0xFFFFu, {itype}, 0xFFFFu, 0u, {ident}, 0x1u, nullptr, &param_user_tValue{number}, "
                              f"nullptr, 0xFFFFFFFFu, 1u, 0xFFFFFFFFu, 1u,", rows[row])


    def test_values_lie_where_the_image_keeps_them(self):
        # The byte offset of each value follows from its item and index.
        by_name = {it.name.lower(): it for it in self.table.items}
        with open(os.path.join(self.model, "profinet-params.json"), encoding="utf-8") as f:
            values = {v["number"]: v for v in json.load(f)["values"]}

        def offset(number):
            v = values[number]
            it = by_name[v["item"]]
            return it.offset + 12 + v["index"] * (4 if v["kind"] == "float" else 8)
        cases = {5001: 26548 + 12, 5002: 26548 + 12 + 4, 5013: 26548 + 12 + 14 * 4, 5014: 26548 + 12 + 49 * 4,
                 5033: 27236 + 12 + 3 * 4, 5140: 30212 + 12 + 25 * 4, 5141: 43640 + 12 + 55 * 4,
                 5175: 24536 + 12, 5187: 96 + 12, 5196: 344 + 12, 5197: 1440 + 12, 5220: 848 + 12,
                 5221: 496912 + 12, 5225: 496912 + 36 + 12, 5229: 497200 + 12, 5252: 497200 + 11 * 72 + 36 + 12}
        for number, want in cases.items():
            with self.subTest(number=number):
                self.assertEqual(offset(number), want)


def first_value_moved(doc):
    doc["values"][0]["index"] = 1


def last_value_other_meter(doc):
    doc["values"][-1]["item"] = "meter_user.meter11.lt"


def float_on_double_item(doc):
    doc["values"][5]["item"] = "meter_user.meter1.ht"
    doc["values"][5]["index"] = 0


def double_on_float_item(doc):
    doc["values"][230]["item"] = "rms.fft.out"


GROUP_CASES = [
    (first_value_moved, "profinet read group 5001: words at [26564, 26566], expected [26560, 26562]"),
    (last_value_other_meter, "profinet read group 5252: first word at 497968, expected 498040"),
    (float_on_double_item, "holds Dtq values of 8 bytes, parameter type 10 needs 4"),
    (double_on_float_item, "holds Vtq values of 4 bytes, parameter type 12 needs 8"),
]


class ProfinetGroupsTest(unittest.TestCase):
    """The gateway's read groups: one per value, the value's words in the image."""

    @classmethod
    def setUpClass(cls):
        cls.table = itemsmod.load(MODEL)
        with open(os.path.join(MODEL, "profinet-params.json"), encoding="utf-8") as f:
            cls.original = f.read()

    def test_refusals(self):
        for change, message in GROUP_CASES:
            with self.subTest(change.__name__):
                doc = json.loads(self.original)
                change(doc)
                with self.assertRaises(ModelError) as e:
                    profinet.read_groups(doc, self.table)
                self.assertIn(message, str(e.exception))

    def test_the_shipped_model_makes_the_groups(self):
        text = profinet.emit_groups(json.loads(self.original), self.table)
        body = text.split("gMbRegGroupsR = {")[1].split("};")[0]
        records = [line.strip() for line in body.splitlines() if line.strip()]
        self.assertEqual(len(records), 253)
        self.assertEqual(records[0], "{5001u, 2u, 0u, e5001},")
        self.assertEqual(records[219], "{5220u, 2u, 0u, e5220},")
        self.assertEqual(records[220], "{5221u, 4u, 0u, e5221},")
        self.assertEqual(records[251], "{5252u, 4u, 0u, e5252},")
        self.assertEqual(records[252], "{5256u, 0u, 0u, nullptr},")
        entries = {
            5001: [26560, 26562],
            5014: [26548 + 12 + 49 * 4, 26548 + 12 + 49 * 4 + 2],
            5140: [30212 + 12 + 25 * 4, 30212 + 12 + 25 * 4 + 2],
            5221: [496924, 496926, 496928, 496930],
            5252: [498040, 498042, 498044, 498046],
        }
        for number, words in entries.items():
            with self.subTest(number=number):
                want = f"MbReadEntry e{number}[{len(words)}] = {{" + ", ".join(
                    f"{{{w}u, nullptr}}" for w in words) + "};"
                self.assertIn(want, text)
        for empty in ("gMbVariantRegGroupsR = {{0u, 0u, 0u, nullptr}}", "gMbRegGroupsW = {{0u, 0u, 0u, nullptr}}",
                      "gMbCoilGroupsR = {{0u, 0u, 0u, nullptr}}", "gMbCoilGroupsW = {{0u, 0u, 0u, nullptr}}",
                      "gMbFreeRegGroupsRW = {{{0u, 0u, 1u, nullptr}}}",
                      "gMbFreeVariantRegGroupsRW = {{{0u, 0u, 1u, nullptr}}}",
                      "gMbFreeCoilGroupsRW = {{{0u, 0u, 1u, nullptr}}}"):
            self.assertIn(empty, text)


if __name__ == "__main__":
    unittest.main()
