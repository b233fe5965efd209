"""Counts the inotify events of one path (the writes of a file, the opens
of a directory), for a test that waits for a program's action itself."""
import ctypes
import os
import struct

IN_CLOSE_WRITE = 0x8
IN_OPEN = 0x20


class Inotify:
    """The events of one kind (IN_CLOSE_WRITE by default) on one path."""

    def __init__(self, path, mask=IN_CLOSE_WRITE):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self.libc.inotify_add_watch(self.fd, path.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
        self.count = 0

    def poll(self):
        try:
            data = os.read(self.fd, 4096)
        except BlockingIOError:
            return self.count
        offset = 0
        while offset + 16 <= len(data):
            _, _, _, length = struct.unpack_from("iIII", data, offset)
            self.count += 1
            offset += 16 + length
        return self.count

    def close(self):
        os.close(self.fd)
