#!/usr/bin/python3
"""Reads a free Modbus image the way a server does, independent of the
writer's code: maps the object and prints its header fields and data as
JSON. The header offsets follow the host's pthread sizes.

usage: read_image.py NAME DATA_LENGTH HEADER_SIZE NUMBER_OFFSET FLAG_OFFSET
"""
import json
import mmap
import os
import struct
import sys

name, length, header, number_at, flag_at = sys.argv[1], *map(int, sys.argv[2:6])
fd = os.open("/dev/shm/" + name, os.O_RDONLY)
with mmap.mmap(fd, header + length, mmap.MAP_SHARED, mmap.PROT_READ) as m:
    data = bytes(m[header:header + length])
    print(json.dumps({
        "number": struct.unpack_from("=I", m, number_at)[0],
        "flag": m[flag_at],
        "reserved": bytes(m[flag_at + 1:header]).hex(),
        "data": data.hex(),
    }))
os.close(fd)
