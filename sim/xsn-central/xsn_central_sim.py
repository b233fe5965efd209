"""The radio central of the external sensors as a pseudo-terminal peer.

Links "$ROOT/dev/ttyXSN" to the slave of a pseudo-terminal of its own and
speaks the link's framing (COBS, each frame followed by one 0 byte): sends
the central's status frame (0x08, 12 bytes), per cycle the sensors' data
frames (0x00, up to 120 float32 samples) and the cycle end (0x05); records
every downlink; on the update-mode command (FB 01 00 00) drops the link and
shows "$ROOT/dev/ttyXSN_DFU/<hw type>/" until the update tool has run (its
stand-in writes a record), then returns with the package's revision; as a
sensor it answers each DFU request (0xD3) with a DFU answer (0x14)."""
import json
import os
import struct
import threading
import time
import tty


def cobs_encode(data):
    out = bytearray([0])
    code_at, code = 0, 1
    for b in data:
        if b == 0:
            out[code_at] = code
            code_at, code = len(out), 1
            out.append(0)
            continue
        out.append(b)
        code += 1
        if code == 0xFF:
            out[code_at] = 0xFF
            code_at, code = len(out), 1
            out.append(0)
    out[code_at] = code
    return bytes(out)


def cobs_decode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        code = data[i]
        if code != 1 and i + code > len(data):
            return b""
        out += data[i + 1:i + code] if code else b""
        i += code if code else 1
        if code != 0xFF and i != len(data):
            out.append(0)
    return bytes(out)


def status_frame(hw, revision, major=1, minor=0, length=12):
    f = bytearray(max(length, 7))
    f[0] = 0x08
    f[1] = major & 0xFF
    struct.pack_into("<H", f, 2, minor)
    f[4] = hw & 0xFF
    struct.pack_into("<H", f, 5, revision)
    return bytes(f[:length])


def sensor_frame(slot, sensor_id, samples=(), sub=0, hw=0x2A, major=1, minor=0, echo=0, flags19=0, flags20=0,
                 byte18=1, env=None, no_samples=False):
    f = bytearray(24)
    f[0] = 0
    f[1] = major & 0xFF
    struct.pack_into("<H", f, 2, minor)
    struct.pack_into("<I", f, 4, sensor_id)
    f[8], f[9], f[10] = slot, sub, hw
    if env is not None:
        f[11:15] = bytes(env)
    f[18], f[19], f[20], f[21] = byte18, flags19, flags20, echo & 0xFF
    f[22] = 1 if no_samples else 0
    f[23] = len(samples) & 0xFF
    if not no_samples:
        f += struct.pack("<%df" % len(samples), *samples)
    return bytes(f)


class Central:
    def __init__(self, root, hw=3, revision=0, record=None):
        self.root = root
        self.hw = hw
        self.revision = revision
        self.record = record
        self.lock = threading.Condition()
        self.downlinks = []
        self.master = None
        self.slave = None
        self.stopped = False
        self.sensor_answers = True
        self.dfu_dir = os.path.join(root, "dev", "ttyXSN_DFU")
        self.link = os.path.join(root, "dev", "ttyXSN")
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        self.thread = None

    # --- the link --------------------------------------------------------
    def connect(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        with self.lock:
            self.master, self.slave = master, slave
        tmp = self.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(os.ttyname(slave), tmp)
        os.replace(tmp, self.link)
        self.thread = threading.Thread(target=self._read, args=(master,), daemon=True)
        self.thread.start()

    def disconnect(self):
        """The central goes away: the link disappears and the hub's reads
        fail (EIO)."""
        if os.path.lexists(self.link):
            os.unlink(self.link)
        with self.lock:
            master, slave = self.master, self.slave
            self.master = self.slave = None
        for fd in (slave, master):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        if self.thread is not None and self.thread is not threading.current_thread():
            self.thread.join(5)

    def stop(self):
        self.stopped = True
        self.disconnect()

    def send(self, frame):
        with self.lock:
            fd = self.master
        if fd is None:
            return False
        os.write(fd, cobs_encode(frame) + b"\0")
        return True

    def send_raw(self, data):
        with self.lock:
            fd = self.master
        if fd is not None:
            os.write(fd, data)

    def status(self, length=12):
        return self.send(status_frame(self.hw, self.revision, length=length))

    def cycle(self, frames=()):
        for f in frames:
            self.send(f)
        self.send(b"\x05")

    # --- what the hub sent -----------------------------------------------
    def _read(self, fd):
        buf = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while b"\0" in buf:
                line, buf = buf.split(b"\0", 1)
                if line:
                    self._downlink(cobs_decode(line))

    def _downlink(self, frame):
        with self.lock:
            self.downlinks.append(frame)
            self.lock.notify_all()
        if self.record:
            with open(self.record, "a") as f:
                f.write(json.dumps(frame.hex()) + "\n")
        if frame == b"\xfb\x01\x00\x00":
            threading.Thread(target=self._boot_loader, daemon=True).start()
        elif frame[:1] == b"\xd3" and len(frame) >= 8 and self.sensor_answers:
            # The sensor's answer to the tool: the packet, reversed.
            self.send(b"\x14\0\0\0" + frame[4:8] + (frame[8:][::-1] or b"\x01"))

    def _boot_loader(self):
        self.disconnect()
        port = os.path.join(self.dfu_dir, str(self.hw))
        os.makedirs(port, exist_ok=True)
        done = os.path.join(self.root, "nrfdfu.done")
        while not self.stopped and not os.path.exists(done):
            time.sleep(0.05)
        if self.stopped:
            return
        with open(done) as f:
            package = f.read().strip()
        os.unlink(done)
        # xsn_central_app_0x<hw>_<major>_<minor>_<revision>.zip
        name = os.path.basename(package)[:-4]
        self.revision = int(name.replace("|", "_").replace(".", "_").replace("-", "_").split("_")[-1])
        os.rmdir(port)
        os.rmdir(self.dfu_dir)
        self.connect()

    def wait_downlink(self, pred, timeout=30.0, start=0):
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for i, f in enumerate(self.downlinks[start:], start):
                    if pred(f):
                        return i, f
                left = end - time.monotonic()
                if left <= 0:
                    return None, None
                self.lock.wait(left)
