#!/usr/bin/python3
"""An independent reader of the process image.

Attaches the System V segment of the given key with sysv_ipc, takes the
image's semaphore like every reader of the image, and decodes every item of
the item table (CSV) at its offset with struct. The writer filled the image
with the byte 0xAB, then stored one record per item whose fields follow from
the item's table position (the formulas below, shared with the writer), and
afterwards a four-value bool record into one one-value bool item.

Also checks what ipcs lists for the segment and the change counter of the
condition object. Exit code 0 when everything matches; otherwise every
mismatch on standard error (at most 40) and exit code 1.

  check_image.py KEY ITEMS_CSV SYNC_NAME COUNTER_OFFSET EXPECTED_COUNTER MODE
"""

import csv
import struct
import subprocess
import sys

import sysv_ipc

FILL = 0xAB
TRUNCATED_ITEM = "rcm.rcm1_1.breakagestate"


def head(p):
    return (1000000 + p, 1000 * p + 1, 0x10000 | p)


def expected_record(p, kind, count):
    """The bytes the writer stored for table position p."""
    sec, nsec, quality = head(p)
    out = struct.pack("<iiI", sec, nsec, quality)
    if kind == "VtqPointer":
        out += b"".join(struct.pack("<f", p + i / 8.0) for i in range(count))
    elif kind == "DtqPointer":
        out += b"".join(struct.pack("<d", p * 1.5 + i + 0.25) for i in range(count))
    elif kind == "BtqPointer":
        out += b"".join(struct.pack("<I", (p + i) % 2) for i in range(count))
    elif kind == "ItqPointer":
        out += b"".join(struct.pack("<I", p * 1000 + i) for i in range(count))
    elif kind == "StqPointer":
        out += b"".join(struct.pack("<H", (p * 7 + i) & 0xFFFF) for i in range(count))
    elif kind == "EtqPointer":
        pass
    elif kind == "CtqPointer":
        out += b"".join(struct.pack("<ff", p + i / 4.0, -(i / 2.0)) for i in range(count))
    elif kind == "ScopePointer":
        out += struct.pack("<iiI", sec + 1, nsec + 2, 700)
        for c in range(8):
            out += b"".join(struct.pack("<f", c * 1000 + s / 4.0) for s in range(720))
        assert len(out) == 23064
    else:
        raise ValueError(kind)
    return out


def main(argv):
    key, items_csv, sync_name, counter_offset, expected_counter, mode = argv
    key, counter_offset, expected_counter = int(key), int(counter_offset), int(expected_counter)
    mode = int(mode, 8)
    problems = []

    with open(items_csv, newline="") as f:
        rows = list(csv.DictReader(f))
    size = int(rows[-1]["offset"]) + int(rows[-1]["size"])

    mem = sysv_ipc.SharedMemory(key)
    if mem.size != size:
        problems.append("segment has %d bytes, the table %d" % (mem.size, size))
    if mem.mode & 0o777 != mode:
        problems.append("segment mode %o, expected %o" % (mem.mode & 0o777, mode))
    sem = sysv_ipc.Semaphore(key)
    sem.acquire(5)
    try:
        image = mem.read(size)
    finally:
        sem.release()
    mem.detach()

    for row in rows:
        p, kind, count = int(row["pos"]), row["kind"], int(row["count"])
        offset, area = int(row["offset"]), int(row["size"])
        want = expected_record(p, kind, count)
        if row["name"] == TRUNCATED_ITEM:
            # The later four-value record: head and the one value that fits.
            sec, nsec, quality = head(p)
            want = struct.pack("<iiII", sec + 5, nsec, quality, 1)
        got = image[offset:offset + len(want)]
        if got != want:
            first = next(i for i in range(len(want)) if got[i] != want[i])
            problems.append("%s (pos %d, %s): byte %d of the record is %02x, expected %02x"
                            % (row["name"], p, kind, first, got[first], want[first]))
        rest = image[offset + len(want):offset + area]
        if rest != bytes([FILL]) * len(rest):
            problems.append("%s: %d bytes after the record were written" % (row["name"], len(rest)))

    # Spot checks through plain struct reads at the documented positions.
    spots = [
        (0, "<I", 0 * 1000),                        # rtc.local.status value word at 12
        (60 - 12, "<I", 3 * 1000),                  # networking.lan.settings: value at byte 60
        (504764 - 12, "<d", 2226 * 1.5 + 0.25),     # sys.modbus_reserve.zero_dtq, a double at 4 mod 8
    ]
    for rec, fmt, value in spots:
        got = struct.unpack_from(fmt, image, rec + 12)[0]
        if got != value:
            problems.append("value at byte %d is %r, expected %r" % (rec + 12, got, value))

    # What the system lists for the segment.
    listing = subprocess.run(["ipcs", "-m"], capture_output=True, text=True, check=True).stdout
    line = next((l.split() for l in listing.splitlines() if l.startswith("0x") and int(l.split()[0], 16) == key & 0xFFFFFFFF),
                None)
    if line is None:
        problems.append("ipcs -m does not list key 0x%08x" % (key & 0xFFFFFFFF))
    else:
        if int(line[4]) != size:
            problems.append("ipcs -m lists %s bytes" % line[4])
        if int(line[3], 8) != mode:
            problems.append("ipcs -m lists perms %s" % line[3])

    # The change counter of the condition object.
    with open("/dev/shm/" + sync_name, "rb") as f:
        sync = f.read()
    counter = struct.unpack_from("<I", sync, counter_offset)[0]
    if counter != expected_counter:
        problems.append("change counter %d, expected %d" % (counter, expected_counter))

    for p in problems[:40]:
        sys.stderr.write(p + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
