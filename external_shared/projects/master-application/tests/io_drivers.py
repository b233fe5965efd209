"""The drivers of the deployed physical inputs and outputs, played below a
test's or the demo's root: the attribute files of every digital output,
digital input and analog output as plain files, each digital input's change
device as a FIFO (held open for writing, as the driver holds its device, so
that a test or the demo writes one byte per change), and a copy of the
host's time-zone database."""
import os
import shutil

ZONEINFO = "/usr/share/zoneinfo"

DIGITAL_OUTPUTS = ["/opt/ox/oxdev/base-d_out1", "/opt/ox/oxdev/base-d_out2"] + [
    "/opt/ox/oxdev/option-%d-relay%d" % (m, n) for m in (1, 2, 3) for n in (1, 2)]
DIGITAL_INPUTS = [("/opt/ox/oxdev/base-d_in1", "/dev/base-d_in1")] + [
    ("/opt/ox/oxdev/option-%d-d_in%d" % (m, n), "/dev/option-%d-d_in%d" % (m, n))
    for m in (1, 2, 3) for n in (1, 2, 3, 4)]
ANALOG_OUTPUTS = ["/opt/ox/oxdev/option-%d-a_out/out_voltage%d_raw" % (m, n) for m in (1, 2, 3) for n in range(4)]
OUTPUT_FILES = ("mode", "out", "polarity", "pulsewidth_ms", "blocktime_ms")


class IoDrivers:
    def __init__(self, root):
        self.root = root
        self.writers = {}

    def path(self, instrument_path):
        return os.path.join(self.root, instrument_path.lstrip("/"))

    def start(self):
        for directory in DIGITAL_OUTPUTS:
            os.makedirs(self.path(directory), exist_ok=True)
            for name in OUTPUT_FILES:
                open(os.path.join(self.path(directory), name), "wb").close()
        for directory, device in DIGITAL_INPUTS:
            os.makedirs(self.path(directory), exist_ok=True)
            open(os.path.join(self.path(directory), "debounce_ms"), "wb").close()
            with open(os.path.join(self.path(directory), "value"), "wb") as f:
                f.write(b"0\n")
            fifo = self.path(device)
            os.makedirs(os.path.dirname(fifo), exist_ok=True)
            if not os.path.exists(fifo):
                os.mkfifo(fifo, 0o600)
            self.writers[device] = os.open(fifo, os.O_RDWR | os.O_CLOEXEC)
        for converter in ANALOG_OUTPUTS:
            os.makedirs(os.path.dirname(self.path(converter)), exist_ok=True)
            open(self.path(converter), "wb").close()
        zoneinfo = self.path(ZONEINFO)
        if os.path.isdir(ZONEINFO) and not os.path.exists(zoneinfo):
            shutil.copytree(ZONEINFO, zoneinfo, symlinks=True)
        os.makedirs(self.path("/etc"), exist_ok=True)

    def change(self, device, high):
        """One change of a digital input: the byte its driver delivers."""
        os.write(self.writers[device], b"\x01" if high else b"\x00")

    def read(self, instrument_path):
        with open(self.path(instrument_path), "rb") as f:
            return f.read()

    def stop(self):
        for fd in self.writers.values():
            os.close(fd)
        self.writers = {}
