#!/usr/bin/python3
"""Which image of a persistent record an FRAM image restores, decided on its
own from the documented record directory and second copies (docs/fram.md),
with Python's zlib for the CRC-32; and the check of a series of FRAM images
that a test made by cutting writes short or flipping bits.

usage: fram_restore.py CASES.json

CASES.json: {"scenarios": [{
    "name": text,
    "readers": [{"class": "NonVolatileMeter", "owner": "meter.a", "index": n}],
        (the n-th record of the class's region, owned by that channel)
    "field": "register1" (the value compared, of every reader),
    "base": hex of the whole FRAM image before the write,
    "written": {"reader": i, "new": value} or absent (nothing new is written
        whole: every reader keeps what the base restores),
    "images": [{"what": text, "diff": [[offset, hex], ...] against base,
                "restored": [value per reader], "warnings": n, "errors": n}]
        the last one without a cut (the whole write)
}]}

For every image: the value each reader restored must be the one this
decoder restores, and it must be the newest value of which a whole image
is in the FRAM (at its place with its entry, or as its second copy with the
copy's entry); no error is logged while a whole image exists; a damage
is logged at most once per reader. Prints each disagreement; exit 1 if any.
"""
import json
import struct
import sys
import zlib

SIZE = 32768
RECORD_AREA_START = 16
DIRECTORY = 13712
ENTRY = 12
COPIES = 16576
COPY_ENTRY = 8
COPY_IMAGES = 18496
PLACES = 237

# class: (region start, record size, records), in region order
REGIONS = [
    ("NonVolatileErrors", 16, 4, 1),
    ("NonVolatileFft", 20, 3492, 1),
    ("NonVolatileLoggerQualityEvent", 3512, 4, 1),
    ("NonVolatileLoggerStatistic", 3516, 24, 12),
    ("NonVolatileLoggerStatisticArray", 3804, 24, 9),
    ("NonVolatileMax", 4020, 16, 46),
    ("NonVolatileMeter", 4756, 56, 16),
    ("NonVolatileMeterPulseInput", 5652, 56, 12),
    ("NonVolatileMin", 6324, 16, 8),
    ("NonVolatileMinMax", 6452, 32, 25),
    ("NonVolatileOperationCounter", 7252, 4, 4),
    ("NonVolatileQuadMeter3", 7268, 64, 100),
    ("NonVolatileStartup", 13668, 8, 1),
    ("NonVolatileSystemInfo", 13676, 32, 1),
]
assert sum(r[3] for r in REGIONS) == PLACES


def region(cls):
    first = 0
    for name, start, size, count in REGIONS:
        if name == cls:
            return start, size, count, first
        first += count
    raise KeyError(cls)


def owner_of(cls, owner):
    """FNV-1a over the class name with its closing zero byte and the
    owner's full name; never 0."""
    h = 2166136261
    for b in cls.encode() + b"\0" + owner.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h or 1


def check_value(owner, image):
    return zlib.crc32(image, zlib.crc32(struct.pack("<I", owner)))


def header_sound(data, at, magic):
    head = magic + struct.pack("<I", PLACES)
    return data[at:at + 16] == head + struct.pack("<I", zlib.crc32(head))


def spans(cls, index):
    """(offset, size) of the place's entry, image, copy entry and copy."""
    start, size, _count, first = region(cls)
    place = first + index
    at = start + index * size
    return {"entry": (DIRECTORY + 16 + place * ENTRY, ENTRY), "image": (at, size),
            "copy entry": (COPIES + 16 + place * COPY_ENTRY, COPY_ENTRY),
            "copy": (COPY_IMAGES + at - RECORD_AREA_START, size)}


def choose(data, owner, cls, index):
    """The image of the place taken for owner, or None."""
    s = spans(cls, index)
    e_owner, check, before = struct.unpack_from("<III", data, s["entry"][0])
    c_check, c_base = struct.unpack_from("<II", data, s["copy entry"][0])
    image = data[s["image"][0]:s["image"][0] + s["image"][1]]
    copy = data[s["copy"][0]:s["copy"][0] + s["copy"][1]]
    place_ok = e_owner == owner and check_value(owner, image) in (check, before or None)
    copy_ok = c_check != 0 and check_value(owner, copy) == c_check
    copy_newer = copy_ok and check in (c_check, c_base)
    if copy_ok and (not place_ok or copy_newer):
        return copy
    return image if place_ok else None


def restore(data, cls, owner_name, index):
    """The image the record restores, and whether it is one of its own (not
    zeros for want of one)."""
    start, size, count, first = region(cls)
    at = start + index * size
    if not (header_sound(data, DIRECTORY, b"OXNVDIR1") or header_sound(data, COPIES, b"OXNVCPY1")):
        return data[at:at + size], True
    owner = owner_of(cls, owner_name)
    taken = choose(data, owner, cls, index)
    if taken is not None:
        return taken, True
    # Its images at another place of the region its entry names.
    for k in range(count):
        if k == index:
            continue
        e_owner = struct.unpack_from("<I", data, spans(cls, k)["entry"][0])[0]
        if e_owner == owner:
            taken = choose(data, owner, cls, k)
            if taken is not None:
                return taken, True
    # A place never written: zeros, and nothing refused.
    never = data[at:at + size] == bytes(size) and data[spans(cls, index)["entry"][0]:][:8] == bytes(8)
    return bytes(size), never


def field(cls, name, image):
    if cls in ("NonVolatileMeter", "NonVolatileMeterPulseInput") and name == "register1":
        return struct.unpack_from("<d", image, 12)[0]
    if cls == "NonVolatileFft" and name == "register1":
        # The first harmonic value of U1N's maximum spectrum.
        return struct.unpack_from("<f", image, 12)[0]
    raise KeyError((cls, name))


def apply(base, diff):
    data = bytearray(base)
    for offset, text in diff:
        chunk = bytes.fromhex(text)
        data[offset:offset + len(chunk)] = chunk
    assert len(data) == SIZE
    return bytes(data)


def whole(data, final, cls, index, parts):
    return all(data[o:o + n] == final[o:o + n] for o, n in (spans(cls, index)[p] for p in parts))


def check_scenario(s):
    failures = []
    base = bytes.fromhex(s["base"])
    readers = s["readers"]
    images = [apply(base, i["diff"]) for i in s["images"]]
    final = images[-1]
    before = [field(r["class"], s["field"], restore(base, r["class"], r["owner"], r["index"])[0]) for r in readers]
    written = s.get("written")
    for entry, data in zip(s["images"], images):
        expected = list(before)
        if written is not None:
            r = readers[written["reader"]]
            if whole(data, final, r["class"], r["index"], ("entry", "image")) or \
                    whole(data, final, r["class"], r["index"], ("copy entry", "copy")):
                expected[written["reader"]] = written["new"]
        restored = [restore(data, r["class"], r["owner"], r["index"]) for r in readers]
        decoded = [field(r["class"], s["field"], image) for r, (image, _own) in zip(readers, restored)]
        where = "%s, %s" % (s["name"], entry["what"])
        if decoded != expected:
            failures.append("%s: the documented rule restores %r, the newest whole images are %r"
                            % (where, decoded, expected))
        if entry["restored"] != expected:
            failures.append("%s: restored %r, the newest whole images are %r" % (where, entry["restored"], expected))
        refused = sum(1 for _image, own in restored if not own)
        if entry["errors"] != refused:
            failures.append("%s: %d records logged as not restored, %d have no image of their own"
                            % (where, entry["errors"], refused))
        if entry["warnings"] > len(readers):
            failures.append("%s: %d warnings for %d records" % (where, entry["warnings"], len(readers)))
    return failures


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    total = 0
    count = 0
    for s in cases["scenarios"]:
        failures = check_scenario(s)
        count += len(s["images"])
        total += len(failures)
        for line in failures[:10]:
            print(line)
        if len(failures) > 10:
            print("%s: %d disagreements in all" % (s["name"], len(failures)))
    print("%d images of %d scenarios checked, %d disagreements" % (count, len(cases["scenarios"]), total))
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
