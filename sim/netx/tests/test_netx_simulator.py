#!/usr/bin/env python3
"""ox-netx-simulator as its clients see it: the controller scripts it
refuses, transfers and GPIO writes through its socket to the chip model, the
socket's set-up, and the end on SIGTERM.

Environment: OX_NETX_SIMULATOR_PROGRAM (the program), OX_TEST_ROOT_BASE."""

import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.environ["OX_NETX_SIMULATOR_PROGRAM"]
TRANSFER, GPIO = 1, 2
READY, NOT_READY = 0x11, 0x13


def wait_for(condition, what, timeout=20.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class Client:
    """The bridge stand-ins' side of the wire."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(path)

    def close(self):
        self.sock.close()

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the simulator closed the connection")
            data += chunk
        return data

    def request(self, kind, payload):
        self.sock.sendall(struct.pack("<II", kind, len(payload)) + payload)
        rkind, length = struct.unpack("<II", self._read(8))
        return rkind, self._read(length)

    def transfer(self, tx):
        kind, rx = self.request(TRANSFER, tx)
        assert kind == TRANSFER and len(rx) == len(tx), (kind, len(rx))
        return rx

    def status(self):
        return self.transfer(b"\0")[0]

    def read(self, offset, n):
        head = bytes([0x80 | (offset >> 16) & 0x0F, (offset >> 8) & 0xFF, offset & 0xFF, 0])
        return self.transfer(head + bytes(n))[4:]

    def write(self, offset, data):
        head = bytes([(offset >> 16) & 0x0F, (offset >> 8) & 0xFF, offset & 0xFF])
        self.transfer(head + data)

    def gpio(self, line, level):
        assert self.request(GPIO, bytes([line, level])) == (GPIO, b"")


class NetxSimulatorTest(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("OX_TEST_ROOT_BASE") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="netx-sim-", dir=base)
        self.socket = os.path.join(self.dir, "run", "netx-sim")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def start(self, *args, wait=True):
        p = subprocess.Popen([PROGRAM, "--socket", self.socket] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        if wait:
            wait_for(lambda: self.connectable() or p.poll() is not None, "the socket")
            self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
        return p

    def connectable(self):
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def script(self, content, name="script.json"):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=20)
        return p.returncode, err

    def test_refused_controller_scripts(self):
        ar = {"step": "arCheck", "handle": 1, "station": "plc", "ip": "192.168.0.1"}
        cases = [
            ("not JSON", "{\"steps\": [", "not JSON"),
            ("not an object", "[]", "expected an object at the top"),
            ("unknown top key", {"steps": [], "speed": 1}, "unknown key 'speed'"),
            ("no steps", {}, "missing key 'steps'"),
            ("steps not a list", {"steps": {}}, "steps: expected an array"),
            ("unknown step", {"steps": [{"step": "dance"}]}, "steps[0].step: unknown step 'dance'"),
            ("unknown key of a step", {"steps": [dict(ar, colour=1)]}, "steps[0]: unknown key 'colour'"),
            ("missing key of a step", {"steps": [{"step": "inData"}]}, "steps[0]: missing key 'handle'"),
            ("handle as text", {"steps": [dict(ar, handle="1")]}, "steps[0].handle: expected an unsigned integer"),
            ("negative wait", {"steps": [{"step": "wait", "ms": -1}]}, "steps[0].ms: expected an unsigned integer"),
            ("fractional slot", {"steps": [ar, {"step": "check", "slot": 1.5, "subslot": 1, "module": 1,
                                                "submodule": 1}]}, "steps[1].slot: expected an unsigned integer"),
            ("bad address", {"steps": [dict(ar, ip="192.168.0")]}, "steps[0].ip: expected an IPv4 address"),
            ("address part too big", {"steps": [dict(ar, ip="1.2.3.256")]}, "steps[0].ip: expected an IPv4"),
            ("blink not a flag", {"steps": [{"step": "blink", "on": 1}]}, "steps[0].on: expected true or false"),
            ("station name too long", {"remanent": {"station": "n" * 241}, "steps": []},
             "remanent.station: expected a text of at most 240 bytes"),
            ("unknown remanent key", {"remanent": {"mac": "x"}, "steps": []}, "remanent: unknown key 'mac'"),
        ]
        for what, content, message in cases:
            with self.subTest(what):
                p = self.start("--script", self.script(content), wait=False)
                _, err = p.communicate(timeout=20)
                self.assertEqual(p.returncode, 2, err)
                self.assertIn("controller script refused: ", err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.socket), "nothing served")
        with self.subTest("missing file"):
            p = self.start("--script", os.path.join(self.dir, "none.json"), wait=False)
            _, err = p.communicate(timeout=20)
            self.assertEqual(p.returncode, 2, err)
            self.assertIn("cannot read", err)

    def test_refused_command_lines(self):
        cases = [([], "no socket given"), (["--socket"], "unknown or incomplete option '--socket'"),
                 (["--socket", self.socket, "--image-length", "0"], "--image-length needs a number of 1 to 5760"),
                 (["--socket", self.socket, "--image-length", "x"], "--image-length needs a number of 1 to 5760"),
                 (["--socket", self.socket, "--fast"], "unknown or incomplete option '--fast'")]
        for args, message in cases:
            with self.subTest(args):
                p = subprocess.run([PROGRAM] + args, capture_output=True, text=True, timeout=20)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("ox-netx-simulator: " + message, p.stderr)
                self.assertFalse(os.path.exists(self.socket))

    def test_transfers_and_the_reset_line_reach_the_chip(self):
        p = self.start("--script", self.script({"steps": []}))
        c = Client(self.socket)
        self.assertEqual(c.status(), READY)
        self.assertEqual(c.read(0, 4), b"netX")
        c.write(0x8000, b"\x01\x02\x03\x04\x05")
        self.assertEqual(c.read(0x8000, 5), b"\x01\x02\x03\x04\x05")
        # A second client sees the same chip.
        other = Client(self.socket)
        self.assertEqual(other.read(0x8001, 3), b"\x02\x03\x04")
        other.close()
        # Power-on reset held low: nothing answers; released: it boots.
        c.gpio(0, 0)
        self.assertEqual(c.status(), NOT_READY)
        self.assertEqual(c.read(0, 4), bytes(4))
        c.gpio(0, 1)
        wait_for(lambda: c.status() == READY, "the chip's boot")
        self.assertEqual(c.read(0, 4), b"netX")
        self.assertEqual(c.read(0x8000, 5), bytes(5), "the boot cleared the memory")
        c.close()
        code, err = self.stop(p)
        self.assertEqual(code, 0, err)

    def test_a_request_it_does_not_know_ends_that_connection_only(self):
        p = self.start()
        bad = Client(self.socket)
        bad.sock.sendall(struct.pack("<II", 9, 0))
        self.assertEqual(bad.sock.recv(8), b"", "closed")
        bad.close()
        huge = Client(self.socket)
        huge.sock.sendall(struct.pack("<II", TRANSFER, 0x20000))
        self.assertEqual(huge.sock.recv(8), b"")
        huge.close()
        good = Client(self.socket)
        self.assertEqual(good.status(), READY)
        good.close()
        self.assertEqual(self.stop(p)[0], 0)

    def test_sigterm_ends_it_with_0_and_removes_the_socket(self):
        p = self.start()
        c = Client(self.socket)
        self.assertEqual(c.status(), READY)
        code, err = self.stop(p)
        self.assertEqual(code, 0, err)
        self.assertIn("ox-netx-simulator: stopped", err)
        self.assertFalse(os.path.exists(self.socket))
        c.close()

    def test_the_socket_path(self):
        # A stale socket of an ended simulator is replaced.
        os.makedirs(os.path.dirname(self.socket), exist_ok=True)
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(self.socket)
        stale.close()
        p = self.start()
        self.assertEqual(Client(self.socket).status(), READY)
        # A live one is not, and neither is another kind of file.
        second = self.start(wait=False)
        _, err = second.communicate(timeout=20)
        self.assertEqual(second.returncode, 1)
        self.assertIn("is already served by another simulator", err)
        self.assertEqual(self.stop(p)[0], 0)
        with open(self.socket, "w", encoding="utf-8") as f:
            f.write("not a socket")
        third = self.start(wait=False)
        _, err = third.communicate(timeout=20)
        self.assertEqual(third.returncode, 1)
        self.assertIn("exists and is not a socket; not replaced", err)


if __name__ == "__main__":
    unittest.main()
