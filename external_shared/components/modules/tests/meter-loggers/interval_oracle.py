#!/usr/bin/python3
"""The next log times of the day, week and month rules for the zone named by
TZ, found on the wall clock with Python's datetime and converted by the
time-zone database (zoneinfo). Nothing here adds seconds to a local time.

The rules, as wall-clock times:
  - the reference is the time t truncated to its full hour in UTC; its local
    minutes (a zone with a part-hour offset has some) are the boundary's;
  - the rule's dates: day, every date; week, every date of the given
    weekday; month, in every month the given day of month, or the month's
    last day where the month is shorter (32: always the last day);
  - the next log time is the earliest wall time hour:minutes on one of the
    rule's dates that lies strictly after t (all of the rule's dates from
    two days before the reference's local date to two months after it are
    tried);
  - a wall time that occurs twice is its first occurrence, one that does not
    occur is taken with the offset before the jump (zoneinfo's fold=0).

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


def rule_dates(local, frequency, weekday, day):
    """The rule's dates round the local date: from two days before it to
    two months after."""
    if frequency == 4:
        return [local + datetime.timedelta(days=k) for k in range(-2, 4)]
    if frequency == 5:
        dates = (local + datetime.timedelta(days=k) for k in range(-8, 16))
        return [d for d in dates if d.isoweekday() == weekday]
    if frequency == 6:
        out = []
        for k in range(-1, 3):
            y, m = divmod(local.year * 12 + local.month - 1 + k, 12)
            out.append(datetime.date(y, m + 1, min(day, calendar.monthrange(y, m + 1)[1])))
        return out
    raise ValueError("frequency %d" % frequency)


def next_log_time(t, frequency, hour, weekday, day, tz):
    ref = t - t % 3600
    local = datetime.datetime.fromtimestamp(ref, tz)
    after = [r for r in (instant(d, hour, local.minute, tz)
                         for d in rule_dates(local.date(), frequency, weekday, day)) if r > t]
    if not after:
        raise AssertionError("no boundary within two months of %d" % t)
    return min(after)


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
