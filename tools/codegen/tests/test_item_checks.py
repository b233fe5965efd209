"""The generator refuses an item model that is off, and writes the item table.

Each refusal case copies the model into a private directory, changes one
thing in items.json and runs tools/codegen/generate --check on it. The table
written with --items is compared with the anchor rows kept beside the tests
of the generated code.
"""

import csv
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
ANCHORS = os.path.join(SOURCE, "external_shared", "components", "generated", "tests",
                       "process-image-slots", "item-anchors.csv")


def run(model_dir, *args):
    return generator.in_process(["--model", model_dir] + list(args))


def run_program(model_dir, *args):
    return generator.program(["--model", model_dir] + list(args), timeout=60)


def runs_of(doc, module):
    return [r for r in doc["runs"] if r["module"] == module]


def shift_a_run(doc):
    runs_of(doc, "xsn")[1]["offset"] += 4


def wrong_stride(doc):
    runs_of(doc, "rcm")[0]["stride"] = 72


def missing_stride(doc):
    del runs_of(doc, "meter_sum")[0]["stride"]


def drop_a_channel(doc):
    runs_of(doc, "bimetal_t3")[0]["channels"].pop()


def widen_a_port(doc):
    # One value more in the residual-current out items moves every later item.
    runs_of(doc, "rcm")[0]["ports"][0][1] = 3


def retype_a_port(doc):
    # Same width, other kind: only the kind totals notice.
    runs_of(doc, "limit")[0]["ports"][0][2] = "Itq"


def reverse_a_numbered_run(doc):
    runs_of(doc, "xsn")[0]["channels"][0]["n"] = [1, 100]


def duplicate_item(doc):
    runs_of(doc, "deformed_power")[0]["channels"][3] = "d2"


def split_a_module(doc):
    rtc = doc["runs"].pop(0)
    networking = doc["runs"].pop(0)
    networking["positions"] = [0, 3]
    networking["offset"] = 0
    rtc["positions"] = [4, 4]
    rtc["offset"] = 64
    doc["runs"][0:0] = [networking, rtc]


def unknown_kind(doc):
    runs_of(doc, "unit")[0]["ports"][0][2] = "Ltq"


def scope_of_other_count(doc):
    runs_of(doc, "rms")[4]["ports"][0][1] = 7


def other_broadcast_offset(doc):
    doc["expect"]["broadcast"]["offset"] = 26552


def upper_case_port(doc):
    runs_of(doc, "unit")[0]["ports"][0][0] = "Out"


def other_image_size(doc):
    doc["expect"]["imageSize"] = 504848


CASES = [
    (shift_a_run, "first offset 234652, but the run begins at byte 234648"),
    (wrong_stride, "stride 72, but one channel takes 76 bytes"),
    (missing_stride, "must state its stride"),
    (drop_a_channel, "hold 5 items, but the run has 4 channels"),
    (widen_a_port, "but one channel takes 80 bytes"),
    (retype_a_port, "kind Btq: 133 items, expected 145"),
    (duplicate_item, "item deformed_power.d2.out appears at table positions 767 and 768"),
    (split_a_module, "the expected module order differs from the runs' (networking, rtc,"),
    (unknown_kind, "unknown kind 'Ltq'"),
    (scope_of_other_count, "a scope item has 8 values"),
    (other_broadcast_offset, "broadcast: rms.rms.out is at position 889, byte 26548"),
    (upper_case_port, "output names are lower case"),
    (other_image_size, "imageSize: the items end at byte 504844, expected 504848"),
]


class ItemModelChecks(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ox-items-")
        self.model = os.path.join(self.tmp, "model")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def edited(self, change):
        shutil.rmtree(self.model, ignore_errors=True)
        shutil.copytree(MODEL, self.model)
        path = os.path.join(self.model, "items.json")
        with open(path) as f:
            doc = json.load(f)
        change(doc)
        with open(path, "w") as f:
            json.dump(doc, f)

    def test_a_model_that_is_off_fails_with_a_message(self):
        for change, message in CASES:
            with self.subTest(change.__name__):
                self.edited(change)
                r = run(self.model, "--check")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr)

    def test_nothing_is_written_when_the_model_is_off(self):
        self.edited(shift_a_run)
        out = os.path.join(self.tmp, "items.csv")
        r = run(self.model, "--items", out)
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(out))

    def test_csv_matches_the_anchor_rows(self):
        out = os.path.join(self.tmp, "items.csv")
        r = run_program(MODEL, "--items", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, newline="") as f:
            self.assertEqual(f.readline().strip(), "pos,name,kind,count,offset,size")
        with open(out, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 2232)
        # Positions count from 0 and every item begins where the one before ends.
        end = 0
        for i, row in enumerate(rows):
            self.assertEqual(int(row["pos"]), i)
            self.assertEqual(int(row["offset"]), end, row["name"])
            end += int(row["size"])
        self.assertEqual(end, 504844)
        table = {row["name"]: row for row in rows}
        with open(ANCHORS, newline="") as f:
            anchors = list(csv.DictReader(f))
        self.assertGreater(len(anchors), 600)
        for a in anchors:
            got = table.get(a["name"])
            self.assertIsNotNone(got, a["name"])
            self.assertEqual((got["kind"], got["count"], got["offset"]), (a["kind"], a["count"], a["offset"]),
                             a["name"])
            if a["pos"]:
                self.assertEqual(got["pos"], a["pos"], a["name"])

    def test_anchors_catch_a_run_in_the_wrong_direction(self):
        # Counts and sizes stay the same; only the rows' names move.
        self.edited(reverse_a_numbered_run)
        out = os.path.join(self.tmp, "items.csv")
        self.assertEqual(run(self.model, "--items", out).returncode, 0)
        with open(out, newline="") as f:
            table = {row["name"]: row for row in csv.DictReader(f)}
        with open(ANCHORS, newline="") as f:
            off = [a["name"] for a in csv.DictReader(f)
                   if table[a["name"]]["offset"] != a["offset"]]
        self.assertIn("xsn.xsn100.out", off)
        self.assertIn("xsn.xsn1.out", off)

    def test_sizes_follow_kind_and_count(self):
        out = os.path.join(self.tmp, "items.csv")
        self.assertEqual(run(MODEL, "--items", out).returncode, 0)
        with open(out, newline="") as f:
            table = {row["name"]: row for row in csv.DictReader(f)}
        cases = [
            ("R2V_Modbus.modbusStrings.date_time", "StqPointer", 20),  # 18 rounded up
            ("sys.modbus_reserve.zero_stq", "StqPointer", 16),
            ("sys.modbus_reserve.zero_etq", "EtqPointer", 12),
            ("sys.modbus_reserve.zero_dtq", "DtqPointer", 20),
            ("rms.fft.harm_complex", "CtqPointer", 2868),
            ("rms.scope_buffer.scopebuffer", "ScopePointer", 184492),
            ("xsn.xsn_scope_buffer.scopebuffer", "ScopePointer", 184492),
            ("rms.rms.out", "VtqPointer", 476),
            ("rcm.rcm1_1.breakagestate", "BtqPointer", 16),
        ]
        for name, kind, size in cases:
            with self.subTest(name):
                self.assertEqual((table[name]["kind"], int(table[name]["size"])), (kind, size))


if __name__ == "__main__":
    unittest.main()
