"""The communication modules in the running program: the sampling simulator
feeds the measurement chain of ox-hx7400 (on its deploy files, with the
option board played by its chip simulators); a TCP client on port 1050
decodes the value stream of "rms.rms.out" and finds each record it got in
the process image (python3-sysv-ipc) byte for byte; the PROFINET state
follows the gateway's state file written by the test; the RS-485 settings
word lies in the image and a change of ".Activated" with ox-config runs the
root's service supervisor; the strings image, created as a Modbus server
creates it, is filled once it exists and read back by mmap, and by a
Modbus master (pymodbus) from the TCP server on the table library that maps
it, the changes of the module's keys included; the BCD date of every second
is that of its own time stamp. The test runs in a network
namespace of its own, so the fixed port is the namespace's."""
import datetime
import mmap
import os
import signal
import socket
import stat
import struct
import subprocess
import unittest

from pymodbus.client import ModbusTcpClient

import program_root
from program_root import DEPLOY_SRC, bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
IMAGE_MAKER = os.environ["OX_FREE_IMAGE_MAKER"]
MB_SERVER_TCP = os.environ["OX_MB_SERVER_TCP"]
# The sibling device's table library, the one that serves the strings image
# (holding registers 35073 to 35182, one register per two bytes of the
# block); a device using it has it under the table library's name.
MB_STRINGS_LIBRARY = os.path.join(os.environ["OX_MB_LIB_DIR"], "libox-mb-characteristics-tkv2600.so.4")
STRINGS_FIRST_REGISTER = 35072   # the PDU address of register 35073
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
PORT = 1050
RMS_VALUES = 116                 # the interval values of "rms.rms.out"
RECORD = 16 + 4 * RMS_VALUES     # version, seconds, nanoseconds, quality, floats
STRINGS = "FreeModbusImage_R2V_Strings"
STRINGS_LENGTH = 220
HEADER = 104                     # the segment header on this host (x86-64 glibc)
FLAG_AT = 96
VERSION = "1.2.3"


def item_table():
    table = {}
    with open(ITEMS_CSV) as f:
        for line in f:
            row = line.strip().split(",")
            if len(row) >= 6 and row[0].isdigit():
                table[row[1]] = (int(row[3]), int(row[4]), int(row[5]))
    return table


def bcd(value):
    return (value >> 4) * 10 + (value & 0xF)


class StreamClient:
    """A plain socket client of the value stream."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        self.data = b""

    def records(self, count):
        while len(self.data) < count * RECORD:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the stream ended after %d bytes" % len(self.data))
            self.data += chunk
        out = []
        for i in range(count):
            raw = self.data[i * RECORD:(i + 1) * RECORD]
            version, sec, nsec, quality = struct.unpack_from("<iiiI", raw)
            out.append({"version": version, "sec": sec, "nsec": nsec, "quality": quality,
                        "values": struct.unpack_from("<%df" % RMS_VALUES, raw, 16), "raw": raw})
        self.data = self.data[count * RECORD:]
        return out

    def close(self):
        self.sock.close()


class CommTest(program_root.RootCase):
    def setUp(self):
        # After the root's close, which stops the program.
        self.addCleanup(self.remove_strings)
        self.make_root(meta="both", slot=1, dirs=("usr/bin",), env={"TZ": "UTC"})
        with open(self.path("/etc/ox/version"), "w") as f:
            f.write("  %s\n" % VERSION)
        # The service supervisor: writes its arguments to a file.
        sv = self.path("/usr/bin/sv")
        with open(sv, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s"\n' % self.path("/sv.log"))
        os.chmod(sv, os.stat(sv).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        self.chips = self.test_root.start_chips()
        self.test_root.write_scenario({
            "name": "comm", "frequency": 50, "pacing": "realtime",
            "channels": {"U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 231.0, "angle": -120},
                         "U3": {"rms": 232.0, "angle": 120}, "I1": {"rms": 5.0, "angle": 0},
                         "I2": {"rms": 5.0, "angle": -120}, "I3": {"rms": 5.0, "angle": 120}}})
        self.user = program_root.deployed_user()
        self.user["values"].update({
            "rms.adcReader.adcSimStartup": 0,
            "rms.adcReader.adcSimEnablePersistent": 1,
            "rms.adcReader.adcSimDevice": "/dev/adc-sim",
            "sys.config.serial": "SN42",
        })

    def remove_strings(self):
        try:
            os.unlink("/dev/shm/" + STRINGS)
        except FileNotFoundError:
            pass

    # ---- helpers

    def start(self):
        self.test_root.write_user(self.user)
        self.start_program(HX7400)

    def image(self, *names):
        """The raw area of each item, all read under one hold of the
        image's semaphore."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        table = item_table()
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            return [memory.read(table[name][2], table[name][1]) for name in names]
        finally:
            lock.release()
            memory.detach()

    def word(self, name):
        return struct.unpack_from("<I", self.image(name)[0], 12)[0]

    def config_set(self, key, value):
        subprocess.run([CONFIG_TOOL, "set", key, value], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def sv_calls(self):
        path = self.path("/sv.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.strip() for line in f]

    def strings(self):
        """Header number, flag and data of the strings image, by mmap."""
        fd = os.open("/dev/shm/" + STRINGS, os.O_RDONLY)
        try:
            with mmap.mmap(fd, HEADER + STRINGS_LENGTH, mmap.MAP_SHARED, mmap.PROT_READ) as m:
                return struct.unpack_from("=I", m, FLAG_AT - 4)[0], m[FLAG_AT], bytes(m[HEADER:])
        finally:
            os.close(fd)

    def start_strings_server(self):
        """The Modbus TCP server on the table library that maps the strings
        image, beside the running program; its output in the root."""
        lib = self.path("/mblib")
        os.makedirs(lib)
        os.symlink(MB_STRINGS_LIBRARY, os.path.join(lib, "libox-mb-characteristics.so.4"))
        log_path = self.path("/ox-modbus-server-tcp.log")
        log = open(log_path, "ab")
        self.addCleanup(log.close)
        track = os.path.join(DEPLOY_SRC, "ox-modbus-server-tcp.trackconfig.xml")
        server = subprocess.Popen([MB_SERVER_TCP, "--track", track], env=dict(self.env(), LD_LIBRARY_PATH=lib),
                                  stdout=log, stderr=subprocess.STDOUT)

        def end():
            if server.poll() is None:
                server.kill()
                server.wait()
        self.addCleanup(end)

        def text():
            with open(log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        self.assertTrue(wait_for(lambda: "Modbus protocol stack initialized successfully (port 502)" in text()
                                 or server.poll() is not None, 90) and server.poll() is None, text()[-3000:])
        return server, text

    def strings_registers(self):
        """The strings block as a Modbus master reads it: 110 holding
        registers, each two bytes of the block, high byte first."""
        client = ModbusTcpClient("127.0.0.1", port=502, timeout=10)
        try:
            self.assertTrue(client.connect(), "no connection to port 502")
            answers = []
            # A busy server (exception 6: it could not have the image's lock
            # in time) is asked again, as a master does.
            def answered():
                answers.append(client.read_holding_registers(STRINGS_FIRST_REGISTER, count=STRINGS_LENGTH // 2,
                                                             slave=1))
                return getattr(answers[-1], "exception_code", None) != 6
            self.assertTrue(wait_for(answered, seconds=30.0), answers[-1])
            self.assertFalse(answers[-1].isError(), answers[-1])
            return struct.pack(">%dH" % (STRINGS_LENGTH // 2), *answers[-1].registers)
        finally:
            client.close()

    # ---- the case

    def test_stream_profinet_rs485_and_strings_in_the_running_program(self):
        self.start()

        # PROFINET: no gateway runs, so no state file: not connected.
        self.assertTrue(wait_for(lambda: self.word("sys.profinet.state") == 1), self.log()[-3000:])
        # RS-485: 19,200 bit/s, one stop bit, no parity, address 1; the
        # server is not started at start-up.
        self.assertEqual(self.word("rs485.communication1.settings"), 0x024B0001)
        self.assertEqual(self.sv_calls(), [])

        # The value stream: whole records of the interval values with the
        # version word, 0.2 s apart, the simulated voltages in them; each
        # one the same bytes as the image's "rms.rms.out" of its time.
        client = StreamClient()
        self.addCleanup(client.close)
        records = client.records(5)
        for r in records:
            self.assertEqual(r["version"], 1)
        for a, b in zip(records, records[1:]):
            step = (b["sec"] - a["sec"]) * 10**9 + b["nsec"] - a["nsec"]
            self.assertAlmostEqual(step, 200_000_000, delta=1_000_000)
        # U1N, U2N, U3N at positions 1 to 3, once the measurement settled.
        for _ in range(100):
            last = client.records(1)[0]
            if abs(last["values"][1] - 230.0) < 0.5:
                break
        for i, volts in enumerate((230.0, 231.0, 232.0), start=1):
            self.assertAlmostEqual(last["values"][i], volts, delta=0.5)
        seen = {}
        for _ in range(50):
            area = self.image("rms.rms.out")[0]
            stamp = struct.unpack_from("<ii", area)
            later = client.records(1)[0]
            seen[(later["sec"], later["nsec"])] = later["raw"]
            while (later["sec"], later["nsec"]) < stamp:
                later = client.records(1)[0]
                seen[(later["sec"], later["nsec"])] = later["raw"]
            if stamp in seen:
                self.assertEqual(seen[stamp][4:], area[:RECORD - 4])
                break
        self.assertIn(stamp, seen, "no stream record of the image's record's time")

        # The strings image appears as a Modbus server creates it; the
        # block is written once the segment settled, the flag set.
        made = subprocess.run([IMAGE_MAKER, "create", STRINGS, str(STRINGS_LENGTH), "1"],
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(wait_for(lambda: self.strings()[1] == 1), self.log()[-3000:])
        number, _flag, data = self.strings()
        self.assertEqual(number, 1)
        self.assertEqual(data[0:10], b"SN42" + bytes(6))
        self.assertEqual(data[10:16], b"\xff" * 6)
        self.assertEqual(data[16:32], VERSION.encode() + bytes(16 - len(VERSION)))
        self.assertEqual(data[32:34], b"\x00\x01")
        self.assertEqual(data[80:192], b"\xff" * 112)
        self.assertEqual(data[192:204], b"HX7400" + bytes(6))
        self.assertEqual(data[204:220], b"ox" + bytes(14))
        # A new device tag is written into the block while the program runs.
        self.config_set("sys.config.deviceTag", "feeder 7")
        self.assertTrue(wait_for(lambda: self.strings()[2][50:80] == b"feeder 7" + bytes(22)),
                        "%r\n%s" % (self.strings()[2][50:80], self.log()[-2000:]))
        # So are the module's own keys: product name and type designation.
        self.config_set("R2V_Modbus.modbusStrings.productName", "second")
        self.config_set("R2V_Modbus.modbusStrings.typeDesignation", "PQ-2")
        self.assertTrue(wait_for(lambda: self.strings()[2][192:220] == b"PQ-2" + bytes(8) + b"second" + bytes(10)),
                        "%r\n%s" % (self.strings()[2][192:220], self.log()[-2000:]))

        # A Modbus master reads the same block from the TCP server that maps
        # it, and the module's keys changed while the program and the server
        # run: product type number, slave ids (each four bytes, least
        # significant first), type designation, product name.
        server, server_log = self.start_strings_server()
        self.assertEqual(self.strings_registers(), self.strings()[2])
        self.config_set("R2V_Modbus.modbusStrings.productTypeNumberID", "00A5")
        self.config_set("R2V_Modbus.modbusStrings.SlaveID", "[[7], [0], [513], [0]]")
        self.config_set("R2V_Modbus.modbusStrings.typeDesignation", "PQ-3")
        self.config_set("R2V_Modbus.modbusStrings.productName", "third")
        changed = (b"\x00\xa5" + bytes([7, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0]),
                   b"PQ-3" + bytes(8) + b"third" + bytes(11))
        self.assertTrue(wait_for(lambda: (lambda r: (r[32:50], r[192:220]) == changed)(self.strings_registers())),
                        "%r\n%s" % (self.strings_registers(), self.log()[-2000:]))
        registers = self.strings_registers()
        self.assertEqual(registers, self.strings()[2])
        self.assertEqual(registers[0:32],
                         b"SN42" + bytes(6) + b"\xff" * 6 + VERSION.encode() + bytes(16 - len(VERSION)))
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=60), 0, server_log()[-3000:])

        # The date and time of every second tick, in BCD, of the record's
        # own time stamp (TZ=UTC).
        def date_item():
            area = self.image("R2V_Modbus.modbusStrings.date_time")[0]
            sec, _nsec, _quality = struct.unpack_from("<iiI", area)
            return sec, struct.unpack_from("<3H", area, 12)
        self.assertTrue(wait_for(lambda: date_item()[0] > 0), self.log()[-3000:])
        first = date_item()[0]
        self.assertTrue(wait_for(lambda: date_item()[0] > first, seconds=30), self.log()[-3000:])
        sec, words = date_item()
        when = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc)
        decoded = [bcd(w & 0xFF) for w in words] + [bcd(w >> 8) for w in words]
        year, day, minute, month, hour, second = decoded
        self.assertEqual((2000 + year, month, day, hour, minute, second),
                         (when.year, when.month, when.day, when.hour, when.minute, when.second), words)

        # The gateway's state file: connected, then not.
        os.makedirs(self.path("/run/ox-profinet"))
        with open(self.path("/run/ox-profinet/master_connection"), "w") as f:
            f.write("Yes\n")
        self.assertTrue(wait_for(lambda: self.word("sys.profinet.state") == 2), self.log()[-3000:])
        with open(self.path("/run/ox-profinet/master_connection"), "w") as f:
            f.write("No\n")
        self.assertTrue(wait_for(lambda: self.word("sys.profinet.state") == 1), self.log()[-3000:])

        # The RTU server's service follows ".Activated"; a baud change
        # alone rewrites the settings word and runs nothing.
        self.config_set("rs485.communication1.Activated", "1")
        self.assertTrue(wait_for(lambda: self.sv_calls() == ["start ox-modbus-server-rtu"]),
                        "%r\n%s" % (self.sv_calls(), self.log()[-2000:]))
        self.config_set("rs485.communication1.Baudrate", "9600")
        self.assertTrue(wait_for(lambda: self.word("rs485.communication1.settings") == 0x02258001),
                        hex(self.word("rs485.communication1.settings")))
        self.config_set("rs485.communication1.Activated", "0")
        self.assertTrue(wait_for(lambda: len(self.sv_calls()) == 2))
        self.assertEqual(self.sv_calls(), ["start ox-modbus-server-rtu", "stop ox-modbus-server-rtu"])

        # The stream still flows after all of it; the program stops cleanly
        # with a client connected.
        self.assertEqual(client.records(2)[1]["version"], 1)
        self.terminate()


if __name__ == "__main__":
    unittest.main()
