"""Times the measurement program as a whole on the deploy files, on the
private bus the launcher provides: its start-up to the configuration-applied
announcement, and setter round trips per second against the running program.
Writes its results in Google Benchmark's JSON form (--benchmark_out=PATH) so
that scripts/bench-report.py prints them like every other benchmark."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

from option_board import start_chips, stop_chips

HX7400 = os.environ["OX_HX7400"]
DEPLOY_SRC = os.environ["OX_DEPLOY_SRC"]
DEPLOY_DIR = os.environ["OX_DEPLOY_DIR"]
STARTS = 5
CALLS = 2000


def make_root():
    root = tempfile.mkdtemp(prefix="ox-bench-hx7400.")
    etc = os.path.join(root, "etc/ox")
    os.makedirs(os.path.join(etc, "config"))
    for name in ("ProjectFileNames.xml", "database.xml", "ox-hx7400.trackconfig.xml", "meta.xml"):
        shutil.copy(os.path.join(DEPLOY_SRC, name), etc)
    shutil.copy(os.path.join(DEPLOY_DIR, "meta.dat"), etc)
    shutil.copy(os.path.join(DEPLOY_DIR, "default-config.json"), os.path.join(etc, "config/user.json"))
    for d in ("proc", "tmp", "mnt/sdcard", "xdg"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "proc/spi-fram"), "wb") as f:
        f.write(bytes(32768))
    start_chips(root)
    return root


def start(root):
    env = dict(os.environ, OX_ROOT=root, XDG_CONFIG_HOME=os.path.join(root, "xdg"),
               XDG_CONFIG_DIRS=os.path.join(root, "xdg"))
    return subprocess.Popen([HX7400], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)


def time_start(bus, root):
    """Seconds from the program's launch to its first configurationApplied."""
    loop = GLib.MainLoop()
    seen = []

    def applied(result):
        seen.append(time.perf_counter())
        loop.quit()
    match = bus.add_signal_receiver(applied, signal_name="configurationApplied",
                                    dbus_interface="ox.CommandServices")
    GLib.timeout_add_seconds(60, loop.quit)
    began = time.perf_counter()
    proc = start(root)
    loop.run()
    match.remove()
    if not seen:
        stop(proc)
        raise SystemExit("ox-hx7400 announced no applied configuration within 60 s")
    return seen[0] - began, proc


def main():
    out_path = None
    for arg in sys.argv[1:]:
        if arg.startswith("--benchmark_out="):
            out_path = arg.split("=", 1)[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    root = make_root()
    results = []
    try:
        total = 0.0
        proc = None
        for _ in range(STARTS):
            seconds, proc = time_start(bus, root)
            total += seconds
            stop(proc)
        results.append({"name": "Hx7400/StartToConfigurationApplied", "run_type": "iteration",
                        "iterations": STARTS, "real_time": total / STARTS * 1e3, "time_unit": "ms"})

        _, proc = time_start(bus, root)
        try:
            iface = dbus.Interface(bus.get_object("ox.CommandServices", "/"), "ox.CommandServices")
            for i in range(50):
                iface.setITQ("remote.csv_progress.remoteitq", dbus.UInt32(i))
            began = time.perf_counter()
            for i in range(CALLS):
                if iface.setITQ("remote.csv_progress.remoteitq", dbus.UInt32(i)) != 0:
                    raise SystemExit("setITQ refused by ox-hx7400")
            seconds = time.perf_counter() - began
        finally:
            stop(proc)
        results.append({"name": "Hx7400/SetterRoundTrip", "run_type": "iteration", "iterations": CALLS,
                        "real_time": seconds / CALLS * 1e6, "time_unit": "us",
                        "items_per_second": CALLS / seconds, "label": "setter round trips"})
    finally:
        stop_chips(root)
        shutil.rmtree(root, ignore_errors=True)
    doc = {"context": {"executable": sys.argv[0]}, "benchmarks": results}
    if out_path:
        with open(out_path, "w") as f:
            json.dump(doc, f)
    else:
        json.dump(doc, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
