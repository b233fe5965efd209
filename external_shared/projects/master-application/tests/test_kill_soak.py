"""kill -9 soak of the measurement program: ox-hx7400 on the deployed meta
data meters and logs a free-running signal (the simulator paced by the
program's reading, twice real time at most) with a dip every few seconds;
it is killed with SIGKILL at random moments (a few during its start, the
others within a second after it published a write interval's power
records) and started again in the same root, KILLS times.

The FRAM starts blank, as a version without the record directory left
it: the first start writes the directory once its modules are initialised,
so from the first kill on every record is checked and kept twice (its
place and its second copy). After each kill:
- the FRAM holds both headers of the record directory;
- the FRAM stand-in holds every meter register at least as high as before
  the kill and at most one write interval (five power records) behind what
  the process image showed before it; the operating seconds at least what
  the image showed (they are written before they are published); a
  register's value is the one the documented rule restores from its two
  images, decoded here on its own (zlib's CRC-32);
- the next start publishes the registers from the FRAM and counts on;
- after one kill a bit of a meter register's image at its place is flipped:
  the next start restores the register from its second copy all the same;
- the logger database (a copy of it with its write-ahead log, so that the
  next start finds the files as the kill left them) passes
  `PRAGMA integrity_check`; every row a reader saw committed before the kill
  is still there, unchanged;
- no logger holds two rows for one interval (one time stamp), the meter
  logger's seconds and the interval loggers' stamps rise, and no event is
  logged twice (unique ids, and start times with their trigger and source).

The random moments come from OX_SOAK_SEED (printed), the count from
OX_SOAK_KILLS (30).

The database check of a kill runs on its copy in a thread of its own while
the program starts again (one check at a time; its failure fails the test
at the next kill or at the end); the wall time of each phase is printed at
the end."""
import collections
import contextlib
import os
import random
import shutil
import signal
import sqlite3
import struct
import tempfile
import threading
import time
import unittest
import zlib

import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
KILLS = int(os.environ.get("OX_SOAK_KILLS", "30"))
SEED = int(os.environ.get("OX_SOAK_SEED", str(int(time.time()))))
# Every few kills comes during the start (before the modules run).
DURING_START_EVERY = 5

# The meters and their FRAM records (the n-th Meter channel of the meta data
# owns the n-th Meter record: register 1 (HT) value at +12, register 2 (LT)
# at +32, fractions at +40 and +48).
METER_RECORDS = {"meter_standard.meter_p_qdr14": 4756, "meter_standard.meter_p_qdr23": 4756 + 56}
METERS = ["%s.%s" % (m, r) for m in METER_RECORDS for r in ("ht", "lt")]
SUM = "meter_sum.meter_p.out"
COUNTER = "opcnt.opsecs.value_counter"
COUNTER_RECORD = 7252
# The record directory behind the regions (docs/fram.md): its header, one
# 12-byte entry per place (owner, check value, check value before); the
# second copies' entries (check value, the entry's check value when the copy
# was written) and the copy of the record area from 16 on.
RECORD_AREA = (16, 13708)
PLACES = 237
DIRECTORY = 13712
COPY_ENTRIES = 16576 + 16
COPIES = 18496
# type: (region start, record size, number of the region's first place)
REGION_PLACES = {"Meter": (4756, 56, 70), "OperationCounter": (7252, 4, 131)}
# From this kill on, the first after which both of the first meter's images
# are whole gets a bit of its image at its place flipped.
FLIP_FROM_KILL = 3
ITEMS = METERS + [SUM, COUNTER]
MODULE_RESET = 0x80000
# A meter writes its record at every sixth power record (10 periods of
# 50 Hz each): the FRAM is at most five records behind what it published.
RECORDS_PER_WRITE = 6
# The meter logger, set to log every second.
METER_LOGGER = "meter_p_qdr14_ht"
EVENT_KINDS = (5, 11)  # power-quality and mains-signalling events
# The longest free-running span before a kill, in seconds, once a start
# published a write interval's power records: the kill then falls anywhere
# in the meters' write interval (0.6 s at twice real time) and the meter
# logger's second, and the FRAM's bound is checked at every such kill.
FREE_RUNNING = 1.0
# Records their loggers rewrite in place: an event's record gets its end,
# a histogram's running record the counts since.
UPDATED_KINDS = (5, 12)

# At most twice real time, though the acquisition holds the stream for its
# ring readers: without a limit the stream takes the cores each restart
# needs, and the restarts publish their first records later.
SCENARIO = {
    "name": "kill soak", "frequency": 50, "pacing": "fast", "speedLimit": 2,
    "channels": {"U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
                 "U3": {"rms": 230.0, "angle": 120}, "I1": {"rms": 5.0, "angle": -30},
                 "I2": {"rms": 5.0, "angle": -150}, "I3": {"rms": 5.0, "angle": 90}},
    "events": [{"kind": "dip", "start": 2.0, "duration": 0.1, "level": 60.0, "repeat": 4.0, "channels": ["U1"]}],
}


class ImageWatch(threading.Thread):
    """Reads the items of the process image every few milliseconds under its
    semaphore and keeps each new record (stamp, quality, value) per start of
    the program; attach() after every start."""

    def __init__(self):
        super().__init__(daemon=True)
        import sysv_ipc
        self.sysv_ipc = sysv_ipc
        table = program_root.item_table()
        self.layout = [(name, "<I" if table[name][0] == "ItqPointer" else "<d", table[name][2]) for name in ITEMS]
        self.lock = threading.Lock()
        self.memory = None
        self.semaphore = None
        self.runs = []
        self.stopped = threading.Event()

    def attach(self):
        key = int(bus_call("getSharedMemoryKey", "")[1])
        with self.lock:
            self.memory = self.sysv_ipc.SharedMemory(key, flags=0)
            self.semaphore = self.sysv_ipc.Semaphore(key, flags=0)
            self.runs.append({name: [] for name in ITEMS})

    def detach(self):
        with self.lock:
            if self.memory is not None:
                try:
                    self.memory.detach()
                except self.sysv_ipc.Error:
                    pass
            self.memory = None
            self.semaphore = None

    def run(self):
        while not self.stopped.is_set():
            with self.lock:
                if self.memory is not None:
                    try:
                        self.read_once()
                    except (self.sysv_ipc.Error, OSError):
                        # The program was killed; the next start attaches anew.
                        pass
            self.stopped.wait(0.005)

    def read_once(self):
        self.semaphore.acquire(1)
        try:
            raw = [(name, fmt, self.memory.read(12 + struct.calcsize(fmt), offset)) for name, fmt, offset in self.layout]
        finally:
            self.semaphore.release()
        kept = self.runs[-1]
        for name, fmt, data in raw:
            sec, nsec, quality = struct.unpack_from("<iiI", data)
            value = struct.unpack_from(fmt, data, 12)[0]
            stamp = sec + nsec * 1e-9
            if sec > 0 and (not kept[name] or kept[name][-1][:2] != (stamp, quality)):
                kept[name].append((stamp, quality, value))

    def run_records(self, name, run=-1):
        with self.lock:
            return list(self.runs[run][name]) if self.runs else []

    def stop(self):
        self.stopped.set()
        self.join(10)
        self.detach()


def directory_header(magic=b"OXNVDIR1"):
    head = magic + struct.pack("<I", PLACES)
    return head + struct.pack("<I", zlib.crc32(head))


def record_images(data, at, size, place):
    """The two images of the record at `at` (its place's and its second
    copy's) and whether each matches its entry."""
    owner, check, before = struct.unpack_from("<III", data, DIRECTORY + 16 + place * 12)
    copy_check, copy_base = struct.unpack_from("<II", data, COPY_ENTRIES + place * 8)
    image = data[at:at + size]
    copy = data[COPIES + at - RECORD_AREA[0]:COPIES + at - RECORD_AREA[0] + size]
    seed = zlib.crc32(struct.pack("<I", owner))
    place_sound = owner != 0 and zlib.crc32(image, seed) in (check, before or None)
    copy_sound = copy_check != 0 and zlib.crc32(copy, seed) == copy_check
    # The copy is the newer one while the place's entry is still the one it
    # was written after, or already the copy's.
    copy_newer = copy_sound and check in (copy_check, copy_base) and copy != image
    return image, copy, place_sound, copy_sound, copy_newer


def restorable(data, at, size, place):
    """The image of the record at `at` that the FRAM restores: the one at its
    place or its second copy, each when it matches its entry; the copy when
    the place does not match or the copy is the newer one."""
    image, copy, place_sound, copy_sound, copy_newer = record_images(data, at, size, place)
    if copy_sound and (not place_sound or copy_newer):
        return copy
    return image if place_sound else bytes(size)


def meter_place(meter):
    start, size, first = REGION_PLACES["Meter"]
    at = METER_RECORDS[meter]
    return at, size, first + (at - start) // size


def fram_values(data):
    """{item: value} of the meters' registers and the operating seconds, as
    the FRAM restores them."""
    out = {}
    for meter in METER_RECORDS:
        image = restorable(data, *meter_place(meter))
        out[meter + ".ht"] = struct.unpack_from("<d", image, 12)[0] + struct.unpack_from("<d", image, 40)[0]
        out[meter + ".lt"] = struct.unpack_from("<d", image, 32)[0] + struct.unpack_from("<d", image, 48)[0]
    counters, size, first = REGION_PLACES["OperationCounter"]
    image = restorable(data, COUNTER_RECORD, size, first + (COUNTER_RECORD - counters) // size)
    out[COUNTER] = struct.unpack_from("<I", image)[0]
    return out


def same_row(key, seen, now):
    """Whether a row seen committed is still there: as it was, or rewritten
    in place by a logger that updates its records (id, logger and kind)."""
    if now is None:
        return False
    if key[0] == "r" and seen[2] in UPDATED_KINDS:
        return now[:3] == seen[:3]
    return now == seen


class Database:
    """The logger database as a reader sees it, and its check after a kill."""

    RECORDS = ("SELECT r.id, r.logger_id, l.data_type, r.time_s, r.time_ns, r.quality, r.unique_id, "
               "length(r.data), substr(r.data, 1, 64) FROM records r JOIN loggers l ON l.id = r.logger_id")
    ENTRIES = ("SELECT e.id, e.logbook_id, e.time_s, e.time_ns, e.event_number, e.input_index, e.text "
               "FROM logbook_entries e")

    def __init__(self, path):
        self.path = path

    def committed(self):
        """Every row a read-only reader sees now: {("r"|"e", id): row}."""
        if not os.path.exists(self.path):
            return {}
        con = sqlite3.connect("file:%s?mode=ro" % self.path, uri=True, timeout=10)
        try:
            con.execute("BEGIN")
            rows = {("r", row[0]): row for row in con.execute(self.RECORDS)}
            rows.update({("e", row[0]): row for row in con.execute(self.ENTRIES)})
            con.execute("COMMIT")
        except sqlite3.OperationalError:
            # No tables yet (the program was killed before it made them).
            return {}
        finally:
            con.close()
        return rows

    def copy(self, folder):
        """The database file with its write-ahead log, as the kill left
        them, opened in a folder of their own (sqlite recovers the log
        there); the connection."""
        target = os.path.join(folder, "ox-logger.db")
        for suffix in ("", "-wal"):
            if os.path.exists(self.path + suffix):
                shutil.copyfile(self.path + suffix, target + suffix)
        return sqlite3.connect(target)


class Phases:
    """Wall time spent per phase of the soak (printed, not asserted)."""

    def __init__(self):
        self.spent = collections.OrderedDict()

    @contextlib.contextmanager
    def __call__(self, name):
        began = time.monotonic()
        try:
            yield
        finally:
            self.spent[name] = self.spent.get(name, 0.0) + time.monotonic() - began

    def report(self):
        return ", ".join("%s %.1f s" % item for item in self.spent.items())


class BackgroundCheck:
    """Runs one check at a time in a thread of its own; its failure is
    raised in the test's thread by the next submit or by join."""

    def __init__(self):
        self.thread = None
        self.failure = None

    def submit(self, check, *args):
        self.join()
        self.thread = threading.Thread(target=self.run, args=(check,) + args, daemon=True)
        self.thread.start()

    def run(self, check, *args):
        try:
            check(*args)
        except BaseException as e:  # re-raised by join, with its message
            self.failure = e

    def join(self):
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        if self.failure is not None:
            failure, self.failure = self.failure, None
            raise failure


class KillSoakTest(program_root.RootCase):
    def setUp(self):
        print("OX_SOAK_SEED=%d" % SEED, flush=True)
        self.random = random.Random(SEED)
        self.make_root(meta="both", slot=1)
        self.test_root.write_fram(bytes(program_root.FRAM_SIZE))
        self.test_root.start_chips()
        self.test_root.write_scenario(SCENARIO)
        user = program_root.deployed_user()
        values = user["values"]
        program_root.simulate_sampling(values)
        values.update({"logControl.log_control.startAlways": True,
                       "meterlog.%s.LogInterval" % METER_LOGGER: 1})
        self.test_root.write_user(user)
        self.db = Database(self.path("/mnt/sdcard/ox-logger.db"))
        self.watch = ImageWatch()
        self.watch.start()
        self.addCleanup(self.watch.stop)
        self.scratch = tempfile.mkdtemp(prefix="soak.", dir=self.test_root.dir)
        self.phases = Phases()
        self.background = BackgroundCheck()

    # ---- the checks of the database

    def check_database(self, seen, what):
        """The checks of the database as the kill left it, on a copy taken
        now, in the background (seen: a snapshot of the rows seen)."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        with self.phases("copy"):
            self.db.copy(folder).close()
        with self.phases("waiting for the check before"):
            self.background.join()
        self.background.submit(self.check_copy, folder, seen, what)

    def check_copy(self, folder, seen, what):
        con = sqlite3.connect(os.path.join(folder, "ox-logger.db"))
        try:
            self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [("ok",)], what)
            now = {("r", row[0]): row for row in con.execute(Database.RECORDS)}
            now.update({("e", row[0]): row for row in con.execute(Database.ENTRIES)})
            lost = [row for key, row in seen.items() if not same_row(key, row, now.get(key))]
            self.assertEqual(lost, [], "%s: rows a reader saw committed are gone or changed" % what)
            self.check_intervals(con, what)
            self.check_events(con, what)
        finally:
            con.close()
            shutil.rmtree(folder, ignore_errors=True)

    def check_intervals(self, con, what):
        doubles = con.execute(
            "SELECT l.name, r.time_s, r.time_ns, count(*) FROM records r JOIN loggers l ON l.id = r.logger_id "
            "WHERE l.data_type NOT IN (%s) GROUP BY r.logger_id, r.time_s, r.time_ns HAVING count(*) > 1"
            % ",".join(map(str, EVENT_KINDS))).fetchall()
        self.assertEqual(doubles, [], "%s: two rows for one interval" % what)
        # One record a second within each start's series. Not across them:
        # the second rule's grid begins at a start's first value, and each
        # start's simulator begins at the wall clock, which can lie behind
        # the last record by the lead twice real time gave the stream (seen:
        # 124.22 before a kill, 124.82 the first after the restart).
        series = {}
        for series_id, second in con.execute(
                "SELECT r.logger_series_id, r.time_s FROM records r JOIN loggers l ON l.id = r.logger_id "
                "WHERE l.name = ? ORDER BY r.id", (METER_LOGGER,)):
            series.setdefault(series_id, []).append(second)
        for series_id, seconds in series.items():
            self.assertEqual(seconds, sorted(set(seconds)),
                             "%s: the meter logger's seconds do not rise in series %s" % (what, series_id))

    def check_events(self, con, what):
        kinds = ",".join(map(str, EVENT_KINDS))
        twice = con.execute(
            "SELECT r.unique_id, count(*) FROM records r JOIN loggers l ON l.id = r.logger_id "
            "WHERE l.data_type IN (%s) AND r.unique_id IS NOT NULL GROUP BY l.data_type, r.unique_id "
            "HAVING count(*) > 1" % kinds).fetchall()
        self.assertEqual(twice, [], "%s: an event id logged twice" % what)
        same = con.execute(
            "SELECT r.time_s, r.time_ns, count(*) FROM records r JOIN loggers l ON l.id = r.logger_id "
            "WHERE l.data_type IN (%s) GROUP BY r.logger_id, r.time_s, r.time_ns, "
            "json_extract(r.decoded, '$.triggerType'), json_extract(r.decoded, '$.eventSource') "
            "HAVING count(*) > 1" % kinds).fetchall()
        self.assertEqual(same, [], "%s: an event logged twice" % what)

    def events(self):
        con = sqlite3.connect("file:%s?mode=ro" % self.db.path, uri=True, timeout=10)
        try:
            return con.execute("SELECT count(*) FROM records r JOIN loggers l ON l.id = r.logger_id "
                               "WHERE l.data_type = 5").fetchone()[0]
        finally:
            con.close()

    # ---- the checks of the meters

    def check_fram(self, before, published, what):
        """The FRAM after a kill against the FRAM before it and what the
        image showed before it."""
        data = self.test_root.fram()
        self.assertEqual(data[DIRECTORY:DIRECTORY + 16], directory_header(), "%s: the directory's header" % what)
        self.assertEqual(data[COPY_ENTRIES - 16:COPY_ENTRIES], directory_header(b"OXNVCPY1"),
                         "%s: the second header" % what)
        after = fram_values(data)
        for name, value in after.items():
            self.assertGreaterEqual(value, before[name], "%s: %s lower than before the kill" % (what, name))
        for name in METERS:
            # Counted in records, not in signal time (a loaded machine may
            # drop windows); a record the reader missed only moves the bound
            # further back.
            records = [v for _t, q, v in published[name] if not q & MODULE_RESET]
            if len(records) >= RECORDS_PER_WRITE:
                self.assertGreaterEqual(after[name], records[-RECORDS_PER_WRITE],
                                        "%s: %s more than one write interval behind %r"
                                        % (what, name, records[-RECORDS_PER_WRITE:]))
        counted = [v for _t, _q, v in published[COUNTER]]
        if counted:
            self.assertGreaterEqual(after[COUNTER], counted[-1], "%s: the operating seconds lost" % what)
        return after

    def check_restored(self, stored, what):
        """The start after a kill publishes the registers it found in the
        FRAM and counts on from them."""
        def delivered():
            return all(self.watch.run_records(name) for name in ITEMS)
        self.assertTrue(wait_for(delivered, 60), "%s: no meter values\n%s" % (what, self.program.own_log()[-3000:]))
        for name in METERS:
            first = self.watch.run_records(name)[0]
            if first[1] & MODULE_RESET:
                self.assertEqual(first[2], stored[name], "%s: %s not restored from the FRAM" % (what, name))
            else:
                self.assertGreaterEqual(first[2], stored[name], "%s: %s restarted below the FRAM" % (what, name))
        self.assertGreaterEqual(self.watch.run_records(COUNTER)[0][2], stored[COUNTER], what)

    def flip_meter_bit(self, stored, what):
        """Flips a bit of the first meter's register 1 in its image at its
        place, when both of its images are whole and alike (a kill can cut
        one short); whether it did. The FRAM still restores what it held."""
        data = bytearray(self.test_root.fram())
        at, size, place = meter_place(METERS[0].rsplit(".", 1)[0])
        image, copy, place_sound, copy_sound, _ = record_images(bytes(data), at, size, place)
        if not (place_sound and copy_sound and image == copy):
            return False
        data[at + 12 + 3] ^= 0x10
        self.test_root.write_fram(bytes(data))
        self.assertEqual(fram_values(bytes(data)), stored, "%s: the flipped bit lost the value" % what)
        return True

    # ---- the soak

    def start(self):
        self.program = self.test_root.start(HX7400)
        self.proc = self.program.proc
        return self.program

    def kill(self):
        with self.phases("rows seen"):
            seen = self.db.committed()
        published = {name: self.watch.run_records(name) for name in ITEMS} if self.watch.runs else \
            {name: [] for name in ITEMS}
        with self.phases("kill"):
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.program.log_file.close()
        self.watch.detach()
        return seen, published

    def test_kill_9_at_random_moments_loses_nothing(self):
        phase = self.phases
        stored = fram_values(self.test_root.fram())
        with phase("start"):
            self.start()
            self.program.wait_started()
        self.watch.attach()
        with phase("first records"):
            self.check_restored(stored, "the first start")
        seen_ever = {}
        flipped = None
        for n in range(1, KILLS + 1):
            what = "kill %d of %d (seed %d)" % (n, KILLS, SEED)
            if n % DURING_START_EVERY == 0:
                # During the start (begun at the end of the round before):
                # the program set up nothing yet, or some of its modules.
                with phase("during the start"):
                    threading.Event().wait(self.random.uniform(0.0, 1.5))
            else:
                # While it meters and logs: once this start published a
                # write interval's power records beside its restart record, at a moment spread over
                # the meters' write interval and the meter logger's second.
                with phase("first records"):
                    self.assertTrue(wait_for(lambda: len(self.watch.run_records(METERS[0])) > RECORDS_PER_WRITE,
                                             60),
                                    "%s: no metering\n%s" % (what, self.program.own_log()[-3000:]))
                with phase("free running"):
                    threading.Event().wait(self.random.uniform(0.0, FREE_RUNNING))
            seen, published = self.kill()
            seen_ever.update(seen)
            stored = self.check_fram(stored, published, what)
            if flipped is None and n >= FLIP_FROM_KILL and (n + 1) % DURING_START_EVERY != 0 \
                    and self.flip_meter_bit(stored, what):
                flipped = n
            self.check_database(dict(seen_ever), what)
            with phase("start"):
                self.start()
                if (n + 1) % DURING_START_EVERY == 0 and n < KILLS:
                    continue
                self.program.wait_started()
            self.watch.attach()
            with phase("first records"):
                self.check_restored(stored, what)
            if flipped == n:
                self.assertIn("restored from its second copy", self.program.own_log(), what)
        self.assertIsNotNone(flipped, "no kill left both images of %s whole" % METERS[0])
        # The events came and were logged across the kills.
        with phase("events"):
            self.assertTrue(wait_for(lambda: self.events() >= 3, 120), self.program.own_log()[-3000:])
        seen_ever.update(self.db.committed())
        with phase("stop"):
            self.terminate()
        with phase("database checks left"):
            self.background.join()
            self.check_database(dict(seen_ever), "after the last stop")
            self.background.join()
        rows = sum(1 for key in seen_ever if key[0] == "r")
        print("%d kills, %d records seen committed, registers %r" % (KILLS, rows, fram_values(self.test_root.fram())))
        print("time spent: %s" % phase.report())


if __name__ == "__main__":
    unittest.main()
