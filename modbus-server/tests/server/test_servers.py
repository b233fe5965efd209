"""The Modbus servers end to end: the TCP server (supervisor and its two
server processes) and the RTU server over a socat pty pair, against the
process-image fixture and a mock of the main program's bus service, with
real masters (pymodbus, mbpoll). Runs on a private bus in private network,
IPC and mount namespaces, so port 502 and /dev/shm are this test's own."""
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from pymodbus.client import ModbusSerialClient, ModbusTcpClient

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ["OX_COREIO_TESTS"])
sys.path.insert(0, HERE)
from test_coreio_fixture import Fixture, Mock  # noqa: E402

TCP = os.environ["OX_MB_SERVER_TCP"]
RTU = os.environ["OX_MB_SERVER_RTU"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
LIB_DIR = os.environ["OX_MB_LIB_DIR"]
TRACK_SRC = os.environ["OX_DEPLOY_SRC"]
STRINGS = "FreeModbusImage_R2V_Strings"
INCOMPLETE_DIR = os.environ["OX_MB_INCOMPLETE_DIR"]
FREE_IMAGE_MAKER = os.environ["OX_FREE_IMAGE_MAKER"]
CLOCK_SHIFT = os.environ["OX_CLOCK_SHIFT"]
FREE_WRITABLE = os.environ["OX_MB_FREE_WRITABLE"]
BAD_VARIANT = os.environ["OX_MB_BAD_VARIANT"]
HEADER = 104  # MbShmStruct on this host: the data start


def linked(target):
    """A library directory in which the table library's name is the given
    library."""
    d = tempfile.mkdtemp(prefix="mblib.")
    os.symlink(target, os.path.join(d, "libox-mb-characteristics.so.4"))
    return d


def raw(port, pdu, unit=1):
    """One request's PDU over a fresh connection; the answer's PDU."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(struct.pack(">HHHB", 7, 0, len(pdu) + 1, unit) + pdu)
        head = b""
        while len(head) < 7:
            chunk = sock.recv(7 - len(head))
            if not chunk:
                raise AssertionError("connection closed without an answer")
            head += chunk
        length = struct.unpack(">H", head[4:6])[0] - 1
        body = b""
        while len(body) < length:
            chunk = sock.recv(length - len(body))
            if not chunk:
                raise AssertionError("connection closed in the answer")
            body += chunk
        return body


def thread_names(pid):
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def server_pids(log, suffix):
    """The process ids that logged the line ending in suffix."""
    import re
    return [int(m) for m in re.findall(r"\[(\d+)\] \[Configuration\] [^\n]*" + re.escape(suffix), log)]


def wait_for(cond, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


class Root:
    """A root of the instrument's paths with the store's user file."""

    def __init__(self, values, lib_dir=LIB_DIR):
        self.lib_dir = lib_dir
        self.dir = tempfile.mkdtemp(prefix="mbservers.")
        os.makedirs(self.path("/etc/ox/config"))
        with open(self.path("/etc/ox/config/user.json"), "w") as f:
            json.dump({"format": 1, "values": values}, f)

    def path(self, p):
        return os.path.join(self.dir, p.lstrip("/"))

    def env(self):
        return dict(os.environ, OX_ROOT=self.dir, XDG_CONFIG_HOME=self.path("/xdg"),
                    XDG_CONFIG_DIRS=self.path("/xdg"), LD_LIBRARY_PATH=self.lib_dir)

    def set(self, key, value):
        subprocess.run([CONFIG_TOOL, "set", key, str(value)], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Server:
    def __init__(self, program, root, track=True, env=None, cwd=None):
        self.log_path = root.path("/%s.log" % os.path.basename(program))
        self.log_file = open(self.log_path, "ab")
        args = [program]
        if track:
            args += ["--track", os.path.join(TRACK_SRC, os.path.basename(program) + ".trackconfig.xml")]
        self.proc = subprocess.Popen(args, env=env or root.env(), stdout=self.log_file, stderr=subprocess.STDOUT,
                                     cwd=cwd)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def expect(self, text, count=1, timeout=60):
        if not wait_for(lambda: self.log().count(text) >= count or self.proc.poll() is not None, timeout):
            raise AssertionError("no %r in:\n%s" % (text, self.log()[-4000:]))
        if self.log().count(text) < count:
            raise AssertionError("ended without %r:\n%s" % (text, self.log()[-4000:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            code = self.proc.wait(timeout=60)
        else:
            code = self.proc.returncode
        self.log_file.close()
        return code


def pids_of(program, root):
    """The processes of the program started on the root (other tests may
    run the same program at the same time)."""
    out = subprocess.run(["pgrep", "-f", "^" + program], capture_output=True, text=True).stdout
    pids = []
    for p in out.split():
        try:
            with open("/proc/%s/environ" % p, "rb") as f:
                if ("OX_ROOT=" + root.dir).encode() in f.read().split(b"\0"):
                    pids.append(int(p))
        except OSError:
            pass
    return sorted(pids)


def regs(words):
    return list(words)


class ImageCase(unittest.TestCase):
    """A case with the process-image fixture and the mock of the main
    program's bus service on it, each stopped after the case."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.image = Fixture()
        self.addCleanup(self.image.stop)
        self.mock = Mock(self.image.key, self.tmp.name)
        self.addCleanup(self.mock.stop)

    def rtu_line(self, root):
        """A socat pty pair in the root: the server's line /dev/ttyO1 and the
        master's end /dev/master, there once the call returns."""
        os.makedirs(root.path("/dev"))
        pty = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + root.path("/dev/ttyO1"),
                                "pty,raw,echo=0,link=" + root.path("/dev/master")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(pty.wait)
        self.addCleanup(pty.terminate)
        self.assertTrue(wait_for(lambda: os.path.exists(root.path("/dev/ttyO1")) and
                                 os.path.exists(root.path("/dev/master"))))


class ModbusServersTest(ImageCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(self.unlink_images)

    def assertStopsCleanly(self, server):
        """SIGTERM ends the server with exit code 0; its log's end otherwise."""
        code = server.stop()
        self.assertEqual(code, 0, server.log()[-6000:])

    def unlink_images(self):
        for name in os.listdir("/dev/shm"):
            if name.startswith("FreeModbusImage_"):
                os.unlink(os.path.join("/dev/shm", name))

    def tcp(self, values, lib_dir=LIB_DIR):
        root = Root(values, lib_dir)
        self.addCleanup(shutil.rmtree, root.dir, True)
        server = Server(TCP, root)
        self.addCleanup(server.stop)
        server.expect("Modbus protocol stack initialized successfully (port 502)")
        return root, server

    def client(self, port):
        c = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        return c

    def test_reads_and_writes_on_both_ports(self):
        self.assertEqual(self.image.command("set rms.rms.out 1.0 5", "stored"), "stored 1")
        root, server = self.tcp({"networking.lan.MbTcpPort": 1502})
        server.expect("Modbus protocol stack initialized successfully (port 1502)")
        # This device's table maps no free image.
        self.assertNotIn("Create/open shm", server.log())
        for port in (502, 1502):
            with self.subTest(port=port):
                # mbpoll's own 1 s for an answer is short for a sanitized
                # server that forks a client process on a busy machine.
                r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-t", "4:float", "-r", "100",
                                    "-c", "1", "-o", "10", "-1", "127.0.0.1"],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("[100]: \t1", r.stdout.replace(" ", " "))
                c = self.client(port)
                got = c.read_holding_registers(99, count=2, slave=1)
                self.assertFalse(got.isError(), got)
                self.assertEqual(got.registers, [0x0000, 0x3F80])

        # Every new connection gets its own client process, forked from the
        # port's server process; each one's first request is answered, on
        # both ports in turn (the two server processes share nothing that a
        # wake-up could be lost through).
        for i in range(30):
            port = (502, 1502)[i % 2]
            with self.subTest(connection=i, port=port):
                fresh = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
                self.assertTrue(fresh.connect())
                got = fresh.read_holding_registers(99, count=2, slave=1)
                fresh.close()
                self.assertFalse(got.isError(), got)
                self.assertEqual(got.registers, [0x0000, 0x3F80])

        c = self.client(502)
        # Writes: whole values only, on their boundaries, to what the table
        # names; each becomes one setter call of the main program.
        cases = [
            ("one register of a float", lambda: c.write_register(9989, 1, slave=1), 2,
             "Invalid number of registers (only entire data types)"),
            ("from the second register", lambda: c.write_registers(9990, [0, 0], slave=1), 2,
             "Invalid start address (boundary of data type required)"),
            ("coil beyond the table", lambda: c.write_coil(57, True, slave=1), 2, None),
            ("register beyond the table", lambda: c.write_registers(9995, [0, 0], slave=1), 2, None),
        ]
        for name, call, code, text in cases:
            with self.subTest(name):
                before = len(self.mock.recorded())
                answer = call()
                self.assertTrue(answer.isError(), answer)
                self.assertEqual(answer.exception_code, code)
                if text:
                    server.expect(text)
                self.assertEqual(self.mock.recorded()[before:], [])

        before = len(self.mock.recorded())
        self.assertFalse(c.write_registers(9989, [1234, 0], slave=1).isError())
        self.assertEqual(self.mock.recorded()[before:], [["setITQ", "remote.xsn_quad_meter_reset.remoteitq", 1234]])
        before = len(self.mock.recorded())
        self.assertFalse(c.write_coil(0, False, slave=1).isError())
        self.assertEqual(self.mock.recorded()[before:], [])
        self.assertFalse(c.write_coil(0, True, slave=1).isError())
        self.assertEqual(self.mock.recorded()[before:], [["setETQ", "remote.minmaxreset_uif.remoteetq"]])

    def test_sigterm_to_the_supervisor_ends_all_three(self):
        root, server = self.tcp({"networking.lan.MbTcpPort": 502})
        server.expect("Modbus protocol stack initialized successfully (no listener port)")
        c = self.client(502)
        self.assertFalse(c.read_holding_registers(99, count=2, slave=1).isError())
        self.assertStopsCleanly(server)
        self.assertEqual(server.log().count("Terminating with exit code 0"), 3, server.log())
        self.assertTrue(wait_for(lambda: pids_of(TCP, root) == []), pids_of(TCP, root))

    def test_sigterm_while_waiting_for_the_main_program_ends_the_server(self):
        # No command services on the bus: the main program is not there,
        # and each server waits for its image (in a child process).
        self.mock.stop()
        root = Root({"rs485.communication1.Baudrate": 9600, "rs485.communication1.Parity": 0,
                     "rs485.communication1.StopBits": 1, "rs485.communication1.MbAddress": 1})
        self.addCleanup(shutil.rmtree, root.dir, True)
        for program in (TCP, RTU):
            with self.subTest(program=os.path.basename(program)):
                server = Server(program, root)
                self.addCleanup(server.stop)
                server.expect("Starting")
                # The waiting child is there (the server and its child).
                self.assertTrue(wait_for(lambda: len(pids_of(program, root)) >= 2), pids_of(program, root))
                self.assertEqual(server.stop(), 0, server.log())
                self.assertIn("Stopped while waiting for the main program's process image", server.log())
                self.assertIn("Terminating with exit code 0", server.log())
                self.assertNotIn("ERROR", server.log())
                self.assertTrue(wait_for(lambda: pids_of(program, root) == []), pids_of(program, root))

    def test_more_writes(self):
        root, server = self.tcp({"networking.lan.MbTcpPort": 502})
        c = self.client(502)
        # Coils 1 to 3 set while the main program refuses the second event:
        # the first is set, the answer is exception 4, the third not sent.
        self.mock.answer({"remote.minmaxreset_pqs.remoteetq": 1})
        before = len(self.mock.recorded())
        answer = c.write_coils(0, [True, True, True], slave=1)
        self.assertTrue(answer.isError(), answer)
        self.assertEqual(answer.exception_code, 4)
        self.assertEqual(self.mock.recorded()[before:], [["setETQ", "remote.minmaxreset_uif.remoteetq"],
                                                         ["setETQ", "remote.minmaxreset_pqs.remoteetq"]])
        self.mock.answer({})
        # Without the main program's service a new client's access object
        # is not connected: exception 6, nothing sent.
        self.mock.stop()
        fresh = ModbusTcpClient("127.0.0.1", port=502, timeout=5)
        self.assertTrue(fresh.connect())
        self.addCleanup(fresh.close)
        for name, call in (("read", lambda: fresh.read_holding_registers(99, count=2, slave=1)),
                           ("write", lambda: fresh.write_registers(9989, [1, 0], slave=1))):
            with self.subTest(name):
                answer = call()
                self.assertTrue(answer.isError(), answer)
                self.assertEqual(answer.exception_code, 6)
        self.mock = Mock(self.image.key, self.tmp.name)
        self.addCleanup(self.mock.stop)

    def test_start_up_failures(self):
        incomplete = linked(os.path.join(INCOMPLETE_DIR, "libox-mb-characteristics-incomplete.so"))
        self.addCleanup(shutil.rmtree, incomplete, True)
        root = Root({"rs485.communication1.Baudrate": 9600, "rs485.communication1.Parity": 0,
                     "rs485.communication1.StopBits": 1, "rs485.communication1.MbAddress": 1})
        self.addCleanup(shutil.rmtree, root.dir, True)
        cases = [
            # No track configuration anywhere: the file lookup's messages on
            # standard error, nothing logged.
            ("no track file", TCP, dict(root.env()), False,
             ["Configuration file not found: ox-modbus-server-tcp.trackconfig.xml",
              "or specify file with command line argument: track"], "Starting"),
            ("a library lacking an export", TCP, dict(root.env(), LD_LIBRARY_PATH=incomplete), True,
             ["FATAL", 'Cannot resolve symbol "gMbFreeCoilGroupsRW"', "undefined symbol: gMbFreeCoilGroupsRW",
              "Terminating with exit code 1"], None),
            ("no serial device", RTU, dict(root.env()), True,
             ["ERROR", "Cannot find the device driver '/dev/ttyO1'", "Terminating with exit code 1"], None),
        ]
        for name, program, env, track, texts, absent in cases:
            with self.subTest(name):
                args = [program]
                if track:
                    args += ["--track", os.path.join(TRACK_SRC, os.path.basename(program) + ".trackconfig.xml")]
                r = subprocess.run(args, env=env, cwd=root.dir, capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                for text in texts:
                    self.assertIn(text, r.stdout + r.stderr)
                if absent:
                    self.assertNotIn(absent, r.stdout + r.stderr)

    def test_sibling_library_and_its_free_image(self):
        lib = linked(os.path.join(LIB_DIR, "libox-mb-characteristics-tkv2600.so.4"))
        self.addCleanup(shutil.rmtree, lib, True)
        self.image.command("set sys.modbus_reserve.zero_dtq 12345.0", "stored")
        root, server = self.tcp({"networking.lan.MbTcpPort": 502}, lib)
        server.expect("Create/open shm %s with size 324 (104+220)" % STRINGS)
        path = "/dev/shm/" + STRINGS
        st = os.stat(path)
        self.assertEqual(st.st_size, 324)
        self.assertIn(stat.S_IMODE(st.st_mode), (0o600, 0o660))
        with open(path, "r+b") as f:
            header = f.read(HEADER)
            # Segment number 1 at 92, read-only byte 0 at 96.
            self.assertEqual(struct.unpack("<I", header[92:96])[0], 1)
            self.assertEqual(header[96], 0)
            # The main program's writer: the data, and the read-only byte.
            f.seek(HEADER)
            f.write(b"R2V strings")
            f.seek(96)
            f.write(b"\x01")
        cases = [
            ("FC 1 off", struct.pack(">BHH", 1, 0, 1), b"\x81\x01"),
            ("FC 5 off", struct.pack(">BHH", 5, 0, 0xFF00), b"\x85\x01"),
            ("FC 15 off", b"\x0f\x00\x00\x00\x01\x01\x01", b"\x8f\x01"),
            ("FC 23 off", struct.pack(">BHHHHB", 23, 20480, 1, 0, 1, 2) + b"\x00\x00", b"\x97\x01"),
            ("slave id", b"\x11", b"\x11\x03\x34\xff\x00"),
            ("a write", struct.pack(">BHH", 6, 20480, 1), b"\x86\x02"),
            ("counter, most significant word first", struct.pack(">BHH", 3, 20480, 4),
             b"\x03\x08" + struct.pack(">4H", 0, 0, 0, 0x04D2)),
            ("fillers", struct.pack(">BHH", 3, 20504, 32), b"\x03\x40" + b"\xff" * 64),
            ("strings image", struct.pack(">BHH", 3, 35072, 2), b"\x03\x04R2V "),
            ("behind the strings", struct.pack(">BHH", 3, 35182, 1), b"\x83\x02"),
        ]
        for name, pdu, want in cases:
            with self.subTest(name):
                self.assertEqual(raw(502, pdu), want)
        self.assertStopsCleanly(server)

        # A second start keeps header, number and data. It reads the wall
        # clock an hour ahead of the kernel's (as if the clock had been set
        # back an hour after each deadline was taken): its waits for the
        # image's lock below are bounded all the same.
        shifted = dict(root.env(), LD_PRELOAD=CLOCK_SHIFT, OX_TEST_REALTIME_SHIFT="3600",
                       ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        server = Server(TCP, root, env=shifted)
        self.addCleanup(server.stop)
        # (the log file is the first start's, appended)
        server.expect("Modbus protocol stack initialized successfully (port 502)", count=2)
        server.expect("Create/open shm %s with size 324 (104+220)" % STRINGS, count=2)
        with open(path, "rb") as f:
            header = f.read(HEADER + 4)
        self.assertEqual(struct.unpack("<I", header[92:96])[0], 1)
        self.assertEqual(header[96], 1)
        self.assertEqual(header[HEADER:], b"R2V ")

        # A holder of the image's lock that is killed does not block the
        # next reader; one that holds it makes a read answer exception 6.
        holder = subprocess.Popen([FREE_IMAGE_MAKER, "hold", STRINGS], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

        def end_holder():
            if holder.poll() is None:
                holder.kill()
            holder.wait()
            holder.stdin.close()
            holder.stdout.close()
        self.addCleanup(end_holder)
        self.assertEqual(holder.stdout.readline().strip(), "locked")
        self.assertEqual(raw(502, struct.pack(">BHH", 3, 35072, 2)), b"\x83\x06")
        holder.kill()
        holder.wait()
        self.assertEqual(raw(502, struct.pack(">BHH", 3, 35072, 2)), b"\x03\x04R2V ")
        server.expect("The holder of a free image's lock died")
        self.assertEqual(raw(502, struct.pack(">BHH", 3, 35072, 2)), b"\x03\x04R2V ")

    def test_a_variant_read_whose_converter_fills_nothing_answers_an_exception(self):
        # Registers 200-201 of the tests' inconsistent library: the second
        # entry fills no register.
        lib = linked(BAD_VARIANT)
        self.addCleanup(shutil.rmtree, lib, True)
        _, server = self.tcp({"networking.lan.MbTcpPort": 502}, lib)
        server.expect("Create/open shm FreeModbusImage_Test_Variant")
        with open("/dev/shm/FreeModbusImage_Test_Variant", "r+b") as f:
            f.seek(HEADER)
            f.write(struct.pack(">H", 0x4321))  # the raw copy sends the bytes as they stand
        # The consistent part alone reads.
        self.assertEqual(raw(502, struct.pack(">BHH", 3, 199, 1)), struct.pack(">BBH", 3, 2, 0x4321))
        # Both registers: a device failure (exception 4), never unwritten bytes.
        for _ in range(3):
            self.assertEqual(raw(502, struct.pack(">BHH", 3, 199, 2)), bytes([0x83, 4]))
        # Each connection is a client process of its own: each logs its first.
        server.expect("Register table converter filled no register at address 200 (1 times)", 3)
        self.assertEqual(server.log().count("filled no register"), 3, server.log()[-3000:])

    def test_writable_free_group_and_the_read_only_byte(self):
        # The tests' table library: registers 100-103 on bytes 0-7 and coils
        # 10-12 on bytes 8-13 of the free image "Test_Writable" (16 bytes);
        # register (coil) n is PDU address n - 1.
        lib = linked(FREE_WRITABLE)
        self.addCleanup(shutil.rmtree, lib, True)
        _, server = self.tcp({"networking.lan.MbTcpPort": 502}, lib)
        name = "FreeModbusImage_Test_Writable"
        server.expect("Create/open shm %s with size 120 (104+16)" % name)
        path = "/dev/shm/" + name
        # The writer's data (host-order words) and coil 11 set.
        data = struct.pack("<4H3H", 0x1234, 0x5678, 0x9ABC, 0xDEF0, 0, 1, 0) + b"\0\0"
        with open(path, "r+b") as f:
            f.seek(HEADER)
            f.write(data)
            f.seek(96)
            f.write(b"\x01")

        def image():
            with open(path, "rb") as f:
                f.seek(HEADER)
                return f.read(16)
        read_regs = struct.pack(">BHH", 3, 99, 4)
        read_coils = struct.pack(">BHH", 1, 9, 3)
        writes = [
            ("FC 6", struct.pack(">BHH", 6, 100, 0xBEEF), struct.pack("<H", 0xBEEF), 2),
            ("FC 16", struct.pack(">BHHB2H", 16, 101, 2, 4, 0x0102, 0x0304), struct.pack("<2H", 0x0102, 0x0304), 4),
            ("FC 5", struct.pack(">BHH", 5, 9, 0xFF00), struct.pack("<H", 1), 8),
            ("FC 15", struct.pack(">BHHBB", 15, 9, 3, 1, 0b100), struct.pack("<3H", 0, 0, 1), 8),
        ]
        # Read-only: every write answers exception 2 and changes nothing;
        # the reads work.
        for label, pdu, _, _ in writes:
            with self.subTest("read-only", write=label):
                self.assertEqual(raw(502, pdu), bytes([pdu[0] | 0x80, 2]))
                self.assertEqual(image(), data)
        self.assertEqual(raw(502, read_regs), b"\x03\x08" + struct.pack(">4H", 0x1234, 0x5678, 0x9ABC, 0xDEF0))
        self.assertEqual(raw(502, read_coils), b"\x01\x01\x02")

        # Writable: each write lands in the image, and reads show it.
        with open(path, "r+b") as f:
            f.seek(96)
            f.write(b"\x00")
        for label, pdu, stored, at in writes:
            with self.subTest("writable", write=label):
                self.assertEqual(raw(502, pdu), pdu[:5])
                self.assertEqual(image()[at:at + len(stored)], stored)
        self.assertEqual(raw(502, read_regs), b"\x03\x08" + struct.pack(">4H", 0x1234, 0xBEEF, 0x0102, 0x0304))
        self.assertEqual(raw(502, read_coils), b"\x01\x01\x04")
        self.assertStopsCleanly(server)

    def test_configuration_changes(self):
        root, server = self.tcp({"networking.lan.MbTcpPort": 1502})
        server.expect("Modbus protocol stack initialized successfully (port 1502)")
        extra = server_pids(server.log(), "(port 1502)")[0]
        self.assertTrue(wait_for(lambda: "PollThrd 1502" in thread_names(extra)), thread_names(extra))
        root.set("networking.lan.MbTcpPort", 1503)
        server.expect("Modbus protocol stack initialized successfully (port 1503)")
        self.assertTrue(wait_for(lambda: "PollThrd 1503" in thread_names(extra)), thread_names(extra))
        self.assertFalse(self.client_refused(1503))
        self.assertTrue(self.client_refused(1502))
        # Another key of the group: the settings are unchanged, nothing else.
        root.set("networking.lan.DNS1", "192.168.100.53")
        server.expect("initializeStack(): The settings are unchanged")
        self.assertFalse(self.client_refused(1503))
        # A port in use, and one above 65,535: refused, 1503 still served.
        import socket
        busy = socket.socket()
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("0.0.0.0", 1504))
        busy.listen(1)
        self.addCleanup(busy.close)
        for n, (port, text) in enumerate(((1504, "Cannot initialize the Modbus protocol stack (port 1504)"),
                                          (66038, "Cannot initialize the Modbus protocol stack (port 66038)"))):
            with self.subTest(port=port):
                root.set("networking.lan.MbTcpPort", port)
                server.expect(text)
                server.expect("The previous settings (port 1503) are served again", count=n + 1)
                self.assertFalse(self.client_refused(1503))
        self.assertIn("PollThrd 1503", thread_names(extra))

    def client_refused(self, port):
        """True when the port takes no connection; else one read is answered."""
        import socket
        try:
            answer = raw(port, struct.pack(">BHH", 3, 99, 2))
        except ConnectionRefusedError:
            return True
        except socket.timeout:
            raise AssertionError("port %d took the connection but did not answer" % port)
        self.assertEqual(answer[:2], b"\x03\x04")
        return False

    def held_connection(self, port):
        """A connection whose client process has answered one request."""
        import socket
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall(struct.pack(">HHHB", 1, 0, 6, 1) + struct.pack(">BHH", 3, 99, 2))
        self.assertEqual(sock.recv(64)[7:9], b"\x03\x04")
        return sock

    def assertClosedByServer(self, sock, what):
        """The connection's client process has ended: the peer closes it."""
        sock.settimeout(30)
        try:
            self.assertEqual(sock.recv(64), b"", what)
        except ConnectionResetError:
            pass

    def test_a_server_process_that_ends_is_started_again(self):
        """Ended from outside (SIGTERM, SIGKILL): the supervisor logs it and
        starts the server again, whose port is served again; the other port
        is served throughout. The client processes of the server that ended
        end with it. Before, the port stayed unserved until the service was
        restarted, and a killed server's client processes outlived it and
        the service's stop."""
        root, server = self.tcp({"networking.lan.MbTcpPort": 1502})
        server.expect("Modbus protocol stack initialized successfully (port 1502)")
        for n, (signo, end) in enumerate(((signal.SIGTERM, "exit code 0"), (signal.SIGKILL, "signal 9 (Killed)"))):
            with self.subTest(signal=signo):
                standard = server_pids(server.log(), "(port 502)")[-1]
                held = self.held_connection(502)
                os.kill(standard, signo)
                self.assertClosedByServer(held, "the client process of the ended server")
                server.expect("Server process %d (port 502) ended with %s; it is started again in 1 s"
                              % (standard, end))
                server.expect("Modbus protocol stack initialized successfully (port 502)", count=n + 2)
                restarted = server_pids(server.log(), "(port 502)")[-1]
                self.assertNotEqual(restarted, standard)
                server.expect("Server process %d (port 502) serves again after 1 restart" % restarted)
                self.assertTrue(wait_for(lambda: not self.client_refused(502)), server.log()[-3000:])
                self.assertFalse(self.client_refused(1502))
        self.assertIsNone(server.proc.poll())
        self.assertStopsCleanly(server)
        # The two servers of the end and the supervisor; the one ended by
        # SIGTERM before.
        self.assertEqual(server.log().count("Terminating with exit code 0"), 4, server.log()[-3000:])
        self.assertTrue(wait_for(lambda: pids_of(TCP, root) == []), pids_of(TCP, root))

    def test_a_stop_in_the_moment_of_a_fork_is_a_clean_stop(self):
        """The termination comes between the supervisor's look at a pending
        stop and the fork of a server: the server inherits the stop and
        ends with it at once, which is no failure of the server."""
        root = Root({"networking.lan.MbTcpPort": 1502})
        self.addCleanup(shutil.rmtree, root.dir, True)
        env = root.env()
        env["OX_MODBUS_TERM_AT_FORK"] = "1"
        server = Server(TCP, root, env=env)
        self.addCleanup(server.stop)
        self.assertEqual(server.proc.wait(timeout=60), 0, server.log()[-3000:])
        self.assertNotIn("ERROR", server.log())
        self.assertTrue(wait_for(lambda: pids_of(TCP, root) == []), pids_of(TCP, root))

    def test_port_502_taken_at_the_start(self):
        """The server of port 502 cannot listen: it ends, and is started
        again with a longer wait each time, logged once; once the port is
        free it serves. A stop while it fails ends the supervisor with 1."""
        import socket
        for freed in (True, False):
            with self.subTest(freed=freed):
                busy = socket.socket()
                # A connection that a server's client process closed (as the
                # ones of a killed server are) leaves port 502 in TIME_WAIT:
                # that takes no listener's place.
                busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                busy.bind(("0.0.0.0", 502))
                busy.listen(1)
                self.addCleanup(busy.close)
                root = Root({"networking.lan.MbTcpPort": 1502})
                self.addCleanup(shutil.rmtree, root.dir, True)
                server = Server(TCP, root)
                self.addCleanup(server.stop)
                server.expect("Modbus protocol stack initialized successfully (port 1502)")
                server.expect("(port 502) ended with exit code 1; it is started again in 1 s")
                # The second try fails too: 2 s to the third, logged below ERROR.
                server.expect("Cannot initialize the Modbus protocol stack (port 502)", count=2)
                self.assertEqual(server.log().count("ended with exit code 1; it is started again"), 1,
                                 server.log()[-3000:])
                self.assertFalse(self.client_refused(1502))
                if freed:
                    busy.close()
                    server.expect("(port 502) serves again after ")
                    self.assertFalse(self.client_refused(502))
                    self.assertStopsCleanly(server)
                else:
                    self.assertEqual(server.stop(), 1, server.log()[-3000:])
                    # In its wait, started again and not yet ended, or
                    # ended and not yet seen: one line names it.
                    self.assertRegex(server.log(), r"The server process of port 502 (is not running: it ended|has "
                                                   r"not served since it ended) [0-9]+ times|\(port 502\) ended "
                                                   r"with exit code 1 on its stop")
                    self.assertIn("[root] Terminating with exit code 1", server.log())
                    busy.close()
                self.assertTrue(wait_for(lambda: pids_of(TCP, root) == []), pids_of(TCP, root))

    def test_the_service_under_runit(self):
        """The service as the instrument runs it: runsv starts the installed
        run script. A killed server is started again by the supervisor; a
        killed supervisor takes its servers with it, and runsv starts the
        service again; either way port 502 is served again. sv stop ends it
        cleanly."""
        root = Root({"networking.lan.MbTcpPort": 1502})
        self.addCleanup(shutil.rmtree, root.dir, True)
        os.makedirs(root.path("/etc/ox"), exist_ok=True)
        shutil.copy(os.path.join(TRACK_SRC, "ox-modbus-server-tcp.trackconfig.xml"), root.path("/etc/ox"))
        service = root.path("/service/ox-modbus-server-tcp")
        os.makedirs(service)
        shutil.copy(os.path.join(TRACK_SRC, "sv", "ox-modbus-server-tcp", "run"), service)
        log_path = root.path("/service.log")
        log_file = open(log_path, "ab")
        self.addCleanup(log_file.close)
        env = dict(root.env(), OX_MODBUS_SERVER_TCP=TCP, OX_MB_LIB_DIR=LIB_DIR)
        runsv = subprocess.Popen(["runsv", service], env=env, stdout=log_file, stderr=subprocess.STDOUT)

        def log():
            with open(log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")

        def sv(*args):
            return subprocess.run(["sv"] + list(args) + [service], capture_output=True, text=True, timeout=60)

        def end_runsv():
            if runsv.poll() is None:
                sv("force-stop")
                sv("exit")
                runsv.wait(timeout=60)
        self.addCleanup(end_runsv)

        def served(count):
            ok = wait_for(lambda: log().count("Modbus protocol stack initialized successfully (port 502)") >= count
                          and not self.client_refused(502))
            self.assertTrue(ok, log()[-3000:])
        served(1)
        supervisor = int(re.search(r"^run: \S+: \(pid (\d+)\)", sv("status").stdout).group(1))
        os.kill(server_pids(log(), "(port 502)")[-1], signal.SIGKILL)
        served(2)
        self.assertIn("ended with signal 9 (Killed); it is started again in 1 s", log())
        self.assertEqual(int(re.search(r"\(pid (\d+)\)", sv("status").stdout).group(1)), supervisor)

        # A killed supervisor takes its servers and their client processes.
        held = self.held_connection(1502)
        servers = [p for p in pids_of(TCP, root) if p != supervisor]
        os.kill(supervisor, signal.SIGKILL)
        self.assertClosedByServer(held, "the client process of a server of the killed supervisor")
        served(3)
        self.assertTrue(wait_for(lambda: not set(servers) & set(pids_of(TCP, root))), (servers, pids_of(TCP, root)))
        self.assertNotEqual(int(re.search(r"\(pid (\d+)\)", sv("status").stdout).group(1)), supervisor)

        self.assertEqual(sv("-w", "30", "stop").returncode, 0, log()[-3000:])
        self.assertTrue(sv("status").stdout.startswith("down: "))
        self.assertTrue(wait_for(lambda: pids_of(TCP, root) == []), pids_of(TCP, root))
        self.assertTrue(log().rstrip().endswith("[root] Terminating with exit code 0"), log()[-3000:])

    def test_short_connections_while_the_main_thread_logs(self):
        self.assertEqual(self.image.command("set rms.rms.out 1.0", "stored"), "stored 1")
        root, server = self.tcp({"networking.lan.MbTcpPort": 1502})
        server.expect("Modbus protocol stack initialized successfully (port 1502)")
        # Changes of the group make the additional process's main thread
        # log while its polling thread forks a client process per connection.
        stop = []

        def change():
            n = 0
            while not stop:
                root.set("networking.lan.DNS1", "192.168.100.%d" % (2 + n % 200))
                n += 1
        import threading
        changer = threading.Thread(target=change)
        changer.start()
        from concurrent.futures import ThreadPoolExecutor
        try:
            # Eight masters at a time, each connection for one request.
            with ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(lambda i: raw(1502, struct.pack(">BHH", 3, 99, 2)), range(500)))
        finally:
            stop.append(True)
            changer.join()
        want = b"\x03\x04" + struct.pack(">2H", 0, 0x3F80)
        self.assertEqual({i: a for i, a in enumerate(answers) if a != want}, {},
                         "\n".join(l for l in server.log().splitlines() if "ERROR" in l or "lock" in l))
        # The main thread takes the group's changes at its own pace: wait for
        # its answer to them, however far behind the masters it is.
        server.expect("initializeStack(): The settings are unchanged")
        # Each client process wakes only its own event loop.
        self.assertNotIn("QThreadPipe", server.log())

    def test_rtu_line_settings(self):
        self.assertEqual(self.image.command("set rms.rms.out 1.0", "stored"), "stored 1")
        line = {"rs485.communication1.Baudrate": 9600, "rs485.communication1.Parity": 0,
                "rs485.communication1.StopBits": 1, "rs485.communication1.MbAddress": 1}
        cases = [
            # (store, speed the line gets): 4800 is not a speed of the
            # line and becomes 9600; the defaults still initialise.
            (dict(line, **{"rs485.communication1.Baudrate": 4800}), 9600),
            (dict(line), 9600),
            (dict(line, **{"rs485.communication1.Baudrate": 19200}), 19200),
        ]
        for values, speed in cases:
            with self.subTest(values=values):
                root = Root(values)
                self.addCleanup(shutil.rmtree, root.dir, True)
                self.rtu_line(root)
                server = Server(RTU, root)
                self.addCleanup(server.stop)
                server.expect("Modbus protocol stack initialized successfully")
                self.assertTrue(wait_for(lambda: "PollThrd ttyO1" in thread_names(server.proc.pid)),
                                thread_names(server.proc.pid))
                r = subprocess.run(["stty", "-F", root.path("/dev/ttyO1")], capture_output=True, text=True)
                self.assertIn("speed %d baud" % speed, r.stdout)
                r = subprocess.run(["mbpoll", "-m", "rtu", "-b", str(speed), "-P", "none", "-o", "10", "-a", "1", "-t",
                                    "4:float", "-r", "100", "-c", "1", "-1", root.path("/dev/master")],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr + server.log())
                self.assertIn("[100]: \t1", r.stdout)
                self.assertStopsCleanly(server)


if __name__ == "__main__":
    unittest.main()
