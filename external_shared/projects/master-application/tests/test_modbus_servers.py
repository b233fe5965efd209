"""The Modbus servers beside the running ox-hx7400: the program switches the
services on and off through the service supervisor (a small sv of the root's
own that starts the server programs and stops them with SIGTERM, as runit
does), the TCP server serves the measured values on port 502 and on the
configured port, the RTU server on one end of a socat pty pair in place of
"/dev/ttyO1"; masters are mbpoll and pymodbus, and their writes reach the
program's remote inputs. The process image is read with python3-sysv-ipc
under its semaphore. Runs on a private bus in private IPC, mount and network
namespaces (the ports and the image's key are fixed). One start of the
program serves every case, in order."""
import os
import struct
import subprocess
import unittest

from pymodbus.client import ModbusTcpClient

import program_root
from program_root import DEPLOY_SRC, bus_call, item_table, pid_alive

HX7400 = os.environ["OX_HX7400"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
SERVERS = {"ox-modbus-server-tcp": os.environ["OX_MB_SERVER_TCP"],
           "ox-modbus-server-rtu": os.environ["OX_MB_SERVER_RTU"]}
LIB_DIR = os.environ["OX_MB_LIB_DIR"]
U = 230.0

# The root's service supervisor: "start <service>" starts the program in the
# background (its output to <root>/<service>.log) unless it runs; "stop"
# sends SIGTERM and waits until it has ended. Every call is logged.
SV = """#!/bin/sh
root='%(root)s'
echo "sv $*" >> "$root/sv.log"
pidfile="$root/run/$2.pid"
case "$2" in
  ox-modbus-server-tcp) program='%(tcp)s' ;;
  ox-modbus-server-rtu) program='%(rtu)s' ;;
  *) exit 1 ;;
esac
case "$1" in
  start)
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then exit 0; fi
    LD_LIBRARY_PATH='%(lib)s' "$program" --track '%(deploy)s/'"$2"'.trackconfig.xml' \\
      < /dev/null >> "$root/$2.log" 2>&1 &
    echo $! > "$pidfile"
    ;;
  stop)
    [ -f "$pidfile" ] || exit 0
    pid="$(cat "$pidfile")"
    kill -TERM "$pid" 2>/dev/null || exit 0
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    rm -f "$pidfile"
    ;;
esac
exit 0
"""


def wait_for(predicate, seconds=90.0, step=0.05):
    """The shared wait, with this script's longer default."""
    return program_root.wait_for(predicate, seconds, step)


def mbpoll(*args):
    # 10 s for an answer, not mbpoll's 1 s: the servers run sanitized beside
    # the whole program, and fork a client process per connection.
    return subprocess.run(["mbpoll", "-1", "-o", "10", *args], capture_output=True, text=True, timeout=30)


class ModbusServersEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.test_root = program_root.TestRoot("mbservers", meta="both", slot=1, dirs=("usr/bin",))
        cls.root = cls.test_root.dir
        cls.program = None
        cls.proc = None
        cls.pty = None
        cls.failed = False
        try:
            cls.prepare()
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        with open(cls.path("/usr/bin/sv"), "w") as f:
            f.write(SV % {"root": cls.root, "tcp": SERVERS["ox-modbus-server-tcp"],
                          "rtu": SERVERS["ox-modbus-server-rtu"], "lib": LIB_DIR, "deploy": DEPLOY_SRC})
        os.chmod(cls.path("/usr/bin/sv"), 0o755)
        # The RS-485 line: the server's end in place of /dev/ttyO1, the
        # master's beside it.
        cls.pty = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + cls.path("/dev/ttyO1"),
                                    "pty,raw,echo=0,link=" + cls.path("/dev/ttyMaster")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(cls.path("/dev/ttyO1")) and os.path.exists(cls.path("/dev/ttyMaster")),
                        30):
            raise AssertionError("socat made no pty pair")
        cls.test_root.start_chips()
        cls.test_root.write_scenario({"name": "mbservers", "frequency": 50, "pacing": "realtime", "start": "now",
                                      "channels": {"U1": {"rms": U, "angle": 0}, "U2": {"rms": U, "angle": -120},
                                                   "U3": {"rms": U, "angle": 120}}})
        user = program_root.deployed_user()
        # Both services off at the start: the program switches them on once
        # the keys change while it runs.
        user["values"].update({
            "rms.adcReader.adcSimStartup": 0,
            "rms.adcReader.adcSimEnablePersistent": 1,
            "rms.adcReader.adcSimDevice": "/dev/adc-sim",
            "networking.lan.MbTcpActivated": 0,
            "rs485.communication1.Activated": 0,
        })
        cls.test_root.write_user(user)

    @classmethod
    def start(cls):
        cls.program = cls.test_root.start(HX7400)
        cls.proc = cls.program.proc
        cls.program.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            for service in SERVERS:
                if os.path.exists(cls.path("/run/%s.pid" % service)):
                    subprocess.run([cls.path("/usr/bin/sv"), "stop", service], check=False, timeout=60)
            if cls.program is not None:
                cls.program.terminate()
        finally:
            cls.test_root.close(cls.failed)
            if cls.pty is not None:
                cls.pty.terminate()
                cls.pty.wait(timeout=30)

    def run(self, result=None):
        result = super().run(result)
        if result is not None and not result.wasSuccessful():
            type(self).failed = True
        return result

    # ---- helpers

    @classmethod
    def path(cls, instrument_path):
        return cls.test_root.path(instrument_path)

    @classmethod
    def env(cls):
        return cls.test_root.env()

    @classmethod
    def log(cls):
        with open(cls.path("/hx7400.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def server_log(self, service):
        p = self.path("/%s.log" % service)
        if not os.path.exists(p):
            return ""
        with open(p, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def on_this_root(self, pid):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                return ("OX_ROOT=" + self.root).encode() in f.read().split(b"\0")
        except OSError:
            return False

    def sv_calls(self):
        p = self.path("/sv.log")
        if not os.path.exists(p):
            return []
        with open(p) as f:
            return [line.rstrip("\n") for line in f]

    def config_set(self, key, value):
        subprocess.run([CONFIG_TOOL, "set", key, str(value)], env=self.env(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    @classmethod
    def image(cls, name):
        """(time, values) of an item, taken under the image's semaphore."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        kind, count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            sec, nsec = struct.unpack("<ii", memory.read(8, offset))
            values = struct.unpack("<%d%s" % (count, "I" if kind in ("ItqPointer", "EtqPointer") else "f"),
                                   memory.read(4 * count, offset + 12))
        finally:
            lock.release()
            memory.detach()
        return sec + nsec * 1e-9, list(values)

    def assertServes(self, read, what):
        """A read that matches the image's value of the moment; values move
        with each measurement, so a read is bracketed by two image reads."""
        for _ in range(20):
            before = self.image("rms.rms.out")[1]
            got = read()
            after = self.image("rms.rms.out")[1]
            if got is not None and any(abs(got - v) < 1e-3 * max(1.0, abs(v)) for v in before + after):
                return got
        self.fail("%s: %r matches no image value" % (what, got))

    # ---- cases, in order

    def test_1_the_tcp_service_switched_on_serves_both_ports(self):
        self.config_set("networking.lan.MbTcpPort", 1502)
        self.config_set("networking.lan.MbTcpActivated", 1)
        self.assertTrue(wait_for(lambda: "sv start ox-modbus-server-tcp" in self.sv_calls()), self.log()[-3000:])
        log = lambda: self.server_log("ox-modbus-server-tcp")  # noqa: E731
        self.assertTrue(wait_for(lambda: "initialized successfully (port 502)" in log() and
                                 "initialized successfully (port 1502)" in log()), log())
        # The voltages measured on the simulator's 230 V: registers 100, 102
        # and 110 are elements 0, 1 (U1N) and 6 (U23) of "rms.rms.out" (the
        # table skips element 4).
        self.assertTrue(wait_for(lambda: abs(self.image("rms.rms.out")[1][1] - U) < 2.0), self.image("rms.rms.out"))
        for port in (502, 1502):
            for register, expected in ((100, 0.0), (102, U), (110, U * 3 ** 0.5)):
                with self.subTest(port=port, register=register):
                    def read():
                        r = mbpoll("-m", "tcp", "-p", str(port), "-a", "1", "-t", "4:float", "-r",
                                   str(register), "-c", "1", "127.0.0.1")
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        line = [x for x in r.stdout.splitlines() if x.startswith("[%d]:" % register)]
                        self.assertEqual(len(line), 1, r.stdout)
                        return float(line[0].split()[1])
                    got = self.assertServes(read, "register %d on port %d" % (register, port))
                    self.assertLess(abs(got - expected), 2.0)

    def test_2_writes_reach_the_programs_remote_inputs(self):
        c = ModbusTcpClient("127.0.0.1", port=502, timeout=5)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        # Register 9990: the external sensors' quadrant-meter reset, an
        # integer record of the program's remote input.
        answer = c.write_registers(9989, [4321, 0], slave=1)
        self.assertFalse(answer.isError(), answer)
        self.assertTrue(wait_for(lambda: self.image("remote.xsn_quad_meter_reset.remoteitq")[1] == [4321]),
                        self.image("remote.xsn_quad_meter_reset.remoteitq"))
        # Coil 1: the min/max reset, an event: 0 sends nothing, 1 one event.
        before = self.image("remote.minmaxreset_uif.remoteetq")[0]
        self.assertFalse(c.write_coil(0, False, slave=1).isError())
        self.assertFalse(c.write_coil(0, True, slave=1).isError())
        self.assertTrue(wait_for(lambda: self.image("remote.minmaxreset_uif.remoteetq")[0] > before),
                        self.image("remote.minmaxreset_uif.remoteetq"))
        # A write that splits a value changes nothing and says so.
        answer = c.write_register(9989, 1, slave=1)
        self.assertTrue(answer.isError())
        self.assertEqual(answer.exception_code, 2)
        self.assertEqual(self.image("remote.xsn_quad_meter_reset.remoteitq")[1], [4321])

    def test_3_the_rtu_service_on_the_line(self):
        self.config_set("rs485.communication1.Activated", 1)
        self.assertTrue(wait_for(lambda: "sv start ox-modbus-server-rtu" in self.sv_calls()), self.log()[-3000:])
        log = lambda: self.server_log("ox-modbus-server-rtu")  # noqa: E731
        self.assertTrue(wait_for(lambda: "Modbus protocol stack initialized successfully" in log()), log())

        def read():
            # Deploy's line: 19200 bit/s, no parity, one stop bit, address 1.
            r = mbpoll("-m", "rtu", "-b", "19200", "-P", "none", "-s", "1", "-a", "1", "-t", "4:float",
                       "-r", "102", "-c", "1", self.path("/dev/ttyMaster"))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + log())
            return float([x for x in r.stdout.splitlines() if x.startswith("[102]:")][0].split()[1])
        self.assertLess(abs(self.assertServes(read, "register 102 over RS-485") - U), 2.0)

    def test_3a_the_servers_across_restarts_of_the_program(self):
        """The program ended (SIGTERM) or killed (SIGKILL) and started again
        with another voltage: the servers keep running; meanwhile every read
        is refused with exception 6 (device busy), never answered with the
        last values of the program that is gone; afterwards they serve the
        new program's values, also to a client connected throughout."""
        pids = {}
        for service in SERVERS:
            with open(self.path("/run/%s.pid" % service)) as f:
                pids[service] = int(f.read())
        client = ModbusTcpClient("127.0.0.1", port=502, timeout=5)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)

        def persistent():
            r = client.read_holding_registers(101, count=2, slave=1)
            return r if r.isError() else struct.unpack("<f", struct.pack("<HH", *r.registers))[0]

        def tcp():
            return mbpoll("-m", "tcp", "-p", "1502", "-a", "1", "-t", "4:float", "-r", "102", "-c", "1",
                          "127.0.0.1")

        def rtu():
            return mbpoll("-m", "rtu", "-b", "19200", "-P", "none", "-s", "1", "-a", "1", "-t", "4:float",
                          "-r", "102", "-c", "1", self.path("/dev/ttyMaster"))

        def value(r):
            line = [x for x in r.stdout.splitlines() if x.startswith("[102]:")]
            return float(line[0].split()[1]) if r.returncode == 0 and len(line) == 1 else None

        self.assertLess(abs(persistent() - U), 2.0)
        for how, volts in (("SIGTERM", 200.0), ("SIGKILL", 215.0)):
            with self.subTest(how=how):
                if how == "SIGTERM":
                    self.assertEqual(self.program.terminate(timeout=60), 0, self.log()[-3000:])
                else:
                    self.program.kill()
                answer = persistent()
                self.assertTrue(hasattr(answer, "isError"), "%s: %r" % (how, answer))
                self.assertEqual(answer.exception_code, 6, answer)
                for name, read in (("tcp", tcp), ("rtu", rtu)):
                    r = read()
                    self.assertNotEqual(r.returncode, 0, "%s %s: %s" % (how, name, r.stdout))
                    self.assertIsNone(value(r), r.stdout)
                for service, pid in pids.items():
                    self.assertTrue(pid_alive(pid), service + "\n" + self.server_log(service)[-3000:])

                self.test_root.stop_simulator()
                scenario = {"name": "mbservers %g V" % volts, "frequency": 50, "pacing": "realtime",
                            "start": "now", "channels": {"U1": {"rms": volts, "angle": 0},
                                                         "U2": {"rms": volts, "angle": -120},
                                                         "U3": {"rms": volts, "angle": 120}}}
                self.test_root.write_scenario(scenario)
                self.start()
                near = lambda v: isinstance(v, float) and abs(v - volts) < 2.0  # noqa: E731
                self.assertTrue(wait_for(lambda: near(persistent()), 120), persistent())
                self.assertTrue(wait_for(lambda: near(value(tcp())), 60), tcp().stdout)
                self.assertTrue(wait_for(lambda: near(value(rtu())), 60), rtu().stdout)
                for service, pid in pids.items():
                    self.assertTrue(pid_alive(pid), service)
        for service in SERVERS:
            self.assertNotIn("AddressSanitizer", self.server_log(service))

    def test_4_switched_off_the_servers_end(self):
        pids = {}
        for service in SERVERS:
            with open(self.path("/run/%s.pid" % service)) as f:
                pids[service] = int(f.read())
        self.config_set("networking.lan.MbTcpActivated", 0)
        self.config_set("rs485.communication1.Activated", 0)
        for service in SERVERS:
            with self.subTest(service=service):
                self.assertTrue(wait_for(lambda: "sv stop " + service in self.sv_calls()), self.sv_calls())
                self.assertTrue(wait_for(lambda: not pid_alive(pids[service])))
        tcp = self.server_log("ox-modbus-server-tcp")
        # The supervisor and its two server processes.
        self.assertEqual(tcp.count("Terminating with exit code 0"), 3, tcp)
        self.assertEqual(self.server_log("ox-modbus-server-rtu").count("Terminating with exit code 0"), 1)
        # No process of either program on this root is left, clients
        # included (other tests may run the same programs meanwhile).
        r = subprocess.run(["pgrep", "-f", "^(%s)" % "|".join(SERVERS.values())], capture_output=True, text=True)
        self.assertEqual([p for p in r.stdout.split() if self.on_this_root(p)], [])
        self.assertIsNone(self.proc.poll())


if __name__ == "__main__":
    unittest.main()
