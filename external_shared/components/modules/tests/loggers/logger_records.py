#!/usr/bin/python3
"""Reads the records of one logger from the logger database with Python's
own sqlite3 module and decodes every record image with struct, by the
record layouts (little-endian):

  data type  1  DataXtq<float>            16 bytes  <iiIf
  data type  3  DataMean                  24 bytes  <iiIfff  (minimum, mean, maximum)
  data type 13  DataXtqArray<float, 51>  216 bytes  <iiI51f
  data type 23  DataMeanMinMaxArray<float, 12>  156 bytes  <iiI36f  (means, minima, maxima)
  data type 29  DataMeanMinMaxArray<float, 24>  300 bytes  <iiI72f

Prints one JSON list: per record, in the order of writing, its series
(id, reason, measured item, first header parameter), time, quality and
values.

  logger_records.py DATABASE LOGGER_NAME
"""
import json
import sqlite3
import struct
import sys

FORMATS = {1: "<iiIf", 3: "<iiIfff", 13: "<iiI51f", 23: "<iiI36f", 29: "<iiI72f"}


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    con = sqlite3.connect("file:%s?mode=ro" % argv[1], uri=True, timeout=10)
    try:
        rows = con.execute(
            "SELECT l.data_type, s.id, s.reason, s.measured_item, s.header1, r.data "
            "FROM records r JOIN loggers l ON l.id = r.logger_id "
            "JOIN logger_series s ON s.id = r.logger_series_id "
            "WHERE l.name = ? ORDER BY r.id", (argv[2],)).fetchall()
    finally:
        con.close()
    out = []
    for data_type, series, reason, item, header1, blob in rows:
        fmt = FORMATS.get(data_type)
        if fmt is None or len(blob) != struct.calcsize(fmt):
            sys.stderr.write("record of data type %d with %d bytes\n" % (data_type, len(blob)))
            return 1
        v = struct.unpack(fmt, blob)
        out.append({"series": series, "reason": reason, "item": item, "header1": header1,
                    "time": [v[0], v[1]], "quality": v[2], "values": list(v[3:])})
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
