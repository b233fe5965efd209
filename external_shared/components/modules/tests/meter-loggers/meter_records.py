#!/usr/bin/python3
"""Reads the records of one meter logger from the logger database with
Python's own sqlite3 module and decodes every record image with struct, by
the record layouts (little-endian):

  data type  2  DataXtq<double>   24 bytes  <iiIId      (padding word)
  data type 30  DataSystemMeter   48 bytes  <iiII4d     (padding word)

Prints one JSON list: per record, in the order of writing, its time,
quality and values.

  meter_records.py DATABASE LOGGER_NAME
"""
import json
import sqlite3
import struct
import sys

FORMATS = {2: "<iiIId", 30: "<iiII4d"}


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    con = sqlite3.connect("file:%s?mode=ro" % argv[1], uri=True, timeout=10)
    try:
        rows = con.execute(
            "SELECT l.data_type, r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
            "WHERE l.name = ? ORDER BY r.id", (argv[2],)).fetchall()
    finally:
        con.close()
    out = []
    for data_type, blob in rows:
        fmt = FORMATS.get(data_type)
        if fmt is None or len(blob) != struct.calcsize(fmt):
            sys.stderr.write("record of data type %d with %d bytes\n" % (data_type, len(blob)))
            return 1
        v = struct.unpack(fmt, blob)
        out.append({"time": [v[0], v[1]], "quality": v[2], "values": list(v[4:])})
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
