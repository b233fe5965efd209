"""The command services of the running ox-hx7400 under load: several bus
clients at once (python3-dbus, a connection each) call every method of
"ox.CommandServices" 10,000 times in all, with the refused forms among them;
every answer is checked, the values set land in the process image, and the
program's memory is the same after the calls as after a warm-up (VmRSS and
RssAnon, with a small margin).

OX_DBUS_LOAD_CALLS changes the number of calls of each method."""
import math
import multiprocessing
import os
import shutil
import struct
import sys
import time
import unittest

import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
DEPLOY_DIR = os.environ["OX_DEPLOY_DIR"]
CALLS = int(os.environ.get("OX_DBUS_LOAD_CALLS", "10000"))
CLIENTS = 4
# Where the clients pause for the memory to be sampled: after the warm-up
# (the first quarter of the calls) and halfway through the rest.
PAUSES = (0.25, 0.625)
# The growth of the program's resident memory allowed from the warm-up to
# the end, and over the second half of the calls after it. The logger
# database's page cache still fills as the operator events of
# setDeliveryState grow the table (SQLite's default bound is 2 MiB a
# connection; setDeliveryState alone grew the program by 2.8 MiB in 18,000
# calls and by 3.1 MiB in 36,000). A leak of 50 bytes a call would add
# 5.2 MiB to the whole and 2.6 MiB to the half.
MARGIN_KIB = 6144
HALF_MARGIN_KIB = 3072

VTQ = "remote.analogout_opt3_4.remotevtq"
DTQ = "remote.meterset_user_meter_lt_12.remotedtq"
ITQ = "remote.csv_progress.remoteitq"
BTQ = "remote.digout_base_simulation_1.remotebtq"
ETQ = "remote.alarmackn_gui.remoteetq"
METHODS = ("setBTQ", "setDTQ", "setETQ", "setITQ", "setSTQ", "setCTQ", "setVTQ", "applyAdjustment",
           "applyConfiguration", "loggerOperation", "getSharedMemoryKey", "setDeliveryState",
           "isDatabaseInitialized", "getPiConditionNames")


def value_of(client, n):
    """The value a client sets in its call n: exact as a float and unique."""
    return client * 1000000 + n + 0.5


def calls(client, n, fixed):
    """The calls of one round: (method, arguments, the answer due)."""
    import dbus
    v = value_of(client, n)
    round_ = [
        ("setBTQ", (BTQ, dbus.Boolean(n % 2 == 1)), 0),
        ("setDTQ", (DTQ, dbus.Double(v)), 0),
        ("setETQ", (ETQ,), 0),
        ("setITQ", (ITQ, dbus.UInt32(int(v))), 0),
        ("setSTQ", (ITQ, dbus.UInt16(3)), 102),
        ("setCTQ", (VTQ, dbus.Double(1.0), dbus.Double(2.0)), 102),
        ("setVTQ", (VTQ, dbus.Double(v)), 0),
        ("applyAdjustment", (), 0),
        ("applyConfiguration", (), 0),
        ("loggerOperation", ("mean", dbus.Struct((dbus.Int32(n % 3),), signature="i")), 0),
        ("getSharedMemoryKey", (), fixed["key"]),
        ("setDeliveryState", (), True),
        ("isDatabaseInitialized", (), fixed["database"]),
        ("getPiConditionNames", (), ["synRmsRmsOut"]),
    ]
    if n % 10 == 0:
        # The refused forms, in every tenth round: nothing is set.
        round_ += [
            ("setVTQ", (VTQ, dbus.Double(math.nan)), 102),
            ("setDTQ", (DTQ, dbus.Double(-math.inf)), 102),
            ("setVTQ", (VTQ, dbus.Double(1e39)), 102),
            ("setVTQ", ("remote.no_such_input.remotevtq", dbus.Double(1.0)), 100),
            ("loggerOperation", ("minmax", dbus.Struct((dbus.Int32(7),), signature="i")), 101),
        ]
    return round_


def client(number, first, last, fixed, paused, go, results):
    """Rounds first to last - 1, pausing at each share of them in PAUSES:
    paused[k] is set, go[k] waited for."""
    import dbus
    bus = dbus.SystemBus(private=True)
    services = dbus.Interface(bus.get_object("ox.CommandServices", "/", introspect=False), "ox.CommandServices")
    made, faults = 0, []
    stops = [first + int((last - first) * share) for share in PAUSES]
    try:
        for n in range(first, last):
            if n in stops:
                paused[stops.index(n)].set()
                go[stops.index(n)].wait()
            for method, args, due in calls(number, n, fixed):
                got = getattr(services, method)(*args)
                if got != due:
                    faults.append("%s%r: %r, not %r" % (method, tuple(args), got, due))
                made += 1
            if faults:
                break
    except Exception as e:  # noqa: BLE001 - a failed call is the client's fault report
        faults.append("%s: %s" % (type(e).__name__, e))
    finally:
        for e in paused:
            e.set()
        results.put((number, made, faults[:5], last - 1))


def memory(pid):
    """VmRSS and RssAnon of the process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    return {name: int(fields[name].split()[0]) for name in ("VmRSS", "RssAnon")}


class CommandServicesLoadTest(program_root.OneStartCase):
    @classmethod
    def setUpClass(cls):
        def prepare(root):
            shutil.copy(os.path.join(DEPLOY_DIR, "default-config.json"), root.path("/etc/ox/config/user.json"))
            root.start_chips()

        # A small quarantine of freed blocks in a sanitizer build, so that
        # the memory after the warm-up is the program's own.
        asan = os.environ.get("ASAN_OPTIONS", "")
        cls.start_once("dbus_load", HX7400, prepare, meta="both", measured_values=False, simulator=False,
                       env={"ASAN_OPTIONS": (asan + ":" if asan else "") +
                            "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})

    def test_every_method_from_several_clients_answers_right_and_memory_stays_flat(self):
        p = self.program
        key = int(bus_call("getSharedMemoryKey", "")[1])
        self.assertTrue(wait_for(lambda: bus_call("isDatabaseInitialized", "") == ["b", "true"], 60),
                        "the logger database did not come up:\n" + p.log()[-3000:])
        fixed = {"key": key, "database": True}

        ctx = multiprocessing.get_context("fork")
        results = ctx.Queue()
        go = [ctx.Event() for _ in PAUSES]
        share = CALLS // CLIENTS
        paused = [[ctx.Event() for _ in PAUSES] for _ in range(CLIENTS)]
        workers = [ctx.Process(target=client, args=(c, c * share, (c + 1) * share, fixed, paused[c], go, results))
                   for c in range(CLIENTS)]
        for w in workers:
            w.start()
        self.addCleanup(lambda: [w.kill() for w in workers if w.is_alive()])
        samples = []
        for k in range(len(PAUSES)):
            for c in range(CLIENTS):
                self.assertTrue(paused[c][k].wait(600), "client %d did not reach pause %d" % (c, k))
            samples.append(memory(p.proc.pid))
            if k == 0:
                start = time.monotonic()
            go[k].set()
        done = [results.get(timeout=900) for _ in workers]
        elapsed = time.monotonic() - start
        for w in workers:
            w.join(60)
        samples.append(memory(p.proc.pid))
        before, half, after = samples

        self.assertEqual([(n, f) for n, _, f, _ in done if f], [])
        made = sum(m for _, m, _, _ in done)
        rounds = share * CLIENTS
        self.assertEqual(made, sum(len(calls(0, n, fixed)) for n in range(rounds)))
        self.assertEqual(sorted({c[0] for c in calls(0, 0, fixed)}), sorted(METHODS))
        main_calls = made * (1 - PAUSES[0])
        sys.stderr.write("\nox.CommandServices: %d clients, %d calls of each of %d methods (and the refused "
                         "forms), %d calls in all; after the warm-up %.0f calls/s; memory after the warm-up %s, "
                         "halfway %s, at the end %s KiB\n"
                         % (CLIENTS, rounds, len(METHODS), made, main_calls / elapsed, before, half, after))

        # The last value a client set is in the process image (the
        # clients' calls interleave: any client's last one).
        import sysv_ipc
        table = program_root.item_table()
        image = sysv_ipc.SharedMemory(key, flags=0)
        try:
            lasts = [(number, last) for number, _, _, last in done]

            def stored(item, fmt):
                offset = table[item][2]
                return struct.unpack(fmt, image.read(struct.calcsize(fmt), offset + 12))[0]
            self.assertIn(stored(VTQ, "<f"), [value_of(c, n) for c, n in lasts])
            self.assertIn(stored(DTQ, "<d"), [value_of(c, n) for c, n in lasts])
            self.assertIn(stored(ITQ, "<I"), [int(value_of(c, n)) for c, n in lasts])
        finally:
            image.detach()

        for name in ("VmRSS", "RssAnon"):
            self.assertLessEqual(after[name] - before[name], MARGIN_KIB, (name, before, half, after))
            self.assertLessEqual(after[name] - half[name], HALF_MARGIN_KIB, (name, before, half, after))
        self.assertTrue(p.running(), p.log()[-3000:])
        self.assertEqual(p.terminate(), 0, p.log()[-3000:])
        for text in program_root.STOP_FAULTS:
            self.assertNotIn(text, p.log())


if __name__ == "__main__":
    unittest.main()
