"""The whole instrument in one root, started once: ox-hx7400 on the deployed
meta data and default configuration, which starts the sampling simulator
through its service script (recording every sample it produces, so that a
reference can be computed from the very samples measured) and the Modbus
TCP and RTU servers through the root's service supervisor (deploy/tools/sv,
the RTU line a socat pty pair in place of "/dev/ttyO1"); the option
board's chips; the sensors' hub ox-xsn-central on the simulated radio
central (sim/xsn-central) with three current sensors; the display service
ox-dimmer on fake backlight and LED files; the PROFINET gateway on the netX
simulator with a scripted controller.

Every program's output goes to a log file of its own in the root; the
root stays for a look when a case failed. The process image is read as the
instrument's other programs read it: segment and semaphore (python3-sysv-ipc)."""
import json
import os
import signal
import struct
import subprocess
import threading
import time

import program_root
from program_root import DEPLOY_SRC, bus_call, item_table, pid_alive, wait_for  # noqa: F401 - pid_alive for the tests

HX7400 = os.environ["OX_HX7400"]
SOURCE = os.environ["OX_SOURCE_DIR"]
SERVERS = {"ox-modbus-server-tcp": os.environ["OX_MB_SERVER_TCP"],
           "ox-modbus-server-rtu": os.environ["OX_MB_SERVER_RTU"]}
MB_LIB_DIR = os.environ["OX_MB_LIB_DIR"]
HUB = os.environ["OX_XSN_CENTRAL"]
DIMMER = os.environ["OX_DIMMER"]
PROFINET = os.environ["OX_PROFINET"]
NETX_SIMULATOR = os.environ["OX_NETX_SIMULATOR_PROGRAM"]
PROFINET_IMAGES = "/netx-images.txt"
CENTRAL = os.path.join(SOURCE, "sim", "xsn-central", "xsn-central")
RECORD = "/var/lib/ox-simulator/stream.rec"
# What a clean stop of any of the programs must not say.
STOP_FAULTS = program_root.STOP_FAULTS + ("runtime error", "Unhandled Exception", "core dumped")


ITEM_FORMATS = {"ItqPointer": "I", "EtqPointer": "I", "VtqPointer": "f", "DtqPointer": "d"}


class Image:
    """The process image, attached once; items read under its semaphore."""

    def __init__(self):
        import sysv_ipc
        self.sysv_ipc = sysv_ipc
        self.table = item_table()
        self.attach()

    def attach(self):
        key = int(bus_call("getSharedMemoryKey", "")[1])
        self.memory = self.sysv_ipc.SharedMemory(key, flags=0)
        self.lock = self.sysv_ipc.Semaphore(key, flags=0)

    def detach(self):
        try:
            self.memory.detach()
        except Exception:  # noqa: BLE001 - detached already
            pass

    def read(self, *names):
        """{name: (seconds, quality, values)} of the items, all taken under
        one hold of the semaphore."""
        out = {}
        layouts = []
        for name in names:
            kind, count, offset = self.table[name]
            fmt = "<%d%s" % (count, ITEM_FORMATS[kind])
            layouts.append((name, fmt, offset))
        self.lock.acquire(5)
        try:
            raw = [(name, fmt, self.memory.read(12, offset), self.memory.read(struct.calcsize(fmt), offset + 12))
                   for name, fmt, offset in layouts]
        finally:
            self.lock.release()
        for name, fmt, head, body in raw:
            sec, nsec, quality = struct.unpack("<iiI", head)
            out[name] = (sec + nsec * 1e-9, quality, list(struct.unpack(fmt, body)))
        return out


class Recorder(threading.Thread):
    """Reads items of the image every few milliseconds while the program
    runs and keeps each new record (by its time stamp) of each item."""

    def __init__(self, image, names, period=0.02):
        super().__init__(daemon=True)
        self.image = image
        self.names = names
        self.period = period
        self.records = {name: [] for name in names}
        self.paused = threading.Event()
        self.stopped = threading.Event()
        self.lock = threading.Lock()

    def run(self):
        while not self.stopped.is_set():
            if not self.paused.is_set():
                try:
                    got = self.image.read(*self.names)
                except Exception:  # noqa: BLE001 - the program restarts meanwhile
                    got = {}
                with self.lock:
                    for name, record in got.items():
                        kept = self.records[name]
                        if record[0] > 0 and (not kept or kept[-1][0] != record[0]):
                            kept.append(record)
            self.stopped.wait(self.period)

    def get(self, name):
        with self.lock:
            return list(self.records[name])

    def stop(self):
        self.stopped.set()
        self.join(10)


def start_time(pid):
    """The process's start (clock ticks since boot), None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(") ", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


class Instrument:
    """One root with the instrument's programs; start() brings them up in
    the instrument's order, stop() ends them with SIGTERM in the reverse."""

    def __init__(self, name, scenario, values=None, central=None):
        self.root = program_root.TestRoot(name, meta="both", slot=1, dirs=("usr/bin", "bin", "var/log", "var/lib"),
                                          env={"OX_SIMULATOR_RECORD": RECORD})
        self.scenario = scenario
        self.values = dict(values or {})
        self.central_doc = central
        self.hx = None
        self.pty = None
        self.central = None
        self.hub = None
        self.dimmer = None
        self.profinet = None
        self.netx = None
        self.image = None
        self.failed = False
        self.exit_codes = {}
        # (program, pid, start time) in the order the start brought them up.
        self.started = []

    def path(self, instrument_path):
        return self.root.path(instrument_path)

    def env(self):
        return self.root.env()

    # ---- the set-up

    def prepare(self):
        root = self.root
        # The service supervisor and the two Modbus services, as runit's
        # service folders: the same supervisor and run scripts as the demo's.
        root.install_services(SERVERS, MB_LIB_DIR)
        # The version file, the boot loader's tools, hostname and sysctl.
        root.install_device_files()
        # The RS-485 line: the server's end in place of /dev/ttyO1, the
        # master's beside it.
        self.pty = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + self.path("/dev/ttyO1"),
                                     "pty,raw,echo=0,link=" + self.path("/dev/ttyMaster")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(self.path("/dev/ttyO1")) and os.path.exists(self.path("/dev/ttyMaster")),
                        30):
            raise AssertionError("socat made no pty pair")
        root.start_chips()
        os.makedirs(os.path.dirname(self.path(RECORD)), exist_ok=True)
        root.write_scenario(self.scenario)
        user = program_root.deployed_user()
        values = user["values"]
        program_root.simulate_sampling(values)
        values.update({
            "logControl.log_control.startAlways": True,
            "networking.lan.MbTcpActivated": 1,
            "rs485.communication1.Activated": 1,
            "xsn.xsn_system1.load_type": 11,
            "xsn.xsn_system1.i1.config": "xsn.xsn1.out",
            "xsn.xsn_system1.i2.config": "xsn.xsn2.out",
            "xsn.xsn_system1.i3.config": "xsn.xsn3.out",
        })
        values.update(self.values)
        root.write_user(user)
        # The display: a backlight (maximum 255) and the status LEDs.
        os.makedirs(self.path("/sys/class/backlight/lcd"), exist_ok=True)
        with open(self.path("/sys/class/backlight/lcd/max_brightness"), "w") as f:
            f.write("255\n")
        for led in ("green", "red"):
            os.makedirs(self.path("/opt/ox/oxdev/status_leds/" + led), exist_ok=True)
            open(self.path("/opt/ox/oxdev/status_leds/%s/brightness" % led), "w").close()
        with open(os.path.join(DEPLOY_SRC, "ox-dimmer.trackconfig.xml")) as src, \
                open(self.path("/etc/ox/ox-dimmer.trackconfig.xml"), "w") as dst:
            dst.write(src.read())
        # The hub's stty below the root.
        with open(self.path("/bin/stty"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(self.path("/bin/stty"), 0o755)

    def start(self):
        """The instrument's boot: the service supervisor starts the enabled
        Modbus services (which wait for the program's image), then the
        measurement program (which starts the sampling simulator through its
        service script and switches the Modbus services when their keys
        change), the sensors' hub on its radio central, the display
        service."""
        self.prepare()
        for service in SERVERS:
            subprocess.run([self.path("/usr/bin/sv"), "start", service], env=self.env(), check=True, timeout=60)
            self.note_started(service, self.service_pid(service))
        self.start_program()
        self.note_started("ox-hx7400", self.hx.proc.pid)
        if not wait_for(lambda: self.service_pid("ox-simulator") is not None, 60):
            raise AssertionError("the program did not start the simulator:\n" + self.log()[-3000:])
        self.note_started("ox-simulator", self.service_pid("ox-simulator"))
        self.start_hub()
        self.note_started("ox-xsn-central", self.hub.pid)
        self.start_dimmer()
        self.note_started("ox-dimmer", self.dimmer.pid)
        self.start_profinet()
        self.note_started("ox-profinet-lb6100lb8100hx7400", self.profinet.pid)

    def note_started(self, name, pid):
        self.started.append((name, pid, start_time(pid) if pid else None))

    def start_program(self):
        self.hx = self.root.start(HX7400)
        self.hx.wait_started()
        if self.image is None:
            self.image = Image()
        else:
            self.image.detach()
            self.image.attach()

    def start_hub(self):
        script = self.path("/central.json")
        with open(script, "w") as f:
            json.dump(self.central_doc, f)
        self.central = subprocess.Popen(["/usr/bin/python3", "-B", CENTRAL, script], env=self.env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.central.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("the radio central did not start: " + line + self.central.stdout.read())
        self.hub_log = open(self.path("/xsn-hub.log"), "ab")
        self.hub = subprocess.Popen([HUB, "--track", os.path.join(DEPLOY_SRC, "ox-xsn-central.trackconfig.xml")],
                                    env=dict(self.env(), OX_NO_RT="1"), stdout=self.hub_log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: "Device %s opened." % self.path("/dev/ttyXSN") in self.text("/xsn-hub.log")
                        or self.hub.poll() is not None, 60) or self.hub.poll() is not None:
            raise AssertionError("the hub did not open the central:\n" + self.text("/xsn-hub.log")[-3000:])

    def start_dimmer(self):
        self.dimmer_log = open(self.path("/dimmer.log"), "ab")
        self.dimmer = subprocess.Popen([DIMMER], env=self.env(), stdout=self.dimmer_log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: "setTimeout(" in self.text("/dimmer.log") or self.dimmer.poll() is not None, 60) \
                or self.dimmer.poll() is not None:
            raise AssertionError("the display service did not start:\n" + self.text("/dimmer.log")[-3000:])

    # ---- while it runs

    def text(self, instrument_path):
        p = self.path(instrument_path)
        if not os.path.exists(p):
            return ""
        with open(p, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        return self.text("/hx7400.log")

    def service_pid(self, service):
        try:
            with open(self.path("/run/%s.pid" % service)) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def restart_program(self):
        """SIGTERM to the measurement program alone, then its next start;
        the simulator, the servers and the hub stay as on the instrument."""
        code = self.hx.terminate()
        self.exit_codes.setdefault("ox-hx7400", []).append(code)
        self.start_program()
        return code

    # ---- the stop

    def stop(self):
        """SIGTERM to every program, in the reverse order of the start; the
        exit codes by program. The measurement program stops the services
        it started (its own stop does not), so the supervisor stops them."""
        codes = {}

        def term(name, proc, timeout=120):
            if proc is None:
                return
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                codes[name] = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                codes[name] = "killed"

        term("ox-profinet-lb6100lb8100hx7400", self.profinet)
        term("ox-netx-simulator", self.netx, 30)
        term("ox-dimmer", self.dimmer)
        term("ox-xsn-central", self.hub)
        term("xsn-central", self.central, 30)
        if self.hx is not None:
            codes["ox-hx7400"] = self.hx.terminate()
        self.service_pids = {s: self.service_pid(s) for s in SERVERS}
        for service in SERVERS:
            subprocess.run([self.path("/usr/bin/sv"), "stop", service], env=self.env(), check=False, timeout=90)
        sim_pid = None
        try:
            with open(self.path("/run/ox-simulator.pid")) as f:
                sim_pid = int(f.read())
        except (OSError, ValueError):
            pass
        self.service_pids["ox-simulator"] = sim_pid
        self.root.stop_simulator()
        if self.image is not None:
            self.image.detach()
        return codes

    def close(self):
        """Whatever still runs is killed; the root goes unless a case failed."""
        for proc in (self.profinet, self.netx, self.dimmer, self.hub, self.central):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        if self.central is not None and self.central.stdout:
            self.central.stdout.close()
        for log in ("hub_log", "dimmer_log", "netx_log", "profinet_log"):
            if getattr(self, log, None) is not None:
                getattr(self, log).close()
        for service in SERVERS:
            if self.service_pid(service):
                subprocess.run([self.path("/usr/bin/sv"), "stop", service], env=self.env(), check=False, timeout=90)
        self.root.close(self.failed)
        if self.pty is not None:
            self.pty.terminate()
            self.pty.wait(timeout=30)

    # ---- the PROFINET gateway: its netX on the chip simulator with a
    # scripted controller (deploy/ox-netx-controller.json: an AR that plugs
    # 5001-5004 and 5221 and reaches data exchange); the output images the
    # controller receives are kept in the root.
    def start_profinet(self):
        with open(self.path("/etc/ox/netx_ssbl_version"), "w") as f:
            f.write("1.0.0.0\n")
        mac = self.path("/sys/firmware/devicetree/base/chosen/ethaddr_profinet")
        os.makedirs(os.path.dirname(mac), exist_ok=True)
        with open(mac, "wb") as f:
            f.write(b"02:00:00:00:00:01\0")
        socket_path = self.path("/dev/netx-sim")
        self.netx_log = open(self.path("/netx-sim.log"), "ab")
        self.netx = subprocess.Popen([NETX_SIMULATOR, "--socket", socket_path,
                                      "--script", os.path.join(DEPLOY_SRC, "ox-netx-controller.json"),
                                      "--images", self.path(PROFINET_IMAGES), "--image-length", "28"],
                                     env=self.env(), stdout=self.netx_log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(socket_path) or self.netx.poll() is not None, 30) \
                or self.netx.poll() is not None:
            raise AssertionError("the netX simulator did not start:\n" + self.text("/netx-sim.log")[-3000:])
        self.profinet_log = open(self.path("/profinet.log"), "ab")
        self.profinet = subprocess.Popen([PROFINET, "--track", os.path.join(DEPLOY_SRC, "ox-profinet.trackconfig.xml")],
                                         env=dict(self.env(), OX_NETX_SIMULATOR=socket_path),
                                         stdout=self.profinet_log, stderr=subprocess.STDOUT)
        connected = self.path("/run/ox-profinet/master_connection")
        if not wait_for(lambda: self.text("/run/ox-profinet/master_connection") == "Yes"
                        or self.profinet.poll() is not None, 120) or self.profinet.poll() is not None:
            raise AssertionError("the PROFINET controller did not reach data exchange (%s):\n%s"
                                 % (connected, self.text("/profinet.log")[-3000:]))

    def profinet_images(self):
        """(number, bytes) of the kept output images, oldest first."""
        out = []
        for line in self.text(PROFINET_IMAGES).splitlines():
            parts = line.split()
            if len(parts) == 2:
                out.append((int(parts[0]), bytes.fromhex(parts[1])))
        return out


def wait_until(predicate, seconds=300.0, step=0.1):
    return wait_for(predicate, seconds, step)


def now():
    return time.monotonic()
