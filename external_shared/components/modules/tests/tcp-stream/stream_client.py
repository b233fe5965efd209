#!/usr/bin/python3
"""A client of the value stream, independent of the server's code.

usage: stream_client.py PORT [--small-buffer] LAYOUT...   read and decode records
       stream_client.py PORT --stall     connect, never read, until stdin ends

--small-buffer shrinks the receive buffer to 4 KiB, so that the server's
writes of large messages are taken in parts.

A layout is KIND VERSION ':' COUNT with KIND f (float), x (extended-quality
float) or c (complex), e.g. f1:3. The client prints "connected" once
connected, then reads exactly the records' bytes and prints one JSON object:
{"hex": all bytes, "records": [{"version", "sec", "nsec", "quality",
"zeros", "values"}...]}.
"""
import json
import socket
import struct
import sys


def main():
    port = int(sys.argv[1])
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if sys.argv[2:] == ["--stall"]:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", port))
        sock.sendall(b"ignored by the server\n")
        print("connected", flush=True)
        sys.stdin.read()
        return
    args = sys.argv[2:]
    if args[:1] == ["--small-buffer"]:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        args = args[1:]
    sock.connect(("127.0.0.1", port))
    print("connected", flush=True)
    layouts = []
    total = 0
    for arg in args:
        kind, rest = arg[0], arg[1:]
        version, count = (int(x) for x in rest.split(":"))
        size = (4 if version >= 1 else 0) + 12 + (8 if kind in "xc" else 0) + count * (8 if kind == "c" else 4)
        layouts.append((kind, version, count))
        total += size
    data = b""
    while len(data) < total:
        chunk = sock.recv(total - len(data))
        if not chunk:
            break
        data += chunk
    records = []
    pos = 0
    for kind, version, count in layouts:
        record = {"version": None}
        if version >= 1:
            (record["version"],) = struct.unpack_from("<i", data, pos)
            pos += 4
        record["sec"], record["nsec"], record["quality"] = struct.unpack_from("<iiI", data, pos)
        pos += 12
        record["zeros"] = []
        if kind in "xc":
            record["zeros"] = list(struct.unpack_from("<II", data, pos))
            pos += 8
        n = count * (2 if kind == "c" else 1)
        record["values"] = list(struct.unpack_from("<%df" % n, data, pos))
        pos += 4 * n
        records.append(record)
    print(json.dumps({"hex": data.hex(), "records": records}), flush=True)


if __name__ == "__main__":
    main()
