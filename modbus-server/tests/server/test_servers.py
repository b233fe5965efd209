"""The Modbus servers end to end: the TCP server (supervisor and its two
server processes) and the RTU server over a socat pty pair, against the
process-image fixture and a mock of the main program's bus service, with
real masters (pymodbus, mbpoll). Runs on a private bus in private network,
IPC and mount namespaces, so port 502 and /dev/shm are this test's own."""
import json
import os
import shutil
import signal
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


def wait_for(cond, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


class Root:
    """A root of the instrument's paths with the store's user file."""

    def __init__(self, values):
        self.dir = tempfile.mkdtemp(prefix="mbservers.")
        os.makedirs(self.path("/etc/ox/config"))
        with open(self.path("/etc/ox/config/user.json"), "w") as f:
            json.dump({"format": 1, "values": values}, f)

    def path(self, p):
        return os.path.join(self.dir, p.lstrip("/"))

    def env(self):
        return dict(os.environ, OX_ROOT=self.dir, XDG_CONFIG_HOME=self.path("/xdg"),
                    XDG_CONFIG_DIRS=self.path("/xdg"), LD_LIBRARY_PATH=LIB_DIR)

    def set(self, key, value):
        subprocess.run([CONFIG_TOOL, "set", key, str(value)], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Server:
    def __init__(self, program, root, track=True, env=None):
        self.log_path = root.path("/%s.log" % os.path.basename(program))
        self.log_file = open(self.log_path, "ab")
        args = [program]
        if track:
            args += ["--track", os.path.join(TRACK_SRC, os.path.basename(program) + ".trackconfig.xml")]
        self.proc = subprocess.Popen(args, env=env or root.env(), stdout=self.log_file, stderr=subprocess.STDOUT)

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


def pids_of(program):
    out = subprocess.run(["pgrep", "-f", "^" + program], capture_output=True, text=True).stdout
    return sorted(int(p) for p in out.split())


def regs(words):
    return list(words)


class ModbusServersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.image = Fixture()
        self.addCleanup(self.image.stop)
        self.mock = Mock(self.image.key, self.tmp.name)
        self.addCleanup(self.mock.stop)
        self.addCleanup(self.unlink_images)

    def unlink_images(self):
        for name in os.listdir("/dev/shm"):
            if name.startswith("FreeModbusImage_"):
                os.unlink(os.path.join("/dev/shm", name))

    def tcp(self, values):
        root = Root(values)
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
                r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-t", "4:float", "-r", "100",
                                    "-c", "1", "-1", "127.0.0.1"], capture_output=True, text=True, timeout=30)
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
        self.assertEqual(server.stop(), 0)
        self.assertEqual(server.log().count("Terminating with exit code 0"), 3, server.log())
        self.assertTrue(wait_for(lambda: pids_of(TCP) == []), pids_of(TCP))


if __name__ == "__main__":
    unittest.main()
