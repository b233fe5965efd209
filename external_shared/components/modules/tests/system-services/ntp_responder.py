#!/usr/bin/python3
"""Plays the local NTP daemon's control port: binds 127.0.0.1:123 (and a
second port for answers from elsewhere) and prints "query <sequence>" for
every mode-6 read-variables query it receives. Commands on standard input,
one a line, each answered with "ok":
  reply <status byte> <text or -> [seq <n>] [from <port>] [noresponse]
      answers the last query's sender: the response bit and opcode 2 (the
      response bit left out with noresponse), the last query's sequence or
      <n>, the status word's high byte and the variable text ("-": none),
      sent from port 123 or from the second port
  quit
Ends by itself after 120 s."""
import select
import socket
import struct
import sys
import time

OTHER_PORT = 1123


def main():
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    control.bind(("127.0.0.1", 123))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", OTHER_PORT))
    print("ready", flush=True)
    last = None  # (address, sequence)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([control, sys.stdin], [], [], 1.0)
        if control in ready:
            data, address = control.recvfrom(2048)
            if len(data) >= 4 and data[0] & 0x07 == 6:
                sequence = struct.unpack(">H", data[2:4])[0]
                last = (address, sequence)
                print(f"query {sequence} {len(data)}", flush=True)
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line or line.strip() == "quit":
                return
            words = line.split()
            if words[0] == "reply" and last is not None:
                status = int(words[1], 0)
                text = b"" if words[2] == "-" else words[2].encode()
                sequence = last[1]
                sender = control
                flags = 0x82
                rest = words[3:]
                while rest:
                    if rest[0] == "seq":
                        sequence = int(rest[1]) & 0xFFFF
                        rest = rest[2:]
                    elif rest[0] == "from":
                        sender = other
                        rest = rest[2:]
                    elif rest[0] == "noresponse":
                        flags = 0x02
                        rest = rest[1:]
                    else:
                        rest = rest[1:]
                packet = struct.pack(">BBHBBHHH", 0x16, flags, sequence, status, 0, 0, 0, len(text)) + text + b"\0"
                sender.sendto(packet, last[0])
            print("ok", flush=True)


if __name__ == "__main__":
    main()
