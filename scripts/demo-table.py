"""Prints the live mains values of the running measurement program once a
second (with the flicker severities, the option board's residual current
and temperature, the energy registers and the operating seconds, the
external sensors of the first sensor system), read from
its process image the way the instrument's other programs read it: attach the System V segment, take its semaphore, read each item's
record (12-byte head: seconds, nanoseconds, quality; then the values) at the
offset the item table gives.

    demo-table.py KEY ITEMS_CSV [COUNT] [--logger-db DATABASE] [--simulator SOCKET]
                  [--announcements MOCK_LOG] [--modbus PORT] [--backlight FILE]
                  [--profinet IMAGES]
    demo-table.py --signal-seconds SOCKET
    demo-table.py --modbus-rtu KEY ITEMS_CSV DEVICE

KEY is the image's key (the command services' getSharedMemoryKey), COUNT
the number of tables (default: until interrupted). With --logger-db each
table ends with the logger control's state, the rows of the loggers'
open series in that logger database and its last mean/min/max interval
row, and each power-quality and mains-signalling event the recorders log
is shown once, as it is logged. With --modbus, three registers read over
Modbus TCP on that port beside the same values of the image.
With --backlight, the display's brightness from that backlight file.
With --profinet, the PROFINET controller's view: U1N, U2N and U3N of the
last output image the netX simulator's controller received (its images
file, one "number hex" line per image) beside the same values of the
process image.
--signal-seconds prints the seconds of signal the simulator has made;
--modbus-rtu reads the three registers once over the RS-485 line DEVICE. With --simulator, a line for each
voltage-event flag word the program sent to the sampling driver (the
simulator's recorded words, asked for over its socket). With
--announcements, a line for each event announcement the scheduler's mock
logged (a power-quality event a minute after its end, by its start)."""
import os
import re
import signal
import sqlite3
import struct
import sys
import time

import sysv_ipc

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The lines of one table, shown together (Screen.show).
BLOCK = []


def emit(line):
    BLOCK.append(line)


def quality_names(header=os.path.join(TOP, "external_shared/components/core-system/include/core/QualityFlags.h")):
    """Flag bit -> the system's name of it, from the quality word's own
    definitions (the single-bit constants; the masks are left out)."""
    names = {}
    try:
        with open(header) as f:
            text = f.read()
    except OSError:
        return names
    for m in re.finditer(r"static constexpr Quality (\w+) = 0x([0-9A-Fa-f]+)u;", text):
        value = int(m.group(2), 16)
        if value and value & (value - 1) == 0:
            names.setdefault(value, m.group(1))
    return names


QUALITY_NAMES = quality_names()


def flags(*qualities):
    """" [Name,Name]" for the flags the records' quality words carry (bits
    without a name as bitN), "" for none: a flagged value reads as such."""
    word = 0
    for q in qualities:
        word |= q
    if not word:
        return ""
    return " [" + ",".join(QUALITY_NAMES.get(1 << n, "bit%d" % n) for n in range(32) if word & (1 << n)) + "]"


def quality(q):
    """The quality word as the table shows it: its number and its flags."""
    return "quality 0x%x%s" % (q, flags(q))

ITEMS = {
    "out": "rms.rms.out",
    "freq10": "rms.rms.systemfrequency",
    "rate": "rms.adcReader.sampling_frequency",
    "rcm_selected": "rcm.rcm1_1.selected",
    "rcm_breakage": "rcm.rcm1_1.breakagestate",
    "temp": "temp.temp1_1.out",
    "temp_alarm1": "temp.temp1_1.alarm1",
    "temp_alarm2": "temp.temp1_1.alarm2",
    "temp_fault": "temp.temp1_1.alarm_short_brk",
    "fft": "rms.fft.out",
    "harm_u1n": "rms.fft.harm_u1n",
    "harm_i1": "rms.fft.harm_i1",
    "phasors": "rms.fft.phasorangle",
    # The 3-second mean of U1N with its extremes and trend, and the held
    # extremes of U1N (by magnitude, since the last reset).
    "mean3s": "mean_3s.u1n_3s.out",
    "trend3s": "mean_3s.u1n_3s.out_trend",
    "mmin": "minmax.u1n_mm.min",
    "mmax": "minmax.u1n_mm.max",
    # The six mains-signalling voltages (the 175 Hz ripple-control line).
    "mains_signalling": "rms.fft.mains_signalling",
}
VOLTAGES = ("u1n", "u2n", "u3n", "u12", "u23", "u31")
for _v in VOLTAGES:
    ITEMS["pinst_" + _v] = "rms.flicker_%s.pinst" % _v
    ITEMS["pst_" + _v] = "rms.flicker_%s.pst" % _v


table_kinds = {}

# The function blocks' items, whose values are 32-bit words (flags, states,
# counts): the limit switch on U1N, the logic function on it, the sum alarm.
WORD_ITEMS = {
    "limit": "limit.limit1.out",
    "logic": "logic_function.logicfunction1.digitaloutputvalue",
    "alarmgui": "sum_alarm.alarm.alarmgui",
    "alarmstate": "sum_alarm.alarm.alarmstate",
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
        sec, _nsec, q = struct.unpack("<iiI", memory.read(12, offset))
        value, = struct.unpack("<" + fmt, memory.read(struct.calcsize(fmt), offset + 12))
        out.append((label, value if sec > 0 else None, fmt, q))
    return out


def show_meters(meters):
    cells = []
    for label, value, fmt, q in meters:
        text = "-" if value is None else ("%d" % value if fmt == "I" else "%.3f" % value) + flags(q)
        cells.append("%s %s" % (label, text))
    if cells:
        emit("meters: " + ",  ".join(cells))


# The external sensors 1 to 3 (current, P, Q1) and their three-phase system
# "xsn.xsn_system1" (total P, Q, S, power factor), once the hub's cycles
# are synchronised.
XSN_SENSORS = ("xsn.xsn1.out", "xsn.xsn2.out", "xsn.xsn3.out")
XSN_SYSTEM = "xsn.xsn_system1.out"


def read_xsn(memory, table):
    if XSN_SYSTEM not in table:
        return None
    sensors = [read(memory, table, name) for name in XSN_SENSORS]
    return sensors, read(memory, table, XSN_SYSTEM)


def show_xsn(xsn):
    if xsn is None:
        return
    sensors, (when, q, system) = xsn
    if when <= 0:
        emit("xsn: waiting for the hub's cycles")
        return
    cells = ["I%d %.3f A P %.1f W Q1 %.1f var%s" % (n, v[0], v[1], v[7], flags(sq))
             for n, (_t, sq, v) in enumerate(sensors, 1)]
    emit("xsn: " + ",  ".join(cells))
    emit("xsn system 1 at %s (%s): P %.1f W  Q %.1f var  S %.1f VA  PF %.3f"
         % (time.strftime("%H:%M:%S", time.gmtime(when)), quality(q), system[13], system[17], system[21], system[29]))


def load_table(path):
    table = {}
    with open(path) as f:
        for line in f:
            row = line.strip().split(",")
            if len(row) >= 5 and row[0].isdigit():
                table[row[1]] = (int(row[3]), int(row[4]))
                table_kinds[row[1]] = row[2]
    return table


def read(memory, table, name, kind=None):
    count, offset = table[name]
    sec, nsec, q = struct.unpack("<iiI", memory.read(12, offset))
    if kind is None:
        # A flag is a whole word (0 or 1) in the image, as every value of 4 bytes.
        kind = "I" if table_kinds.get(name) == "BtqPointer" else "f"
    values = struct.unpack("<%d%s" % (count, kind), memory.read(4 * count, offset + 12))
    return sec + nsec * 1e-9, q, values


def show(records):
    when, q, v = records["out"]
    _t10, q10, f10 = records["freq10"]
    _tr, qr, rate = records["rate"]
    if when <= 0:
        emit("(no interval values yet)")
        return
    stamp = time.strftime("%H:%M:%S", time.gmtime(when)) + ".%03d" % int((when % 1) * 1000)
    freq10 = ("%.3f Hz%s" % (f10[0], flags(q10))) if _t10 > 0 else "-"
    emit("== %s UTC  f %.3f Hz  (10 s: %s)  sampling %.1f/s%s  %s"
         % (stamp, v[31], freq10, rate[0], flags(qr), quality(q)))
    rows = [
        ("U L-N [V]", v[1:4], None),
        ("U L-L [V]", v[5:8], None),
        ("I [A]", v[10:13], None),
        ("P [W]", v[17:20], v[16]),
        ("Q [var]", v[22:25], v[21]),
        ("S [VA]", v[27:30], v[26]),
        ("PF", v[33:36], v[32]),
    ]
    emit("%-11s %10s %10s %10s %11s" % ("", "L1 / L12", "L2 / L23", "L3 / L31", "system"))
    for label, phases, total in rows:
        digits = 3 if label.startswith("PF") else 2
        cells = ["%10.*f" % (digits, x) for x in phases]
        system = "%11.*f" % (digits, total) if total is not None else ""
        emit(("%-11s %s %s" % (label, " ".join(cells), system)).rstrip())
    emit("unbalance   U neg/pos %.2f %%  zero/pos %.2f %%   I neg/pos %.2f %%  zero/pos %.2f %%"
         % (v[58], v[60], v[59], v[61]))
    # Flicker: the last second's Pinst and the last 10-minute Pst of each
    # voltage the system type measures ("-" before its first value).
    measured = [v for v in VOLTAGES if records["pinst_" + v][0] > 0]
    if measured:
        cell = lambda r: ("%.3f%s" % (r[2][0], flags(r[1]))) if r[0] > 0 else "-"
        emit("flicker     " + "  ".join("%s Pinst %s Pst %s" % (v.upper(), cell(records["pinst_" + v]),
                                                                 cell(records["pst_" + v]))
                                       for v in measured))
    sel_t, sel_q, sel = records["rcm_selected"]
    if sel_t > 0:
        brk_t, brk_q, brk = records["rcm_breakage"]
        emit("residual    %.4f mA (%.1f %% of nominal)  breakage %s  %s"
             % (sel[0] * 1000.0, sel[1], (("yes" if brk[0] else "no") + flags(brk_q)) if brk_t > 0 else "-",
                quality(sel_q)))
    tt, tq, tv = records["temp"]
    if tt > 0:
        flag = lambda key: (("on" if records[key][2][0] else "off") + flags(records[key][1])) \
            if records[key][0] > 0 else "-"
        emit("temperature %.2f C (R %.2f ohm)  alarm 1 %s  alarm 2 %s  sensor fault %s  %s"
             % (tv[2], tv[1], flag("temp_alarm1"), flag("temp_alarm2"), flag("temp_fault"), quality(tq)))
    show_spectrum(records)
    show_mains_signalling(records)
    show_functions(records)
    show_means(records)


def show_mains_signalling(records):
    """The FFT module's mains-signalling voltages of the last window."""
    when, q, v = records["mains_signalling"]
    if when <= 0:
        return
    emit("signalling  " + "  ".join("%s %.3f" % (name.upper(), x) for name, x in zip(VOLTAGES, v)) + "  V (175 Hz)"
         + flags(q))


def show_functions(records):
    """The limit switch (on below 90 % of the nominal U1N), the logic
    function that holds it, and the sum alarm (0 none, 1 acknowledged, 2
    raised), each with the time it last switched."""
    def since(name):
        when = records[name][0]
        return time.strftime("%H:%M:%S", time.gmtime(when)) + ".%03d" % int((when % 1) * 1000) if when > 0 else "-"
    flag = lambda name: ("on " if records[name][2][0] else "off") + flags(records[name][1])
    gui = records["alarmgui"][2][0]
    emit("limit U1N  %s (%s)   logic  %s (%s)   alarm  %d %s%s, state %s (%s)"
         % (flag("limit"), since("limit"), flag("logic"), since("logic"), gui,
            {0: "none", 1: "acknowledged", 2: "raised"}.get(gui, "?"), flags(records["alarmgui"][1]),
            flag("alarmstate"), since("alarmstate")))


def show_means(records):
    """The last 3-second mean of U1N, its extremes and trend, and the held
    extremes with the times they were measured."""
    t, q, (mean, lo, hi) = records["mean3s"]
    _tt, qt, (trend,) = records["trend3s"]
    line = "U1N 3 s   " + ("mean %.2f  min %.2f  max %.2f  (%s)%s  trend %.2f V%s"
                           % (mean, lo, hi, time.strftime("%H:%M:%S", time.gmtime(t)), flags(q), trend, flags(qt))
                           if t > 0 else "-")
    held = []
    for key, label in (("mmin", "min"), ("mmax", "max")):
        th, qh, (v,) = records[key]
        held.append("%s %.2f V (%s)%s" % (label, v, time.strftime("%H:%M:%S", time.gmtime(th)) if th > 0 else "-",
                                          flags(qh)))
    emit(line + "   held " + "  ".join(held))


def show_spectrum(records):
    """The spectrum module's values: distortion of U1N and I1 (voltage
    harmonics in percent of the fundamental, current harmonics in percent of
    the maximum load current), the power factor of the fundamentals and the
    phasor angles."""
    when, qf, f = records["fft"]
    if when <= 0:
        emit("(no spectrum yet)")
        return
    _tu, qu, hu = records["harm_u1n"]
    _ti, qi, hi = records["harm_i1"]
    _tp, qp, angle = records["phasors"]
    emit("%-11s %10s %10s %10s %10s   (THD of the fundamental; H of U1N's, of the max. load current)"
         % ("[%]", "THD", "H3", "H5", "H7"))
    emit("%-11s %10.2f %10.2f %10.2f %10.2f%s" % ("U1N", f[55], hu[3], hu[5], hu[7], flags(qf, qu)))
    emit("%-11s %10.2f %10.2f %10.2f %10.2f%s" % ("I1", f[61], hi[3], hi[5], hi[7], flags(qf, qi)))
    emit("%-11s %10.3f %10.3f %10.3f %11.3f%s" % ("PF (H1)", f[32], f[33], f[34], f[31], flags(qf)))
    emit("%-11s %10.1f %10.1f %10.1f%s" % ("angle U [°]", angle[0], angle[1], angle[2], flags(qp)))
    emit("%-11s %10.1f %10.1f %10.1f%s" % ("angle U-I", angle[6], angle[7], angle[8], flags(qp)))
# The logger control's state ("logControl.log_control.logger", one unsigned
# value) and its names.
LOGGER_STATE_ITEM = "logControl.log_control.logger"
LOGGER_STATES = ("NoLogger", "LoggerStopped", "LoggerStarting", "LoggerStarted", "LoggerEvalData",
                 "LoggerResetting", "LoggerResetted", "LoggerError")


def read_logger_state(memory, table):
    if LOGGER_STATE_ITEM not in table:
        return None
    _count, offset = table[LOGGER_STATE_ITEM]
    sec, _nsec, q, value = struct.unpack("<iiII", memory.read(16, offset))
    return (value, q) if sec > 0 else None


def show_loggers(state, database):
    """The control state with its name, then the rows of each open series,
    by logger."""
    if state is None:
        line = "loggers: -"
    else:
        value, q = state
        name = LOGGER_STATES[value] if value < len(LOGGER_STATES) else "unknown"
        line = "loggers: %d %s%s" % (value, name, flags(q))
    try:
        con = sqlite3.connect("file:%s?mode=ro" % database, uri=True, timeout=2)
        try:
            series = con.execute(
                "SELECT l.name, count(r.id) FROM logger_series s "
                "JOIN loggers l ON l.id = s.logger_id LEFT JOIN records r ON r.logger_series_id = s.id "
                "WHERE s.ended_s IS NULL GROUP BY s.id ORDER BY s.id").fetchall()
        finally:
            con.close()
        if series:
            line += ", rows of the %d open series: %s" % (len(series), ",  ".join("%s %d" % row for row in series))
        else:
            line += "  (no open series)"
    except sqlite3.Error as e:
        line += "  (logger database: %s)" % e
    emit(line)
    show_interval_row(database)


# The power-quality event record (232 bytes): start, duration, type, source
# bits, system type, nominal value, the two values of its type (offsets 32,
# 36): a dip's or interruption's residual voltage and depth, a swell's
# maximum, a rapid change's largest step and its steady change (volts).
EVENT_HEAD = struct.Struct("<iiiiiIifff")
EVENT_TYPES = {1: ("swell", "-"), 2: ("dip", "unclassified"), 3: ("interruption", "-"), 4: ("rapid change", "-"),
               10: ("snapshot", "-"), 11: ("dip", "true dip"), 12: ("dip", "false dip"),
               13: ("dip", "unknown"), 15: ("frequency", "-"), 18: ("U4", "-")}
SOURCES = ((0x1, "U1"), (0x2, "U2"), (0x4, "U3"), (0x8, "U4"), (0x10, "U12"), (0x20, "U23"), (0x40, "U31"),
           (0x80, "I1"), (0x100, "I2"), (0x200, "I3"), (0x400, "I4"), (0x800, "f"))


def describe_event(blob):
    """One line for a 232-byte event record, or None for another size."""
    if len(blob) != 232:
        return None
    sec, nsec, dsec, dnsec, kind, source, _system, nominal, v1, v2 = EVENT_HEAD.unpack_from(blob)
    name, classification = EVENT_TYPES.get(kind, ("type %d" % kind, "-"))
    phases = "+".join(n for bit, n in SOURCES if source & bit) or "-"
    if kind in (2, 3, 11, 12, 13):
        values = "residual %.1f V (%.1f %% of %.0f V)" % (v1, 100.0 * v1 / nominal if nominal else 0.0, nominal)
    elif kind in (1, 18):
        values = "maximum %.1f V (%.1f %% of %.0f V)" % (v1, 100.0 * v1 / nominal if nominal else 0.0, nominal)
    elif kind == 4:
        values = "largest step %.2f V, steady change %.2f V" % (v1, v2)
    else:
        values = "values %.3f %.3f" % (v1, v2)
    return "event: %-12s %-8s at %s.%03d UTC, %.3f s, %s, %s" % (
        name, phases, time.strftime("%H:%M:%S", time.gmtime(sec)), nsec // 1000000, dsec + dnsec * 1e-9,
        values, classification)


class EventWatch:
    """The quality events and the mains-signalling events as the recorders
    log them into the logger database: each new row once, read with sqlite3."""

    def __init__(self, database):
        self.database = database
        self.last = {"pqeventlogger": None, "signaleventlogger": None}

    def rows(self, logger, after):
        con = sqlite3.connect("file:%s?mode=ro" % self.database, uri=True, timeout=2)
        try:
            return con.execute(
                "SELECT r.id, r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
                "WHERE l.name = ? AND r.id > ? ORDER BY r.id", (logger, after)).fetchall()
        finally:
            con.close()

    def show_new(self):
        try:
            for logger in self.last:
                if self.last[logger] is None:
                    # Events of a run before: not shown again.
                    rows = self.rows(logger, -1)
                    self.last[logger] = rows[-1][0] if rows else 0
                    continue
                for row_id, blob in self.rows(logger, self.last[logger]):
                    self.last[logger] = row_id
                    line = describe_event(blob) if logger == "pqeventlogger" else describe_signal_event(blob)
                    if line:
                        print(line)
        except sqlite3.Error:
            return


def show_events(database, count=3):
    """The latest events of the quality-event recorder (for a summary)."""
    try:
        con = sqlite3.connect("file:%s?mode=ro" % database, uri=True, timeout=2)
        try:
            rows = con.execute(
                "SELECT r.data FROM records r JOIN loggers l ON l.id = r.logger_id "
                "WHERE l.name = 'pqeventlogger' ORDER BY r.id DESC LIMIT ?", (count,)).fetchall()
        finally:
            con.close()
    except sqlite3.Error:
        return
    for (blob,) in reversed(rows):
        line = describe_event(blob)
        if line:
            print(line)


# The signal-event record (48 bytes): start, duration, trigger type, source,
# report value 0, reference voltage, the recorded time range.
SIGNAL_EVENT = struct.Struct("<iiiiiIif")


def describe_signal_event(blob):
    if len(blob) != 48:
        return None
    sec, nsec, dsec, dnsec, _kind, source, _value0, reference = SIGNAL_EVENT.unpack_from(blob)
    return "signal event: at %s.%03d UTC, %.1f s, source 0x%x, nominal %.1f V" % (
        time.strftime("%H:%M:%S", time.gmtime(sec)), nsec // 1000000, dsec + dnsec * 1e-9, source, reference)


# The last interval row of the 3-second mean logger: mean, minimum and
# maximum of U1N (a `DataMean` row, decoded by the logger library).
def show_interval_row(database):
    try:
        con = sqlite3.connect("file:%s?mode=ro" % database, uri=True, timeout=2)
        try:
            row = con.execute(
                "SELECT r.time_s, json_extract(r.decoded, '$.mean'), json_extract(r.decoded, '$.min'), "
                "json_extract(r.decoded, '$.max') FROM records r JOIN loggers l ON l.id = r.logger_id "
                "WHERE l.name = 'mean_u1n_3s' ORDER BY r.id DESC LIMIT 1").fetchone()
        finally:
            con.close()
    except sqlite3.Error:
        return
    if row and row[1] is not None:
        emit("interval row mean_u1n_3s at %s: mean %.2f  min %.2f  max %.2f V"
             % (time.strftime("%H:%M:%S", time.gmtime(row[0])), row[1], row[2], row[3]))


# The network module's words: eth0's link state and the Modbus TCP
# settings word (the configured port).
NETWORK = (("eth0 link", "networking.lan.status"), ("Modbus TCP port", "networking.lan.settings"))
LINK_STATES = {0: "down", 1: "up, no link", 2: "running"}


def read_network(memory, table):
    out = []
    for label, name in NETWORK:
        if name in table:
            _count, offset = table[name]
            sec, _nsec, q = struct.unpack("<iiI", memory.read(12, offset))
            value, = struct.unpack("<I", memory.read(4, offset + 12))
            out.append((label, value if sec > 0 else None, q))
    return out


def show_network(network):
    cells = []
    for label, value, q in network:
        if value is None:
            text = "-"
        elif label == "eth0 link":
            text = "%d (%s)%s" % (value, LINK_STATES.get(value, "?"), flags(q))
        else:
            text = "%d%s" % (value, flags(q))
        cells.append("%s %s" % (label, text))
    if cells:
        emit("network: " + ",  ".join(cells))


# The system information: the versions (program and device image), the
# uptime, the operating counter (ticks of a second) and the start counter.
SYSTEM = (("program", "sys.sysinfo.versionmasterapplication", 4), ("image", "sys.sysinfo.version", 4),
          ("uptime", "sys.sysinfo.uptime", 1), ("operating s", "sys.sysinfo.oprhours", 1),
          ("starts", "sys.sysinfo.resetcount", 1))


def read_system(memory, table):
    out = []
    for label, name, count in SYSTEM:
        if name in table:
            _count, offset = table[name]
            sec, _nsec, q = struct.unpack("<iiI", memory.read(12, offset))
            values = struct.unpack("<%dI" % count, memory.read(4 * count, offset + 12))
            out.append((label, values if sec > 0 else None, q))
    return out


def show_system(system):
    cells = []
    for label, values, q in system:
        if values is None:
            text = "-"
        elif len(values) == 4:
            text = "%d.%d.%d-%d" % values + flags(q)
        else:
            text = "%d" % values[0] + flags(q)
        cells.append("%s %s" % (label, text))
    if cells:
        emit("system: " + ",  ".join(cells))


class Screen:
    """Shows each table. On a terminal the table stays at the top and is
    redrawn in place once a second, each line trimmed or wrapped to the
    terminal's width and the table cut to leave the lower rows, where the
    events and the other lines scroll as they come; elsewhere (a pipe, a
    file, a dumb terminal) the tables follow each other, one line per row."""
    KEEP_BELOW = 6  # rows left for the lines that scroll

    def __init__(self, stream=sys.stdout):
        self.out = stream
        self.terminal = stream.isatty() and os.environ.get("TERM", "dumb") != "dumb"
        self.size = None
        self.height = 0

    @staticmethod
    def wrap(line, width):
        """The line in pieces of at most width characters, broken after
        its cells' separators (a comma or two blanks) where it can be,
        continued indented; a piece still too long is cut."""
        if len(line) <= width:
            return [line]
        pieces = re.split(r"(?<=,  )|(?<=  \|  )|(?<=[^ ]  )(?=[^ ])", line)
        lines, current = [], ""
        for piece in pieces:
            if current and len(current) + len(piece) > width:
                lines.append(current.rstrip())
                current = "    "
            current += piece
        lines.append(current.rstrip())
        return [l if len(l) <= width else l[:width - 1] + "…" for l in lines]

    def show(self, block):
        if not self.terminal:
            for line in block:
                self.out.write(line + "\n")
            self.out.flush()
            return
        try:
            columns, rows = os.get_terminal_size(self.out.fileno())
        except OSError:
            columns, rows = 80, 24
        lines = [piece for line in block for piece in self.wrap(line, columns - 1)]
        room = max(rows - self.KEEP_BELOW, 3)
        if len(lines) > room:
            lines = lines[:room - 1] + ["(%d more lines: a larger terminal shows them)" % (len(lines) - room + 1)]
        parts = []
        if (columns, rows) != self.size or len(lines) > self.height:
            # A new layout: what is on the screen goes up into the scroll-back,
            # the table takes its rows at the top, the rest scrolls below it.
            self.size, self.height = (columns, rows), len(lines)
            parts.append("\x1b[r\x1b[%d;1H" % rows + "\n" * rows)
            parts.append("\x1b[%d;%dr" % (self.height + 1, rows))
            parts.append("\x1b[%d;1H" % rows)
        parts.append("\x1b7")
        for n in range(self.height):
            parts.append("\x1b[%d;1H%s\x1b[K" % (n + 1, lines[n] if n < len(lines) else ""))
        parts.append("\x1b8")
        self.out.write("".join(parts))
        self.out.flush()

    def close(self):
        if self.terminal and self.size is not None:
            self.out.write("\x1b[r\x1b[%d;1H\n" % self.size[1])
            self.out.flush()


def main(argv):
    if len(argv) == 3 and argv[1] == "--signal-seconds":
        print("%.1f" % signal_seconds(argv[2]))
        return 0
    if len(argv) == 5 and argv[1] == "--modbus-rtu":
        key, table, device = int(argv[2]), load_table(argv[3]), argv[4]
        memory = sysv_ipc.SharedMemory(key, flags=0)
        watch = ModbusWatch.rtu(device)
        try:
            watch.show(image_reader(memory, sysv_ipc.Semaphore(key, flags=0), table, "rms.rms.out"))
        finally:
            watch.close()
            memory.detach()
        Screen().show(BLOCK)
        return 0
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
    simulator = None
    if "--simulator" in argv:
        at = argv.index("--simulator")
        simulator = FlagWatch(argv[at + 1])
        argv = argv[:at] + argv[at + 2:]
    backlight = None
    if "--backlight" in argv:
        at = argv.index("--backlight")
        backlight = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    modbus = None
    if "--modbus" in argv:
        at = argv.index("--modbus")
        modbus = ModbusWatch.tcp(int(argv[at + 1]))
        argv = argv[:at] + argv[at + 2:]
    profinet = None
    if "--profinet" in argv:
        at = argv.index("--profinet")
        profinet = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    announcements = None
    if "--announcements" in argv:
        at = argv.index("--announcements")
        announcements = AnnouncementWatch(argv[at + 1])
        argv = argv[:at] + argv[at + 2:]
    key, table = int(argv[1]), load_table(argv[2])
    count = int(argv[3]) if len(argv) > 3 else -1
    events = EventWatch(database) if database is not None else None
    memory = sysv_ipc.SharedMemory(key, flags=0)
    lock = sysv_ipc.Semaphore(key, flags=0)
    screen = Screen()
    # SIGTERM (the demo's stop) ends the table as Ctrl-C does: the terminal
    # gets its whole screen back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while count != 0:
            del BLOCK[:]
            lock.acquire(5)
            try:
                records = {k: read(memory, table, name) for k, name in ITEMS.items()}
                records.update({k: read(memory, table, name, "I") for k, name in WORD_ITEMS.items()})
                logger_state = read_logger_state(memory, table)
                meters = read_meters(memory, table)
                network = read_network(memory, table)
                system = read_system(memory, table)
                xsn = read_xsn(memory, table)
            finally:
                lock.release()
            show(records)
            if modbus is not None:
                modbus.show(image_reader(memory, lock, table, "rms.rms.out"))
            if profinet is not None:
                # A run of a given number of rounds is the demo's summary.
                show_profinet(profinet, records["out"], kept=count > 0)
            show_meters(meters)
            show_network(network)
            show_system(system)
            show_xsn(xsn)
            if backlight is not None:
                show_backlight(backlight)
            if database is not None:
                show_loggers(logger_state, database)
            screen.show(BLOCK)
            if database is not None:
                events.show_new()
            if simulator is not None:
                simulator.show_new()
            if announcements is not None:
                announcements.show_new()
            sys.stdout.flush()
            count -= 1
            if count != 0:
                time.sleep(1)
    except KeyboardInterrupt:
        pass
    except sysv_ipc.ExistentialError:
        # The program ended (Ctrl-C stops it too) and took its image along.
        sys.stderr.write("the process image is gone: the program has stopped\n")
    finally:
        screen.close()
        memory.detach()
        if modbus is not None:
            modbus.close()
    return 0


class FlagWatch:
    """The voltage-event flags the program sends to the driver, from the
    simulator's status (frame 0x03, reply 0x86): each word with the stream
    position it arrived at."""
    NAMES = ((0x200000, "dip"), (0x400000, "swell"), (0x800000, "interruption"))

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def status(self):
        import json
        import socket
        import os
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        try:
            # Relative to its folder: a root deep in the build tree makes the
            # full path too long for a socket address.
            here = os.getcwd()
            os.chdir(os.path.dirname(self.path))
            try:
                s.connect(os.path.basename(self.path))
            finally:
                os.chdir(here)
            s.sendall(struct.pack("<II", 3, 0))
            while True:
                kind, length = struct.unpack("<II", self.receive(s, 8))
                payload = self.receive(s, length)
                if kind == 0x86:
                    return json.loads(payload.decode("utf-8"))
        finally:
            s.close()

    @staticmethod
    def receive(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def show_new(self):
        try:
            status = self.status()
        except (OSError, ValueError):
            return
        writes = int(status.get("qualityFlagWrites", 0))
        history = status.get("qualityFlagHistory", [])
        rate = status.get("sampleRate") or 18000.0
        for entry in history[max(0, len(history) - (writes - self.seen)):]:
            word = int(entry["word"])
            names = [n for bit, n in self.NAMES if word & bit] or ["none"]
            print("voltage-event flags to the driver: 0x%06x (%s) at %.2f s of signal"
                  % (word, ", ".join(names), entry["position"] / rate))
        self.seen = writes


class AnnouncementWatch:
    """The event announcements the scheduler's mock logged, one line a call
    ("NewEventAnnouncement <type> <id>", the id the event's time in ns)."""
    KINDS = {1: "system event", 2: "power-quality event", 3: "CSV snapshot"}

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def show_new(self):
        try:
            with open(self.path) as f:
                lines = [line.split() for line in f if line.startswith("NewEventAnnouncement ")]
        except OSError:
            return
        for words in lines[self.seen:]:
            if len(words) == 3 and words[1].isdigit() and words[2].isdigit():
                ns = int(words[2])
                print("scheduler announced: %s of %s.%09d UTC" % (
                    self.KINDS.get(int(words[1]), "type " + words[1]),
                    time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ns // 1000000000)), ns % 1000000000))
        self.seen = len(lines)


class ModbusWatch:
    """Three holding registers read with a pymodbus client (floats of two
    registers, low word first: registers 102, 106 and 110 are U1N, U3N and
    U23 of "rms.rms.out"), each beside the same value of the image read
    just before and just after it."""
    REGISTERS = ((102, "U1N", 1), (106, "U3N", 3), (110, "U23", 6))

    def __init__(self, client, label):
        self.client = client
        self.label = label

    @staticmethod
    def quiet():
        # A server that is not (yet, or no longer) there is shown in the
        # table's cell; pymodbus's own error lines would only repeat it.
        import logging
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

    @classmethod
    def tcp(cls, port):
        cls.quiet()
        from pymodbus.client import ModbusTcpClient
        return cls(ModbusTcpClient("127.0.0.1", port=port, timeout=2), "modbus tcp")

    @classmethod
    def rtu(cls, device):
        cls.quiet()
        from pymodbus.client import ModbusSerialClient
        return cls(ModbusSerialClient(device, baudrate=19200, bytesize=8, parity="N", stopbits=1, timeout=2),
                   "modbus rtu")

    def register(self, register):
        if not self.client.connect():
            raise OSError("no connection")
        answer = self.client.read_holding_registers(register - 1, 2, slave=1)
        if answer.isError():
            raise OSError(str(answer))
        value, = struct.unpack("<f", struct.pack("<HH", *answer.registers))
        return value

    def show(self, interval_values):
        """interval_values() reads "rms.rms.out" from the image."""
        cells = []
        for register, name, index in self.REGISTERS:
            before = interval_values()[index]
            try:
                text = "%.2f" % self.register(register)
            except Exception as e:  # the server may not run (yet)
                text = "- (%s)" % type(e).__name__
            after = interval_values()[index]
            cells.append("%d %s %s (image %.2f .. %.2f)" % (register, name, text, before, after))
        emit(self.label + ": " + ",  ".join(cells))

    def close(self):
        self.client.close()


def image_reader(memory, lock, table, name):
    """A reader of one item's values under the image's lock."""
    def values():
        lock.acquire(5)
        try:
            return read(memory, table, name)[2]
        finally:
            lock.release()
    return values


def signal_seconds(socket_path):
    """The seconds of signal the simulator has produced."""
    status = FlagWatch(socket_path).status()
    return float(status.get("samplesGenerated", 0)) / float(status.get("sampleRate") or 18000.0)


def show_profinet(images, out, kept=False):
    """Three cyclic values as the PROFINET controller received them (the
    gateway's output image: system state, then 5001-5004 as big-endian
    floats) beside the process image's. With kept, a second line gives the
    three values of every kept image, oldest first: the newest alone may
    lie in one of the scenario's short events, the image read a moment
    later not."""
    try:
        with open(images) as f:
            lines = [l.split() for l in f if l.strip()]
        decoded = [struct.unpack_from(">I4f", bytes.fromhex(l[1])) for l in lines]
        number = int(lines[-1][0])
        state, _, u1, u2, u3 = decoded[-1]
        # Bit 0 of the state: the gateway had new values for that cycle; a
        # cycle without is one whose notification timed out (the program
        # held back for a moment), so the kept images tell more than one.
        fresh = sum(d[0] & 1 for d in decoded)
    except (OSError, IndexError, ValueError, struct.error):
        emit("profinet: no output image received yet")
        return
    live = out[2] if out is not None else None
    image = "  ".join("%.2f" % v for v in live[1:4]) if live is not None and len(live) > 3 else "-"
    emit("profinet: controller image %d (state 0x%x, fresh data in %d of the last %d): U1N %.2f  U2N %.2f  "
         "U3N %.2f   process image %s" % (number, state, fresh, len(lines), u1, u2, u3, image))
    if kept:
        emit("profinet: the last %d controller images (U1N U2N U3N): %s"
             % (len(decoded), ",  ".join("%.2f %.2f %.2f" % d[2:5] for d in decoded)))


def show_backlight(path):
    """The display's brightness: the backlight's raw level of its maximum."""
    try:
        with open(path) as f:
            level = f.read().strip()
        with open(path.rsplit("/", 1)[0] + "/max_brightness") as f:
            top = f.read().strip()
    except OSError:
        return
    emit("display: backlight %s of %s" % (level or "-", top))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
