"""Real masters against the slave stack answering from the real table
libraries: pymodbus, mbpoll and raw frames over TCP, in a network namespace
of its own. The server maps an image whose every word holds its word index,
so each register read shows which image word the table chose; the sibling
library is found under the generic name through a link, as a device that
uses it installs it."""
import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import unittest

from pymodbus.client import ModbusTcpClient

SERVER = os.environ["MB_TABLE_SERVER"]
LIB_DIR = os.environ["OX_MB_LIB_DIR"]
ITEMS = {}
with open(os.environ["OX_ITEMS_CSV"]) as f:
    for line in f:
        row = line.strip().split(",")
        if row[0].isdigit():
            ITEMS[row[1]] = int(row[4])


def word(offset):
    return (offset // 2) & 0xFFFF


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raw(port, pdu):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(struct.pack(">HHHB", 7, 0, len(pdu) + 1, 1) + pdu)
        answer = b""
        while len(answer) < 7 or len(answer) < 6 + struct.unpack(">H", answer[4:6])[0]:
            chunk = s.recv(300)
            if not chunk:
                break
            answer += chunk
        return answer[7:]


class TableServer:
    def __init__(self, lib_dir):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "log")
        self.port = free_port()
        env = dict(os.environ, LD_LIBRARY_PATH=lib_dir)
        self.proc = subprocess.Popen([SERVER, "--port", str(self.port), "--log", self.log], env=env,
                                     stdout=subprocess.PIPE)
        r, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if r else b""
        if line.strip() != b"ready":
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("table server did not start: %r" % line)
        self.client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=5)
        if not self.client.connect():
            raise AssertionError("cannot connect")

    def lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        self.client.close()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.tmp.cleanup()

    def mbpoll(self, first, count):
        r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.port), "-a", "1", "-t", "4", "-0", "-r", str(first),
                            "-c", str(count), "-o", "10", "-1", "127.0.0.1"], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)
        values = {}
        for line in r.stdout.splitlines():
            if line.startswith("[") and "]:" in line:
                reg, value = line[1:].split("]:")
                values[int(reg)] = int(value.split()[0]) & 0xFFFF
        return [values[first + i] for i in range(count)]


class ThisDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = TableServer(LIB_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def read(self, register, count):
        # The stack hands the callbacks the request's address + 1.
        rr = self.s.client.read_holding_registers(register - 1, count, slave=1)
        return rr if rr.isError() else rr.registers

    def test_reads_the_mapped_words(self):
        rms = ITEMS["rms.rms.out"] + 12
        regs = self.read(100, 94)
        self.assertEqual(regs[:4], [word(rms), word(rms + 2), word(rms + 4), word(rms + 6)])
        self.assertEqual(regs[8], word(rms + 5 * 4))  # value 4 is not mapped
        # Register 1000: the low half of the time-stamp seconds of minmax.u_mm.max.
        self.assertEqual(self.read(1000, 1), [word(ITEMS["minmax.u_mm.max"])])
        self.assertEqual(self.read(1100, 1), [word(ITEMS["minmax.u_mm.max"] + 12)])
        ht = ITEMS["meter_standard.meter_p_qdr14.ht"] + 12
        self.assertEqual(self.s.mbpoll(2599, 4), [word(ht + 2 * i) for i in range(4)])
        xsn = ITEMS["xsn_meter.meter100.hightariff"] + 12
        self.assertEqual(self.read(10000 + 350 * 99 + 300, 4), [word(xsn + 2 * i) for i in range(4)])

    def test_unmapped_ranges(self):
        for register, count in ((193, 2), (99, 1), (44996, 1), (850 + 20, 1)):
            with self.subTest(register=register):
                rr = self.read(register, count)
                self.assertTrue(rr.isError())
                self.assertEqual(rr.exception_code, 2)

    def test_writes_reach_the_keys(self):
        self.assertFalse(self.s.client.write_registers(9990 - 1, [1, 0, 7, 0], slave=1).isError())
        self.assertFalse(self.s.client.write_registers(2900 - 1, [0x0000, 0x3F80], slave=1).isError())
        self.assertFalse(self.s.client.write_coil(0, True, slave=1).isError())
        self.assertFalse(self.s.client.write_coils(49, [True, False], slave=1).isError())
        lines = self.s.lines()
        for want in ("remote.xsn_quad_meter_reset.remoteitq.value.input 1",
                     "remote.xsn_meter_logger_reset.remoteitq.value.input 7",
                     "remote.analogout_opt1_1.remotevtq.value.input 1.000000",
                     "coil remote.minmaxreset_uif.remoteetq.event.input 1",
                     "coil remote.digout_base_1.remotebtq.state.input 1",
                     "coil remote.digout_base_2.remotebtq.state.input 0"):
            self.assertIn(want, lines)
        rr = self.s.client.write_registers(9996 - 1, [1, 0], slave=1)
        self.assertEqual(rr.exception_code, 2)

    def test_coils_and_identity(self):
        rr = self.s.client.read_coils(99, 12, slave=1)
        self.assertFalse(rr.isError())
        # Every word of the pattern image at a coil's place is nonzero.
        self.assertEqual(rr.bits[:12], [True] * 12)
        self.assertEqual(raw(self.s.port, b"\x11"), b"\x11\x03\x0e\xff\x00")


class SiblingDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.links = tempfile.TemporaryDirectory()
        os.symlink(os.path.join(LIB_DIR, "libox-mb-characteristics-tkv2600.so.4"),
                   os.path.join(cls.links.name, "libox-mb-characteristics.so.4"))
        cls.s = TableServer(cls.links.name)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.links.cleanup()

    def read(self, register, count):
        rr = self.s.client.read_holding_registers(register - 1, count, slave=1)
        return rr if rr.isError() else rr.registers

    def test_converted_registers(self):
        # 12345.0 x 0.1 as a 64-bit counter, most significant word first.
        self.assertEqual(self.read(20481, 4), [0, 0, 0, 1234])
        self.assertEqual(self.read(20482, 1), [0])
        self.assertEqual(self.read(20484, 1), [1234])
        self.assertEqual(self.s.mbpoll(20504, 32), [0xFFFF] * 32)
        # 12.34 x 10 as uint32.
        self.assertEqual(self.read(23297, 2), [0, 123])
        self.assertEqual(self.read(35073, 3), [0x5232, 0x5620, 0x7374])  # "R2V st"
        rr = self.read(35183, 1)
        self.assertEqual(rr.exception_code, 2)

    def test_switched_off_and_unmapped(self):
        self.assertEqual(raw(self.s.port, b"\x01\x00\x00\x00\x01"), b"\x81\x01")
        self.assertEqual(raw(self.s.port, b"\x0f\x00\x00\x00\x01\x01\x01"), b"\x8f\x01")
        self.assertEqual(raw(self.s.port, struct.pack(">BHHHHB", 23, 20480, 1, 0, 1, 2) + b"\x00\x00"),
                         b"\x97\x01")
        self.assertEqual(raw(self.s.port, struct.pack(">BHH", 6, 20480, 1)), b"\x86\x02")
        self.assertEqual(raw(self.s.port, b"\x11"), b"\x11\x03\x34\xff\x00")


if __name__ == "__main__":
    unittest.main()
