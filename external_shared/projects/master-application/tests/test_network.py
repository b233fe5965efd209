"""The network module in the running ox-hx7400, in a network namespace of
its own (the launcher's unshare --net) with eth0, usb0 and wlan0 (veth
pairs; their peers' state decides whether a link runs), a fake LED tree
and stub programs below the root that record their arguments: the link
states and the Modbus TCP settings word in the process image (read as the
other programs read it, python3-sysv-ipc), the interface file rewritten on
a change made with ox-config and only eth0 restarted, a refused value
answered 102 by the apply (each apply for the run it asked), the RS-485
control's slow service command holding no other module's configuration,
the reset command over the command services with its audit entry. One
start of the program serves every case, in order."""
import json
import os
import struct
import subprocess
import unittest

import program_root
from program_root import bus_call, wait_for

HX7400 = os.environ["OX_HX7400"]
CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
PROGRAMS = ("/sbin/ifup", "/sbin/ifdown", "/sbin/sysctl", "/usr/sbin/rfkill", "/usr/bin/sv", "/etc/init.d/hostapd",
            "/etc/init.d/dnsmasq", "/usr/bin/wpa_passphrase", "/opt/ox/bin/ox-reset-config-lan.sh",
            "/opt/ox/bin/ox-reset-config-wlan.sh", "/etc/init.d/ntpd", "/etc/init.d/snmpd")
# Each stub records its call; while the file "<stub>.hold" exists beside the
# calls log, it waits for that file to go (a slow program, ifup for one).
STUB = """#!/bin/sh
{ printf '%%s' "$(basename "$0")"; for a in "$@"; do printf ' %%s' "$a"; done; echo; } >> '%s'
while [ -e "%s/$(basename "$0").hold" ]; do sleep 0.05; done
exit 0
"""


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def item_table():
    return {name: (count, offset) for name, (_kind, count, offset) in program_root.item_table(ITEMS_CSV).items()}


class NetworkTest(program_root.SharedRootCase):
    @classmethod
    def setUpClass(cls):
        for name in ("eth0", "usb0", "wlan0"):
            ip("link", "add", name, "type", "veth", "peer", "name", name + "p")
        ip("link", "set", "eth0p", "up")
        ip("link", "set", "wlan0p", "up")
        cls.test_root = program_root.TestRoot("network", meta="both", simulator=False, dirs=("etc/network", "stub"))
        cls.root = cls.test_root.dir
        cls.failed = False
        cls.calls_log = cls.path("/stub/calls.log")
        for program in PROGRAMS:
            p = cls.path(program)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(STUB % (cls.calls_log, os.path.dirname(cls.calls_log)))
            os.chmod(p, 0o755)
        with open(cls.path("/etc/sysctl.conf"), "w") as f:
            f.write("kernel.printk = 3 4 1 3\n")
        with open(cls.path("/etc/ntp.conf"), "w") as f:
            f.write("driftfile /var/lib/ntp/drift\n# Begin of OX\n# End of OX\n")
        for led in ("wlan", "record", "power"):
            d = cls.path("/sys/class/leds/" + led)
            os.makedirs(d)
            for name in ("brightness", "trigger", "delay_on", "delay_off", "count", "final", "shot"):
                with open(os.path.join(d, name), "w") as f:
                    f.write("1\n" if name == "brightness" else "")
        cls.chips = cls.test_root.start_chips()
        cls.test_root.write_user(program_root.deployed_user())
        cls.program = cls.test_root.start(HX7400)
        cls.proc = cls.program.proc
        try:
            cls.program.wait_started()
        except AssertionError:
            cls.test_root.close(True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.program.terminate()
        finally:
            cls.test_root.close(cls.failed)

    # ---- helpers

    @classmethod
    def path(cls, instrument_path):
        return cls.test_root.path(instrument_path)

    @classmethod
    def env(cls):
        return cls.test_root.env()

    @classmethod
    def log(cls):
        return cls.program.log()

    def calls(self):
        if not os.path.exists(self.calls_log):
            return []
        with open(self.calls_log) as f:
            return [line.rstrip("\n") for line in f]

    def read(self, instrument_path):
        with open(self.path(instrument_path)) as f:
            return f.read()

    def config_set(self, key, value):
        subprocess.run([CONFIG_TOOL, "set", key, value], env=self.env(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def config_import(self, values):
        """Several keys in one change of the store (one reading)."""
        path = self.path("/tmp/import.json")
        with open(path, "w") as f:
            json.dump({"values": values}, f)
        subprocess.run([CONFIG_TOOL, "import", path], env=self.env(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def image(self, name):
        """The value word of an item and its image byte."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        _count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        lock = sysv_ipc.Semaphore(key, flags=0)
        lock.acquire(5)
        try:
            return struct.unpack("<I", memory.read(4, offset + 12))[0], offset + 12
        finally:
            lock.release()
            memory.detach()

    def image_time(self, name):
        """The seconds of an item's record (0: none stored yet)."""
        import sysv_ipc
        key = int(bus_call("getSharedMemoryKey", "")[1])
        _count, offset = item_table()[name]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        try:
            return struct.unpack("<i", memory.read(4, offset))[0]
        finally:
            memory.detach()

    # ---- cases, in order

    def test_1_the_start_publishes_the_initial_states_and_the_settings_word(self):
        self.assertTrue(wait_for(lambda: self.image("networking.lan.settings")[0] == 502), self.log()[-3000:])
        self.assertEqual(self.image("networking.lan.settings")[1], 60)
        self.assertEqual(self.image("networking.lan.status"), (0, 28))
        # usb0 exists but is reported only by notifications: its item holds
        # no record yet (time 0).
        self.assertTrue(wait_for(lambda: self.image_time("networking.lan.status") != 0), self.log()[-3000:])
        self.assertEqual(self.image_time("networking.lan.usbstatus"), 0)
        interfaces = self.read("/etc/network/interfaces")
        self.assertIn("iface eth0 inet static\n\taddress 192.168.100.1\n\tnetmask 255.255.255.0\n", interfaces)
        self.assertEqual(self.read("/etc/ox/interfaces-backup"), interfaces)
        # The service supervisor is not asked at start-up.
        self.assertEqual([c for c in self.calls() if c.startswith("sv ")], [])

    def test_2_link_states_follow_the_kernel(self):
        ip("link", "set", "eth0", "up")
        self.assertTrue(wait_for(lambda: self.image("networking.lan.status")[0] == 2), self.log()[-3000:])
        ip("link", "set", "lo", "down")
        ip("link", "set", "lo", "up")
        ip("link", "set", "wlan0", "up")
        self.assertTrue(wait_for(lambda: self.image("networking.lan.wlanstatus")[0] == 2), self.log()[-3000:])
        self.assertEqual(self.read("/sys/class/leds/wlan/brightness"), "1")
        ip("link", "set", "wlan0", "down")
        self.assertTrue(wait_for(lambda: self.image("networking.lan.wlanstatus")[0] == 1), self.log()[-3000:])
        self.assertEqual(self.read("/sys/class/leds/wlan/brightness"), "0")
        ip("link", "set", "usb0", "up")
        self.assertTrue(wait_for(lambda: self.image("networking.lan.usbstatus")[0] == 1))
        ip("link", "set", "eth0", "down")
        self.assertTrue(wait_for(lambda: self.image("networking.lan.status")[0] == 0))

    def test_3_a_name_server_change_rewrites_the_file_and_restarts_eth0_only(self):
        before = len(self.calls())
        self.config_set("networking.lan.DNS1", "192.168.100.53")
        self.assertTrue(wait_for(lambda: "dns-nameservers 192.168.100.53" in self.read("/etc/network/interfaces")),
                        self.log()[-3000:])
        self.assertTrue(wait_for(lambda: "ifup eth0" in self.calls()[before:]))
        self.assertEqual(self.calls()[before:], ["ifdown eth0", "ifup eth0"], self.log()[-3000:])
        self.assertEqual(self.read("/etc/ox/interfaces-backup"), self.read("/etc/network/interfaces"))

    def test_4_modbus_tcp_port_and_service(self):
        before = len(self.calls())
        self.config_set("networking.lan.MbTcpPort", "1502")
        self.assertTrue(wait_for(lambda: self.image("networking.lan.settings")[0] == 1502), self.log()[-3000:])
        self.config_set("networking.lan.MbTcpActivated", "0")
        self.assertTrue(wait_for(lambda: "sv stop ox-modbus-server-tcp" in self.calls()), self.log()[-3000:])
        self.assertEqual(self.calls()[before:], ["sv stop ox-modbus-server-tcp"], self.log()[-3000:])

    def test_5_a_refused_address_changes_nothing(self):
        interfaces = self.read("/etc/network/interfaces")
        before = len(self.calls())
        owned = self.path("/tmp/owned")
        self.config_set("networking.lan.IP_v4", "192.168.100.1\n\tup touch " + owned)
        self.assertTrue(wait_for(lambda: "Refused network setting networking.lan.IP_v4" in self.log()),
                        self.log()[-3000:])
        self.assertEqual(self.read("/etc/network/interfaces"), interfaces)
        self.assertEqual(self.calls()[before:], [], self.log()[-3000:])
        self.assertFalse(os.path.exists(owned))
        self.config_set("networking.lan.IP_v4", "192.168.100.1")

    def test_5b_a_refused_value_holds_only_its_own_step(self):
        # NTP on with a refused RADIUS secret in the same reading: the daemon
        # restarts, the RADIUS files stay; the fixed secret is then written
        # and starts nothing else.
        before = len(self.calls())
        self.config_import({"networking.lan.ClockSync": 1, "networking.lan.RadiusAuthServerAddr": "10.0.0.5",
                            "networking.lan.RadiusSecret": "it's-sEcr3t"})
        self.assertTrue(wait_for(lambda: "ntpd restart" in self.calls()[before:]), self.log()[-3000:])
        self.assertIn("Refused network setting networking.lan.RadiusSecret", self.log())
        self.assertNotIn("sEcr3t", self.log())
        servers = self.path("/etc/radcli/servers")
        self.assertFalse(os.path.exists(servers) and "sEcr3t" in self.read("/etc/radcli/servers"))
        before = len(self.calls())
        self.config_set("networking.lan.RadiusSecret", "n3w-secret")
        self.assertTrue(wait_for(lambda: os.path.exists(servers) and "n3w-secret" in self.read("/etc/radcli/servers")),
                        self.log()[-3000:])
        # NTP off with a refused server: nothing; the valid server then
        # applies both, the pending state with it.
        self.config_import({"networking.lan.ClockSync": 0, "networking.lan.NTP1": "pool.example\nlogfile /x"})
        self.assertTrue(wait_for(lambda: "Refused network setting networking.lan.NTP1" in self.log()),
                        self.log()[-3000:])
        self.config_set("networking.lan.NTP1", "ntp.example")
        self.assertTrue(wait_for(lambda: "ntpd stop" in self.calls()[before:]), self.log()[-3000:])
        self.assertEqual([c for c in self.calls()[before:] if c.startswith("ntpd")], ["ntpd stop"])
        self.assertIn("server ntp.example iburst", self.read("/etc/ntp.conf"))

    def test_5c_a_slow_network_step_holds_no_other_configuration(self):
        # ifup waits until released: the network module's thread is held, the
        # core system's is not; the apply is answered once the run is done.
        hold = self.path("/stub/ifup.hold")
        done = lambda: self.log().count("Successfully reconfigured eth0 network interface")
        done_before = done()
        open(hold, "w").close()
        try:
            before = len(self.calls())
            applies = lambda: self.log().count("Call slotApplyConfiguration")
            applied = applies()
            self.config_set("networking.lan.DNS1", "192.168.100.54")
            self.assertTrue(wait_for(lambda: "ifup eth0" in self.calls()[before:]), self.log()[-3000:])
            # Another module's change while ifup runs: the core system takes it.
            self.config_set("remote.csv_progress.deviceobject", "7")
            self.assertTrue(wait_for(lambda: applies() >= applied + 2), self.log()[-3000:])
            self.assertEqual(self.calls()[before:], ["ifdown eth0", "ifup eth0"])
            self.assertEqual(done(), done_before, "ifup is still held")
        finally:
            os.remove(hold)
        self.assertTrue(wait_for(lambda: done() > done_before), self.log()[-3000:])

    def test_5d_a_refused_host_name_holds_neither_the_address_nor_the_answer(self):
        # One reading: a refused host name and a new static address (IPv4
        # mode 1, whose stanza has no host name). The address is applied and
        # eth0 restarted; the apply is answered 102, the log names the value.
        monitor = program_root.SignalMonitor(self.path("/tmp/signals.log"))
        self.addCleanup(monitor.stop)
        failure = ("User configuration applied with refused values (answer 102): "
                   "networking.lan.HostName: not a host name")
        before = len(self.calls())
        self.config_import({"networking.lan.HostName": "hx;reboot", "networking.lan.IP_v4": "192.168.100.2"})
        self.assertTrue(wait_for(lambda: ("configurationApplied", 102) in monitor.signals()),
                        (monitor.signals(), self.log()[-3000:]))
        self.assertIn("\taddress 192.168.100.2\n", self.read("/etc/network/interfaces"))
        self.assertEqual(self.calls()[before:], ["ifdown eth0", "ifup eth0"], self.log()[-3000:])
        self.assertEqual(self.log().count(failure), 1, self.log()[-3000:])
        self.assertEqual(monitor.signals(), [("configurationApplied", 102)])
        # The name and address as they were: applied, answered 0.
        self.config_import({"networking.lan.HostName": "HX7400xxxxx", "networking.lan.IP_v4": "192.168.100.1"})
        self.assertTrue(wait_for(lambda: len(monitor.signals()) == 2), (monitor.signals(), self.log()[-3000:]))
        self.assertEqual(monitor.signals()[1], ("configurationApplied", 0))
        self.assertEqual(self.log().count(failure), 1)

    def test_5e_an_apply_answers_for_the_network_run_it_asked(self):
        # While a run holds the network module's thread, two applies queue
        # one run that serves both: a valid port, then a refused host name.
        # Each is answered 102; an apply that asks the module nothing is
        # answered 0, the refused name still stored.
        monitor = program_root.SignalMonitor(self.path("/tmp/signals-5e.log"))
        self.addCleanup(monitor.stop)
        hold = self.path("/stub/ifup.hold")
        applies = lambda: self.log().count("Call slotApplyConfiguration")
        open(hold, "w").close()
        try:
            before = len(self.calls())
            applied = applies()
            self.config_set("networking.lan.DNS1", "192.168.100.55")
            self.assertTrue(wait_for(lambda: "ifup eth0" in self.calls()[before:]), self.log()[-3000:])
            self.config_set("networking.lan.MbTcpPort", "1503")
            self.assertTrue(wait_for(lambda: applies() >= applied + 2), self.log()[-3000:])
            self.config_set("networking.lan.HostName", "hx;reboot")
            self.assertTrue(wait_for(lambda: applies() >= applied + 3), self.log()[-3000:])
            self.assertEqual(monitor.signals(), [], "answered before the runs")
        finally:
            os.remove(hold)
        self.assertTrue(wait_for(lambda: len(monitor.signals()) == 3), (monitor.signals(), self.log()[-3000:]))
        self.assertEqual(monitor.signals(), [("configurationApplied", 0), ("configurationApplied", 102),
                                             ("configurationApplied", 102)], self.log()[-3000:])
        self.assertTrue(wait_for(lambda: self.image("networking.lan.settings")[0] == 1503), self.log()[-3000:])
        self.config_set("remote.csv_progress.deviceobject", "8")
        self.assertTrue(wait_for(lambda: len(monitor.signals()) == 4), (monitor.signals(), self.log()[-3000:]))
        self.assertEqual(monitor.signals()[3], ("configurationApplied", 0), self.log()[-3000:])
        self.config_import({"networking.lan.HostName": "HX7400xxxxx", "networking.lan.MbTcpPort": 1502})
        self.assertTrue(wait_for(lambda: len(monitor.signals()) == 5), (monitor.signals(), self.log()[-3000:]))
        self.assertEqual(monitor.signals()[4], ("configurationApplied", 0), self.log()[-3000:])

    def test_5f_a_slow_service_command_holds_no_other_configuration(self):
        # The RS-485 control's sv waits until released: the core system
        # configures another module meanwhile; the applies are answered once
        # the command is done.
        monitor = program_root.SignalMonitor(self.path("/tmp/signals-5f.log"))
        self.addCleanup(monitor.stop)
        hold = self.path("/stub/sv.hold")
        applies = lambda: self.log().count("Call slotApplyConfiguration")
        open(hold, "w").close()
        try:
            before = len(self.calls())
            applied = applies()
            self.config_set("rs485.communication1.Activated", "1")
            self.assertTrue(wait_for(lambda: "sv start ox-modbus-server-rtu" in self.calls()[before:]),
                            self.log()[-3000:])
            self.config_set("remote.csv_progress.deviceobject", "9")
            self.assertTrue(wait_for(lambda: applies() >= applied + 2), self.log()[-3000:])
            self.assertEqual(monitor.signals(), [], "answered before the service command ended")
        finally:
            os.remove(hold)
        self.assertTrue(wait_for(lambda: len(monitor.signals()) == 2), (monitor.signals(), self.log()[-3000:]))
        self.assertEqual(monitor.signals(), [("configurationApplied", 0)] * 2)
        self.config_set("rs485.communication1.Activated", "0")
        self.assertTrue(wait_for(lambda: "sv stop ox-modbus-server-rtu" in self.calls()[before:]), self.log()[-3000:])

    def test_6_the_lan_reset_over_the_command_services(self):
        self.assertEqual(bus_call("setETQ", "s", "remote.reset_lan.remoteetq"), ["i", "0"])
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("/seclog.jsonl")) and
                                 "LAN interface settings" in self.read("/seclog.jsonl")), self.log()[-3000:])
        entry = json.loads(self.read("/seclog.jsonl").splitlines()[-1])
        self.assertEqual((entry["level"], entry["user"], entry["text"]),
                         (5, "localuser", "LAN interface settings successfully reset to default values"))
        self.assertIn("ox-reset-config-lan.sh", self.calls())
        for led in ("wlan", "record"):
            self.assertEqual(self.read("/sys/class/leds/%s/trigger" % led), "oneshot")
            self.assertEqual(self.read("/sys/class/leds/%s/count" % led), "10")
            self.assertEqual(self.read("/sys/class/leds/%s/shot" % led), "1")
        self.assertEqual(self.read("/sys/class/leds/record/final"), "1\n")


if __name__ == "__main__":
    unittest.main()
