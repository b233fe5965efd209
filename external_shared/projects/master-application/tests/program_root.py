"""The root of one run of ox-hx7400 in an end-to-end test, and the program
started in it.

A root is a folder of its own below the test-root base (OX_TEST_ROOT_BASE,
else the temporary folder) that plays the instrument's file system: the
deploy files in /etc/ox, the FRAM image, the SD card, the runtime folders,
and on request the sampling simulator's service script with the front end's
multiplexer files and the option board's chips (option_chips.py). The root
stays for a look only when the case (or, for a class-wide root, one of its
cases) failed.

The script is run by the ctest entry inside a private system bus and
private IPC (and network) namespaces, so every root has the bus, the process
image and the ports to itself."""
import json
import math
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import option_chips

DEPLOY_SRC = os.environ["OX_DEPLOY_SRC"]
DEPLOY_DIR = os.environ["OX_DEPLOY_DIR"]
FRAM_SIZE = 32768
# The ten-minute tick marks a record at a ten-minute boundary of the clock;
# it says nothing about the value, so "good" means no flag but this one.
TEN_MINUTE_TICK = 0x10
# The start-up files every start reads besides the meta data.
BASE_FILES = ("ProjectFileNames.xml", "database.xml", "ox-hx7400.trackconfig.xml")
# Texts in a clean stop's log that name a fault of the stop.
STOP_FAULTS = ("AddressSanitizer", "LeakSanitizer", "did not stop", "Destroyed while thread")
# Content type and pointer of each kind of receiver channel.
PROBE_KINDS = {
    "ProbeItq": ("itq", "ItqPointer"),
    "ProbeVtq": ("vtq", "VtqPointer"),
    "ProbeEtq": ("etq", "EtqPointer"),
    "ProbeDtq": ("dtq", "DtqPointer"),
    "ProbeBtq": ("btq", "BtqPointer"),
    "ProbeRms1_2": ("rms1_2Xtq", "Rms1_2XtqPointer"),
}


# A stub program that records its call (name and arguments) in a file.
RECORDING_STUB = """#!/bin/sh
{ printf '%%s' "$(basename "$0")"; for a in "$@"; do printf ' %%s' "$a"; done; echo; } >> '%s'
exit 0
"""
# The boot loader's tools over a key file "name=value".
PRINTENV = """#!/bin/sh
[ "$1" = -n ] || exit 2
v=$(grep "^$2=" '%(env)s') || exit 1
printf '%%s\\n' "${v#*=}"
"""
SETENV = """#!/bin/sh
umask 077
grep -v "^$1=" '%(env)s' > '%(env)s.new'; mv '%(env)s.new' '%(env)s'
"""
# The software version the device's image carries.
DEVICE_VERSION = "3.25.7735-20"


def item_table(path=None):
    """The process image's items by name: (kind, count, offset), from the
    generated item table (OX_ITEMS_CSV)."""
    table = {}
    with open(path or os.environ["OX_ITEMS_CSV"]) as f:
        for line in f:
            row = line.strip().split(",")
            if len(row) >= 5 and row[0].isdigit():
                table[row[1]] = (row[2], int(row[3]), int(row[4]))
    return table


def pid_alive(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1].split()[0] != "Z"
    except OSError:
        return False


def whole_lines(path):
    """The whole lines of a file that a running program appends to; none
    when it does not exist. The file is read in one go and its last line is
    left out when it has no end yet: reading it line by line, a line being
    written at the end is cut, and its rest, read a moment later, looked
    like a line of its own."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        text = f.read()
    return text[:text.rfind("\n") + 1].splitlines(keepends=True)


def wait_for(predicate, seconds=60.0, step=0.05):
    """True as soon as the predicate holds; its last answer after the
    given seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def minute_boundary_start(after):
    """A start (seconds since the epoch) for a real-time scenario whose
    signal reaches its first minute boundary `after` seconds of signal after
    its start, so that a case which waits for a boundary of the signal's
    clock finds it where it wants it, not wherever the wall clock's next
    minute falls. The start lies less than a minute after the wall clock of
    the call, never before it: the records the program stamps with its own
    clock (a module's reset, a value set over the bus) stay close to the
    signal's and come before them, as on the instrument, where both clocks
    are one."""
    now = time.time()
    return math.ceil((now + after) / 60.0) * 60 - after


def bus_call(method, signature, *args):
    """One call of the command services on the system bus; busctl's answer
    split into words."""
    out = subprocess.run(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices", method,
                          signature, *args], check=True, capture_output=True, text=True)
    return out.stdout.split()


class SignalMonitor:
    """dbus-monitor on the bus, watching the command services' signals; each
    one seen becomes (member, first argument)."""

    def __init__(self, path):
        self.path = path
        self.out = open(path, "wb")
        self.proc = subprocess.Popen(["dbus-monitor", "--system", "type='signal',interface='ox.CommandServices'"],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        # The monitor announces itself with the bus's name signals once it listens.
        if not wait_for(lambda: os.path.getsize(path) > 0, 10):
            raise AssertionError("dbus-monitor did not start")

    def signals(self):
        with open(self.path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return [(m.group(1), int(m.group(2))) for m in
                re.finditer(r"interface=ox\.CommandServices; member=(\w+)\n\s+int32 (-?\d+)", text)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.out.close()


def deployed_meta():
    """The deployed meta data (XML form), for a case to add its channels."""
    return ET.parse(os.path.join(DEPLOY_SRC, "meta.xml"))


def add_probes(tree, channels):
    """A module of receiver channels (name, kind), each with one input "in"."""
    modules = tree.getroot().find("system/modules")
    probe = ET.SubElement(modules, "module", name="probe", type="Probe", thread="ProbeThread")
    for name, kind in channels:
        content, pointer = PROBE_KINDS[kind]
        channel = ET.SubElement(probe, "channel", name=name, type=kind, thread="ProbeThread")
        ET.SubElement(channel, "input", contentType=content, name="in", slotSignature="slotIn(%s)" % pointer)
    return probe


def simulate_sampling(values):
    """User settings that put both readers of the sampling driver (the
    acquisition's and the trigger container's) on the simulator's socket."""
    for channel in ("rms.adcReader", "rms.container"):
        values.update({channel + ".adcSimStartup": 0, channel + ".adcSimEnablePersistent": 1,
                       channel + ".adcSimDevice": "/dev/adc-sim"})


def query_database(path, sql, args=()):
    """The rows of one query on the logger database, opened read-only."""
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def deployed_user():
    """The deployed user configuration, for a case to change."""
    with open(os.path.join(DEPLOY_DIR, "default-config.json")) as f:
        return json.load(f)


class Program:
    """One run of a program in a root; its output goes to a log file there."""

    def __init__(self, root, program, args=("-l",), log="hx7400.log", append=True):
        self.log_path = root.path("/" + log)
        self.log_file = open(self.log_path, "ab" if append else "wb")
        # Where this run's output begins in a log that earlier runs wrote.
        self.log_start = os.path.getsize(self.log_path)
        self.proc = subprocess.Popen([program, *args], env=root.env(), stdout=self.log_file,
                                     stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def own_log(self):
        """This run's part of the log."""
        with open(self.log_path, "rb") as f:
            f.seek(self.log_start)
            return f.read().decode("utf-8", "replace")

    def running(self):
        return self.proc.poll() is None

    def wait_started(self, seconds=120):
        """Until the program has set up its modules (its memory report);
        AssertionError with the log's end when it ended or did not get there."""
        # Only this run's output counts: a restart appends to the log of
        # the run before, which holds the same report.
        ok = wait_for(lambda: "Memory Size:" in self.own_log() or not self.running(), seconds)
        if not ok or not self.running():
            raise AssertionError("the program did not start:\n" + self.own_log()[-4000:])

    def terminate(self, timeout=120):
        """SIGTERM (unless it ended already); its exit code."""
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.log_file.close()

    def wait(self, timeout=60):
        """Until it ends by itself; its exit code."""
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.log_file.close()

    def kill(self):
        if self.running():
            self.proc.kill()
        self.proc.wait()
        self.log_file.close()


class TestRoot:
    """An instrument's root below the test-root base.

    meta: "xml" copies the deployed meta data's XML form, "both" its binary
    form as well, None leaves it to the case (write_meta).
    simulator: the sampling simulator's service script, /dev and the front
    end's multiplexer files.
    slot: the active software slot's number, or None for no slot file.
    env: more variables for every program started in the root."""

    def __init__(self, name, meta="xml", measured_values=True, simulator=True, slot=None, dirs=(), env=None):
        base = os.environ.get("OX_TEST_ROOT_BASE") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=name[:40] + ".", dir=base)
        self.simulator = simulator
        self.extra_env = dict(env or {})
        self.chips = None
        self.programs = []
        etc = self.path("/etc/ox")
        os.makedirs(os.path.join(etc, "config"))
        for file in BASE_FILES:
            shutil.copy(os.path.join(DEPLOY_SRC, file), etc)
        if meta in ("xml", "both"):
            shutil.copy(os.path.join(DEPLOY_SRC, "meta.xml"), etc)
        if meta == "both":
            shutil.copy(os.path.join(DEPLOY_DIR, "meta.dat"), etc)
        if measured_values:
            shutil.copy(os.path.join(DEPLOY_SRC, "measured-values.json"), os.path.join(etc, "config"))
        for d in ("proc", "tmp", "mnt/sdcard", "run", "xdg") + tuple(dirs):
            os.makedirs(self.path("/" + d), exist_ok=True)
        self.write_fram(bytes(FRAM_SIZE))
        if simulator:
            os.makedirs(self.path("/etc/init.d"), exist_ok=True)
            shutil.copy(os.path.join(DEPLOY_SRC, "init.d/ox-simulator"), self.path("/etc/init.d/ox-simulator"))
            os.makedirs(self.path("/dev"), exist_ok=True)
            # The front end's multiplexer files, which the acquisition writes.
            for mux in ("frequenz-mux", "aron-mux"):
                os.makedirs(self.path("/opt/ox/oxdev/" + mux), exist_ok=True)
                open(self.path("/opt/ox/oxdev/%s/current_config" % mux), "w").close()
        if slot is not None:
            os.makedirs(self.path("/etc/ox-persistent"), exist_ok=True)
            with open(self.path("/etc/ox-persistent/activeslot"), "w") as f:
                f.write("%d\n" % slot)

    def path(self, instrument_path):
        return os.path.join(self.dir, instrument_path.lstrip("/"))

    def env(self):
        env = dict(os.environ, OX_ROOT=self.dir, XDG_CONFIG_HOME=self.path("/xdg"),
                   XDG_CONFIG_DIRS=self.path("/xdg"), OX_SECLOG_FILE=self.path("/seclog.jsonl"))
        if self.simulator:
            env.update(OX_SIMULATOR_BIN=os.environ.get("OX_SIMULATOR", ""),
                       OX_SIMULATOR_SCENARIO=self.path("/scenario.json"))
        env.update(self.extra_env)
        return env

    def install_services(self, programs, library_dir):
        """The boot's service supervisor (deploy/tools/sv at /usr/bin/sv)
        and the run scripts of the Modbus services in programs (service
        name -> program), as the instrument has them; the programs and
        their register-table library's folder reach the run scripts
        through the environment."""
        os.makedirs(self.path("/usr/bin"), exist_ok=True)
        shutil.copy(os.path.join(DEPLOY_SRC, "tools", "sv"), self.path("/usr/bin/sv"))
        for service, program in programs.items():
            folder = self.path("/etc/sv/" + service)
            os.makedirs(folder, exist_ok=True)
            shutil.copy(os.path.join(DEPLOY_SRC, "sv", service, "run"), os.path.join(folder, "run"))
            shutil.copy(os.path.join(DEPLOY_SRC, service + ".trackconfig.xml"), self.path("/etc/ox/"))
            self.extra_env["OX_" + service[3:].upper().replace("-", "_")] = program
        self.extra_env["OX_MB_LIB_DIR"] = library_dir

    def install_device_files(self):
        """What the device's own image holds and a start of the measurement
        program reads or runs, where the root lacks it: the version file,
        the boot loader's tools over a key file (/var/uboot.env), the kernel
        settings file, and stubs for /bin/hostname and /sbin/sysctl that
        record their calls in /stub/calls.log. A case's own files stay."""
        calls = self.path("/stub/calls.log")
        files = [("/etc/ox/version", DEVICE_VERSION + "\n", 0o644),
                 ("/etc/sysctl.conf", "kernel.printk = 3 4 1 3\n", 0o644),
                 ("/var/uboot.env", "", 0o600),
                 ("/sbin/fw_printenv_overload", PRINTENV % {"env": self.path("/var/uboot.env")}, 0o755),
                 ("/sbin/fw_setenv_overload", SETENV % {"env": self.path("/var/uboot.env")}, 0o755),
                 ("/bin/hostname", RECORDING_STUB % calls, 0o755),
                 ("/sbin/sysctl", RECORDING_STUB % calls, 0o755)]
        for instrument_path, text, mode in files:
            p = self.path(instrument_path)
            if os.path.lexists(p):
                continue
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, mode)
        os.makedirs(os.path.dirname(calls), exist_ok=True)

    def write_fram(self, data):
        with open(self.path("/proc/spi-fram"), "wb") as f:
            f.write(data)

    def fram(self):
        with open(self.path("/proc/spi-fram"), "rb") as f:
            return f.read()

    def write_json(self, instrument_path, doc):
        with open(self.path(instrument_path), "w") as f:
            json.dump(doc, f)

    def write_user(self, doc):
        self.write_json("/etc/ox/config/user.json", doc)

    def write_scenario(self, doc):
        self.write_json("/scenario.json", doc)

    def write_meta(self, tree):
        tree.write(self.path("/etc/ox/meta.xml"), encoding="UTF-8", xml_declaration=True)

    def start_chips(self):
        """The option board's chips (and the drivers of the physical inputs
        and outputs), stopped by close()."""
        self.chips = option_chips.OptionChips(self.dir)
        self.chips.start()
        return self.chips

    def start(self, program, args=("-l",), log="hx7400.log", append=True):
        p = Program(self, program, args, log, append)
        self.programs.append(p)
        return p

    def stop_simulator(self):
        """The simulator outlives the program, as the service does on the
        instrument: its service script stops it."""
        if self.simulator:
            subprocess.run([self.path("/etc/init.d/ox-simulator"), "stop"], env=self.env(), check=False)

    def close(self, failed):
        """Kills what still runs, stops the simulator and the chips; removes
        the root unless a case failed."""
        for p in self.programs:
            if not p.log_file.closed or p.running():
                p.kill()
        self.stop_simulator()
        if self.chips is not None:
            self.chips.stop()
            self.chips = None
        if failed:
            print("root kept: %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class SharedRunTest(unittest.TestCase):
    """Cases that all read one program run, made once for the class: RUN is
    the run's class (prepare, run_scenario, cleanup); the run is cls.case."""
    RUN = None

    @classmethod
    def setUpClass(cls):
        cls.case = cls.RUN()
        try:
            cls.case.prepare()
            cls.case.run_scenario()
        except BaseException:
            cls.case.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.case.cleanup()


class RootCase(unittest.TestCase):
    """A case with a root of its own (make_root in its setUp) and at most one
    program running in it at a time (self.proc)."""

    def make_root(self, **options):
        self.test_root = TestRoot(self._testMethodName, **options)
        self.root = self.test_root.dir
        self.program = None
        self.proc = None
        self.addCleanup(lambda: self.test_root.close(self.case_failed()))
        return self.test_root

    def case_failed(self):
        """Whether this case (or one of its subtests) failed so far; the
        outcome's own flag is reset for each cleanup, the result's lists
        are not."""
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return result is not None and any(getattr(test, "test_case", test) is self
                                          for test, _ in result.failures + result.errors)

    def path(self, instrument_path):
        return self.test_root.path(instrument_path)

    def env(self):
        return self.test_root.env()

    def log(self):
        with open(self.path("/hx7400.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start_program(self, program, args=("-l",), append=True, wait=True):
        self.program = self.test_root.start(program, args, append=append)
        self.proc = self.program.proc
        if wait:
            self.program.wait_started()
        return self.program

    def terminate(self, timeout=120):
        """SIGTERM: the program ends with 0 and names no fault of its stop."""
        code = self.program.terminate(timeout)
        log = self.log()
        self.assertEqual(code, 0, log[-3000:])
        for text in STOP_FAULTS:
            self.assertNotIn(text, log)


class SharedRootCase(unittest.TestCase):
    """Cases that share a root set up for their class: the class's `failed`
    is set once one of them has failed, for its tearDownClass to keep the
    root."""

    failed = False

    def run(self, result=None):
        result = super().run(result)
        if result is not None and not result.wasSuccessful():
            type(self).failed = True
        return result


class OneStartCase(SharedRootCase, RootCase):
    """Cases that share one root and one start of the program: start_once in
    the class's setUpClass, the root closed after the last case and kept
    when a case failed."""

    @classmethod
    def start_once(cls, name, program, prepare=None, args=("-l",), **options):
        """A root (TestRoot options), prepare(root) when given, then the
        program started with args and waited for."""
        cls.test_root = TestRoot(name, **options)
        cls.root = cls.test_root.dir
        cls.failed = False
        try:
            if prepare is not None:
                prepare(cls.test_root)
            cls.program = cls.test_root.start(program, args, append=False)
            cls.proc = cls.program.proc
            cls.program.wait_started()
        except BaseException:
            cls.test_root.close(True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.test_root.close(cls.failed)
