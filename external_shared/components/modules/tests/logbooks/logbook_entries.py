#!/usr/bin/python3
"""Reads the entries of one logbook from the logger database with Python's
own sqlite3 module and decodes each entry's image with struct by the
DataEvent layout (24 bytes, six little-endian 32-bit words <iiiiii: seconds,
nanoseconds, event number, value, reserved, text index).

Prints one JSON list: per entry, in the order of writing, the decoded words
beside the stored columns (input_index, value, event_number, text).

  logbook_entries.py DATABASE LOGBOOK
"""
import json
import sqlite3
import struct
import sys


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    con = sqlite3.connect("file:%s?mode=ro" % argv[1], uri=True, timeout=10)
    try:
        rows = con.execute(
            "SELECT e.data, e.time_s, e.time_ns, e.event_number, e.value, e.input_index, e.text "
            "FROM logbook_entries e JOIN logbooks b ON b.id = e.logbook_id "
            "WHERE b.name = ? ORDER BY e.id", (argv[2],)).fetchall()
    finally:
        con.close()
    out = []
    for blob, time_s, time_ns, number, value, index, text in rows:
        if len(blob) != 24:
            sys.stderr.write("entry with %d bytes\n" % len(blob))
            return 1
        s, ns, n, v, reserved, t = struct.unpack("<iiiiii", blob)
        if (s, ns, n, v, t) != (time_s, time_ns, number, value, index):
            sys.stderr.write("entry columns differ from its image\n")
            return 1
        out.append({"time": [s, ns], "number": n, "value": v, "reserved": reserved,
                    "textIndex": t, "text": text})
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
