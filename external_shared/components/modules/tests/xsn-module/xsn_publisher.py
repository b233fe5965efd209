#!/usr/bin/python3
"""A hub's side of the cycle messages for the reader's tests: binds the
publisher at the hub's address and sends what stdin asks for.

Lines on stdin:
  probe            publish probe cycles (cycle_time 1 s) until the next line
  send ID SIZE FIRST [ID SIZE FIRST ...]
                   publish one message per triple back to back: SIZE bytes,
                   first byte FIRST, cycle_time (ID s, ID * 1000 ns) and
                   byte 4 + ID % 256 in sensor block 0
Every line is answered with "ok" once done."""
import select
import struct
import sys

import zmq

CYCLE_TIME = 48408


def message(ident, size, first):
    data = bytearray(size)
    data[0] = first
    if size >= CYCLE_TIME + 8:
        struct.pack_into("<ii", data, CYCLE_TIME, ident, ident * 1000)
    data[4] = ident % 256
    data[size - 1] = 0x5A
    return bytes(data)


def main():
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.LINGER, 1000)
    pub.bind("tcp://127.0.0.1:5555")
    print("ready", flush=True)
    probing = False
    while True:
        readable, _, _ = select.select([sys.stdin], [], [], 0.02 if probing else None)
        if not readable:
            pub.send(message(1, 48816, 7))
            continue
        line = sys.stdin.readline()
        if not line:
            break
        words = line.split()
        probing = words[:1] == ["probe"]
        if words[:1] == ["send"]:
            nums = [int(w) for w in words[1:]]
            for i in range(0, len(nums), 3):
                pub.send(message(nums[i], nums[i + 1], nums[i + 2]))
        print("ok", flush=True)
    pub.close()
    ctx.term()


if __name__ == "__main__":
    main()
