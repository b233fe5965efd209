"""The process-image client against the running measurement program: the
sampling simulator feeds ox-hx7400 on a private bus, in private IPC and
mount namespaces; ox-coreio-probe is the client, driven line by line; the
image is also read directly through its segment (sysv_ipc) and the change
condition through its shared object, as independent readers."""
import errno
import mmap
import os
import signal
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "external_shared", "projects", "master-application",
                                "tests"))
import test_measurement as tm  # noqa: E402
from coreio_probe import COUNTER_OFFSET, Probe  # noqa: E402

RMS_OUT = 26548
RMS_OUT_SIZE = 476
REMOTE_FLOAT = "remote.analogout_opt1_1.remotevtq"
VALUE_MANIPULATED = 0x10000


def counter():
    with open("/dev/shm/synRmsRmsOut", "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        try:
            return struct.unpack_from("<I", m, COUNTER_OFFSET)[0]
        finally:
            m.close()


class CoreIoTest(tm.MeasurementCase):
    def client(self):
        p = Probe(self.env())
        self.addCleanup(p.stop)
        self.assertEqual(p.ask("connected?", "connected", timeout=60), "connected")
        return p

    def test_reads_sets_follows_and_survives_a_restart(self):
        import sysv_ipc
        self.start(tm.scenario(50))
        self.run_until(2)
        io = self.client()
        items = tm_item_offsets()
        self.assertEqual(items["rms.rms.out"], RMS_OUT)
        key = self.image_key()
        seg = sysv_ipc.SharedMemory(key)
        try:
            self.assertTrue(tm.wait_for(
                lambda: abs(struct.unpack("<f", seg.read(4, RMS_OUT + 16))[0] - 230.0) < 2.0, 120),
                str(struct.unpack("<3I20f", seg.read(92, RMS_OUT))))
        finally:
            seg.detach()

        # The record of rms.rms.out at piData() + 26548, read under the lock,
        # is what the segment holds; the program is held still meanwhile.
        self.hold_still(io)
        try:
            got = io.ask("bytes %d %d" % (RMS_OUT, RMS_OUT_SIZE), "bytes").split()
            self.assertEqual(got[1], "0")
            data = bytes.fromhex(got[2])
            seg = sysv_ipc.SharedMemory(key)
            try:
                self.assertEqual(data, seg.read(RMS_OUT_SIZE, RMS_OUT))
            finally:
                seg.detach()
            sec, _ns, _quality = struct.unpack_from("<IiI", data)
            self.assertGreater(sec, 0)
            u1n = struct.unpack_from("<f", data, 16)[0]  # value 1: U1N
            self.assertAlmostEqual(u1n, 230.0, delta=2.0)

            # One notification per store; the time-out flag while it is stopped.
            c0 = counter()
            self.assertEqual(io.ask("follow synRmsRmsOut 300", "following"), "following 0")
        finally:
            self.proc.send_signal(signal.SIGCONT)
        tm.wait_for(lambda: counter() - c0 >= 10, 60)
        self.hold_still(io)
        try:
            c1 = counter()
            self.assertGreaterEqual(c1 - c0, 10)
            self.assertEqual(io.changes_until_quiet(c1 - c0), c1 - c0)
            # Still stopped: only time-outs.
            self.assertEqual(io.changes_until_timeout(), 0)
        finally:
            self.proc.send_signal(signal.SIGCONT)

        # Setters by key: a remote float item lands, manipulated; unknown
        # identifiers and keys without their suffix do not.
        self.assertEqual(io.ask("setf %s.value.input 12.5" % REMOTE_FLOAT, "set"), "set 0")
        seg = sysv_ipc.SharedMemory(key)
        try:
            def landed():
                sec, _ns, quality = struct.unpack("<IiI", seg.read(12, items[REMOTE_FLOAT]))
                value = struct.unpack("<f", seg.read(4, items[REMOTE_FLOAT] + 12))[0]
                return value == 12.5 and quality & VALUE_MANIPULATED
            self.assertTrue(tm.wait_for(landed, 10))
        finally:
            seg.detach()
        self.assertNotEqual(io.ask("setf remote.no_such_input.remotevtq.value.input 1", "set"), "set 0")
        self.assertNotEqual(io.ask("setf %s 1" % REMOTE_FLOAT, "set"), "set 0")
        self.assertEqual(io.ask("setd remote.meterset_user_meter_ht_1.remotedtq.value.input 1234.25", "set"),
                         "set 0")
        self.assertEqual(io.ask("setstate remote.digout_base_1.remotebtq.state.input 1", "set"), "set 0")
        self.assertEqual(io.ask("setevent remote.triggerSnapShot.remoteetq.event.input", "set"), "set 0")

        # The program's end removes the semaphore set; its next start makes a
        # new one, which the lock finds again.
        self.assertEqual(self.program.terminate(timeout=60), 0, self.log()[-3000:])
        self.assertNotEqual(io.ask("lock", "lock"), "lock 0")
        self.start(tm.scenario(50))
        self.assertTrue(tm.wait_for(lambda: "Memory Size:" in self.log() or self.proc.poll() is not None, 60))
        self.assertTrue(tm.wait_for(lambda: io.ask("lock", "lock") == "lock 0" and io.ask("unlock", "unlock")
                                    == "unlock 0", 60), self.log()[-3000:])

        # A reader killed while it holds the lock: the kernel gives the lock
        # back with the dead holder, and the program's stores go on.
        self.run_until(2)
        holder = Probe(self.env())
        self.addCleanup(holder.stop)
        self.assertEqual(holder.ask("connected?", "connected", timeout=60), "connected")
        self.assertEqual(holder.ask("lock", "lock"), "lock 0")
        self.assertTrue(tm.wait_for(lambda: "Cannot lock shared memory" in self.program.own_log(), 60),
                        self.program.own_log()[-3000:])
        held = self.record_time(io)
        self.assertIsNone(held, "the holder keeps the lock")
        c0 = counter()
        holder.proc.kill()
        holder.proc.wait()
        self.assertTrue(tm.wait_for(lambda: counter() - c0 >= 10, 60), self.program.own_log()[-3000:])
        self.assertIn("Shared memory lock had again", self.program.own_log())
        t0 = self.record_time(io)
        self.assertTrue(tm.wait_for(lambda: (self.record_time(io) or 0) > t0, 60))
        self.assertIsNone(self.proc.poll())

        # The program killed: its image holds the last values of a program
        # that is gone and its semaphore set still works, yet the client
        # refuses the lock instead of serving those values, until the next
        # start (with another voltage) is found and read. A client that held
        # the lock across the restart gives it back to the set it took it
        # from: the next start's set lets one holder in at a time.
        holding = Probe(self.env())
        self.addCleanup(holding.stop)
        self.assertEqual(holding.ask("connected?", "connected", timeout=60), "connected")
        self.assertEqual(holding.ask("lock", "lock"), "lock 0")
        self.program.kill()
        self.assertEqual(io.ask("lock", "lock"), "lock %d" % errno.ENOTCONN)
        self.assertEqual(io.ask("bytes %d 20" % RMS_OUT, "bytes").split()[1], str(errno.ENOTCONN))
        doc = tm.scenario(50)
        for phase in ("U1", "U2", "U3"):
            doc["channels"][phase]["rms"] = 200.0
        self.test_root.stop_simulator()
        self.start(doc)

        def u1n():
            got = io.ask("bytes %d 20" % RMS_OUT, "bytes").split()
            return struct.unpack_from("<f", bytes.fromhex(got[2]), 16)[0] if got[1] == "0" else None
        self.assertTrue(tm.wait_for(lambda: u1n() is not None and abs(u1n() - 200.0) < 2.0, 120),
                        (u1n(), self.program.own_log()[-3000:]))
        self.assertEqual(io.ask("connected?", "connected"), "connected")
        self.assertEqual(holding.ask("connected?", "connected", timeout=60), "connected")
        self.assertEqual(holding.ask("unlock", "unlock"), "unlock 0")
        self.assertEqual(io.ask("lock", "lock"), "lock 0")
        try:
            self.assertEqual(holding.ask("lock", "lock"), "lock %d" % errno.ETIMEDOUT)
        finally:
            self.assertEqual(io.ask("unlock", "unlock"), "unlock 0")
        sem = sysv_ipc.Semaphore(self.image_key())
        self.assertLessEqual(max(sem.value for _ in range(200)), 1)

    def hold_still(self, io):
        """Stops the program at a moment when it does not hold the image lock."""
        for _ in range(20):
            self.proc.send_signal(signal.SIGSTOP)
            # The signal stops each thread only as it next passes through the
            # kernel: on a loaded machine a thread can still store after
            # kill() returned.
            self.assertTrue(tm.wait_for(lambda: all_threads_stopped(self.proc.pid), 30),
                            "the program did not stop")
            if io.ask("lock", "lock") == "lock 0":
                self.assertEqual(io.ask("unlock", "unlock"), "unlock 0")
                return
            self.proc.send_signal(signal.SIGCONT)
        self.fail("the image lock was never free")

    def record_time(self, io):
        """The time stamp of rms.rms.out read under the lock; None when the
        lock is not had within its wait."""
        got = io.ask("bytes %d 8" % RMS_OUT, "bytes", timeout=30).split()
        if got[1] != "0":
            return None
        sec, ns = struct.unpack("<Ii", bytes.fromhex(got[2]))
        return sec + ns * 1e-9

    def image_key(self):
        out = subprocess.run(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                              "getSharedMemoryKey", ""], check=True, capture_output=True, text=True)
        return int(out.stdout.split()[1])


def all_threads_stopped(pid):
    """Whether every thread of the process is in the stopped state."""
    states = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                states.append(f.read().rsplit(") ", 1)[1].split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return bool(states) and all(s == "T" for s in states)


def tm_item_offsets():
    offsets = {}
    with open(tm.ITEMS_CSV) as f:
        for line in f:
            row = line.strip().split(",")
            if len(row) >= 5 and row[0].isdigit():
                offsets[row[1]] = int(row[4])
    return offsets


if __name__ == "__main__":
    unittest.main()
