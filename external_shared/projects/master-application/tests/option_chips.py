"""The option board of the deployed meta data, played below a test's root:
one ox-ade7953-simulator per option device path, each with its control
socket beside the chip's ("<path>.control"), on which a test sets the
chip's registers, fails its reads or resets it while the program runs."""
import os
import socket
import subprocess
import time

import io_drivers

SIMULATOR = os.environ["OX_ADE7953_SIMULATOR"]

RCM = "/opt/ox/oxdev/option-1-rcm1"
TEMP = "/opt/ox/oxdev/option-1-temp1"
PATHS = (RCM, TEMP)


class OptionChips:
    def __init__(self, root):
        self.root = root
        self.procs = {}
        # The physical inputs and outputs of the base unit and the option
        # slots, whose driver files every start needs as well.
        self.io = io_drivers.IoDrivers(root)

    def path(self, instrument_path):
        return os.path.join(self.root, instrument_path.lstrip("/"))

    def start(self):
        self.io.start()
        # The SPI controller driver's directory, which the chip driver reads
        # its transfer mode from.
        os.makedirs(self.path("/sys/bus/platform/drivers/omap2_mcspi"), exist_ok=True)
        # The runtime folder every start of the program needs (the PROFINET
        # state module keeps its files there), as on the instrument.
        os.makedirs(self.path("/run"), exist_ok=True)
        # The platform's system log runs and the audit log exists, which
        # the start-up history waits for before its first entry.
        os.makedirs(self.path("/var/run"), exist_ok=True)
        os.makedirs(self.path("/var/log"), exist_ok=True)
        for name in ("/var/run/rsyslogd.pid", "/var/log/seclog"):
            if not os.path.exists(self.path(name)):
                with open(self.path(name), "w") as f:
                    f.write("1\n" if name.endswith(".pid") else "")
        # This boot's start counts as evaluated (the marker the start-up
        # history leaves after an interruption): a root's starts add no
        # power-on entries to the audit log. The cases of the start-up
        # history remove it.
        if not os.path.exists(self.path("/var/log/startup")):
            with open(self.path("/var/log/startup"), "w") as f:
                f.write("evaluated\n")
        for device in PATHS:
            chip = self.path(device)
            os.makedirs(os.path.dirname(chip), exist_ok=True)
            log = open(chip + ".log", "wb")
            self.procs[device] = subprocess.Popen([SIMULATOR, chip, "--control", chip + ".control"],
                                                  stdout=log, stderr=subprocess.STDOUT)
            log.close()
        for device in PATHS:
            deadline = time.monotonic() + 30
            while self.command(device, "get VRMS", check=False) is None:
                if self.procs[device].poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the option chip at %s did not start" % device)
                time.sleep(0.02)

    def command(self, device, line, check=True):
        """One control command; its answer (None when the chip does not
        answer yet and check is false)."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            # Relative to the control socket's folder: paths below a deep
            # root may exceed the socket address's length.
            here = os.getcwd()
            folder, name = os.path.split(self.path(device) + ".control")
            try:
                os.chdir(folder)
                s.connect(name)
            finally:
                os.chdir(here)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                part = s.recv(4096)
                if not part:
                    break
                answer += part
        except OSError:
            if check:
                raise
            return None
        finally:
            s.close()
        answer = answer.decode().strip()
        if check and answer.startswith("error"):
            raise RuntimeError("%s: %s: %s" % (device, line, answer))
        return answer

    def set(self, device, register, value):
        self.command(device, "set %s %d" % (register, value))

    def get(self, device, register):
        return int(self.command(device, "get %s" % register))

    def get_count(self, device, kind, register):
        """How many reads or writes of a register reached the chip."""
        return int(self.command(device, "%s %s" % (kind, register)))

    def stop(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs.values():
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs = {}
        self.io.stop()
