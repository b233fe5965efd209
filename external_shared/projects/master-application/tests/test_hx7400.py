"""The measurement program ox-hx7400 run for real on its deploy files, on the
private system bus the launcher provides, each case with an instrument root
of its own."""
import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import program_root
from program_root import SignalMonitor, wait_for

HX7400 = os.environ["OX_HX7400"]
HX7400_PROBED = os.environ["OX_HX7400_PROBED"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
MOCK_DATA1 = os.environ["OX_MOCK_DATA1"]
DEPLOY_DIR = os.environ["OX_DEPLOY_DIR"]
FRAM_SIZE = 32768
HOLD_IMAGE_LOCK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "hold_image_lock.py")


def item_offsets():
    """Item name -> byte offset in the process image, from the item table."""
    return {name: offset for name, (_kind, _count, offset) in program_root.item_table().items()}


def bus_call(method, signature, *args, prefix=(), check=True):
    return subprocess.run([*prefix, "busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                           method, signature, *args], check=check, capture_output=True, text=True)


def write_config(root, name, values):
    with open(root.path("/etc/ox/config/" + name), "w") as f:
        json.dump({"format": 1, "values": values, "channels": []}, f)


def prepare(root):
    """The deploy files with the user, global and adjustment configuration,
    the option board's chips."""
    shutil.copy(os.path.join(DEPLOY_DIR, "default-config.json"), root.path("/etc/ox/config/user.json"))
    write_config(root, "global.json", {"system.test.marker": 1})
    write_config(root, "adjust.json", {"adjust.test.gain": 1.0})
    return root.start_chips()


class Hx7400Test(program_root.RootCase):
    def setUp(self):
        self.make_root(meta="both", measured_values=False, simulator=False)
        # The option board of the deployed meta data.
        self.chips = prepare(self.test_root)

    # ---- helpers

    def write_config(self, name, values):
        write_config(self.test_root, name, values)

    def write_fram(self, data):
        self.test_root.write_fram(data)

    def fram(self):
        return self.test_root.fram()

    def start(self, *args, program=HX7400):
        return self.test_root.start(program, args, append=False)

    def config_set(self, key, value, file=None):
        cmd = [CONFIG_TOOL, "set"] + (["--file", file] if file else []) + [key, value]
        env = dict(os.environ, OX_ROOT=self.root)
        subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)

    def edit_user(self, values, remove=()):
        path = self.path("/etc/ox/config/user.json")
        with open(path) as f:
            doc = json.load(f)
        doc["values"].update(values)
        for key in remove:
            doc["values"].pop(key, None)
        with open(path, "w") as f:
            json.dump(doc, f)

    def monitor(self):
        m = SignalMonitor(os.path.join(self.root, "signals.log"))
        self.addCleanup(m.stop)
        return m

    def operator_events(self):
        db = self.path("/mnt/sdcard/ox-logger.db")
        if not os.path.exists(db):
            return []
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
        try:
            return con.execute("SELECT action, object, user_name, address, user_number FROM operator_events "
                               "ORDER BY id").fetchall()
        finally:
            con.close()

    # ---- cases

    def test_missing_start_up_files_end_the_program_with_1(self):
        for missing in (["ProjectFileNames.xml"], ["database.xml"], ["meta.xml", "meta.dat"]):
            with self.subTest(missing=missing):
                moved = []
                for name in missing:
                    src = self.path("/etc/ox/" + name)
                    shutil.move(src, src + ".away")
                    moved.append(src)
                p = self.start()
                self.assertEqual(p.wait(), 1, p.log()[-2000:])
                for src in moved:
                    shutil.move(src + ".away", src)

    def test_meta_data_without_modules_ends_the_program_with_1(self):
        for name in ("meta.dat",):
            os.remove(self.path("/etc/ox/" + name))
        with open(self.path("/etc/ox/meta.xml"), "w") as f:
            f.write("<meta><system><modules/></system></meta>")
        p = self.start()
        self.assertEqual(p.wait(), 1)
        self.assertIn("The meta data holds no module", p.log())

    def test_only_the_xml_form_is_enough(self):
        os.remove(self.path("/etc/ox/meta.dat"))
        p = self.start()
        p.wait_started()
        self.assertEqual(p.terminate(), 0)

    def test_a_wrong_fram_checksum_is_reported_to_the_data_controller_and_left_alone(self):
        record = self.path("/data1-calls")
        mock = subprocess.Popen([MOCK_DATA1, record], stdout=subprocess.PIPE)
        try:
            self.assertEqual(mock.stdout.readline().strip(), b"ready")
            foreign = bytes([0x11]) * FRAM_SIZE
            self.write_fram(foreign)
            p = self.start("-l")
            p.wait_started()
            self.assertTrue(wait_for(lambda: os.path.exists(record)))
            with open(record) as f:
                self.assertEqual(f.read().split(), ["2"])
            self.config_set("remote.csv_progress.deviceobject", "9")
            self.assertTrue(wait_for(lambda: "Call slotApplyConfiguration" in p.log()))
            self.assertEqual(p.terminate(), 0)
            self.assertEqual(self.fram(), foreign)
        finally:
            mock.terminate()
            mock.wait()

    def test_a_good_fram_is_not_reported(self):
        record = self.path("/data1-calls")
        mock = subprocess.Popen([MOCK_DATA1, record], stdout=subprocess.PIPE)
        try:
            self.assertEqual(mock.stdout.readline().strip(), b"ready")
            p = self.start()
            p.wait_started()
            self.assertEqual(p.terminate(), 0)
            self.assertFalse(os.path.exists(record))
            self.assertNotIn("SetFRamStatus", p.log())
        finally:
            mock.terminate()
            mock.wait()

    def test_a_user_configuration_broken_at_the_start_gives_way_to_its_last_good_copy(self):
        # A run on a good configuration that starts the loggers (the
        # deployed default does not) leaves its last good copy.
        self.edit_user({"logControl.log_control.startAlways": True})
        p = self.start("-l")
        p.wait_started()
        self.assertTrue(wait_for(lambda: "Loggers started (series" in p.own_log()), p.log()[-3000:])
        self.assertEqual(p.terminate(), 0)
        user = self.path("/etc/ox/config/user.json")
        with open(user, "rb") as f:
            good = f.read()
        with open(user + ".last-good", "rb") as f:
            self.assertEqual(f.read(), good)
        # The file loses its end (a writer that was not atomic, a card that
        # lost power): the next start names it and runs on the copy.
        with open(user, "wb") as f:
            f.write(good[:len(good) // 2])
        p = self.start("-l")
        p.wait_started()
        self.assertTrue(wait_for(lambda: "Loggers started (series" in p.own_log()), p.own_log()[-3000:])
        log = p.own_log()
        self.assertRegex(log, r"ERROR .*Configuration file %s not taken up: line \d+, column \d+: .*; its last good "
                              r"copy %s is used instead" % (re.escape(user), re.escape(user + ".last-good")))
        self.assertEqual(p.terminate(), 0)
        with open(user, "rb") as f:
            self.assertEqual(f.read(), good[:len(good) // 2], "the broken file is left for a look")

    def test_configuration_changes_write_operator_events(self):
        p = self.start("-l")
        p.wait_started()
        applies = lambda: p.log().count("Call slotApplyConfiguration")

        self.config_set("system.test.marker", "2", file="global")
        self.assertTrue(wait_for(lambda: applies() >= 1), p.log()[-2000:])
        self.assertEqual(self.operator_events(), [])

        self.config_set("remote.csv_progress.deviceobject", "9")
        self.assertTrue(wait_for(lambda: len(self.operator_events()) == 1), p.log()[-2000:])
        self.assertEqual(self.operator_events(), [(1, 10, "device", "0.0.0.0", 0)])

        self.config_set("adjust.test.gain", "2.5", file="adjust")
        self.assertTrue(wait_for(lambda: len(self.operator_events()) == 2), p.log()[-2000:])
        self.assertEqual(self.operator_events()[1], (1, 11, "device", "0.0.0.0", 0))
        self.assertEqual(p.terminate(), 0)

    def start_with_fram_probe(self, stuck):
        """The probed program with a channel that keeps changing a persistent
        record in its own thread; the meta data in its XML form only."""
        os.remove(self.path("/etc/ox/meta.dat"))
        meta = self.path("/etc/ox/meta.xml")
        tree = ET.parse(meta)
        module = ET.SubElement(tree.getroot().find("system/modules"), "module", name="framprobe", type="ProbeFram",
                               thread="FramProbeThread")
        ET.SubElement(module, "channel", name="counter", type="ProbeFram", thread="FramProbeThread")
        tree.write(meta, encoding="UTF-8", xml_declaration=True)
        self.edit_user({"framprobe.counter.in.config": "none", "framprobe.counter.stuck": stuck})
        p = self.start("-l", program=HX7400_PROBED)
        p.wait_started()
        offset_file = self.path("/tmp/probe/framprobe.counter.offset")
        self.assertTrue(wait_for(lambda: os.path.exists(offset_file)), p.log()[-3000:])
        with open(offset_file) as f:
            return p, int(f.read())

    def check_record_in_one_state(self, offset):
        numbers = struct.unpack("<8d", self.fram()[offset:offset + 64])
        self.assertGreaterEqual(numbers[0], 1.0, numbers)
        self.assertEqual(set(numbers), {numbers[0]}, "the record was written while its thread changed it")

    def test_the_stop_writes_records_once_their_threads_have_stopped(self):
        p, offset = self.start_with_fram_probe(stuck=0)
        self.assertEqual(p.terminate(), 0, p.log()[-3000:])
        self.check_record_in_one_state(offset)
        log = p.log()
        self.assertNotIn("did not stop", log)
        self.assertNotIn("AddressSanitizer", log)
        self.assertIn("Terminating HX7400 with exit code 0", log)

    def test_a_thread_that_does_not_stop_is_named_and_its_objects_stay_alive(self):
        p, offset = self.start_with_fram_probe(stuck=1)
        # The stop failed, and says so: the program ends without destroying
        # what the stuck thread still uses.
        self.assertEqual(p.terminate(), 1, p.log()[-3000:])
        log = p.log()
        self.assertIn("Thread 'FramProbeThread' did not stop within", log)
        self.assertIn("The core system with its modules and channels is left alive: the threads FramProbeThread "
                      "did not stop", log)
        self.assertIn("without clean-up: not every thread stopped; exit code 1", log)
        self.assertNotIn("AddressSanitizer", log)
        # Its owner may still change the record: the stop leaves it as the
        # owner last wrote it (the probe never writes it itself: as the FRAM
        # held it before the start), and says so.
        self.assertIn("Persistent records not written at the stop, their owners' threads still run: "
                      "framprobe.counter", log)
        self.assertEqual(self.fram()[offset:offset + 64], bytes(64))

    def test_applied_signals_follow_user_and_adjustment_changes_only(self):
        monitor = self.monitor()
        p = self.start("-l")
        p.wait_started()
        applies = lambda: p.log().count("Call slotApplyConfiguration")
        # The start-up's own announcement may reach the monitor after the
        # start-up log line.
        self.assertTrue(wait_for(lambda: ("configurationApplied", 0) in monitor.signals(), 30))
        at_start = len(monitor.signals())

        before = applies()
        self.config_set("system.test.marker", "2", file="global")
        self.assertTrue(wait_for(lambda: applies() > before), p.log()[-2000:])
        self.config_set("remote.csv_progress.deviceobject", "9")
        self.assertTrue(wait_for(lambda: len(monitor.signals()) > at_start), p.log()[-2000:])
        self.config_set("adjust.test.gain", "2.5", file="adjust")
        self.assertTrue(wait_for(lambda: len(monitor.signals()) > at_start + 1), p.log()[-2000:])
        self.assertEqual(p.terminate(), 0)
        # The global-only change announced nothing: the first new signal is the user change's.
        self.assertEqual(monitor.signals()[at_start:],
                         [("configurationApplied", 0), ("adjustmentApplied", 0)])

    def test_logged_remote_setters_write_operator_events_with_the_caller(self):
        self.edit_user({"remote.csv_progress.logenabled": 1, "remote.csv_progress.deviceaction": 5,
                        "remote.csv_progress.deviceobject": 9,
                        "remote.digout_base_1.logenabled": 1,
                        "remote.analogout_opt1_1.logenabled": 0},
                       remove=("remote.digout_base_1.deviceaction", "remote.digout_base_1.deviceobject"))
        by_root = lambda: [e[:3] for e in self.operator_events() if e[2] == "root"]

        p = self.start("-l")
        p.wait_started()
        bus_call("setITQ", "su", "remote.csv_progress.remoteitq", "7")
        bus_call("setBTQ", "sb", "remote.digout_base_1.remotebtq", "true")
        bus_call("setVTQ", "sd", "remote.analogout_opt1_1.remotevtq", "1.5")
        self.assertTrue(wait_for(lambda: len(by_root()) >= 2), p.log()[-2000:])
        # Switching the log off while running changes nothing until the next start.
        applies = lambda: p.log().count("Call slotApplyConfiguration")
        before = applies()
        self.config_set("remote.csv_progress.logenabled", "0")
        self.assertTrue(wait_for(lambda: applies() > before), p.log()[-2000:])
        bus_call("setITQ", "su", "remote.csv_progress.remoteitq", "8")
        self.assertTrue(wait_for(lambda: len(by_root()) >= 3), p.log()[-2000:])
        self.assertEqual(p.terminate(), 0)
        self.assertEqual(by_root(), [(5, 9, "root"), (0, 0, "root"), (5, 9, "root")])

        p = self.start("-l")
        p.wait_started()
        bus_call("setITQ", "su", "remote.csv_progress.remoteitq", "9")
        bus_call("setBTQ", "sb", "remote.digout_base_1.remotebtq", "false")
        self.assertTrue(wait_for(lambda: len(by_root()) >= 4), p.log()[-2000:])
        self.assertEqual(p.terminate(), 0)
        self.assertEqual(by_root()[3:], [(0, 0, "root")])


class OneStartTest(program_root.OneStartCase):
    """The cases that only read from the program or set remote values share
    one start on the deploy files; they run in the order of their names,
    the stop last."""

    @classmethod
    def setUpClass(cls):
        cls.start_once("one_start", HX7400, prepare, meta="both", measured_values=False, simulator=False)

    def test_1_remote_setters_land_in_the_process_image(self):
        import sysv_ipc

        def call(method, signature, *args):
            out = subprocess.run(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                                  method, signature, *args], check=True, capture_output=True, text=True)
            return out.stdout.split()

        key = int(call("getSharedMemoryKey", "")[1])
        items = item_offsets()
        cases = [
            ("setVTQ", "sd", "remote.analogout_opt1_1.remotevtq", "12.5", "<f", 12.5),
            ("setDTQ", "sd", "remote.meterset_user_meter_ht_1.remotedtq", "1234.25", "<d", 1234.25),
            ("setBTQ", "sb", "remote.digout_base_1.remotebtq", "true", "<?", True),
            ("setITQ", "su", "remote.csv_progress.remoteitq", "77", "<I", 77),
            ("setETQ", "s", "remote.triggerSnapShot.remoteetq", None, None, None),
        ]
        image = sysv_ipc.SharedMemory(key)
        for method, signature, item, value, fmt, expected in cases:
            with self.subTest(method=method):
                args = [item] + ([value] if value is not None else [])
                # The item may hold a good value already (an earlier start's
                # image is attached again as it stands, and the other cases
                # set these items): the wait is for the value set here, a new
                # time stamp for an event.
                before = image.read(12, items[item])
                self.assertEqual(call(method, signature, *args), ["i", "0"])

                def stored():
                    head = image.read(12, items[item])
                    sec, _ns, quality = struct.unpack("<iiI", head)
                    if not (sec > 0 and quality == 0x10000):
                        return False
                    if fmt is None:
                        return head != before
                    return struct.unpack(fmt, image.read(struct.calcsize(fmt), items[item] + 12))[0] == expected

                def shown():
                    head = image.read(12 + (struct.calcsize(fmt) if fmt else 0), items[item])
                    return "%s: time %d.%09d quality 0x%x%s" % (
                        method, *struct.unpack("<iiI", head[:12]),
                        " value %r" % (struct.unpack(fmt, head[12:])[0],) if fmt else "")
                self.assertTrue(wait_for(stored, 10), shown())
        self.assertEqual(call("setVTQ", "sd", "remote.no_such_input.remotevtq", "1"), ["i", "100"])
        image.detach()

    def test_2_callers_outside_root_and_ox_core_are_refused(self):
        nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        for method, signature, args in (("getSharedMemoryKey", "", ()),
                                        ("setITQ", "su", ("remote.csv_progress.remoteitq", "1"))):
            with self.subTest(method=method):
                out = bus_call(method, signature, *args, prefix=nobody, check=False)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn("denied", out.stderr.lower())
        self.assertEqual(bus_call("getSharedMemoryKey", "").returncode, 0)

    def test_3_a_reader_keeping_the_image_lock_stalls_neither_the_bus_nor_the_stores_after_it(self):
        p = self.program
        key = int(bus_call("getSharedMemoryKey", "").stdout.split()[1])
        item = "remote.analogout_opt1_1.remotevtq"
        offset = item_offsets()[item]
        # The peer keeps the lock for at most 10 s, or until it is told.
        peer = subprocess.Popen(["/usr/bin/python3", HOLD_IMAGE_LOCK, str(key), "10"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(peer.wait)
        self.addCleanup(peer.kill)
        self.assertEqual(peer.stdout.readline().strip(), "held")
        # Every setter stores a value in the main thread, which also answers
        # the bus: one full wait for the lock is allowed, not one per value.
        for value in range(1, 9):
            self.assertEqual(bus_call("setVTQ", "sd", item, str(value)).stdout.split(), ["i", "0"])
        self.assertEqual(int(bus_call("getSharedMemoryKey", "").stdout.split()[1]), key)
        self.assertIsNone(peer.poll(), "the bus calls were answered only after the peer let the lock go:\n"
                          + p.log()[-3000:])
        peer.stdin.write("release\n")
        peer.stdin.close()
        self.assertEqual(peer.wait(timeout=60), 0)

        # The first store after the release lands.
        self.assertEqual(bus_call("setVTQ", "sd", item, "42.5").stdout.split(), ["i", "0"])
        import sysv_ipc
        image = sysv_ipc.SharedMemory(key, flags=0)
        try:
            self.assertTrue(wait_for(lambda: struct.unpack("<f", image.read(4, offset + 12))[0] == 42.5, 10),
                            p.log()[-3000:])
        finally:
            image.detach()
        log = p.log()
        self.assertEqual(log.count("Cannot lock shared memory"), 1, log[-3000:])
        episode = re.findall(r"Shared memory lock had again \(key:%d\): (\d+) stores dropped" % key, log)
        self.assertEqual(len(episode), 1, log[-3000:])
        # The stores made while the lock was held are kept and land after
        # the release: none is lost.
        self.assertEqual(int(episode[0]), 0, log[-3000:])

    def test_3a_a_second_start_is_refused_and_the_first_keeps_serving(self):
        import sysv_ipc
        p = self.program
        key = int(bus_call("getSharedMemoryKey", "").stdout.split()[1])
        lock_before = sysv_ipc.Semaphore(key).id
        second = self.test_root.start(HX7400, ("-l",), log="second.log", append=False)
        self.assertEqual(second.wait(120), 1, second.log()[-3000:])
        self.assertIn("Another instance of HX7400 runs (pid %d, lock %s): this start is refused"
                      % (p.proc.pid, self.test_root.path("/run/ox-hx7400.lock")), second.log())
        self.assertNotIn("Initialize Process Image", second.log())
        self.assertTrue(p.running())
        # The first keeps its lock, and its peers find it under the key.
        lock = sysv_ipc.Semaphore(key)
        self.assertEqual(lock.id, lock_before)
        lock.undo = True
        lock.acquire(30)
        lock.release()
        item = "remote.analogout_opt1_1.remotevtq"
        offset = item_offsets()[item]
        self.assertEqual(bus_call("setVTQ", "sd", item, "77.25").stdout.split(), ["i", "0"])
        image = sysv_ipc.SharedMemory(key, flags=0)
        try:
            self.assertTrue(wait_for(lambda: struct.unpack("<f", image.read(4, offset + 12))[0] == 77.25, 30),
                            p.log()[-3000:])
        finally:
            image.detach()
        self.assertNotIn("was removed", p.log())

    def test_4_starts_on_the_deploy_files_and_ends_on_sigterm(self):
        p = self.program
        self.assertEqual(p.terminate(), 0)
        log = p.log()
        self.assertIn("-" * 91 + "\n", log)
        m = re.search(r"Starting master-application HX7400 \(Version 3\.25\.7735 \(external:19328\) by yocto, "
                      r"Build [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d, pid (\d+)\)", log)
        self.assertIsNotNone(m, log[:3000])
        self.assertEqual(int(m.group(1)), p.proc.pid)
        self.assertIn("Terminating HX7400 with exit code 0", log)
        self.assertNotIn("Sender not found", log)


class CommandLineTest(unittest.TestCase):
    def test_usage_and_version_alone_answer_without_a_word_on_stderr(self):
        # A root without FRAM, configuration or meta data: nothing of it is
        # opened before the command line is read.
        base = os.environ.get("OX_TEST_ROOT_BASE") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        root = tempfile.mkdtemp(prefix="hx7400-usage.", dir=base)
        self.addCleanup(shutil.rmtree, root, True)
        for args, expected in ((["--help"], "Usage: "), (["--version"], "HX7400 3.25.7735")):
            with self.subTest(args=args):
                run = subprocess.run([HX7400] + args, env=dict(os.environ, OX_ROOT=root), capture_output=True,
                                     text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(expected, run.stdout)
                self.assertEqual(run.stderr, "")
        self.assertEqual(os.listdir(root), [])


if __name__ == "__main__":
    unittest.main()
