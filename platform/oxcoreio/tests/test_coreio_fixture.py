"""The process-image client against the image fixture (ox-process-image) and
a mock of the main program's bus service that records the setter calls, on a
private bus in private IPC and mount namespaces. The client is
ox-coreio-probe; the segment is also read directly (sysv_ipc)."""
import errno
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from coreio_probe import COUNTER_OFFSET, SYNC_CONDITION_SIZE, SYNC_MUTEX_SIZE, LineReader, Probe  # noqa: E402

FIXTURE = os.environ["OX_PROCESS_IMAGE"]
MOCK = os.path.join(HERE, "fixture", "command_services_mock.py")
ITEMS = {}
with open(os.environ["OX_ITEMS_CSV"]) as f:
    for line in f:
        row = line.strip().split(",")
        if row[0].isdigit():
            ITEMS[row[1]] = int(row[4])


def wait_for(cond, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


class Fixture:
    def __init__(self):
        self.proc = subprocess.Popen([FIXTURE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.reader = LineReader(self.proc.stdout)
        self.key = int(self.line("key").split()[1])
        self.connections = int(self.line("connections").split()[1])

    def line(self, prefix, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.reader.next(end - time.monotonic())
            except EOFError:
                raise AssertionError("the image fixture ended")
            if line is None:
                break
            if line.startswith(prefix):
                return line.strip()
        raise AssertionError("no %r from the image fixture" % prefix)

    def command(self, text, prefix):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.line(prefix)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=30)
        self.proc.stdin.close()
        self.reader.thread.join(10)
        self.proc.stdout.close()


class Mock:
    def __init__(self, key, tmp):
        self.calls = os.path.join(tmp, "calls")
        self.answers = os.path.join(tmp, "answers")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-B", MOCK, str(key), self.calls, self.answers],
                                     stdout=subprocess.PIPE, text=True)
        r, _, _ = select.select([self.proc.stdout], [], [], 30)
        if not r or self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise AssertionError("the bus mock did not start")

    def answer(self, table):
        with open(self.answers + ".new", "w") as f:
            json.dump(table, f)
        os.replace(self.answers + ".new", self.answers)

    def recorded(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class CoreIoFixtureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def connected_client(self):
        """The image fixture, the bus mock and a client connected to both."""
        image = Fixture()
        self.addCleanup(image.stop)
        mock = Mock(image.key, self.tmp.name)
        self.addCleanup(mock.stop)
        io = Probe(dict(os.environ))
        self.addCleanup(io.stop)
        self.assertEqual(io.ask("connected?", "connected", timeout=30), "connected")
        return image, io

    def test_waits_for_the_image_then_reads_sets_and_follows(self):
        import sysv_ipc
        # The client first: neither the service nor the image exists yet.
        io = Probe(dict(os.environ))
        self.addCleanup(io.stop)
        io.proc.stdin.write("connected?\n")
        io.proc.stdin.flush()
        image = Fixture()
        self.addCleanup(image.stop)
        self.assertGreater(image.connections, 2000)
        mock = Mock(image.key, self.tmp.name)
        self.addCleanup(mock.stop)
        self.assertEqual(io.expect("connected", timeout=30), "connected")

        # Reads under the lock at piData() + the item's offset.
        self.assertEqual(image.command("set rms.rms.out 1.5 -2.25 3", "stored"), "stored 1")
        got = io.ask("bytes %d 24" % ITEMS["rms.rms.out"], "bytes").split()
        self.assertEqual(got[1], "0")
        data = bytes.fromhex(got[2])
        self.assertEqual(struct.unpack_from("<3f", data, 12), (1.5, -2.25, 3.0))
        seg = sysv_ipc.SharedMemory(image.key)
        try:
            self.assertEqual(data, seg.read(24, ITEMS["rms.rms.out"]))
        finally:
            seg.detach()

        # Setters: the exact identifier, the value, and the service's answer.
        mock.answer({"remote.refused.remotevtq": 100, "remote.slow.remotevtq": {"delay": 3, "answer": 0}})
        cases = [
            ("setf remote.analogout_opt1_1.remotevtq.value.input 12.5", "set 0",
             ["setVTQ", "remote.analogout_opt1_1.remotevtq", 12.5]),
            ("setd remote.meterset_user_meter_ht_1.remotedtq.value.input 1234.25", "set 0",
             ["setDTQ", "remote.meterset_user_meter_ht_1.remotedtq", 1234.25]),
            ("setu remote.xsn_quad_meter_reset.remoteitq.value.input 4000000000", "set 0",
             ["setITQ", "remote.xsn_quad_meter_reset.remoteitq", 4000000000]),
            ("setstate remote.digout_base_1.remotebtq.state.input 1", "set 0",
             ["setBTQ", "remote.digout_base_1.remotebtq", True]),
            ("setevent remote.minmaxreset_uif.remoteetq.event.input", "set 0",
             ["setETQ", "remote.minmaxreset_uif.remoteetq"]),
            # Identifiers are the whole key less its suffix, whatever its parts.
            ("setf remote.a.b.c.remotevtq.value.input 1", "set 0", ["setVTQ", "remote.a.b.c.remotevtq", 1.0]),
            ("setf remote.refused.remotevtq.value.input 1", "set 100", ["setVTQ", "remote.refused.remotevtq", 1.0]),
        ]
        for command, answer, call in cases:
            with self.subTest(command):
                before = len(mock.recorded())
                self.assertEqual(io.ask(command, "set"), answer)
                self.assertEqual(mock.recorded()[before:], [call])
        # A key without its suffix reaches nobody.
        for command in ("setf remote.analogout_opt1_1.remotevtq 1", "setstate remote.x.remotebtq.value.input 1",
                        "setevent .event.input"):
            with self.subTest(command):
                before = len(mock.recorded())
                self.assertNotEqual(io.ask(command, "set"), "set 0")
                self.assertEqual(len(mock.recorded()), before)
        # An answer later than the call's bound is a failure.
        self.assertNotEqual(io.ask("setf remote.slow.remotevtq.value.input 1", "set"), "set 0")

        # One notification per raise of the condition, then the time-out flag.
        self.assertEqual(io.ask("follow synRmsRmsOut 300", "following"), "following 0")
        self.assertEqual(image.command("sync 7", "synced"), "synced")
        self.assertEqual(io.changes_until_timeout(), 7)
        self.assertEqual(io.changes_until_timeout(), 0)

        # The image's end takes the semaphore set with it; the next image's
        # set, under the same key, is found again.
        self.assertEqual(io.ask("lock", "lock"), "lock 0")
        self.assertEqual(io.ask("unlock", "unlock"), "unlock 0")
        image.stop()
        self.assertNotEqual(io.ask("lock", "lock"), "lock 0")
        again = Fixture()
        self.addCleanup(again.stop)
        self.assertEqual(again.key, image.key)
        self.assertEqual(io.ask("lock", "lock"), "lock 0")
        self.assertEqual(io.ask("unlock", "unlock"), "unlock 0")
        # The contents outlive the program.
        got = io.ask("bytes %d 24" % ITEMS["rms.rms.out"], "bytes").split()
        self.assertEqual(struct.unpack_from("<3f", bytes.fromhex(got[2]), 12), (1.5, -2.25, 3.0))

    def test_lock_excludes_every_other_holder_and_is_bounded(self):
        import sysv_ipc
        image, io = self.connected_client()
        sem = sysv_ipc.Semaphore(image.key)

        # Held by another process: the client does not take it, it waits in
        # the kernel for the release and then holds it itself.
        sem.acquire()
        io.proc.stdin.write("lock\n")
        io.proc.stdin.flush()
        self.assertTrue(wait_for(lambda: sem.waiting_for_nonzero == 1), "the client never waited for the lock")
        self.assertEqual(sem.value, 0)
        sem.release()
        self.assertEqual(io.expect("lock"), "lock 0")
        self.assertEqual(sem.value, 0)
        with self.assertRaises(sysv_ipc.BusyError):
            sem.acquire(0)
        self.assertEqual(io.ask("unlock", "unlock"), "unlock 0")
        self.assertEqual(sem.value, 1)

        # Never released: the wait ends with ETIMEDOUT (110) and leaves the
        # holder's lock as it was.
        sem.acquire()
        self.assertEqual(io.ask("lock", "lock"), "lock 110")
        self.assertEqual(sem.value, 0)
        sem.release()

        # Clients taking and giving back the lock at once: every cycle
        # succeeds and the semaphore ends free, once.
        others = [Probe(dict(os.environ)) for _ in range(4)]
        for p in others:
            self.addCleanup(p.stop)
            self.assertEqual(p.ask("connected?", "connected", timeout=30), "connected")
        for p in [io] + others:
            p.proc.stdin.write("cycles 3000\n")
            p.proc.stdin.flush()
        for p in [io] + others:
            self.assertEqual(p.expect("cycles", timeout=120), "cycles 0")
        self.assertEqual(sem.value, 1)

    def test_a_lock_held_across_a_restart_goes_back_to_its_own_set(self):
        import sysv_ipc
        image, io = self.connected_client()
        self.assertEqual(io.ask("lock", "lock"), "lock 0")
        # The program killed and started again: a new set under the key,
        # free. The held lock went with the old set; giving it back leaves
        # the new one free once, as any client sees it.
        image.proc.kill()
        image.proc.wait()
        again = Fixture()
        self.addCleanup(again.stop)
        self.assertEqual(again.key, image.key)
        self.assertEqual(io.ask("lock", "lock"), "lock 0")
        sem = sysv_ipc.Semaphore(again.key)
        self.assertEqual(sem.value, 0)
        self.assertEqual(io.ask("unlock", "unlock"), "unlock 0")
        self.assertEqual(sem.value, 1)
        self.assertEqual(io.ask("unlock", "unlock"), "unlock 0")
        self.assertEqual(sem.value, 1, "the old hold was given to the new set")
        # Nothing is held any more: one holder at a time.
        self.assertEqual(io.ask("unlock", "unlock"), "unlock %d" % errno.EPERM)
        self.assertEqual(sem.value, 1)
        other = Probe(dict(os.environ))
        self.addCleanup(other.stop)
        self.assertEqual(other.ask("connected?", "connected", timeout=30), "connected")
        self.assertEqual(io.ask("lock", "lock"), "lock 0")
        self.assertEqual(other.ask("lock", "lock"), "lock %d" % errno.ETIMEDOUT)
        self.assertEqual(io.ask("unlock", "unlock"), "unlock 0")
        self.assertEqual(sem.value, 1)

    def test_a_wall_clock_step_stretches_no_wait(self):
        image = Fixture()
        self.addCleanup(image.stop)
        mock = Mock(image.key, self.tmp.name)
        self.addCleanup(mock.stop)
        # The client reads a wall clock an hour ahead of the kernel's: every
        # deadline it takes from that clock lies an hour late, as after a
        # step back by an hour while the image does not change.
        env = dict(os.environ, LD_PRELOAD=os.environ["OX_CLOCK_SHIFT"], OX_TEST_REALTIME_SHIFT="3600",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        io = Probe(env)
        self.addCleanup(io.stop)
        self.assertEqual(io.ask("connected?", "connected", timeout=30), "connected")
        ahead = int(io.ask("walltime", "walltime").split()[1]) - time.time()
        self.assertGreater(ahead, 3500, "the clock shift is not in effect")
        # The time-outs keep coming, and so do the changes.
        self.assertEqual(io.ask("follow synRmsRmsOut 300", "following"), "following 0")
        self.assertEqual(io.changes_until_timeout(timeout=20), 0)
        self.assertEqual(io.changes_until_timeout(timeout=20), 0)
        self.assertEqual(image.command("sync 3", "synced"), "synced")
        self.assertEqual(io.changes_until_timeout(timeout=20), 3)
        # Its end is not held up by a wait.
        io.proc.stdin.close()
        self.assertEqual(io.proc.wait(timeout=20), 0)

    def test_a_subscription_counts_from_its_start_while_a_holder_keeps_the_condition(self):
        import ctypes
        import mmap
        image, io = self.connected_client()

        # Another holder of the change condition's mutex (a program stopped
        # in the middle of a store), here this test's own thread: it keeps
        # the mutex across the subscription, then stores five times and
        # wakes the waiters before it lets go. The five came after the
        # subscription and are all counted.
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        mutex_size, condition_size, counter_at = SYNC_MUTEX_SIZE, SYNC_CONDITION_SIZE, COUNTER_OFFSET
        with open("/dev/shm/synRmsRmsOut", "r+b") as f:
            m = mmap.mmap(f.fileno(), 0)
        base = ctypes.c_char.from_buffer(m)
        try:
            mutex = ctypes.c_void_p(ctypes.addressof(base))
            condition = ctypes.c_void_p(ctypes.addressof(base) + mutex_size)
            self.assertEqual(counter_at, mutex_size + condition_size)
            self.assertEqual(libc.pthread_mutex_lock(mutex), 0)
            try:
                # A time-out well beyond the hold: the first one ends the count.
                self.assertEqual(io.ask("follow synRmsRmsOut 2000", "following"), "following 0")
                count = struct.unpack_from("<I", m, counter_at)[0]
                struct.pack_into("<I", m, counter_at, (count + 5) & 0xFFFFFFFF)
                self.assertEqual(libc.pthread_cond_broadcast(condition), 0)
            finally:
                self.assertEqual(libc.pthread_mutex_unlock(mutex), 0)
        finally:
            del mutex, condition, base
            m.close()
        self.assertEqual(io.changes_until_timeout(), 5)
        self.assertEqual(image.command("sync 2", "synced"), "synced")
        self.assertEqual(io.changes_until_timeout(), 2)


if __name__ == "__main__":
    unittest.main()
