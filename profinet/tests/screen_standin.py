#!/usr/bin/python3
"""A small stand-in of the display service's blink interface: owns
"ox.Screen1" on the system bus (the tests' private one) and serves
"ox.Blink1" at /ox/blink. Prints "ready" once the name is owned, then one
line per call ("BlinkingOn(frequency=<f>,duration=<d>)", "BlinkingOff()").
Reads "quit" on standard input; ends by itself after 60 s."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "ox.Blink1"


def say(text):
    print(text, flush=True)


class Blink(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/ox/blink")
        self.blinking = False

    @dbus.service.method(IFACE, in_signature="qi", out_signature="")
    def BlinkingOn(self, frequency, duration):
        self.blinking = True
        say(f"BlinkingOn(frequency={int(frequency)},duration={int(duration)})")

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def BlinkingOff(self):
        self.blinking = False
        say("BlinkingOff()")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != IFACE:
            raise dbus.exceptions.DBusException("no such interface",
                                                name="org.freedesktop.DBus.Error.UnknownInterface")
        return {"ApiVersion": dbus.UInt16(1), "IsBlinking": dbus.Boolean(self.blinking)}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName("ox.Screen1", bus)
    blink = Blink(bus)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    GLib.timeout_add_seconds(60, loop.quit)
    say("ready")
    loop.run()
    del name, blink


if __name__ == "__main__":
    main()
