"""The slave stack against real masters: pymodbus, libmodbus (through ctypes),
mbpoll and a raw socket, over TCP on loopback and over RTU on a socat pty pair.

Runs in a network namespace of its own (ctest starts it under unshare -n with
loopback up), so that the server may listen on port 502.
"""

import ctypes
import errno
import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from pymodbus.client import ModbusTcpClient

TCP = os.environ["MB_TEST_SERVER_TCP"]
RTU = os.environ["MB_TEST_SERVER_RTU"]
DEADLINE = 20.0


def wait_for(cond, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, program, *args):
        self.proc = subprocess.Popen([program] + list(args), stdout=subprocess.PIPE)
        r, _, _ = select.select([self.proc.stdout], [], [], DEADLINE)
        line = self.proc.stdout.readline() if r else b""
        if line.strip() != b"ready":
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not start: %r" % line)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def log_lines(path):
    with open(path) as f:
        return [line.split() for line in f.read().splitlines()]


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def raw_request(sock, pdu, tid=0x1234, unit=1):
    sock.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu)
    head = b""
    while len(head) < 7:
        chunk = sock.recv(7 - len(head))
        if not chunk:
            return None
        head += chunk
    length = struct.unpack(">H", head[4:6])[0]
    body = b""
    while len(body) < length - 1:
        chunk = sock.recv(length - 1 - len(body))
        if not chunk:
            return None
        body += chunk
    return head + body


def pdu_of(answer):
    return answer[7:]


LIBMODBUS = ctypes.CDLL("libmodbus.so.5", use_errno=True)
LIBMODBUS.modbus_new_tcp.restype = ctypes.c_void_p
LIBMODBUS.modbus_new_tcp.argtypes = [ctypes.c_char_p, ctypes.c_int]
LIBMODBUS.modbus_new_rtu.restype = ctypes.c_void_p
LIBMODBUS.modbus_new_rtu.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char, ctypes.c_int, ctypes.c_int]
for _f in ("modbus_connect", "modbus_close", "modbus_free", "modbus_set_slave", "modbus_read_registers",
           "modbus_write_register", "modbus_write_registers", "modbus_write_and_read_registers",
           "modbus_read_bits", "modbus_write_bit", "modbus_report_slave_id", "modbus_read_input_registers",
           "modbus_set_response_timeout"):
    getattr(LIBMODBUS, _f).argtypes = None
LIBMODBUS.modbus_connect.argtypes = [ctypes.c_void_p]
LIBMODBUS.modbus_close.argtypes = [ctypes.c_void_p]
LIBMODBUS.modbus_free.argtypes = [ctypes.c_void_p]
LIBMODBUS.modbus_set_slave.argtypes = [ctypes.c_void_p, ctypes.c_int]
LIBMODBUS.modbus_set_response_timeout.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32]
U16P = ctypes.POINTER(ctypes.c_uint16)
U8P = ctypes.POINTER(ctypes.c_uint8)
LIBMODBUS.modbus_read_registers.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, U16P]
LIBMODBUS.modbus_read_input_registers.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, U16P]
LIBMODBUS.modbus_write_register.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint16]
LIBMODBUS.modbus_write_registers.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, U16P]
LIBMODBUS.modbus_write_and_read_registers.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, U16P,
                                                      ctypes.c_int, ctypes.c_int, U16P]
LIBMODBUS.modbus_read_bits.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, U8P]
LIBMODBUS.modbus_write_bit.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
LIBMODBUS.modbus_report_slave_id.argtypes = [ctypes.c_void_p, ctypes.c_int, U8P]
MODBUS_ENOBASE = 112345678


class Master:
    """libmodbus as the master."""

    def __init__(self, ctx):
        self.ctx = ctx
        LIBMODBUS.modbus_set_response_timeout(ctx, 1, 0)
        if LIBMODBUS.modbus_connect(ctx) != 0:
            raise AssertionError("libmodbus cannot connect: errno %d" % ctypes.get_errno())

    @classmethod
    def tcp(cls, port):
        return cls(LIBMODBUS.modbus_new_tcp(b"127.0.0.1", port))

    @classmethod
    def rtu(cls, device, slave):
        m = cls(LIBMODBUS.modbus_new_rtu(device.encode(), 19200, b"N", 8, 1))
        LIBMODBUS.modbus_set_slave(m.ctx, slave)
        return m

    def close(self):
        LIBMODBUS.modbus_close(self.ctx)
        LIBMODBUS.modbus_free(self.ctx)

    def read(self, address, count):
        buf = (ctypes.c_uint16 * count)()
        n = LIBMODBUS.modbus_read_registers(self.ctx, address, count, buf)
        return list(buf) if n == count else ctypes.get_errno() - MODBUS_ENOBASE


class DefaultPortIgnored(unittest.TestCase):
    def test_no_listener_on_502(self):
        server = Server(TCP, "--port", "502", "--ignore-default")
        try:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", 502), timeout=5).close()
        finally:
            server.stop()


class Tcp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.log = os.path.join(cls.tmp.name, "log")
        cls.port = free_port()
        cls.standard = Server(TCP, "--port", "502", "--log", cls.log)
        # The second listener, as the server's second process runs it, with
        # the multiple-coil write switched off.
        cls.additional = Server(TCP, "--port", str(cls.port), "--ignore-default", "--log", cls.log,
                                "--off", "15")

    @classmethod
    def tearDownClass(cls):
        cls.additional.stop()
        cls.standard.stop()
        cls.tmp.cleanup()

    def test_pymodbus_on_both_ports(self):
        for port in (502, self.port):
            c = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
            self.assertTrue(c.connect())
            try:
                rr = c.read_holding_registers(99, 3, slave=1)
                self.assertFalse(rr.isError(), rr)
                self.assertEqual(rr.registers, [100, 101, 102])  # callback address = PDU address + 1
                self.assertFalse(c.write_registers(199, [7, 8], slave=1).isError())
                self.assertEqual(c.read_holding_registers(199, 2, slave=1).registers, [7, 8])
                rc = c.read_coils(0, 4, slave=1)
                self.assertEqual(rc.bits[:4], [False, False, True, False])  # coil 3 is set
            finally:
                c.close()

    def test_report_slave_id_and_transaction_id(self):
        with socket.create_connection(("127.0.0.1", 502), timeout=5) as s:
            self.assertEqual(raw_request(s, b"\x11", tid=0xBEEF, unit=7),
                             b"\xbe\xef\x00\x00\x00\x06\x07\x11\x03\x0e\xff\x00")

    def test_exceptions(self):
        cases = [
            ("input registers", 502, b"\x04\x00\x00\x00\x01", b"\x84\x01"),
            ("discrete inputs", 502, b"\x02\x00\x00\x00\x01", b"\x82\x01"),
            ("no such register", 502, struct.pack(">BHH", 3, 59999, 1), b"\x83\x02"),
            ("busy", 502, struct.pack(">BHH", 3, 49999, 2), b"\x83\x06"),
            ("failure", 502, struct.pack(">BHH", 3, 50999, 1), b"\x83\x04"),
            ("126 registers", 502, struct.pack(">BHH", 3, 0, 126), b"\x83\x03"),
            ("coil value 0x1234", 502, struct.pack(">BHH", 5, 0, 0x1234), b"\x85\x03"),
            ("switched off", self.port, struct.pack(">BHHB", 15, 0, 1, 1) + b"\x01", b"\x8f\x01"),
        ]
        for what, port, pdu, answer in cases:
            with self.subTest(what), socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                self.assertEqual(pdu_of(raw_request(s, pdu)), answer)
        with socket.create_connection(("127.0.0.1", 502), timeout=5) as s:
            self.assertEqual(pdu_of(raw_request(s, struct.pack(">BHHB", 15, 0, 1, 1) + b"\x01")),
                             b"\x0f\x00\x00\x00\x01")

    def test_libmodbus(self):
        m = Master.tcp(self.port)
        try:
            self.assertEqual(m.read(99, 3), [100, 101, 102])
            self.assertEqual(m.read(0, 125)[124], 125)
            out = (ctypes.c_uint16 * 2)(0x1111, 0x2222)
            back = (ctypes.c_uint16 * 3)()
            self.assertEqual(LIBMODBUS.modbus_write_and_read_registers(m.ctx, 9, 2, out, 8, 3, back), 3)
            self.assertEqual(list(back), [9, 0x1111, 0x2222])
            bits = (ctypes.c_uint8 * 7)()
            self.assertEqual(LIBMODBUS.modbus_read_bits(m.ctx, 0, 7, bits), 7)
            self.assertEqual(list(bits), [0, 0, 1, 0, 0, 1, 0])
            self.assertEqual(LIBMODBUS.modbus_write_bit(m.ctx, 0, 1), 1)
            self.assertEqual(LIBMODBUS.modbus_read_bits(m.ctx, 0, 1, bits), 1)
            self.assertEqual(bits[0], 1)
            ident = (ctypes.c_uint8 * 16)()
            self.assertEqual(LIBMODBUS.modbus_report_slave_id(m.ctx, 16, ident), 3)
            self.assertEqual(list(ident[:3]), [0x0E, 0xFF, 0x00])
            self.assertEqual(m.read(59999, 1), 2)  # illegal data address
            buf = (ctypes.c_uint16 * 1)()
            self.assertEqual(LIBMODBUS.modbus_read_input_registers(m.ctx, 0, 1, buf), -1)
            self.assertEqual(ctypes.get_errno() - MODBUS_ENOBASE, 1)
        finally:
            m.close()

    def test_one_process_per_client_new_client_function_first(self):
        clients = [ModbusTcpClient("127.0.0.1", port=p, timeout=5) for p in (502, 502, self.port)]
        marks = []
        try:
            for i, c in enumerate(clients):
                self.assertTrue(c.connect())
                self.assertEqual(c.read_holding_registers(3000 + i, 1, slave=1).registers, [3001 + i])
                marks.append(3001 + i)
        finally:
            for c in clients:
                c.close()
        lines = log_lines(self.log)
        pids = []
        listeners = {str(self.standard.proc.pid), str(self.additional.proc.pid)}
        for mark in marks:
            pid = next(int(l[1]) for l in lines if l[0] == "h" and l[2] == "r" and int(l[3]) == mark)
            # In the client process the child's hook runs first, then the
            # new-client function, then the callbacks.
            own = [l for l in lines if l[1] == str(pid)]
            self.assertEqual(own[:2], [["child", str(pid)], ["client", str(pid)]])
            # The listening process ran its hooks around the fork (its line
            # after the fork may come after the child's answer).
            parent = wait_for(lambda: next((l for l in log_lines(self.log) if l[0] == "parent" and l[2] == str(pid)),
                                           None), "the parent's hook for client process %d" % pid)
            lines = log_lines(self.log)
            self.assertIn(parent[1], listeners)
            self.assertLess(lines.index(["prefork", parent[1]]), lines.index(parent))
            pids.append(pid)
        self.assertEqual(len(set(pids)), 3)
        self.assertNotIn(self.standard.proc.pid, pids)
        self.assertNotIn(self.additional.proc.pid, pids)
        for pid in pids:
            wait_for(lambda: ended(pid), "client process %d to end after its peer closed" % pid)

    def test_mbap_header_checked(self):
        # (what, frame, kept): the frame's header disagrees with it; a good
        # request follows on the same connection. Another protocol's frame is
        # dropped unanswered and the connection kept; a length that does not
        # count the frame's bytes closes the connection unanswered.
        read3 = struct.pack(">BHH", 3, 99, 1)
        cases = [
            ("protocol 1", struct.pack(">HHHB", 0x0101, 1, 6, 1) + read3, True),
            ("protocol 0xFFFF", struct.pack(">HHHB", 0x0101, 0xFFFF, 6, 1) + read3, True),
            ("length one short", struct.pack(">HHHB", 0x0101, 0, 5, 1) + read3, False),
            ("length one over", struct.pack(">HHHB", 0x0101, 0, 7, 1) + read3, False),
            ("length 0", struct.pack(">HHHB", 0x0101, 0, 0, 1) + read3, False),
            ("length 0xFFFF", struct.pack(">HHHB", 0x0101, 0, 0xFFFF, 1) + read3, False),
            ("write of more data than a frame holds",
             struct.pack(">HHHB", 0x0101, 0, 255, 1) + struct.pack(">BHHB", 16, 4999, 125, 250) + b"\x55" * 250,
             False),
            ("write, length short of the data",
             struct.pack(">HHHB", 0x0101, 0, 8, 1) + struct.pack(">BHHBH", 16, 4999, 1, 2, 0x5555), False),
        ]
        for what, frame, kept in cases:
            with self.subTest(what), socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(frame)
                try:
                    good = raw_request(s, read3, tid=0x0202)
                except (ConnectionResetError, BrokenPipeError):
                    good = None
                if kept:
                    # The first answer on the connection is the good request's.
                    self.assertEqual(good, b"\x02\x02\x00\x00\x00\x05\x01\x03\x02\x00\x64")
                else:
                    self.assertIsNone(good)
        # Each client process has its own registers: the log tells whether
        # the miscounted write reached the callback.
        self.assertFalse([l for l in log_lines(self.log) if l[0] == "h" and l[2] == "w" and l[3] == "5000"],
                         "the write of the miscounted frame was made")

    def test_codes_libmodbus_does_not_frame_answer_exception_1(self):
        # libmodbus frames these as the function code alone; the header's
        # length counts the rest. Each is answered exception 1 (illegal
        # function) and the connection serves on: the good read after it
        # is answered. Before, the connection was closed unanswered.
        read3 = struct.pack(">BHH", 3, 99, 1)
        cases = [
            ("read device identification (0x2B/0x0E)", b"\x2b\x0e\x01\x00", b"\xab\x01"),
            ("diagnostics (0x08)", b"\x08\x00\x00\x12\x34", b"\x88\x01"),
            ("read exception status (0x07)", b"\x07", b"\x87\x01"),
            ("an exception code as request (0x83)", b"\x83\x00\x00\x00\x01", b"\x83\x01"),
            ("the longest request", b"\x2b" + b"\x55" * 252, b"\xab\x01"),
        ]
        # (Port 502: the other port's places may still be taken by the
        # client processes of the case with 64 clients.)
        for what, pdu, answer in cases:
            with self.subTest(what), socket.create_connection(("127.0.0.1", 502), timeout=5) as s:
                self.assertEqual(pdu_of(raw_request(s, pdu)), answer)
                self.assertEqual(raw_request(s, read3, tid=0x0202), b"\x02\x02\x00\x00\x00\x05\x01\x03\x02\x00\x64")
        # One byte more than a request holds: closed unanswered, as before.
        with socket.create_connection(("127.0.0.1", 502), timeout=5) as s:
            try:
                self.assertIsNone(raw_request(s, b"\x2b" + b"\x55" * 253))
            except ConnectionResetError:
                pass

    def test_at_most_64_client_processes(self):
        socks = []
        try:
            for i in range(64):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                socks.append(s)
                self.assertEqual(pdu_of(raw_request(s, b"\x11"))[:1], b"\x11")
            extra = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            extra.settimeout(5)
            self.assertEqual(extra.recv(16), b"")  # closed at once
            extra.close()
            socks.pop().close()

            def served():
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.settimeout(5)
                    try:
                        return raw_request(s, b"\x11") is not None
                    except ConnectionResetError:
                        return False
            wait_for(served, "a place to come free")
        finally:
            for s in socks:
                s.close()


class Rtu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.log = os.path.join(cls.tmp.name, "log")
        cls.slave_end = os.path.join(cls.tmp.name, "slave")
        cls.master_end = os.path.join(cls.tmp.name, "master")
        cls.socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + cls.slave_end,
                                      "pty,raw,echo=0,link=" + cls.master_end],
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(cls.slave_end) and os.path.exists(cls.master_end), "the pty pair")
        cls.server = Server(RTU, "--device", cls.slave_end, "--address", "14", "--log", cls.log)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.socat.terminate()
        cls.socat.wait()
        cls.tmp.cleanup()

    def mbpoll(self, *args):
        return subprocess.run(["mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-o", "1", "-1"]
                              + list(args) + [self.master_end],
                              capture_output=True, text=True, timeout=30)

    def test_mbpoll_reads_holding_registers(self):
        r = self.mbpoll("-a", "14", "-t", "4", "-r", "100", "-c", "3")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for reg in (100, 101, 102):
            self.assertIn("[%d]: \t%d" % (reg, reg), r.stdout)

    def test_silent_for_other_addresses(self):
        before = len(log_lines(self.log))
        r = self.mbpoll("-a", "15", "-t", "4", "-r", "100", "-c", "1")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("timed out", (r.stdout + r.stderr).lower())
        self.assertEqual(len(log_lines(self.log)), before)
        # The next request for this slave is answered: the frame after one
        # for another address is not taken for that slave's answer.
        r = self.mbpoll("-a", "14", "-t", "4", "-r", "100", "-c", "1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("[100]: \t100", r.stdout)

    def test_broadcast_writes_without_an_answer(self):
        m = Master.rtu(self.master_end, 0)
        try:
            # This libmodbus waits for an answer to a broadcast too: none comes.
            self.assertEqual(LIBMODBUS.modbus_write_register(m.ctx, 9, 0x4242), -1)
            self.assertEqual(ctypes.get_errno(), errno.ETIMEDOUT)
            LIBMODBUS.modbus_set_slave(m.ctx, 14)
            wait_for(lambda: any(l[0] == "h" and l[2] == "w" and l[3] == "10" for l in log_lines(self.log)),
                     "the broadcast write")
            self.assertEqual(m.read(9, 1), [0x4242])
            ident = (ctypes.c_uint8 * 16)()
            self.assertEqual(LIBMODBUS.modbus_report_slave_id(m.ctx, 16, ident), 3)
            self.assertEqual(list(ident[:3]), [0x0E, 0xFF, 0x00])
        finally:
            m.close()


class RtuLineBack(unittest.TestCase):
    def test_a_line_that_hangs_up_is_served_again_once_it_is_back(self):
        # socat ends (the line hangs up) and a new socat makes the pair again
        # under the same names: the server opens the line again and answers.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        slave_end = os.path.join(tmp.name, "slave")
        master_end = os.path.join(tmp.name, "master")

        def line():
            p = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + slave_end, "pty,raw,echo=0,link=" + master_end],
                                 stderr=subprocess.DEVNULL)
            self.addCleanup(p.wait)
            self.addCleanup(p.terminate)
            wait_for(lambda: os.path.exists(slave_end) and os.path.exists(master_end), "the pty pair")
            return p

        def mbpoll():
            return subprocess.run(["mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-o", "1", "-1", "-a", "14",
                                   "-t", "4", "-r", "100", "-c", "1", master_end],
                                  capture_output=True, text=True, timeout=30)
        first = line()
        server = Server(RTU, "--device", slave_end, "--address", "14")
        self.addCleanup(server.stop)
        self.assertEqual(mbpoll().returncode, 0)
        first.terminate()
        first.wait()
        wait_for(lambda: not os.path.exists(slave_end), "the first pair to go")
        line()
        wait_for(lambda: mbpoll().returncode == 0, "an answer on the line that is back")
        self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    unittest.main()
