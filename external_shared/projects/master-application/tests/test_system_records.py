"""The system records and the service settings in the running ox-hx7400, on
its deploy files, each case with an instrument root of its own: the
start-up history from a last running time written into the FRAM with
Python's struct and the boot loader's variables of a stub over a key file,
the audit file and "/var/log/startup"; the start counter and the versions
in the FRAM and the process image (read as the other programs read it,
python3-sysv-ipc); the NTP section of ntp.conf, the daemon's init script
stub and the clock's polling that its state starts; a refused server."""
import json
import os
import struct
import subprocess
import time
import unittest

import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
STARTUP_OFFSET = 13668
SYSTEM_INFO_OFFSET = 13676
NTP_CONF = ("driftfile /var/lib/ntp/drift\n"
            "# Begin of OX\n# the device's servers\nserver old.example iburst\n# End of OX\n"
            "restrict default nomodify notrap\n")


def item_table():
    return {name: (count, offset) for name, (_kind, count, offset) in program_root.item_table(ITEMS_CSV).items()}


class SystemRecordsTest(program_root.RootCase):
    def setUp(self):
        self.make_root(meta="both", measured_values=False, simulator=False, dirs=("stub", "sbin", "etc/init.d"))
        self.user = program_root.deployed_user()
        self.write("/etc/ox/version", "3.25.7735-20\n")
        self.env_file = self.path("/stub/uboot.env")
        self.write("/stub/uboot.env", "")
        for name, text in (("/sbin/fw_printenv_overload", program_root.PRINTENV),
                           ("/sbin/fw_setenv_overload", program_root.SETENV)):
            self.write(name, text % {"env": self.env_file})
            os.chmod(self.path(name), 0o755)
        self.calls_log = self.path("/stub/calls.log")
        self.write("/etc/init.d/ntpd", program_root.RECORDING_STUB % self.calls_log)
        os.chmod(self.path("/etc/init.d/ntpd"), 0o755)
        self.write("/etc/ntp.conf", NTP_CONF)
        self.test_root.start_chips()
        # This start is to be evaluated: the boot's marker is not there yet.
        os.remove(self.path("/var/log/startup"))

    # ---- helpers

    def write(self, instrument_path, text):
        with open(self.path(instrument_path), "w") as f:
            f.write(text)

    def read(self, instrument_path):
        with open(self.path(instrument_path)) as f:
            return f.read()

    def start(self):
        self.test_root.write_user(self.user)
        started = self.log().count("Memory Size:") if os.path.exists(self.path("/hx7400.log")) else 0
        # A restart appends to the log: its own memory report tells it started.
        program = self.start_program(HX7400, wait=False)
        proc = program.proc
        ok = wait_for(lambda: self.log().count("Memory Size:") > started or proc.poll() is not None)
        if not ok or proc.poll() is not None:
            self.fail("the program did not start:\n" + self.log()[-4000:])
        return proc

    def stop(self, proc):
        self.assertEqual(self.program.terminate(timeout=120), 0, self.log()[-3000:])

    def audit(self):
        if not os.path.exists(self.path("/seclog.jsonl")):
            return []
        with open(self.path("/seclog.jsonl")) as f:
            return [json.loads(line)["text"] for line in f if line.strip()]

    def calls(self):
        if not os.path.exists(self.calls_log):
            return []
        with open(self.calls_log) as f:
            return [line.rstrip("\n") for line in f]

    def fram(self, offset, form):
        return struct.unpack_from(form, self.test_root.fram(), offset)

    def config_set(self, key, value):
        subprocess.run([CONFIG_TOOL, "set", key, value], env=self.env(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def image_values(self, name, count):
        """The values of an item's record (seconds 0: none stored yet)."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        _count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            seconds = struct.unpack("<i", memory.read(4, offset))[0]
            return seconds, list(struct.unpack("<%dI" % count, memory.read(4 * count, offset + 12)))
        finally:
            lock.release()
            memory.detach()

    # ---- cases

    def test_power_off_firmware_update_and_power_on_reach_the_audit_log_in_time_order(self):
        now = int(time.time())
        with open(self.path("/proc/spi-fram"), "r+b") as f:
            f.seek(STARTUP_OFFSET)
            f.write(struct.pack("<ii", now - 20, 0))
        self.write("/etc/ox/version.previous", "3.24.7000-3\n")
        self.write("/stub/uboot.env", "bootdelay=1\nnand_boot_counter=2\nnand_update_time=%d\n" % (now - 15))
        proc = self.start()
        self.assertTrue(wait_for(lambda: len(self.audit()) >= 3), self.log()[-3000:])
        texts = self.audit()
        self.assertTrue(texts[0].startswith("The device was power off "), texts)
        self.assertTrue(texts[1].startswith("Firmware update from version 3.24.7000-3 to 3.25.7735-20 was on "), texts)
        self.assertTrue(texts[2].startswith("The device was power on "), texts)
        lines = self.read("/var/log/startup").splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("Last running time: ") and lines[0].endswith("(%ds)" % (now - 20)), lines)
        self.assertTrue(lines[1].startswith("Startup time:      "), lines)
        self.assertIn("The mains voltage was interrupted for ", self.log())
        self.assertIn("Clear firmware boot counter (2)", self.log())
        # Both variables are cleared once the entries are written; the
        # others stay.
        self.assertEqual(self.read("/stub/uboot.env"), "bootdelay=1\n")
        # The record holds this run's time now.
        self.assertGreaterEqual(self.fram(STARTUP_OFFSET, "<i")[0], now)
        self.stop(proc)

        # A restart in the same boot: the marker stands, nothing new.
        proc = self.start()
        self.stop(proc)
        self.assertEqual(len(self.audit()), 3)

    def test_the_start_counter_grows_with_each_start_and_the_versions_are_published(self):
        for expected in (1, 2):
            proc = self.start()
            self.assertTrue(wait_for(lambda: self.fram(SYSTEM_INFO_OFFSET + 28, "<I")[0] == expected),
                            self.log()[-3000:])
            self.assertTrue(wait_for(lambda: self.image_values("sys.sysinfo.resetcount", 1)[1] == [expected]),
                            self.log()[-3000:])
            self.assertEqual(self.image_values("sys.sysinfo.version", 4)[1], [3, 25, 7735, 20])
            self.assertEqual(self.image_values("sys.sysinfo.versionmasterapplication", 4)[1], [3, 25, 7735, 0])
            self.assertIn("Application Version: 3.25.7735 (external:19328) by yocto", self.log())
            self.stop(proc)

    def test_ntp_servers_and_state_reach_ntp_conf_the_daemon_and_the_clock(self):
        proc = self.start()
        self.config_set("networking.lan.NTP1", "pool.example")
        self.assertTrue(wait_for(lambda: "server pool.example iburst" in self.read("/etc/ntp.conf")),
                        self.log()[-3000:])
        self.assertEqual(self.read("/etc/ntp.conf"),
                         NTP_CONF.replace("server old.example iburst", "server pool.example iburst"))
        self.assertEqual(self.calls(), [], "NTP is off: the daemon is left alone")

        self.config_set("networking.lan.ClockSync", "1")
        self.assertTrue(wait_for(lambda: "ntpd restart" in self.calls()), self.log()[-3000:])
        # The clock's polling follows the published state.
        self.assertTrue(wait_for(lambda: "NTP query timer started" in self.log()), self.log()[-3000:])

        # A line end in a server would add a directive the daemon runs as
        # root: refused, the file unchanged, nothing run.
        before = self.read("/etc/ntp.conf")
        calls = len(self.calls())
        self.config_set("networking.lan.NTP1", "pool.example\nlogfile /x")
        self.assertTrue(wait_for(lambda: "Refused network setting networking.lan.NTP1" in self.log()),
                        self.log()[-3000:])
        self.assertEqual(self.read("/etc/ntp.conf"), before)
        self.assertEqual(len(self.calls()), calls)

        self.config_set("networking.lan.NTP1", "pool.example")
        self.assertTrue(wait_for(lambda: len(self.calls()) > calls), self.log()[-3000:])
        self.config_set("networking.lan.ClockSync", "0")
        self.assertTrue(wait_for(lambda: "ntpd stop" in self.calls()), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: "NTP query timer stopped" in self.log()), self.log()[-3000:])
        self.stop(proc)


if __name__ == "__main__":
    unittest.main()
