"""Prints the live mains values, the energy registers and the operating
seconds of the running measurement program once a second, read from its
process image the way the instrument's other programs read it: attach the System V segment, take its semaphore, read each item's
record (12-byte head: seconds, nanoseconds, quality; then the values) at the
offset the item table gives.

    demo-table.py KEY ITEMS_CSV [COUNT] [--logger-db DATABASE]

KEY is the image's key (the command services' getSharedMemoryKey), COUNT
the number of tables (default: until interrupted). With --logger-db each
table ends with the logger control's state and the rows of the loggers'
open series in that logger database."""
import sqlite3
import struct
import sys
import time

import sysv_ipc

ITEMS = {
    "out": "rms.rms.out",
    "freq10": "rms.rms.systemfrequency",
    "rate": "rms.adcReader.sampling_frequency",
}


# The energy registers (doubles: register, upper, lower limit) and the
# operating seconds (unsigned), by their labels.
METERS = (
    ("P import Wh", "meter_standard.meter_p_qdr14.ht", "d"),
    ("P export Wh", "meter_standard.meter_p_qdr23.ht", "d"),
    ("P net Wh", "meter_sum.meter_p.out", "d"),
    ("operating s", "opcnt.opsecs.value_counter", "I"),
)


def read_meters(memory, table):
    out = []
    for label, name, fmt in METERS:
        if name not in table:
            continue
        _count, offset = table[name]
        sec, = struct.unpack("<i", memory.read(4, offset))
        value, = struct.unpack("<" + fmt, memory.read(struct.calcsize(fmt), offset + 12))
        out.append((label, value if sec > 0 else None, fmt))
    return out


def show_meters(meters):
    cells = []
    for label, value, fmt in meters:
        text = "-" if value is None else ("%d" % value if fmt == "I" else "%.3f" % value)
        cells.append("%s %s" % (label, text))
    if cells:
        print("meters: " + ",  ".join(cells))


def load_table(path):
    table = {}
    with open(path) as f:
        for line in f:
            row = line.strip().split(",")
            if len(row) >= 5 and row[0].isdigit():
                table[row[1]] = (int(row[3]), int(row[4]))
    return table


def read(memory, table, name):
    count, offset = table[name]
    sec, nsec, quality = struct.unpack("<iiI", memory.read(12, offset))
    values = struct.unpack("<%df" % count, memory.read(4 * count, offset + 12))
    return sec + nsec * 1e-9, quality, values


def show(records):
    when, quality, v = records["out"]
    _t10, _q10, f10 = records["freq10"]
    _tr, _qr, rate = records["rate"]
    if when <= 0:
        print("(no interval values yet)")
        return
    stamp = time.strftime("%H:%M:%S", time.gmtime(when)) + ".%03d" % int((when % 1) * 1000)
    freq10 = ("%.3f Hz" % f10[0]) if _t10 > 0 else "-"
    print("== %s UTC  f %.3f Hz  (10 s: %s)  sampling %.1f/s  quality 0x%x"
          % (stamp, v[31], freq10, rate[0], quality))
    rows = [
        ("U L-N [V]", v[1:4], None),
        ("U L-L [V]", v[5:8], None),
        ("I [A]", v[10:13], None),
        ("P [W]", v[17:20], v[16]),
        ("Q [var]", v[22:25], v[21]),
        ("S [VA]", v[27:30], v[26]),
        ("PF", v[33:36], v[32]),
    ]
    print("%-11s %10s %10s %10s %11s" % ("", "L1 / L12", "L2 / L23", "L3 / L31", "system"))
    for label, phases, total in rows:
        digits = 3 if label == "PF" else 2
        cells = ["%10.*f" % (digits, x) for x in phases]
        system = "%11.*f" % (digits, total) if total is not None else ""
        print("%-11s %s %s" % (label, " ".join(cells), system))
    sys.stdout.flush()


# The logger control's state ("logControl.log_control.logger", one unsigned
# value) and its names.
LOGGER_STATE_ITEM = "logControl.log_control.logger"
LOGGER_STATES = ("NoLogger", "LoggerStopped", "LoggerStarting", "LoggerStarted", "LoggerEvalData",
                 "LoggerResetting", "LoggerResetted", "LoggerError")


def read_logger_state(memory, table):
    if LOGGER_STATE_ITEM not in table:
        return None
    _count, offset = table[LOGGER_STATE_ITEM]
    sec, _nsec, _quality, value = struct.unpack("<iiII", memory.read(16, offset))
    return value if sec > 0 else None


def show_loggers(state, database):
    """The control state with its name, then the rows of each open series."""
    name = LOGGER_STATES[state] if state is not None and state < len(LOGGER_STATES) else "unknown"
    line = "loggers: %s" % ("-" if state is None else "%d %s" % (state, name))
    try:
        con = sqlite3.connect("file:%s?mode=ro" % database, uri=True, timeout=2)
        try:
            series = con.execute(
                "SELECT l.name, s.id, s.measured_item, count(r.id) FROM logger_series s "
                "JOIN loggers l ON l.id = s.logger_id LEFT JOIN records r ON r.logger_series_id = s.id "
                "WHERE s.ended_s IS NULL GROUP BY s.id ORDER BY s.id").fetchall()
        finally:
            con.close()
        line += "".join("  |  %s series %d (%s): %d rows" % row for row in series) or "  (no open series)"
    except sqlite3.Error as e:
        line += "  (logger database: %s)" % e
    print(line)
    sys.stdout.flush()


def main(argv):
    database = None
    if "--logger-db" in argv:
        at = argv.index("--logger-db")
        database = argv[at + 1] if at + 1 < len(argv) else None
        argv = argv[:at] + argv[at + 2:]
        if database is None:
            sys.stderr.write(__doc__)
            return 2
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    key, table = int(argv[1]), load_table(argv[2])
    count = int(argv[3]) if len(argv) > 3 else -1
    memory = sysv_ipc.SharedMemory(key, flags=0)
    lock = sysv_ipc.Semaphore(key, flags=0)
    try:
        while count != 0:
            lock.acquire(5)
            try:
                records = {k: read(memory, table, name) for k, name in ITEMS.items()}
                logger_state = read_logger_state(memory, table)
                meters = read_meters(memory, table)
            finally:
                lock.release()
            show(records)
            show_meters(meters)
            if database is not None:
                show_loggers(logger_state, database)
            count -= 1
            if count != 0:
                time.sleep(1)
    except KeyboardInterrupt:
        pass
    except sysv_ipc.ExistentialError:
        # The program ended (Ctrl-C stops it too) and took its image along.
        sys.stderr.write("the process image is gone: the program has stopped\n")
    finally:
        memory.detach()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
