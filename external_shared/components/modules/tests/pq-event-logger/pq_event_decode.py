#!/usr/bin/python3
"""Decodes the power-quality event records of a logger database on its own.

Usage: pq_event_decode.py DATABASE [FRAM]

Reads every row of the table "records" with the sqlite3 module, decodes the
232-byte image of each with struct (little-endian, 4-byte fields) and prints
one JSON object: {"records": [...], "fram_unique_id": n}. Each record gives
its row's columns (without the image) under "columns" and its fields.
"""

import json
import sqlite3
import struct
import sys

RECORD = struct.Struct("<ii ii i I i fff 28i 4s i I I 48s 4i")
assert RECORD.size == 232

# Byte place of the last unique event id in the FRAM image.
FRAM_UNIQUE_ID_OFFSET = 3512


def time_range(words):
    return {"start": [words[0], words[1]], "end": [words[2], words[3]]}


def decode(image):
    if len(image) != 232:
        raise ValueError("record of %d bytes" % len(image))
    f = RECORD.unpack(image)
    ranges = f[10:38]
    return {
        "utcStart": [f[0], f[1]],
        "duration": [f[2], f[3]],
        "triggerType": f[4],
        "eventSource": f[5],
        "systemType": f[6],
        "referenceValue": f[7],
        "value1": f[8],
        "value2": f[9],
        "rmsTimeRanges": [time_range(ranges[4 * i:4 * i + 4]) for i in range(7)],
        "textTag": list(f[38]),
        "fixedOne": f[39],
        "numCurrentModules": f[40],
        "currentModule": f[41],
        "reservedAllZero": f[42] == bytes(48),
        "sampleTimeRange": time_range(f[43:47]),
    }


def main():
    con = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=10)
    con.row_factory = sqlite3.Row
    out = {"records": []}
    for row in con.execute("SELECT * FROM records ORDER BY id"):
        columns = {k: row[k] for k in row.keys() if k not in ("data", "decoded")}
        record = decode(bytes(row["data"]))
        record["columns"] = columns
        out["records"].append(record)
    con.close()
    if len(sys.argv) > 2:
        with open(sys.argv[2], "rb") as fram:
            fram.seek(FRAM_UNIQUE_ID_OFFSET)
            out["fram_unique_id"] = struct.unpack("<i", fram.read(4))[0]
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
