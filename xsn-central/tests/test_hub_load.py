"""The hub with 100 sensors: the simulated radio central sends, cycle after
cycle, a data frame of 120 samples and an environment word from each of 100
sensors and the cycle end; every frame must come out of port 5555 unchanged
and every cycle message must carry each sensor's samples, flags, count and
environment word of that cycle, nothing missing, nothing from another cycle;
the hub's memory is the same at the end as after a warm-up (VmRSS, RssAnon,
with a small margin). In a network namespace of its own (fixed ports).

OX_XSN_LOAD_CYCLES changes the number of cycles."""
import os
import struct
import sys
import time
import unittest

import zmq

# A small quarantine of freed blocks in a sanitizer build, so that the
# memory after the warm-up is the hub's own (the hub inherits the variable).
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                     "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"]))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_hub import MESSAGE, HubCase  # noqa: E402
from xsn_central_sim import sensor_frame  # noqa: E402

SENSORS = 100
SAMPLES = 120
CYCLES = int(os.environ.get("OX_XSN_LOAD_CYCLES", "2000"))
WARM_UP = 200  # cycles before the memory is first sampled
AHEAD = 4  # cycles sent before their messages are waited for (well below the sockets' queue bounds)
MARGIN_KIB = 2048
BLOCK = 484
ENVIRONMENT = 48416


def samples(cycle, slot):
    """Unique per cycle, sensor and sample, exact as floats."""
    return [float(slot + SENSORS * (i + SAMPLES * (cycle % 1000))) for i in range(SAMPLES)]


def environment(cycle, slot):
    # Spare byte, value_b (not 0: the hub takes a word only with it set),
    # value_h.
    return bytes([0, 1 + cycle % 250]) + struct.pack("<h", slot * 100 - cycle % 300)


def frames(cycle):
    return [sensor_frame(slot, 0x5A000000 + slot, samples(cycle, slot), env=environment(cycle, slot))
            for slot in range(SENSORS)]


def faults_of(cycle, message):
    """What the cycle message lacks or holds wrong."""
    faults = []
    if len(message) != MESSAGE or message[0] != 7:
        return ["a message of %d bytes, type %d" % (len(message), message[0])]
    for slot in range(SENSORS):
        block = message[4 + BLOCK * slot:4 + BLOCK * (slot + 1)]
        want = struct.pack("<%df" % SAMPLES, *samples(cycle, slot)) + bytes([0x03, SAMPLES, 0, 0])
        if block != want:
            faults.append("sensor %d" % slot)
        if message[ENVIRONMENT + 4 * slot:ENVIRONMENT + 4 * slot + 4] != environment(cycle, slot):
            faults.append("environment word %d" % slot)
    return faults


def memory(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    return {name: int(fields[name].split()[0]) for name in ("VmRSS", "RssAnon")}


class HubLoadTest(HubCase):
    def test_hundred_sensors_cycle_after_cycle(self):
        central, hub = self.start()
        every = self.subscriber()
        every.setsockopt(zmq.RCVHWM, 0)
        central.status()
        # Frames pass once the status frame is approved.
        self.subscribed(central, every)
        errors = hub.count("ERROR")  # at the start: no firmware package in the root

        received = []  # per cycle: the sensor frames and the cycle message

        def take(cycle):
            got, message = [], None
            while message is None:
                m = self.receive(every, 60)
                self.assertIsNotNone(m, "cycle %d: %d frames, then nothing\n%s" % (cycle, len(got), hub.dump()))
                if m[:1] == b"\x07":
                    message = m
                elif m != b"\x05":
                    got.append(m)
            self.assertEqual(got, frames(cycle), "cycle %d: the frames as published" % cycle)
            self.assertEqual(faults_of(cycle, message), [], "cycle %d" % cycle)
            received.append(cycle)

        before = None
        begin = time.monotonic()
        sent = 0
        for cycle in range(CYCLES):
            if cycle == WARM_UP:
                while len(received) < sent:
                    take(len(received))
                before = memory(hub.proc.pid)
                warm_time = time.monotonic()
            central.cycle(frames(cycle))
            sent += 1
            while sent - len(received) > AHEAD:
                take(len(received))
        while len(received) < sent:
            take(len(received))
        after = memory(hub.proc.pid)
        elapsed = time.monotonic() - warm_time
        self.assertEqual(received, list(range(CYCLES)))
        self.assertEqual(hub.count("left out of the cycle"), 0, hub.dump())
        self.assertEqual(hub.count("ERROR"), errors, hub.dump())
        sys.stderr.write("\nxsn hub: %d cycles of %d sensors x %d samples, every frame and cycle message right; "
                         "%.1f cycles/s after the warm-up (%.1f s in all); memory after the warm-up %s, "
                         "at the end %s KiB\n" % (CYCLES, SENSORS, SAMPLES, (CYCLES - WARM_UP) / elapsed,
                                                   time.monotonic() - begin, before, after))
        for name in ("VmRSS", "RssAnon"):
            self.assertLessEqual(after[name] - before[name], MARGIN_KIB, (name, before, after))
        self.assertEqual(hub.stop(), 0, hub.dump())


if __name__ == "__main__":
    unittest.main()
