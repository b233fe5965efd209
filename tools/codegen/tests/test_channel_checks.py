"""The generator refuses a port model that is off, and loads the sound one.

Each refusal case copies the model, changes one thing in a type's channel
entry and runs tools/codegen/generate --check on it.
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

from test_model_checks import MODEL, SOURCE, module, run

sys.path.insert(0, os.path.join(SOURCE, "tools", "codegen"))
from oxcodegen import model as modelmod  # noqa: E402


def channel(doc, name):
    return module(doc, name)["channel"]


def port(doc, name, port_name):
    return next(i for i in channel(doc, name)["inputs"] if i["port"] == port_name)


def drop_an_input(doc):
    channel(doc, "Limit")["inputs"].pop()


def drop_an_input_and_its_count(doc):
    ch = channel(doc, "Limit")
    ch["inputs"].pop()
    ch["inputCount"] = 0


def swap_two_inputs(doc):
    ins = channel(doc, "MinMax")["inputs"]
    ins[0], ins[1] = ins[1], ins[0]


def port_not_named_by_key(doc):
    port(doc, "Fft", "Trigger")["port"] = "Triger"


def unknown_input_kind(doc):
    port(doc, "Rtc", "Ntpd")["kind"] = "Ftq"


def holder_clashes_with_a_member(doc):
    p = port(doc, "Rtc", "Ntpd")
    p["port"], p["key"] = "ConfigMutex", ".configMutex.config"


def container_for_a_missing_output(doc):
    port(doc, "History", "Source")["emits"].append("Out_5")


def containers_out_of_order(doc):
    port(doc, "MinMax", "Reset")["emits"] = ["Max", "Min"]


def container_of_an_event(doc):
    channel(doc, "DeformedPower")["outputs"][0][1] = "Etq"


def bool_container_with_two_values(doc):
    port(doc, "Limit", "Measuredvalue")["emits"] = [{"output": "Out", "values": 2}]


def value_count_from_an_unknown_operation(doc):
    port(doc, "VtqCutter", "Data")["emits"] = [{"output": "Packed", "values": "getCount"}]


def image_read_of_an_event(doc):
    port(doc, "OperationCounter", "Reset_counter")["processImageRead"] = True


def half_period_input_without_held_record(doc):
    del port(doc, "TriggerContainer", "Trigger")["held"]


def restore_out_of_order(doc):
    channel(doc, "MinMax")["persistent"]["restore"] = ["Max", "Min"]


def restore_an_unknown_output(doc):
    channel(doc, "SystemInfo")["persistent"]["restore"].append("Oprhour")


def bases_in_the_wrong_order(doc):
    channel(doc, "QuadMeter3")["bases"] = ["SelectiveResetHelper", "MeterBase"]


def configless_type_with_an_input(doc):
    ch = channel(doc, "Const")
    ch["inputs"] = [{"port": "Tick", "kind": "Etq", "key": ".tick.config"}]
    ch["inputCount"] = 1


def type_without_channel(doc):
    del module(doc, "Rs485")["channel"]


def drop_an_output(doc):
    channel(doc, "Ethernet")["outputs"].pop()


def duplicate_output(doc):
    channel(doc, "Meter")["outputs"][1][0] = "Ht"


def misspelt_channel_field(doc):
    channel(doc, "Startup")["persistant"] = channel(doc, "Startup").pop("persistent")


def lost_persistent_record(doc):
    del channel(doc, "Startup")["persistent"]


def lost_image_read(doc):
    del port(doc, "Limit", "Measuredvalue")["processImageRead"]


def lost_empty_hook(doc):
    del port(doc, "Flicker", "Interface_changed")["hook"]


def lost_configless_type(doc):
    doc["modules"] = [m for m in doc["modules"] if m["name"] != "EnergyValues"]


def extra_container(doc):
    port(doc, "ExpFkt", "Source")["emits"] = ["Out"]


def indexed_hook_without_numbered_ports(doc):
    channel(doc, "SumAlarm")["indexedHooks"].append("Reset_state")


def indexed_keys_without_numbered_keys(doc):
    channel(doc, "VtqConcatenator")["indexedKeys"] = [".nolimit"]


CASES = [
    (indexed_hook_without_numbered_ports, "(SumAlarm): channel: indexed hook Reset_state: the ports Reset_state1"),
    (indexed_keys_without_numbered_keys, "(VtqConcatenator): channel: indexed keys .nolimit: the keys .nolimit1"),
    (drop_an_input, "(Limit): channel: 0 inputs, but inputCount says 1"),
    (drop_an_input_and_its_count, "0 inputs, but the configuration has 1 input connections"),
    (swap_two_inputs, "input 1 has the source key .reset.config, but the configuration's input 1 is "
                      ".measuredvalue.config"),
    (port_not_named_by_key, "input Triger: source key .trigger.config does not name the port"),
    (unknown_input_kind, "unknown kind 'Ftq'"),
    (holder_clashes_with_a_member, "the holder mConfigMutex would clash"),
    (container_for_a_missing_output, "container for Out_5: the type has no such output"),
    (containers_out_of_order, "(MinMax): channel: input Reset: container for Min: containers follow"),
    (container_of_an_event, "cannot build a record of kind Etq"),
    (bool_container_with_two_values, "a bool record holds one value"),
    (value_count_from_an_unknown_operation, "values 'getCount' names no valueCountOperation"),
    (image_read_of_an_event, "input Reset_counter: the process image cannot be read as Etq"),
    (half_period_input_without_held_record, "keeps a held record of its own kind"),
    (restore_out_of_order, "restored output Min: restored outputs follow the declaration order"),
    (restore_an_unknown_output, "restored output 'Oprhour' is not an output"),
    (bases_in_the_wrong_order, "(QuadMeter3): channel: bases must be one of"),
    (configless_type_with_an_input, "(Const): channel: a type without configuration has no inputs"),
    (type_without_channel, "(Rs485): needs a channel"),
    (drop_an_output, "(Ethernet): channel: 4 outputs, but outputCount says 5"),
    (duplicate_output, "output Ht: output appears twice"),
    (misspelt_channel_field, "channel: unknown field(s) persistant"),
    (lost_persistent_record, "channels persistentRecords: model has 13, expected 14"),
    (lost_image_read, "channels processImageReads: model has 7, expected 8"),
    (lost_empty_hook, "channels emptyDefaultHooks: model has 3, expected 4"),
    (lost_configless_type, "channels types: model has 83, expected 84"),
    (extra_container, "channels calculateAndEmitPorts: model has 54, expected 53"),
]


class ChannelChecks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ox-channels-")
        self.model = os.path.join(self.dir, "model")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_a_port_model_that_is_off_fails_with_a_message(self):
        path = os.path.join(self.model, "modules.json")
        for change, message in CASES:
            with self.subTest(change.__name__):
                shutil.rmtree(self.model, ignore_errors=True)
                shutil.copytree(MODEL, self.model)
                with open(path, encoding="utf-8") as f:
                    doc = json.load(f)
                change(doc)
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(doc, f)
                r = run(self.model, "--check")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)


class LoadedPorts(unittest.TestCase):
    """Anchors of the port tables that a slip while filling the model would move."""

    @classmethod
    def setUpClass(cls):
        m = modelmod.load(MODEL)
        cls.channels = {c.name: c for c in m.channels}
        cls.order = [c.name for c in m.channels]

    def test_every_type_in_model_order(self):
        self.assertEqual(len(self.order), 84)
        self.assertEqual((self.order[0], self.order[78]), ("Errors", "Tcp"))
        self.assertEqual(self.order[79:], ["AdcModuleSettings", "XsnReader", "MeanMinMaxArrayModuleSettings",
                                           "EnergyValues", "Const"])
        self.assertEqual(self.channels["Const"].object_name, "channel.Const")
        self.assertEqual([o.signature for o in self.channels["Const"].outputs][2], "signalZero_stq(StqPointer)")

    def test_slot_signatures_and_positions(self):
        cases = [
            ("MinMax", 0, "slotMeasuredvalue(VtqPointer)"),
            ("LoggerMeter", 0, "slotMeasuredvalue(DtqPointer)"),
            ("XsnConfigurator", 56, "slotSystemConfig57(ItqPointer)"),
            ("XsnConfigurator", 100, "slotSelect_scopebuffer_system(ItqPointer)"),
            ("LoggerTemp", 18, "slotTemp2_2_breakage(BtqPointer)"),
            ("LoggerEventAlarm", 45, "slotResetStates(EtqPointer)"),
            ("LoggerQualityEvent", 7, "slotTrigger7(ItqPointer)"),
            ("SumAlarm", 25, "slotReset_gui(EtqPointer)"),
            ("Tcp", 2, "slotInputctq(CtqPointer)"),
            ("TriggerContainer", 0, "slotTrigger(Rms1_2XtqPointer)"),
        ]
        for name, k, signature in cases:
            with self.subTest(name=name, k=k):
                self.assertEqual(self.channels[name].inputs[k].signature, signature)

    def test_spectrum_containers(self):
        fft = self.channels["Fft"]
        cs = fft.inputs[0].containers
        self.assertEqual(len(cs), 37)
        self.assertEqual([c.tag for c in cs], [2] * 27 + [6, 2, 2, 4, 4, 2, 2, 2, 2, 2])
        self.assertEqual([c.values for c in cs][26:], [90, 357, 79, 9, 6, 9, 1, 1, 1, 1, 6])
        self.assertEqual((cs[0].output.name, cs[36].output.name), ("Harm_u1n", "Mains_signalling"))
        self.assertEqual(len(fft.restore), 18)
        self.assertEqual((fft.restore[0].name, fft.restore[17].name), ("Harm_u1n_max", "Tdd_i3_max"))

    def test_indexed_hooks_and_keys(self):
        families = {c.name: [(f.prefix, len(f.inputs)) for f in c.families]
                    for c in self.channels.values() if c.families}
        self.assertEqual(families, {"SumAlarm": [("Logicinput", 24)], "VtqConcatenator": [("Input", 32)]})
        concat = self.channels["VtqConcatenator"]
        self.assertEqual([(i.port, i.family_index) for i in concat.inputs[:3]],
                         [("Enable", None), ("Input1", 0), ("Input2", 1)])
        self.assertEqual([(k.accessor, len(k.keys)) for k in concat.key_families], [("limitKey", 32)])
        self.assertEqual([k.accessor for k in self.channels["SumAlarm"].key_families], ["inputEnableKey"])

    def test_special_ports_and_bases(self):
        reads = sorted((c.name, i.port, i.kind) for c in self.channels.values() for i in c.inputs
                       if i.process_image_read)
        self.assertEqual(reads, [
            ("AnalogOutput", "Measuredvalue", "Vtq"), ("DigitalOutput", "Logicinput", "Btq"),
            ("DigitalOutput", "Measuredvalue", "Dtq"), ("Limit", "Measuredvalue", "Vtq"),
            ("LogicFunction", "Logicinput1", "Btq"), ("LogicFunction", "Logicinput2", "Btq"),
            ("LogicFunction", "Logicinput3", "Btq"), ("OperationCounter", "Enable_counter", "Btq")])
        restoring = {c.name: [o.name for o in c.restore] for c in self.channels.values() if c.restore}
        self.assertEqual(set(restoring), {"MinMax", "Max", "Min", "Fft", "SystemInfo"})
        self.assertEqual(restoring["MinMax"], ["Min", "Max"])
        self.assertEqual(restoring["SystemInfo"], ["Oprhours", "Resetcount"])
        bases = {c.name: c.bases for c in self.channels.values() if c.bases}
        self.assertEqual(bases["QuadMeter3"], ["MeterBase", "SelectiveResetHelper"])
        self.assertEqual(sorted(bases), sorted([
            "LoggerMeanMinMax12", "LoggerMeanMinMax24", "LoggerSystemMeter", "QuadMeter3", "Meter",
            "MeterPulseInput", "LoggerQualityEvent", "LoggerSignalEvent", "TriggerRms", "TriggerSignal"]))
        trigger = self.channels["TriggerContainer"].inputs[0]
        self.assertTrue(trigger.held and trigger.index_ignored)
        cutter = self.channels["VtqCutter"]
        self.assertEqual(cutter.inputs[1].containers[0].values_from, "getPackedNumberOfValues")
        self.assertEqual([(c.output.name, c.values) for c in self.channels["MeterPulseInput"].inputs[2].containers],
                         [("Ht", 3), ("Lt", 3)])
        temp = self.channels["Temp"].inputs[0].containers
        self.assertEqual([(c.tag, c.values) for c in temp], [(2, 3)] + [(3, 1)] * 6)


if __name__ == "__main__":
    unittest.main()
