#!/usr/bin/python3
"""Decodes an FRAM image of the instrument on its own, from the documented
layout, and prints every record slot of every region as JSON.

usage: fram_decode.py IMAGE
"""
import json
import struct
import sys

# type: (region start, record size, records)
REGIONS = {
    "Errors": (0x0010, 4, 1),
    "Fft": (0x0014, 3492, 1),
    "LoggerQualityEvent": (0x0DB8, 4, 1),
    "LoggerStatistic": (0x0DBC, 24, 12),
    "LoggerStatisticArray": (0x0EDC, 24, 9),
    "Max": (0x0FB4, 16, 46),
    "Meter": (0x1294, 56, 16),
    "MeterPulseInput": (0x1614, 56, 12),
    "Min": (0x18B4, 16, 8),
    "MinMax": (0x1934, 32, 25),
    "OperationCounter": (0x1C54, 4, 4),
    "QuadMeter3": (0x1C64, 64, 100),
    "Startup": (0x3564, 8, 1),
    "SystemInfo": (0x356C, 32, 1),
}


def value_record(data, pos, fmt, count):
    """A value record's image: int32 seconds, int32 nanoseconds, uint32 status, values."""
    sec, nsec, status = struct.unpack_from("<iiI", data, pos)
    width = struct.calcsize("<" + fmt)
    values = list(struct.unpack_from("<%d%s" % (count, fmt), data, pos + 12))
    return {"sec": sec, "nsec": nsec, "status": status, "values": values}, pos + 12 + count * width


def decode(kind, data, pos):
    if kind in ("Errors", "OperationCounter"):
        return {"count": struct.unpack_from("<I", data, pos)[0]}
    if kind == "LoggerQualityEvent":
        return {"id": struct.unpack_from("<i", data, pos)[0]}
    if kind in ("LoggerStatistic", "LoggerStatisticArray"):
        return {"words": list(struct.unpack_from("<6I", data, pos))}
    if kind in ("Max", "Min"):
        return {"value": value_record(data, pos, "f", 1)[0]}
    if kind == "MinMax":
        minimum, p = value_record(data, pos, "f", 1)
        maximum, _ = value_record(data, p, "f", 1)
        return {"min": minimum, "max": maximum}
    if kind in ("Meter", "MeterPulseInput"):
        reg1, p = value_record(data, pos, "d", 1)
        reg2, p = value_record(data, p, "d", 1)
        frac1, frac2 = struct.unpack_from("<dd", data, p)
        return {"register1": reg1, "register2": reg2, "fraction1": frac1, "fraction2": frac2}
    if kind == "QuadMeter3":
        values = struct.unpack_from("<8d", data, pos)
        return {"values": list(values[:4]), "fractions": list(values[4:])}
    if kind == "Startup":
        sec, nsec = struct.unpack_from("<ii", data, pos)
        return {"sec": sec, "nsec": nsec}
    if kind == "SystemInfo":
        hours, p = value_record(data, pos, "I", 1)
        resets, _ = value_record(data, p, "I", 1)
        return {"hours": hours, "resets": resets}
    if kind == "Fft":
        harmonics, distortion, p = [], [], pos
        for _ in range(9):
            rec, p = value_record(data, p, "f", 90)
            harmonics.append(rec)
        for _ in range(9):
            rec, p = value_record(data, p, "f", 1)
            distortion.append(rec)
        return {"harmonics": harmonics, "distortion": distortion}
    raise ValueError(kind)


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if len(data) != 32768:
        print("image has %d bytes, not 32768" % len(data), file=sys.stderr)
        return 1
    out = {"head": data[0:16].hex(), "tail": data[0x7FF0:0x8000].hex()}
    for kind, (start, size, count) in REGIONS.items():
        out[kind] = [decode(kind, data, start + i * size) for i in range(count)]
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
