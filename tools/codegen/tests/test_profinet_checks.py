"""The generator refuses a PROFINET parameter model that is off, and writes
the parameter list from the shipped one.

Each refusal case copies the model into a private directory, changes one
thing in profinet-params.json and runs tools/codegen/generate
--profinet-params on it; nothing may be written then.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("OX_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
GENERATE = os.path.join(SOURCE, "tools", "codegen", "generate")
MODEL = os.path.join(SOURCE, "external_shared", "components", "generated", "model")


def run(model_dir, out):
    return subprocess.run([sys.executable, "-B", GENERATE, "--model", model_dir, "--profinet-params", out],
                          capture_output=True, text=True, timeout=60)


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


class ProfinetModelTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="profinet-model-")
        self.model = os.path.join(self.tmp, "model")
        shutil.copytree(MODEL, self.model)
        self.out = os.path.join(self.tmp, "ParamList.cpp")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_refusals(self):
        path = os.path.join(self.model, "profinet-params.json")
        with open(path, encoding="utf-8") as f:
            original = f.read()
        for change, message in CASES:
            with self.subTest(change.__name__):
                doc = json.loads(original)
                change(doc)
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(doc, f, ensure_ascii=False)
                r = run(self.model, self.out)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_the_shipped_model_makes_the_list(self):
        r = run(self.model, self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.out, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count("&param_user_bAccessState}"), 293)
        self.assertIn("{0x40018001u, \"System voltage\"", text)
        self.assertIn("{0x400180FCu, \"User-defined meter 12, low tariff\"", text)


if __name__ == "__main__":
    unittest.main()
