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
Ends by itself after 60 s."""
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
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    names = [dbus.service.BusName("ox.Scheduler1", bus), dbus.service.BusName("ox.PowerManager1", bus)]
    scheduler = Scheduler(bus)
    power = PowerManager(bus)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if not words:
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
            loop.quit()
            return False
        say("ok " + words[0])
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    GLib.timeout_add_seconds(60, loop.quit)
    say("ready")
    loop.run()
    del names


if __name__ == "__main__":
    main()
