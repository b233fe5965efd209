"""The loggers in the running program: the sampling simulator feeds the
measurement chain of ox-hx7400 (the probed build), whose value logger logs
U1N of every interval into the logger database; the logger control is
commanded through remote event inputs set over the command services
(busctl), and watched through a receiver channel on its output, the process
image item of that output, the rows of the database (sqlite3), its operator
events and the audit entries of the program (OX_SECLOG_FILE)."""
import json
import os
import re
import sqlite3
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
# A card whose writes fail: preloaded into the program, it fails every
# write and sync of a file whose folder holds the flag file (EIO).
FAILING_WRITES = os.environ["OX_FAILING_WRITES_LIB"]
FAILING_FLAG = ".ox-failing-writes"
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
SLOT = 1
COMMANDS = ("loggerStart", "loggerStop", "loggerReset")
TRANSITIONS = (2, 4, 5)
STATE_ITEM = "logControl.log_control.logger"
# Loggers whose rows come at no regular step: power-quality and signal
# events, histograms (rewritten in place), the disturbance recorder's
# samples, signal voltages and half-period values around events.
IRREGULAR_KINDS = (5, 8, 9, 10, 11, 12)
# The regular loggers that write in every run of the case (the others of the
# deploy meta data log too seldom or need sensors).
REGULAR_LOGGERS = ("vtq_u1n", "mean_u1n_3s")
# How long the card stays full, in seconds of measurement.
FULL_SPAN = 7.0


def command(name):
    """One event on the remote input that the control's port takes."""
    return bus_call("setETQ", "s", "remote.%s.remoteetq" % name)


def item_table():
    return {name: (count, offset) for name, (_kind, count, offset) in program_root.item_table(ITEMS_CSV).items()}


# Logger channels that hold more than one logger of the library: the event
# and alarm logger keeps the event, alarm and state logbooks.
LOGGERS_OF_CHANNEL = {"LoggerEventAlarm": 3}


def deployed_loggers():
    """The number of loggers of the library that the logger channels of the
    deploy meta data make (every channel of a Logger... type but the
    control; one logger each unless LOGGERS_OF_CHANNEL says more)."""
    tree = program_root.deployed_meta()
    return sum(LOGGERS_OF_CHANNEL.get(c.get("type"), 1) for c in tree.getroot().iter("channel")
               if c.get("type", "").startswith("Logger") and c.get("type") != "LoggersControl")


class LoggersTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta=None, slot=SLOT)
        self.write_meta()
        # The option board of the deployed meta data.
        self.chips = self.test_root.start_chips()
        self.test_root.write_scenario({"name": "loggers", "frequency": 50, "pacing": "realtime",
                                       "channels": {"U1": {"rms": 230.0, "angle": 0},
                                                    "U2": {"rms": 230.0, "angle": -120},
                                                    "U3": {"rms": 230.0, "angle": 120}}})
        self.user = program_root.deployed_user()
        values = self.user["values"]
        values.update({
            "rms.adcReader.adcSimStartup": 0,
            "rms.adcReader.adcSimEnablePersistent": 1,
            "rms.adcReader.adcSimDevice": "/dev/adc-sim",
            "probe.logger.in.config": STATE_ITEM,
            "logControl.log_control.start.config": "remote.loggerStart.remoteetq",
            "logControl.log_control.stop.config": "remote.loggerStop.remoteetq",
            "logControl.log_control.reset.config": "remote.loggerReset.remoteetq",
        })
        template = "remote.triggerSnapShot."
        for key in [k for k in values if k.startswith(template)]:
            for name in COMMANDS:
                values["remote.%s.%s" % (name, key[len(template):])] = values[key]

    # ---- helpers

    def write_meta(self):
        """The deploy meta data with the three remote command inputs and a
        receiver of the control's output; the XML form only."""
        tree = program_root.deployed_meta()
        root = tree.getroot()
        modules = root.find("system/modules")
        remote = [m for m in modules.findall("module") if m.get("name") == "remote"][0]
        definitions = root.find("input_value_definitions")
        for name in COMMANDS:
            channel = ET.SubElement(remote, "channel", name=name, type="RemoteETQ", thread="RemoteThread")
            ET.SubElement(channel, "output", contentType="etq", name="remoteetq",
                          signalSignature="signalRemoteETQ(EtqPointer)")
            ET.SubElement(definitions, "remote", id="remote.%s.remoteetq" % name, type="etq")
        probe = ET.SubElement(modules, "module", name="probe", type="Probe", thread="ProbeThread")
        channel = ET.SubElement(probe, "channel", name="logger", type="ProbeItq", thread="ProbeThread")
        ET.SubElement(channel, "input", contentType="itq", name="in", slotSignature="slotIn(ItqPointer)")
        self.test_root.write_meta(tree)

    def start(self, **values):
        self.user["values"].update(values)
        self.test_root.write_user(self.user)
        self.start_program(HX7400, append=False)

    def terminate(self):
        super().terminate()
        self.assertIn("Terminating HX7400 with exit code 0", self.log())

    def states(self):
        """The control states the receiver channel got, in order."""
        path = self.path("/tmp/probe/probe.logger.log")
        return [int(line.split()[4]) for line in program_root.whole_lines(path)]

    def wait_states(self, *expected, after=0):
        """Waits until the states received after the first `after` hold the
        expected ones in this order (others may lie between)."""
        def seen():
            it = iter(self.states()[after:])
            return all(any(s == e for s in it) for e in expected)
        self.assertTrue(wait_for(seen), "states %r after %d: %r\n%s" % (expected, after, self.states(),
                                                                         self.log()[-3000:]))

    def db(self, sql, args=()):
        path = self.path("/mnt/sdcard/ox-logger.db")
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def rows(self):
        return self.db("SELECT count(*) FROM records r JOIN loggers l ON l.id = r.logger_id "
                       "WHERE l.name = 'vtq_u1n'")[0][0]

    def operator_events(self):
        return self.db("SELECT action, object, user_name FROM operator_events ORDER BY id")

    def audit(self):
        path = self.path("/seclog.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e["text"] for e in entries if e.get("user") == "system"]

    def image(self, name):
        """The time and first value of an item, read from the process image
        under its semaphore, as the instrument's other programs read it."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            sec, nsec, _quality = struct.unpack("<iiI", memory.read(12, offset))
            value = struct.unpack("<I", memory.read(4, offset + 12))[0] if name == STATE_ITEM else \
                struct.unpack("<f", memory.read(4, offset + 12))[0]
        finally:
            lock.release()
            memory.detach()
        return sec + nsec * 1e-9, value

    def state_word(self):
        with open(self.path("/proc/ox-logger/loggerstate")) as f:
            return int(f.read())

    # ---- cases

    def test_the_control_starts_stops_and_resets_the_loggers(self):
        self.start()
        self.wait_states(1)
        self.assertEqual(self.rows(), 0, "nothing is logged before the start")
        self.assertIn("Number of loggers: %d" % deployed_loggers(), self.log())

        # Start: starting, then started, on the output and in its item.
        before = len(self.states())
        self.assertEqual(command("loggerStart"), ["i", "0"])
        self.wait_states(2, 3, after=before)
        self.assertTrue(wait_for(lambda: self.image(STATE_ITEM)[1] == 3), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: self.rows() >= 5), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: len(self.audit()) == 1), self.log()[-3000:])
        self.assertEqual(self.operator_events(), [(4, 39 + SLOT, "device")])
        self.assertEqual(self.audit(), ["Logger successfully started on configuration %d" % SLOT])
        values = self.db("SELECT r.value, s.measured_item FROM records r JOIN logger_series s "
                         "ON s.id = r.logger_series_id JOIN loggers l ON l.id = r.logger_id "
                         "WHERE l.name = 'vtq_u1n' ORDER BY r.id")
        for value, item in values:
            self.assertAlmostEqual(value, 230.0, delta=1.0)
            self.assertEqual(item, "rms.rms.out.U1N")

        # Stop: stopped, and no further rows while the measurement goes on.
        before = len(self.states())
        self.assertEqual(command("loggerStop"), ["i", "0"])
        self.wait_states(1, after=before)
        self.assertTrue(wait_for(lambda: self.db("SELECT count(*) FROM series WHERE stopped_s IS NULL")[0][0] == 0))
        at_stop = self.rows()
        measured = self.image("rms.rms.out")[0]
        self.assertTrue(wait_for(lambda: self.image("rms.rms.out")[0] >= measured + 1.0), self.log()[-3000:])
        self.assertEqual(self.rows(), at_stop)
        # The audit entry is written just before the operator event.
        self.assertTrue(wait_for(lambda: self.operator_events()[-1] == (5, 39 + SLOT, "device")),
                        self.operator_events())

        # Reset: resetting, then reset; the rows written before are gone.
        before = len(self.states())
        self.assertEqual(command("loggerReset"), ["i", "0"])
        self.wait_states(5, 6, after=before)
        self.assertTrue(wait_for(lambda: len(self.audit()) == 3), self.log()[-3000:])
        self.assertEqual(self.rows(), 0)
        # The audit entry is written just before the operator event.
        self.assertTrue(wait_for(lambda: self.operator_events()[-1] == (3, 39 + SLOT, "device")),
                        self.operator_events())
        self.assertEqual(self.audit()[1:], ["Logger successfully stopped on configuration %d" % SLOT,
                                            "Logger successfully resetted on configuration %d" % SLOT])

        # A start, a reset and a stop at once: all are answered, and the
        # control and the library settle on one state.
        calls = [subprocess.Popen(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                                   "setETQ", "s", "remote.%s.remoteetq" % name], stdout=subprocess.PIPE, text=True)
                 for name in ("loggerStart", "loggerReset", "loggerStop")]
        for call in calls:
            out, _ = call.communicate(timeout=60)
            self.assertEqual(call.returncode, 0)
            self.assertEqual(out.split(), ["i", "0"])

        def settled():
            word = self.state_word()
            return (self.states()[-1] not in TRANSITIONS and (word & 0x0400) == 0 and (word & 0x3000) != 0x1000
                    and len(self.audit()) == len(self.operator_events()))
        self.assertTrue(wait_for(settled), "%r 0x%x\n%s" % (self.states()[-6:], self.state_word(), self.log()[-3000:]))
        self.assertEqual(bus_call("getSharedMemoryKey", "")[0], "i")
        self.terminate()

    def test_a_sigterm_during_a_start_ends_the_program_cleanly(self):
        self.start()
        self.wait_states(1)
        self.assertEqual(command("loggerStart"), ["i", "0"])
        self.terminate()

    def test_start_always_starts_the_loggers_after_every_module_is_initialised(self):
        self.start(**{"logControl.log_control.startAlways": True, "logger.vtq_u1n.EnabledStartStop": True})
        self.wait_states(1, 2, 3)
        # The logger after the control in the meta data did its own start-up.
        self.assertIn("vtq_u1n: initialized, measured value 'rms.rms.out.U1N', enabled 1, mobile 1", self.log())
        # The start asked for at the control's initialisation ran when the
        # entry completed the loggers' initialisation, before the threads.
        log = self.log()
        self.assertIn("Loggers started (series", log)
        self.assertLess(log.index("Loggers started (series"), log.index("Number of loggers: %d" % deployed_loggers()))
        self.assertTrue(wait_for(lambda: self.rows() >= 3), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: len(self.audit()) == 1), self.log()[-3000:])
        self.assertEqual(self.audit(), ["Logger successfully started on configuration %d" % SLOT])
        self.assertEqual(self.operator_events(), [(4, 39 + SLOT, "device")])
        self.terminate()

    def series_gaps(self):
        """{logger: (step, gaps, rows)} of every logger that logs at a
        regular step (not the events, the rewritten histograms and the
        disturbance records around events) and has at least three rows:
        its usual step (the median of its time differences) and the
        differences of more than one and a half steps."""
        out = {}
        for name, kind in self.db("SELECT name, data_type FROM loggers ORDER BY id"):
            if kind in IRREGULAR_KINDS:
                continue
            stamps = [s + ns * 1e-9 for s, ns in self.db(
                "SELECT r.time_s, r.time_ns FROM records r JOIN loggers l ON l.id = r.logger_id "
                "WHERE l.name = ? AND l.data_type = ? ORDER BY r.id", (name, kind))]
            if len(stamps) < 3:
                continue
            diffs = [b - a for a, b in zip(stamps, stamps[1:])]
            step = sorted(diffs)[len(diffs) // 2]
            # One interval the measurement missed on a loaded machine is
            # not the card's.
            out[name] = (step, [(round(a, 3), round(b, 3)) for a, b in zip(stamps, stamps[1:])
                                if b - a > 1.5 * step + 0.25], stamps)
        return out

    def test_a_card_whose_writes_fail_is_a_logger_error_until_they_succeed(self):
        """Every write to the card fails with EIO while the flag file lies
        in its folder: the state word shows the database not usable, the
        control publishes 7 on its output and its item and names the cause
        in the log, what was written stays; writes that succeed again bring
        3 back, and the records of the failing time, held meanwhile, are
        written: no interval is lost. Before, the control kept publishing 3
        while every record was dropped; then they were dropped under 7.
        A dip of U1 every 2 s: the power-quality events of the failing time
        wait in the event recorder's cache and reach the database after it,
        in start order with their excerpts' ranges (before, each was
        dropped after three checks of a second)."""
        self.test_root.extra_env.update(
            LD_PRELOAD=FAILING_WRITES, OX_FAILING_WRITES=FAILING_FLAG,
            # The sanitizers' runtime then comes second in the program's list.
            ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        self.test_root.write_scenario({"name": "loggers", "frequency": 50, "pacing": "realtime",
                                       "channels": {"U1": {"rms": 230.0, "angle": 0},
                                                    "U2": {"rms": 230.0, "angle": -120},
                                                    "U3": {"rms": 230.0, "angle": 120}},
                                       "events": [{"kind": "dip", "start": 2.0, "duration": 0.1, "level": 50,
                                                   "channels": "U1", "repeat": 2.0}]})
        self.user["values"].update({"rms.container.adcSimStartup": 0, "rms.container.adcSimEnablePersistent": 1,
                                    "rms.container.adcSimDevice": "/dev/adc-sim"})
        self.start(**{"logControl.log_control.startAlways": True, "logger.vtq_u1n.EnabledStartStop": True})
        self.wait_states(1, 2, 3)
        self.assertTrue(wait_for(lambda: self.rows() >= 3), self.log()[-3000:])
        earlier = self.db("SELECT id, data FROM records ORDER BY id")

        flag = self.path("/mnt/sdcard/" + FAILING_FLAG)
        failing_from = self.image("rms.rms.out")[0]
        open(flag, "w").close()
        failing_at = time.monotonic()
        before = len(self.states())
        self.wait_states(7, after=before)
        print("state 7 %.1f s after the card began to fail" % (time.monotonic() - failing_at))
        self.assertTrue(wait_for(lambda: self.image(STATE_ITEM)[1] == 7), self.log()[-3000:])
        self.assertEqual(self.state_word() & 0x7, 2)
        self.assertIn("Writes to the logger card fail: database '%s' takes no records until a write succeeds "
                      "again (" % self.path("/mnt/sdcard/ox-logger.db"), self.log())
        self.assertIn("disk I/O error", self.log())
        self.assertIn("Database: state = 0x2", self.log())
        # Failing on: one line for the card, however many writes fail.
        at_fail = self.rows()
        self.assertTrue(wait_for(lambda: self.log().count("cannot commit the records") >= 1), self.log()[-3000:])
        full_at = self.image("rms.rms.out")[0]
        self.assertTrue(wait_for(lambda: self.image("rms.rms.out")[0] >= full_at + 3, 120), self.log()[-3000:])
        # An event of the failing time waits for the card.
        self.assertTrue(wait_for(lambda: "Writes to the logger card fail: PQ event records wait for it in the event "
                                         "cache" in self.log(), 120), self.log()[-3000:])
        self.assertEqual(self.log().count("Writes to the logger card fail: database"), 1)
        self.assertEqual(self.states()[-1], 7)
        self.assertEqual(self.rows(), at_fail)

        failing_to = self.image("rms.rms.out")[0]
        os.remove(flag)
        before = len(self.states())
        self.wait_states(3, after=before)
        self.assertTrue(wait_for(lambda: self.image(STATE_ITEM)[1] == 3), self.log()[-3000:])
        self.assertEqual(self.state_word() & 0x7, 1)
        self.assertRegex(self.log(), r"Writes to the logger card succeed again: database '[^']*' takes records "
                                     r"\([0-9]+ writes failed\)")
        self.assertTrue(wait_for(lambda: self.rows() > at_fail + 2, 120), self.log()[-3000:])
        self.assertEqual(self.db("PRAGMA integrity_check"), [("ok",)])
        rows = dict(self.db("SELECT id, data FROM records"))
        self.assertEqual([(i, rows.get(i)) for i, _ in earlier], earlier)
        self.assertNoIntervalLost("writes to the logger card failed")
        self.assertEventsOfTheFailingTimeStored(failing_from, failing_to)
        self.terminate()

    def test_a_stop_while_the_card_fails_says_what_it_could_not_write(self):
        """Stopped while every write to the card fails: the program ends
        cleanly with 0, what it wrote before stays, and the records it held
        for the card are named with their count, not lost without a word."""
        self.test_root.extra_env.update(
            LD_PRELOAD=FAILING_WRITES, OX_FAILING_WRITES=FAILING_FLAG,
            ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        self.start(**{"logControl.log_control.startAlways": True, "logger.vtq_u1n.EnabledStartStop": True})
        self.wait_states(1, 2, 3)
        self.assertTrue(wait_for(lambda: self.rows() >= 3), self.log()[-3000:])
        open(self.path("/mnt/sdcard/" + FAILING_FLAG), "w").close()
        before = len(self.states())
        self.wait_states(7, after=before)
        held = re.compile(r"(\S+): writes to the logger card fail and \d+ records wait for it in memory|"
                          r"cannot commit the records")
        self.assertTrue(wait_for(lambda: held.search(self.log()) is not None, 120), self.log()[-3000:])
        self.terminate()
        self.assertRegex(self.log(), r"\S+: [1-9]\d* records held while writes to the logger card fail are lost, "
                                     r"not written \(the logger ends\)")
        self.assertEqual(self.db("PRAGMA integrity_check"), [("ok",)])

    def assertEventsOfTheFailingTimeStored(self, failing_from, failing_to):
        """The events that began while the card failed are stored, each
        once, in start order, with the ranges of their excerpts."""
        def events():
            out = []
            for (blob,) in self.db("SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
                                   "WHERE l.name = 'pqeventlogger' ORDER BY r.id"):
                start = struct.unpack_from("<ii", blob, 0)
                rms = struct.unpack_from("<iiii", blob, 40)
                samples = struct.unpack_from("<iiii", blob, 216)
                out.append((start[0] + start[1] * 1e-9, (rms[0] + rms[1] * 1e-9, rms[2] + rms[3] * 1e-9),
                            (samples[0] + samples[1] * 1e-9, samples[2] + samples[3] * 1e-9)))
            return out

        def failing_time():
            return [e for e in events() if failing_from <= e[0] <= failing_to]
        self.assertTrue(wait_for(lambda: failing_time() and "The logger card takes PQ event records again" in
                                 self.log(), 60), "%r\n%s" % (events(), self.log()[-3000:]))
        starts = [e[0] for e in events()]
        self.assertEqual(starts, sorted(set(starts)), "in start order, each once")
        log = self.log()
        self.assertNotIn("record dropped", log)
        self.assertNotIn("are not written at the stop", log)
        for start, rms, samples in failing_time():
            with self.subTest(event=start):
                # The excerpts' ranges as the recorder gave them.
                self.assertLess(rms[0], start)
                self.assertGreater(rms[1], start)
                self.assertLess(samples[0], start)
                self.assertGreater(samples[1], start)

    def test_a_full_card_is_reported_keeps_its_rows_and_logging_goes_on(self):
        """The card a small file system of its own (tmpfs over the root's
        card folder, in the test's private mount namespace), filled up while
        the loggers write, then given space again: the records of the full
        time were held and are written then, no interval missing."""
        card = self.path("/mnt/sdcard")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "ox-test-card", card], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", card], check=False)
        self.start(**{"logControl.log_control.startAlways": True, "logger.vtq_u1n.EnabledStartStop": True})
        self.wait_states(1, 2, 3)
        self.assertTrue(wait_for(lambda: self.rows() >= 3), self.log()[-3000:])

        filler = os.path.join(card, "filler")
        earlier = self.db("SELECT id, data FROM records ORDER BY id")
        subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=64k"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        self.assertLess(os.statvfs(card).f_bavail, 2, "the card is full")
        # Reported: the log line, the database code 2 (not usable) in the
        # state word and the control's error state on its output and item.
        before = len(self.states())
        self.assertTrue(wait_for(lambda: "The logger card is full" in self.log(), 120), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: self.state_word() & 0x7 == 2), "0x%x" % self.state_word())
        self.wait_states(7, after=before)
        self.assertTrue(wait_for(lambda: self.image(STATE_ITEM)[1] == 7), self.log()[-3000:])
        self.assertIn("Database: state = 0x2", self.log())
        # The card stays full for a while: at least two intervals of the
        # 3-second mean logger (measurement time, seen in the image).
        full_at = self.image("rms.rms.out")[0]
        self.assertTrue(wait_for(lambda: self.image("rms.rms.out")[0] >= full_at + FULL_SPAN, 120),
                        self.log()[-3000:])
        # What was written is kept.
        self.assertEqual(self.db("PRAGMA integrity_check"), [("ok",)])
        rows = dict(self.db("SELECT id, data FROM records"))
        self.assertEqual([(i, rows.get(i)) for i, _ in earlier], earlier)
        self.assertIsNone(self.proc.poll())

        # Space again: the loggers write on, the error ends.
        at_full = self.rows()
        os.remove(filler)
        before = len(self.states())
        self.assertTrue(wait_for(lambda: "The logger card has space again" in self.log(), 120), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: self.rows() > at_full + 2, 120), self.log()[-3000:])
        self.assertEqual(self.state_word() & 0x7, 1, self.log()[-3000:])
        self.wait_states(3, after=before)
        self.assertTrue(wait_for(lambda: self.image(STATE_ITEM)[1] == 3), self.log()[-3000:])
        self.assertEqual(self.db("PRAGMA integrity_check"), [("ok",)])
        rows = dict(self.db("SELECT id, data FROM records"))
        self.assertEqual([(i, rows.get(i)) for i, _ in earlier], earlier)

        self.assertNoIntervalLost("the logger card was full")
        self.terminate()

    def assertNoIntervalLost(self, spell):
        """Every regular logger's rows reach past the time the card took
        records again, without a gap; each held its records in memory
        meanwhile and wrote all of them, none dropped, none twice."""
        again_at = self.image("rms.rms.out")[0]

        def reached():
            series = self.series_gaps()
            return all(logger in series for logger in REGULAR_LOGGERS) and all(
                stamps[-1] > again_at + step for step, _gaps, stamps in series.values())
        self.assertTrue(wait_for(reached, 60), self.series_gaps())
        series = self.series_gaps()
        print("loggers checked for gaps: %s" % ", ".join("%s (%.1f s)" % (n, v[0]) for n, v in series.items()))
        self.assertEqual({name: gaps for name, (_step, gaps, _stamps) in series.items() if gaps}, {})
        self.assertEqual(self.db("PRAGMA integrity_check"), [("ok",)])
        log = self.log()
        written = re.findall(r"(\S+): (\d+) records kept while %s written, (\d+) dropped" % spell, log)
        self.assertIn("vtq_u1n", [name for name, _n, _d in written], log[-3000:])
        self.assertEqual([(name, d) for name, _n, d in written if d != "0"], [])
        self.assertNotIn("newer records are dropped", log)
        doubles = self.db("SELECT l.name, r.time_s, r.time_ns FROM records r JOIN loggers l ON l.id = r.logger_id "
                          "WHERE l.data_type NOT IN (5, 11) GROUP BY r.logger_id, r.time_s, r.time_ns "
                          "HAVING count(*) > 1")
        self.assertEqual(doubles, [], "two rows for one time stamp")


if __name__ == "__main__":
    unittest.main()
