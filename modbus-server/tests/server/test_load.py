"""The Modbus servers under load, against the process-image fixture with
known values: 50 masters at once for 60 s on the TCP server, every answer
compared with the image, while clients that send garbage, stop in the middle
of a frame, send another protocol's frame or a miscounted header come and go;
and the RTU server over a socat pty pair with garbled frames, silences inside
frames and frames run together among good ones. Runs on a private bus in
private network, IPC and mount namespaces (as modbus_servers).

OX_MB_LOAD_CLIENTS and OX_MB_LOAD_SECONDS change the client count and the
length of the TCP run."""
import os
import random
import re
import shutil
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_servers import RTU, TCP, ImageCase, Root, Server, pids_of, wait_for  # noqa: E402

CLIENTS = int(os.environ.get("OX_MB_LOAD_CLIENTS", "50"))
SECONDS = float(os.environ.get("OX_MB_LOAD_SECONDS", "60"))
BOUND = 60.0  # the longest wait for anything the test waits for
STEPS = 100  # RTU cases

# The first read group of this device's table: registers 100-193, whole
# floats of these items' values (two registers each, less significant half
# first).
GROUP = ([("rms.rms.out", i) for i in [0, 1, 2, 3] + list(range(5, 13)) + [14] + list(range(16, 20)) +
          list(range(21, 25)) + list(range(26, 30)) + list(range(31, 36)) + list(range(37, 41)) +
          list(range(42, 46)) + [47, 48]] +
         [("rms.fft.out", i) for i in (39, 40, 41)] +
         [("rms.rms.out", i) for i in (15, 49, 50, 51)])
VALUES = {"rms.rms.out": [230.0 + 0.5 * i for i in range(52)],
          "rms.fft.out": [-1000.0 - 0.25 * i for i in range(42)]}


def words(value):
    bits = struct.unpack("<I", struct.pack("<f", value))[0]
    return [bits & 0xFFFF, bits >> 16]


BLOCK = [w for item, i in GROUP for w in words(VALUES[item][i])]
assert len(BLOCK) == 94


def store_values(image):
    for item, values in VALUES.items():
        text = " ".join(repr(v) for v in values)
        if image.command("set %s %s" % (item, text), "stored") != "stored 1":
            raise AssertionError("the image fixture did not store " + item)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_answer(sock):
    head = recv_exact(sock, 7)
    return head + recv_exact(sock, struct.unpack(">H", head[4:6])[0] - 1)


def request(tid, start, count):
    """A read of count registers from register 100 + start of the group."""
    return struct.pack(">HHHBBHH", tid, 0, 6, 1, 3, 99 + start, count)


def answer(tid, start, count):
    return (struct.pack(">HHHBBB", tid, 0, 3 + 2 * count, 1, 3, 2 * count) +
            struct.pack(">%dH" % count, *BLOCK[start:start + count]))


class Master(threading.Thread):
    """One master: a connection of its own, one request at a time, random
    ranges of the group; stops at the first wrong answer."""

    def __init__(self, n, port, stop):
        super().__init__(name="master %d" % n, daemon=True)
        self.n, self.port, self.stop = n, port, stop
        self.answers = 0
        self.fault = None
        self.connected = threading.Event()

    def run(self):
        rng = random.Random(self.n)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=BOUND) as sock:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.connected.set()
                tid = self.n << 8
                while not self.stop.is_set():
                    tid = (tid + 1) & 0xFFFF
                    start = rng.randrange(94)
                    count = rng.randint(1, 94 - start)
                    sock.sendall(request(tid, start, count))
                    got = read_answer(sock)
                    if got != answer(tid, start, count):
                        self.fault = "registers %d+%d: %r" % (100 + start, count, got)
                        return
                    self.answers += 1
        except Exception as e:  # noqa: BLE001 - any failure is the master's fault report
            self.fault = "%s: %s" % (type(e).__name__, e)
        finally:
            self.connected.set()


def closed_by_server(sock):
    """Reads until the server closes the connection (or resets it); the bytes
    it sent before."""
    got = b""
    sock.settimeout(BOUND)
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return got
            got += chunk
    except ConnectionResetError:
        return got
    except socket.timeout:
        raise AssertionError("the server kept a misbehaving connection for %d s" % BOUND)


# Misbehaving clients, each (name, bytes to send, what the server answers
# before it closes the connection: None when it keeps it).
def misbehaviours(rng):
    good = request(0x7777, 0, 2)
    garbage = bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
    cut = rng.randint(1, len(good) - 1)
    return [
        ("garbage", garbage, b""),
        ("stops after %d bytes of a frame" % cut, good[:cut], b""),
        ("length field one over", struct.pack(">HHHB", 1, 0, 7, 1) + good[7:], b""),
        ("length field 0", struct.pack(">HHHB", 1, 0, 0, 1) + good[7:], b""),
        # Another protocol's frame is not answered; the good request after
        # it is.
        ("protocol id 1, then a good request", struct.pack(">HHHB", 1, 1, 6, 1) + good[7:] + good, None),
    ]


class ModbusLoadTest(ImageCase):
    def setUp(self):
        super().setUp()
        store_values(self.image)

    def test_tcp_masters_at_once_and_misbehaving_clients(self):
        root = Root({"networking.lan.MbTcpPort": 1502})
        self.addCleanup(shutil.rmtree, root.dir, True)
        server = Server(TCP, root)
        self.addCleanup(server.stop)
        server.expect("Modbus protocol stack initialized successfully (port 502)")
        server.expect("Modbus protocol stack initialized successfully (port 1502)")
        base = len(pids_of(TCP, root))
        self.assertEqual(base, 3)

        stop = threading.Event()
        masters = [Master(n, 502, stop) for n in range(CLIENTS)]
        for m in masters:
            m.start()
        for m in masters:
            self.assertTrue(m.connected.wait(BOUND))
        rounds = 0
        rng = random.Random(45)
        begin = time.monotonic()
        try:
            while time.monotonic() - begin < SECONDS:
                rounds += 1
                before = [m.answers for m in masters]
                port = (502, 1502)[rounds % 2]
                cases = misbehaviours(rng)
                socks = []
                for name, data, _ in cases:
                    s = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
                    s.sendall(data)
                    socks.append(s)
                # One that resets its connection at once.
                s = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                for (name, data, reply), s in zip(cases, socks):
                    with s:
                        if reply is None:
                            self.assertEqual(read_answer(s), answer(0x7777, 0, 2), name)
                        else:
                            self.assertEqual(closed_by_server(s), reply, "round %d, %s" % (rounds, name))
                # Meanwhile every master's answers kept coming, right.
                self.assertTrue(wait_for(lambda: all(m.answers > b or m.fault for m, b in zip(masters, before)),
                                         BOUND), "round %d" % rounds)
                faults = [(m.n, m.fault) for m in masters if m.fault]
                self.assertEqual(faults, [], "round %d" % rounds)
        finally:
            stop.set()
            for m in masters:
                m.join(BOUND)
        elapsed = time.monotonic() - begin
        total = sum(m.answers for m in masters)
        self.assertEqual([(m.n, m.fault) for m in masters if m.fault], [])
        self.assertTrue(all(m.answers > 0 for m in masters))
        sys.stderr.write("\nModbus/TCP: %d masters, %.1f s, %d answers, all right: %.0f requests/s "
                         "(fewest by one master %d, most %d); %d rounds of %d misbehaving clients dropped\n"
                         % (CLIENTS, elapsed, total, total / elapsed, min(m.answers for m in masters),
                            max(m.answers for m in masters), rounds, len(misbehaviours(rng)) + 1))
        # Every client process ended with its connection.
        self.assertTrue(wait_for(lambda: len(pids_of(TCP, root)) == base, BOUND), pids_of(TCP, root))
        self.assertNotIn("ERROR", server.log())
        self.assertEqual(server.stop(), 0)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def rtu_read(start, count, slave=1):
    f = struct.pack(">BBHH", slave, 3, 99 + start, count)
    return f + crc16(f)


def rtu_answer(start, count):
    f = struct.pack(">BBB", 1, 3, 2 * count) + struct.pack(">%dH" % count, *BLOCK[start:start + count])
    return f + crc16(f)


class RtuLine:
    """The master's end of the pty pair."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.pending = b""

    def close(self):
        os.close(self.fd)

    def write(self, data):
        while data:
            data = data[os.write(self.fd, data):]

    def silence(self):
        # The line stays quiet for far more than 3.5 characters (the server
        # ends a frame after 10 ms at this speed; the rest is room for a
        # loaded machine's scheduling): a silence is the protocol's frame
        # boundary, there is no condition to wait for.
        time.sleep(0.25)

    def frames_until(self, last):
        """The answer frames that come until (and with) the frame last."""
        import select
        frames = []
        end = time.monotonic() + BOUND
        while time.monotonic() < end:
            while len(self.pending) >= 5:
                fc = self.pending[1]
                n = 5 if fc & 0x80 else 5 + self.pending[2] if fc == 3 else None
                if n is None:
                    raise AssertionError("a garbled answer: %r" % self.pending)
                if len(self.pending) < n:
                    break
                frames.append(self.pending[:n])
                self.pending = self.pending[n:]
                if frames[-1] == last:
                    return frames
            r, _, _ = select.select([self.fd], [], [], 1.0)
            if r:
                self.pending += os.read(self.fd, 4096)
        raise AssertionError("no answer %r; got %r" % (last, frames))


class ModbusRtuLoadTest(ImageCase):
    def setUp(self):
        super().setUp()
        store_values(self.image)

    def test_garbled_split_and_run_together_frames_among_good_ones(self):
        root = Root({"rs485.communication1.Baudrate": 19200, "rs485.communication1.Parity": 0,
                     "rs485.communication1.StopBits": 1, "rs485.communication1.MbAddress": 1})
        self.addCleanup(shutil.rmtree, root.dir, True)
        self.rtu_line(root)
        server = Server(RTU, root)
        self.addCleanup(server.stop)
        server.expect("Modbus protocol stack initialized successfully")
        line = RtuLine(root.path("/dev/master"))
        self.addCleanup(line.close)

        def bad_crc(frame):
            return frame[:-1] + bytes([frame[-1] ^ 0x5A])

        # Each kind: (pieces written with a silence after each, answers).
        def kinds(rng):
            s, c = rng.randrange(90), rng.randint(1, 4)
            s2, c2 = rng.randrange(90), rng.randint(1, 4)
            good, other = rtu_read(s, c), rtu_read(s2, c2)
            cut = rng.randint(1, len(good) - 1)
            return [
                ("good", [good], [rtu_answer(s, c)]),
                ("bad CRC", [bad_crc(good)], []),
                ("another slave's", [rtu_read(s, c, slave=2)], []),
                ("a silence after %d bytes" % cut, [good[:cut], good[cut:]], []),
                ("two run together", [good + other], [rtu_answer(s, c), rtu_answer(s2, c2)]),
                ("a good one after a bad CRC, no silence", [bad_crc(good) + other], []),
                ("a bad CRC after a good one", [good + bad_crc(other)], [rtu_answer(s, c)]),
                ("another slave's, then ours", [rtu_read(s, c, slave=2) + other], [rtu_answer(s2, c2)]),
                ("noise", [bytes(rng.randrange(256) for _ in range(rng.randint(1, 30)))], []),
            ]
        rng = random.Random(36)
        counts = {}
        for step in range(STEPS):
            name, pieces, want = rng.choice(kinds(rng))
            for p in pieces:
                line.write(p)
                line.silence()
            # A good request after every case: answered, and nothing else
            # came before it but the case's answers (its five registers
            # tell its answer from theirs).
            ms, mc = rng.randrange(89), 5
            line.write(rtu_read(ms, mc))
            got = line.frames_until(rtu_answer(ms, mc))
            self.assertEqual(got[:-1], want, "step %d: %s" % (step, name))
            kind = re.sub(r"\d+", "n", name)
            counts[kind] = counts.get(kind, 0) + 1
        sys.stderr.write("\nModbus/RTU: %d cases and their good requests answered right: %s\n" % (STEPS, counts))
        self.assertIsNone(server.proc.poll())
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
