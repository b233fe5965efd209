#!/usr/bin/python3
"""Reads the records of one histogram or statistic logger from the logger
database with Python's own sqlite3 module and decodes every record image
with struct, by the record layouts (little-endian):

  data type 12  DataHistogram<N>         40 + 4N bytes
                <iiiiiffiii then N floats: timeEnd, timeStart, reserved,
                lowerLimit, upperLimit, total, missing, maxDataElements,
                percent (only the classes that are not 0 are printed)
  data type 14  DataStatisticBase<long>  32 bytes  <iiiiIiii: timeLast,
                timeFirst, qualityFlags, countInside, countMissing,
                countOutside

Prints one JSON list, one object per record in the order of writing; a
histogram record also names its series (logger_series_id).

  statistic_records.py DATABASE LOGGER_NAME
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
            "SELECT l.data_type, l.sub_type, r.data, r.logger_series_id FROM records r "
            "JOIN loggers l ON l.id = r.logger_id WHERE l.name = ? ORDER BY r.id", (argv[2],)).fetchall()
    finally:
        con.close()
    out = []
    for data_type, sub_type, blob, series in rows:
        if data_type == 12:
            n = (len(blob) - 40) // 4
            if n <= 0 or len(blob) != 40 + 4 * n:
                sys.stderr.write("histogram record of %d bytes\n" % len(blob))
                return 1
            v = struct.unpack("<iiiiiffiii%df" % n, blob)
            percent = {str(i): p for i, p in enumerate(v[10:]) if p != 0.0}
            out.append({"series": series, "subType": sub_type, "classes": n, "timeEnd": [v[0], v[1]],
                        "timeStart": [v[2], v[3]],
                        "reserved": v[4], "lowerLimit": v[5], "upperLimit": v[6], "total": v[7],
                        "missing": v[8], "maxDataElements": v[9], "percent": percent,
                        "percentSum": sum(v[10:])})
        elif data_type == 14:
            if len(blob) != 32:
                sys.stderr.write("statistic record of %d bytes\n" % len(blob))
                return 1
            v = struct.unpack("<iiiiIiii", blob)
            out.append({"timeLast": [v[0], v[1]], "timeFirst": [v[2], v[3]], "qualityFlags": v[4],
                        "inside": v[5], "missing": v[6], "outside": v[7]})
        else:
            sys.stderr.write("record of data type %d\n" % data_type)
            return 1
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
