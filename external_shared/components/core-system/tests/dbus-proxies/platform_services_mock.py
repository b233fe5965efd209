#!/usr/bin/python3
"""Plays the platform's scheduler ("ox.Scheduler1" at /ox/scheduler) and
power manager ("ox.PowerManager1" at /ox/powermanager) on the system bus
(the tests' private one).

Prints "ready" once both names are owned, then one line per call it
receives ("NewEventAnnouncement <type> <id>", "NewFileAnnouncement <path>
<id>"). Commands on standard input, one a line:
  csv <id> <ok 0|1> <errdetail>   emit CsvDataSnapshotRequestCompleted
  akku <state>                    emit AkkuStateChanged
  fail <0|1>                      answer the announcements with an error
  set <property> <int>            change a power-manager property
  quit
Ends by itself after 60 s.

Options: --only scheduler|powermanager owns that one name only (the other
service stays absent); --lifetime SECONDS ends it after that many seconds
instead of 60."""
import argparse
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

READ_ONLY = ["pm_sig_akkchg", "pm_sig_akkchgen", "pm_sig_akkdet", "pm_sig_akknorm",
             "pm_sig_akkoff", "pm_state", "pm_vakk"]
READ_WRITE = ["pm_t1_delay", "pm_tmax_chg", "pm_tmax_pchg", "pm_tmax_usv",
              "pm_vchg_max", "pm_vchg_min", "pm_vchg_on", "pm_vlow"]


def say(text):
    print(text, flush=True)


class Scheduler(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/ox/scheduler")
        self.fail = False

    @dbus.service.method("ox.Scheduler1", in_signature="it", out_signature="")
    def NewEventAnnouncement(self, kind, ident):
        say(f"NewEventAnnouncement {int(kind)} {int(ident)}")
        if self.fail:
            raise dbus.exceptions.DBusException("scheduler refused", name="ox.Scheduler1.Error.Refused")

    @dbus.service.method("ox.Scheduler1", in_signature="si", out_signature="")
    def NewFileAnnouncement(self, path, ident):
        say(f"NewFileAnnouncement {path} {int(ident)}")
        if self.fail:
            raise dbus.exceptions.DBusException("scheduler refused", name="ox.Scheduler1.Error.Refused")

    @dbus.service.signal("ox.Scheduler1", signature="tbu")
    def CsvDataSnapshotRequestCompleted(self, ident, ok, errdetail):
        pass


class PowerManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/ox/powermanager")
        self.values = {name: 0 for name in READ_ONLY + READ_WRITE}
        self.values["pm_state"] = 2
        self.values["pm_vakk"] = 1234

    @dbus.service.signal("ox.PowerManager1", signature="i")
    def AkkuStateChanged(self, state):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != "ox.PowerManager1" or name not in self.values:
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.Int32(self.values[name])

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {k: dbus.Int32(v) for k, v in self.values.items()}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        if name not in READ_WRITE:
            raise dbus.exceptions.DBusException("read-only property",
                                                name="org.freedesktop.DBus.Error.PropertyReadOnly")
        self.values[name] = int(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["scheduler", "powermanager"])
    parser.add_argument("--lifetime", type=int, default=60)
    options = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    # The objects first, then the names: a client that sees a name
    # registered finds its object there.
    scheduler = Scheduler(bus) if options.only != "powermanager" else None
    power = PowerManager(bus) if options.only != "scheduler" else None
    names = []
    if scheduler is not None:
        names.append(dbus.service.BusName("ox.Scheduler1", bus))
    if power is not None:
        names.append(dbus.service.BusName("ox.PowerManager1", bus))
    loop = GLib.MainLoop()

    pending = bytearray()

    def run(words):
        """One command; False ends the mock."""
        if words[0] in ("csv", "fail") and scheduler is None or words[0] in ("akku", "set") and power is None:
            say("absent " + words[0])
            return True
        if words[0] == "csv":
            scheduler.CsvDataSnapshotRequestCompleted(dbus.UInt64(int(words[1])), bool(int(words[2])),
                                                      dbus.UInt32(int(words[3])))
        elif words[0] == "akku":
            power.AkkuStateChanged(dbus.Int32(int(words[1])))
        elif words[0] == "fail":
            scheduler.fail = words[1] == "1"
        elif words[0] == "set":
            power.values[words[1]] = int(words[2])
        elif words[0] == "quit":
            return False
        say("ok " + words[0])
        return True

    def command(source, condition):
        # Every complete line that has arrived, not only the first: the
        # watch fires once for input that holds several.
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            words = line.decode().split()
            if words and not run(words):
                loop.quit()
                return False
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    GLib.timeout_add_seconds(options.lifetime, loop.quit)
    say("ready")
    loop.run()
    del names


if __name__ == "__main__":
    main()
