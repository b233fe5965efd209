"""Who may reach the whole instrument, and what it leaves readable.

The instrument is started once (instrument.py: ox-hx7400 with the
simulator it starts, the Modbus TCP and RTU servers, the sensors' hub, the
display service, the PROFINET gateway) on the private system bus of the
deployed policy files, every program under a cleared file-creation mask
(so that a file gets only the mode the program gives it), every logger at
its most verbose level, and a bus monitor of root recording every message.
Known secrets are set through the configuration store (ox-config import and
set) and the network module's own settings file, and the network module
writes its daemons' files from them. Then, in order:

1. every name the programs own on the bus, every method of every object
   under it: a caller that is neither root nor in "ox-core" is refused
   (org.freedesktop.DBus.Error.AccessDenied), also when it tries to own
   the name or to listen in; a member of "ox-core" gets through;
2. the listening sockets of the programs are exactly the instrument's;
3. no file or directory the programs make is writable by others, the
   System V and POSIX shared memory and semaphores are not either;
4. no secret (nor the WLAN key made from one) is in any log, debug text,
   bus message, command output or file except the secret stores, which
   only their owner (and its group) may read."""
import grp
import hashlib
import json
import os
import re
import stat
import subprocess
import unittest
import xml.etree.ElementTree as ET

import instrument
from instrument import wait_for

CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]
HX7400 = instrument.HX7400

# The unprivileged caller: nobody, with and without the group of the policy.
NOBODY = 65534
POLICY_GROUP = "ox-core"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
# The names the programs own: the measurement program's command services
# and the display service.
OWNED_NAMES = {"ox.CommandServices", "ox.Screen1"}

SSID = "access-net"
SECRETS = {
    "networking.lan.WLAN_PSK": "wlan-Psk-7193-secret",
    "networking.lan.RadiusSecret": "radius-Shared-4471-secret",
    "networking.lan.SNMP_AuthPwd": "snmp-Auth-5532-secret",
    "networking.lan.SNMP_PrivPwd": "snmp-Priv-6614-secret",
    "sys.security.adminPw": "admin-Word-8825-secret",
}
# The network module's own settings file.
MODULE_SECRETS = {
    "wlan-default-passphrase": "wlan-Default-9906-secret",
    "snmp-ro-community": "community-3317-secret",
}
# Files that hold a secret by design, none readable by others (the
# configuration store keeps the last good content of its file beside it).
SECRET_STORES = ("/etc/ox/config/user.json", "/etc/ox/config/user.json.last-good", "/etc/ox/network-module.conf",
                 "/etc/hostapd.conf",
                 "/etc/wpa_supplicant.conf", "/run/net-snmp/snmpd.oxdata-related.conf", "/etc/radcli/servers")

# What the network module runs: stubs below the root that record their
# arguments (never their input); wpa_passphrase is the real one.
STUBBED = ("/sbin/ifup", "/sbin/ifdown", "/sbin/sysctl", "/usr/sbin/rfkill", "/bin/hostname", "/etc/init.d/hostapd",
           "/etc/init.d/dnsmasq", "/etc/init.d/snmpd", "/etc/init.d/ntpd")
STUB = """#!/bin/sh
{ printf '%%s' "$(basename "$0")"; for a in "$@"; do printf ' %%s' "$a"; done; echo; } >> '%s'
exit 0
"""

# The listening sockets of the instrument: (protocol, address, port) by
# program. The Modbus TCP server on 502 and the second port; the value
# stream on every IPv4 address; the hub's frames on every address, the
# downlinks it relays to the sensors on the loopback address only.
MB_SECOND_PORT = 1502
LISTENING = {
    ("tcp", "0.0.0.0", 502): "ox-modbus-server-tcp",
    ("tcp", "0.0.0.0", MB_SECOND_PORT): "ox-modbus-server-tcp",
    ("tcp", "0.0.0.0", 1050): "ox-hx7400",
    ("tcp", "0.0.0.0", 5555): "ox-xsn-central",
    ("tcp", "127.0.0.1", 5554): "ox-xsn-central",
}
PROGRAMS = {os.path.basename(p) for p in (HX7400, instrument.HUB, instrument.DIMMER, instrument.PROFINET,
                                          *instrument.SERVERS.values())}

SCENARIO = {
    "name": "access rules",
    "frequency": 50,
    "start": "now",
    "pacing": "realtime",
    "channels": {"U1": {"rms": 230.0, "angle": 0}, "U2": {"rms": 230.0, "angle": -120},
                 "U3": {"rms": 230.0, "angle": 120},
                 "I1": {"rms": 5.0, "angle": -30}, "I2": {"rms": 4.0, "angle": -150},
                 "I3": {"rms": 4.5, "angle": 80}},
    "xsnSync": {"period": 1, "endPhase": 0},
}
CENTRAL = {"hw": 3, "revision": 0, "interval": 1.0, "count": 0,
           "sensors": [{"slot": 0, "id": 0x1001, "rms": 5.0, "phase": -30.0, "samples": 120}]}
VALUES = {"networking.lan.MbTcpPort": MB_SECOND_PORT}


class MaskedPopen(subprocess.Popen):
    """Starts the instrument's programs (and what they start) under a
    cleared file-creation mask; every other process as usual."""

    def __init__(self, args, *rest, **kw):
        first = args[0] if isinstance(args, (list, tuple)) else args
        if os.path.basename(str(first)) in PROGRAMS or str(first).endswith("/usr/bin/sv"):
            kw.setdefault("umask", 0)
        super().__init__(args, *rest, **kw)


def wpa_key(passphrase, ssid):
    """The WLAN key that wpa_passphrase makes (PBKDF2-SHA1, 4096 rounds)."""
    return hashlib.pbkdf2_hmac("sha1", passphrase.encode(), ssid.encode(), 4096, 32).hex()


def dbus_send(*args, user=None, groups=None):
    """dbus-send --print-reply on the system bus, as root or as nobody
    (without groups, or with the given ones); (exit code, stdout, stderr)."""
    cmd = ["dbus-send", "--system", "--print-reply", *args]
    if user is not None:
        cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
               "--groups=" + ",".join(str(g) for g in groups) if groups else "--clear-groups", "--", *cmd]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout, out.stderr


def error_name(stderr):
    m = re.search(r"Error (\S+?):", stderr)
    return m.group(1) if m else None


class AccessTest(unittest.TestCase):
    inst = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.group = grp.getgrnam(POLICY_GROUP).gr_gid  # scripts/install-deps makes the group
        cls.outputs = []
        cls.inst = instrument.Instrument("access", SCENARIO, values=VALUES, central=CENTRAL)
        cls.monitor = None
        try:
            cls.prepare_root()
            original = subprocess.Popen
            subprocess.Popen = MaskedPopen
            try:
                cls.inst.start()
            finally:
                subprocess.Popen = original
            cls.set_secrets()
        except BaseException:
            cls.inst.failed = True
            cls.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.inst is not None:
            cls.stop_all()

    @classmethod
    def stop_programs(cls):
        """SIGTERM to every program (once), then the bus monitor."""
        inst = cls.inst
        try:
            if inst.hx is not None and not inst.hx.log_file.closed:
                inst.stop()
        finally:
            cls.stop_monitor()

    @classmethod
    def stop_all(cls):
        try:
            cls.stop_programs()
        finally:
            cls.inst.close()
            cls.inst = None

    @classmethod
    def stop_monitor(cls):
        if cls.monitor is not None and cls.monitor.poll() is None:
            cls.monitor.terminate()
            cls.monitor.wait(30)
        if cls.monitor is not None:
            cls.monitor_log.close()
            cls.monitor = None

    def run(self, result=None):
        outcome = super().run(result)
        if result is not None and not result.wasSuccessful():
            type(self).inst.failed = True
        return outcome

    # ---- set-up

    @classmethod
    def path(cls, instrument_path):
        return cls.inst.path(instrument_path)

    @classmethod
    def prepare_root(cls):
        calls = cls.path("/stub/calls.log")
        os.makedirs(os.path.dirname(calls))
        for program in STUBBED:
            p = cls.path(program)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(STUB % calls)
            os.chmod(p, 0o755)
        p = cls.path("/usr/bin/wpa_passphrase")
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/wpa_passphrase \"$@\"\n")
        os.chmod(p, 0o755)
        for d in ("/etc/network", "/etc/radcli", "/run/net-snmp"):
            os.makedirs(cls.path(d), exist_ok=True)
        for name, text in (("/etc/sysctl.conf", "kernel.printk = 3 4 1 3\n"),
                           ("/etc/ntp.conf", "driftfile /var/lib/ntp/drift\n# Begin of OX\n# End of OX\n"),
                           ("/etc/hostname", "ox\n"), ("/etc/dnsmasq.conf", ""),
                           ("/etc/radcli/radiusclient.conf", "authserver localhost\nserv-type 0\n")):
            with open(cls.path(name), "w") as f:
                f.write(text)
        for name in ("/etc/hostapd.conf", "/etc/wpa_supplicant.conf", "/etc/radcli/servers"):
            with open(cls.path(name), "w") as f:
                f.write("")
            os.chmod(cls.path(name), 0o600)
        with open(cls.path("/etc/ox/network-module.conf"), "w") as f:
            f.write("".join("%s=%s\n" % item for item in MODULE_SECRETS.items()))
        os.chmod(cls.path("/etc/ox/network-module.conf"), 0o600)
        # Every logger at its most verbose level (the tracing files the
        # fixture's own preparation copies too), and Qt's debug texts on.
        prepare = cls.inst.prepare

        def verbose_prepare():
            prepare()
            for name in os.listdir(cls.path("/etc/ox")):
                if name.endswith(".trackconfig.xml"):
                    cls.verbose(cls.path("/etc/ox/" + name))
        cls.inst.prepare = verbose_prepare
        cls.inst.root.extra_env["QT_LOGGING_RULES"] = "*.debug=true"
        # Root's view of the bus: every message, for the search.
        cls.monitor_log = open(cls.path("/bus-monitor.txt"), "wb")
        cls.monitor = subprocess.Popen(["dbus-monitor", "--system"], stdout=cls.monitor_log,
                                       stderr=subprocess.STDOUT)
        if not wait_for(lambda: "NameAcquired" in cls.inst.text("/bus-monitor.txt") or cls.monitor.poll() is not None,
                        30) or cls.monitor.poll() is not None:
            raise AssertionError("the bus monitor did not start: " + cls.inst.text("/bus-monitor.txt"))

    @staticmethod
    def verbose(path):
        with open(path) as f:
            text = f.read()
        text = re.sub(r'<priority value="[^"]*"', '<priority value="all"', text)
        text = re.sub(r'<level value="[^"]*"', '<level value="all"', text)
        with open(path, "w") as f:
            f.write(text)

    @classmethod
    def config(cls, *args, searched=True):
        out = subprocess.run([CONFIG_TOOL, *args], env=cls.inst.env(), capture_output=True, text=True, timeout=60)
        if searched:
            cls.outputs.append(out.stdout + out.stderr)
        if out.returncode != 0:
            raise AssertionError("ox-config %s: %s" % (args[0], out.stderr))
        return out.stdout

    @classmethod
    def text(cls, instrument_path):
        return cls.inst.text(instrument_path)

    @classmethod
    def set_secrets(cls):
        """The secrets through the store's normal paths, and the network
        module's files made from them: the access point with the WLAN
        passphrase, SNMPv3 with both pass phrases, RADIUS; then SNMPv1/v2c
        (the module's community), the default passphrase and the WLAN
        client."""
        values = {
            "networking.lan.modulExistenceWLAN": 1, "networking.lan.WLAN_Mode": 0,
            "networking.lan.WLAN_SSID": SSID, "networking.lan.WLAN_PSK": SECRETS["networking.lan.WLAN_PSK"],
            "networking.lan.RadiusAuthServerAddr": "192.0.2.10",
            "networking.lan.RadiusSecret": SECRETS["networking.lan.RadiusSecret"],
            "networking.lan.SNMP": 2, "networking.lan.SNMP_usmUserName": "operator",
            "networking.lan.SNMP_AuthProt": 1, "networking.lan.SNMP_AuthPwd": SECRETS["networking.lan.SNMP_AuthPwd"],
            "networking.lan.SNMP_PrivEnabled": 1, "networking.lan.SNMP_PrivUseAuthPwd": 0,
            "networking.lan.SNMP_PrivPwd": SECRETS["networking.lan.SNMP_PrivPwd"],
            "sys.security.securityEnable": 1,
        }
        batch = cls.path("/import.json")
        with open(batch, "w") as f:
            json.dump({"values": values}, f)
        try:
            cls.config("import", batch)
        finally:
            os.remove(batch)
        cls.config("set", "sys.security.adminPw", SECRETS["sys.security.adminPw"])
        log = cls.inst.log
        key = wpa_key(SECRETS["networking.lan.WLAN_PSK"], SSID)
        if not wait_for(lambda: "wpa_psk=" + key in cls.text("/etc/hostapd.conf")
                        and SECRETS["networking.lan.RadiusSecret"] in cls.text("/etc/radcli/servers")
                        and SECRETS["networking.lan.SNMP_PrivPwd"]
                        in cls.text("/run/net-snmp/snmpd.oxdata-related.conf"), 120):
            raise AssertionError("the network module did not write its files:\n" + log()[-4000:])
        # Asked for by name, the tool shows the store's value (root reads
        # the store anyway); a listing masks it.
        for name, value in SECRETS.items():
            if cls.config("get", name, searched=False).strip() != value:
                raise AssertionError("the store does not hold " + name)
        cls.config("list", "networking.lan")
        cls.config("list", "sys.security")
        cls.config("set", "networking.lan.SNMP", "1")
        cls.config("set", "networking.lan.WLAN_PSK", '""')
        default_key = wpa_key(MODULE_SECRETS["wlan-default-passphrase"], SSID)
        if not wait_for(lambda: "wpa_psk=" + default_key in cls.text("/etc/hostapd.conf")
                        and MODULE_SECRETS["snmp-ro-community"]
                        in cls.text("/run/net-snmp/snmpd.oxdata-related.conf"), 120):
            raise AssertionError("the network module did not take its own settings:\n" + log()[-4000:])
        cls.config("set", "networking.lan.WLAN_Mode", "1")
        if not wait_for(lambda: default_key in cls.text("/etc/wpa_supplicant.conf"), 120):
            raise AssertionError("the network module did not write the WLAN client's file:\n" + log()[-4000:])

    # ---- the bus

    def names(self):
        code, out, err = dbus_send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.ListNames")
        self.assertEqual(code, 0, err)
        return {n for n in re.findall(r'string "([^"]+)"', out) if not n.startswith(":")} - {"org.freedesktop.DBus"}

    def methods(self, name, path="/"):
        """(path, interface, method) of every method under the name, by
        root's introspection."""
        code, out, err = dbus_send("--dest=" + name, path, "org.freedesktop.DBus.Introspectable.Introspect")
        self.assertEqual(code, 0, err)
        xml = re.search(r'string "(.*)"', out, re.S).group(1)
        node = ET.fromstring(xml)
        found = [(path, iface.get("name"), m.get("name")) for iface in node.findall("interface")
                 for m in iface.findall("method")]
        for child in node.findall("node"):
            found += self.methods(name, path.rstrip("/") + "/" + child.get("name"))
        return found

    def test_1_only_root_and_the_policy_group_reach_the_services(self):
        names = self.names()
        self.assertEqual(names, OWNED_NAMES)
        for name in sorted(names):
            methods = self.methods(name)
            self.assertGreater(len([m for m in methods if m[1].startswith("ox.")]), 0, name)
            for path, interface, method in methods:
                target = ("--dest=" + name, path, interface + "." + method)
                with self.subTest(name=name, path=path, method=interface + "." + method):
                    code, out, err = dbus_send(*target, user=NOBODY)
                    self.assertNotEqual(code, 0, "nobody was answered: " + out)
                    self.assertEqual(error_name(err), ACCESS_DENIED, err)
                    code, _out, err = dbus_send(*target, user=NOBODY, groups=[self.group])
                    self.assertNotEqual(error_name(err), ACCESS_DENIED, err)
            # Owning the name: root only.
            for groups in (None, [self.group]):
                with self.subTest(name=name, own=True, groups=groups):
                    code, _out, err = dbus_send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.RequestName", "string:" + name, "uint32:4",
                                                user=NOBODY, groups=groups)
                    self.assertEqual(error_name(err), ACCESS_DENIED, err)
        # A member of the group is answered in full.
        code, out, err = dbus_send("--dest=ox.CommandServices", "/", "ox.CommandServices.getSharedMemoryKey",
                                   user=NOBODY, groups=[self.group])
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"int32 \d+")

    def test_1b_an_outsider_neither_calls_nor_listens_in(self):
        """nobody's monitor sees no call of root to the command services,
        and nobody's own call of a LAN reset changes nothing."""
        log = self.path("/nobody-monitor.txt")
        with open(log, "wb") as f:
            monitor = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                        "--", "dbus-monitor", "--system"], stdout=f, stderr=subprocess.STDOUT)
            try:
                self.assertTrue(wait_for(lambda: "NameAcquired" in self.text("/nobody-monitor.txt")
                                         or monitor.poll() is not None, 30), self.text("/nobody-monitor.txt"))
                marker = "remote.listened-4242"
                code, out, err = dbus_send("--dest=ox.CommandServices", "/", "ox.CommandServices.setETQ",
                                           "string:" + marker)
                self.assertEqual((code, out.split()[-2:]), (0, ["int32", "100"]), err)
                # A broadcast signal after it: once nobody's monitor has it,
                # it has had everything it was given before.
                subprocess.run(["dbus-send", "--system", "--type=signal", "/ox/test", "ox.Test.Mark",
                                "string:mark-4243"], check=True, timeout=60)
                self.assertTrue(wait_for(lambda: "mark-4243" in self.text("/nobody-monitor.txt")
                                         or monitor.poll() is not None, 30), self.text("/nobody-monitor.txt"))
                self.assertNotIn(marker, self.text("/nobody-monitor.txt"))
            finally:
                monitor.terminate()
                monitor.wait(30)
        seclog = self.text("/seclog.jsonl")
        code, _out, err = dbus_send("--dest=ox.CommandServices", "/", "ox.CommandServices.setETQ",
                                    "string:remote.reset_lan.remoteetq", user=NOBODY)
        self.assertEqual(error_name(err), ACCESS_DENIED, err)
        self.assertEqual(self.text("/seclog.jsonl"), seclog)

    # ---- the network

    def test_2_nothing_listens_but_the_instrument_s_ports(self):
        out = subprocess.run(["ss", "-H", "-l", "-n", "-p", "-t", "-u", "-x"],
                             capture_output=True, text=True, check=True).stdout
        found = {}
        for line in out.splitlines():
            fields = line.split()
            if len(fields) < 6:
                continue
            programs = {self.program_of(int(pid)) for pid in re.findall(r"pid=(\d+)", line)}
            programs &= PROGRAMS
            if not programs:
                continue
            proto, local = fields[0], fields[4]
            address, _, port = local.rpartition(":")
            address = address.strip("[]")
            if proto == "u_str" or proto.startswith("u_"):
                found[(proto, local, 0)] = programs
            else:
                found[(proto, "0.0.0.0" if address == "*" else address, int(port))] = programs
        self.assertEqual({k: sorted(v) for k, v in found.items()},
                         {k: [v] for k, v in LISTENING.items()}, out)

    @staticmethod
    def program_of(pid):
        try:
            return os.path.basename(os.readlink("/proc/%d/exe" % pid))
        except OSError:
            return None

    # ---- files and shared memory

    def test_3_nothing_the_programs_make_is_writable_by_others(self):
        writable = []
        for top in (self.inst.root.dir, "/dev/shm"):
            for folder, dirs, files in os.walk(top):
                for name in dirs + files:
                    p = os.path.join(folder, name)
                    try:
                        st = os.lstat(p)
                    except FileNotFoundError:
                        continue  # a file written aside and renamed meanwhile (the netX images' ".new")
                    if stat.S_ISLNK(st.st_mode) or stat.S_ISSOCK(st.st_mode) or stat.S_ISCHR(st.st_mode):
                        continue
                    if st.st_mode & stat.S_IWOTH and not (stat.S_ISDIR(st.st_mode) and st.st_mode & stat.S_ISVTX):
                        writable.append("%s %o" % (p, st.st_mode & 0o7777))
        self.assertEqual(writable, [])
        for table in ("shm", "sem"):
            with open("/proc/sysvipc/" + table) as f:
                rows = [line.split() for line in f.readlines()[1:]]
            self.assertGreater(len(rows), 0, table)
            for row in rows:
                with self.subTest(table=table, key=row[0]):
                    # perms is the third column of both tables
                    self.assertEqual(int(row[2], 8) & 0o007, 0, row)
        image = [n for n in os.listdir("/dev/shm")]
        self.assertIn("synRmsRmsOut", image)

    # ---- secrets

    def test_3b_a_local_user_reads_no_secret(self):
        """nobody, in a root that it may walk as it walks the instrument's
        file system, neither gets a secret from ox-config nor reads the
        stores."""
        root = self.inst.root.dir
        mode = os.stat(root).st_mode & 0o7777
        os.chmod(root, 0o755)
        try:
            for args in [["get", name] for name in SECRETS] + [["list"]]:
                with self.subTest(args=args):
                    out = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                          "--", CONFIG_TOOL, *args], env=self.inst.env(), capture_output=True,
                                         text=True, timeout=60)
                    for value in SECRETS.values():
                        self.assertNotIn(value, out.stdout + out.stderr)
            for store in SECRET_STORES:
                with self.subTest(store=store):
                    out = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                          "--", "cat", self.path(store)], capture_output=True, timeout=60)
                    self.assertNotEqual(out.returncode, 0, store)
                    self.assertIn(b"Permission denied", out.stderr)
        finally:
            os.chmod(root, mode)

    def test_4_no_secret_leaves_its_store(self):
        # Every program's last words in the logs too.
        type(self).stop_programs()
        secrets = dict(SECRETS, **MODULE_SECRETS)
        secrets["the access point's key"] = wpa_key(SECRETS["networking.lan.WLAN_PSK"], SSID)
        secrets["the default key"] = wpa_key(MODULE_SECRETS["wlan-default-passphrase"], SSID)
        needles = {name: value.encode() for name, value in secrets.items()}
        stores = {self.path(p) for p in SECRET_STORES}
        leaks = []
        searched = 0
        for folder, _dirs, files in os.walk(self.inst.root.dir):
            for name in files:
                p = os.path.join(folder, name)
                if not os.path.isfile(p) or os.path.islink(p):
                    continue
                with open(p, "rb") as f:
                    data = f.read()
                searched += 1
                held = [n for n, v in needles.items() if v in data]
                if p in stores:
                    if held:
                        with self.subTest(store=p):
                            self.assertEqual(os.stat(p).st_mode & 0o007, 0, "%s holds a secret" % p)
                    continue
                leaks += ["%s: %s" % (os.path.relpath(p, self.inst.root.dir), n) for n in held]
        for n, v in secrets.items():
            leaks += ["ox-config output: %s" % n for text in self.outputs if v in text]
        self.assertEqual(leaks, [])
        # The search saw the debug texts.
        self.assertRegex(self.text("/hx7400.log"), r" DEBUG ")
        self.assertIn("bus-monitor.txt", os.listdir(self.inst.root.dir))
        self.assertGreater(searched, 20)
        self.assertIn("********", "".join(self.outputs))


if __name__ == "__main__":
    unittest.main()
