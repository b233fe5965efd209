#!/usr/bin/python3
"""Reads a DAT document as laid down in docs/dat-format.md and prints its tree
as JSON: [name, [[attribute, value], ...], text, [children...]].

Written apart from the C++ reader so that tests can check the documented layout
against an independent decoder. Exits 1 with a message on a malformed file."""

import json
import struct
import sys
import zlib

MAGIC = b"\x89OXDAT\r\n"
NONE = 0xFFFFFFFF


def fail(message):
    print("dat_dump: " + message, file=sys.stderr)
    sys.exit(1)


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 52 or data[:8] != MAGIC:
        fail("not a DAT file")
    (version, header_size, file_size, s_count, s_table, s_data, s_data_size,
     e_count, e_table, a_count, a_table) = struct.unpack_from("<HHIIIIIIIII", data, 8)
    if version != 1 or header_size != 48 or file_size != len(data):
        fail("bad header")
    (stored,) = struct.unpack_from("<I", data, len(data) - 4)
    if stored != zlib.crc32(data[:-4]) & 0xFFFFFFFF:
        fail("checksum mismatch")

    strings = []
    for i in range(s_count):
        offset, length = struct.unpack_from("<II", data, s_table + 8 * i)
        if offset + length > s_data_size:
            fail("string outside data")
        strings.append(data[s_data + offset:s_data + offset + length].decode("utf-8"))

    nodes = []
    for i in range(e_count):
        name, text, parent, first, count = struct.unpack_from("<IIIII", data, e_table + 20 * i)
        attributes = []
        for k in range(first, first + count):
            an, av = struct.unpack_from("<II", data, a_table + 8 * k)
            attributes.append([strings[an], strings[av]])
        node = [strings[name], attributes, strings[text], []]
        if i == 0:
            if parent != NONE:
                fail("root has a parent")
        elif parent >= i:
            fail("bad parent")
        else:
            nodes[parent][3].append(node)
        nodes.append(node)
    if not nodes:
        fail("no element")
    json.dump(nodes[0], sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main(sys.argv[1])
