#!/usr/bin/python3
"""The next log times of the day, week and month rules for the zone named by
TZ, found on the wall clock with Python's datetime and converted by the
time-zone database (zoneinfo). Nothing here adds seconds to a local time.

The rules, as wall-clock times:
  - the reference is the time t truncated to its full hour in UTC; its local
    minutes (a zone with a part-hour offset has some) are the boundary's;
  - day: the earliest local date whose wall time hour:minutes lies strictly
    after the reference (searched over the dates round it);
  - week: the date of the day rule's boundary, back to the latest given
    weekday on or before it, then seven days on;
  - month: each month's boundary lies on the given day of month, or on the
    month's last day where the month is shorter (32: always the last day):
    the date of the day rule's boundary, back to the latest such date on or
    before it, then the next month's;
  - a wall time that occurs twice is its first occurrence, one that does not
    occur is taken with the offset before the jump (zoneinfo's fold=0);
  - a boundary not after t is replaced by the rule's next one.

Reads lines "SECONDS FREQUENCY HOUR WEEKDAY DAY" from standard input and
prints one line per input line: the next log time in seconds.
"""
import calendar
import datetime
import os
import sys
import zoneinfo

UTC = datetime.timezone.utc


def instant(day, hour, minute, tz):
    """Seconds of the wall time hour:minute on the local date day."""
    wall = datetime.datetime.combine(day, datetime.time(hour, minute), tzinfo=tz).replace(fold=0)
    return int(wall.timestamp())


def month_boundary(year, month, day):
    """The rule's date in that month (calendar's month lengths)."""
    return datetime.date(year, month, min(day, calendar.monthrange(year, month)[1]))


def next_month_boundary(d, day):
    y, m = (d.year + 1, 1) if d.month == 12 else (d.year, d.month + 1)
    return month_boundary(y, m, day)


def day_boundary(ref, hour, minute, tz):
    """The date whose wall time hour:minute is the first after ref."""
    local = datetime.datetime.fromtimestamp(ref, tz).date()
    for offset in range(-1, 3):
        d = local + datetime.timedelta(days=offset)
        if instant(d, hour, minute, tz) > ref:
            return d
    raise AssertionError("no boundary within two days of %d" % ref)


def week_date(d, weekday):
    while d.isoweekday() != weekday:
        d -= datetime.timedelta(days=1)
    return d + datetime.timedelta(days=7)


def month_date(d, day):
    start = month_boundary(d.year, d.month, day)
    if start > d:
        before = d.replace(day=1) - datetime.timedelta(days=1)
        start = month_boundary(before.year, before.month, day)
    return next_month_boundary(start, day)


def next_log_time(t, frequency, hour, weekday, day, tz):
    ref = t - t % 3600
    local = datetime.datetime.fromtimestamp(ref, tz)
    minute = local.minute
    d = day_boundary(ref, hour, minute, tz)
    if frequency == 4:
        step = lambda x: x + datetime.timedelta(days=1)
    elif frequency == 5:
        d = week_date(d, weekday)
        step = lambda x: x + datetime.timedelta(days=7)
    elif frequency == 6:
        d = month_date(d, day)
        step = lambda x: next_month_boundary(x, day)
    else:
        raise ValueError("frequency %d" % frequency)
    r = instant(d, hour, minute, tz)
    while r <= t:
        d = step(d)
        r = instant(d, hour, minute, tz)
    return r


def main():
    tz = zoneinfo.ZoneInfo(os.environ["TZ"])
    out = []
    for line in sys.stdin:
        if not line.strip():
            continue
        t, f, h, w, d = (int(x) for x in line.split())
        out.append(str(next_log_time(t, f, h, w, d, tz)))
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
