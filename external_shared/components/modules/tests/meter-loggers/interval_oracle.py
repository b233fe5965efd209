#!/usr/bin/python3
"""The next log times of the day, week and month rules, computed with
Python's zoneinfo for the zone named by TZ, by the same calendar arithmetic
as the logger's interval calculator:

  - the reference time truncated to the full hour in UTC, then taken in
    local time;
  - adding seconds moves the instant; adding days or months keeps the local
    wall time (a month that lacks the day ends on its last day);
  - the next occurrence of the hour: plus (hour - the local hour) hours,
    and one day more when that is not positive;
  - the week: back to the latest given weekday on or before the date, then
    seven days on; the month: back by the day arithmetic below, then one
    month on.

Reads lines "SECONDS FREQUENCY HOUR WEEKDAY DAY" from standard input and
prints one line per input line: the next log time in seconds. A local wall
time that does not exist or exists twice on the way is an error (exit 1):
the cases must lie at hours that exist on both sides of a change.
"""
import calendar
import datetime
import os
import sys
import zoneinfo

UTC = datetime.timezone.utc


class Gap(Exception):
    pass


def zone():
    return zoneinfo.ZoneInfo(os.environ["TZ"])


def wall(naive, tz):
    """The aware local time of a wall time; refuses gaps and folds."""
    a = naive.replace(tzinfo=tz, fold=0)
    b = naive.replace(tzinfo=tz, fold=1)
    if a.utcoffset() != b.utcoffset():
        raise Gap("ambiguous wall time %s" % naive)
    back = a.astimezone(UTC).astimezone(tz).replace(tzinfo=None)
    if back != naive:
        raise Gap("wall time %s does not exist" % naive)
    return a


def add_secs(dt, seconds, tz):
    return datetime.datetime.fromtimestamp(dt.timestamp() + seconds, tz)


def add_days(dt, days, tz):
    return wall(dt.replace(tzinfo=None) + datetime.timedelta(days=days), tz)


def days_in_month(y, m):
    return calendar.monthrange(y, m)[1]


def add_months(dt, months, tz):
    n = dt.replace(tzinfo=None)
    m = n.month - 1 + months
    y = n.year + m // 12
    m = m % 12 + 1
    d = min(n.day, days_in_month(y, m))
    return wall(n.replace(year=y, month=m, day=d), tz)


def next_hour_of_day(dt, hour, tz):
    delta = (hour - dt.hour) * 3600
    r = add_secs(dt, delta, tz)
    if delta <= 0:
        r = add_days(r, 1, tz)
    return r


def trunc_week(dt, weekday, tz):
    d = weekday - dt.isoweekday()
    return add_days(dt, d - 7 if d > 0 else d, tz)


def trunc_month(dt, day, tz):
    y, m = (dt.year, dt.month - 1) if dt.month > 1 else (dt.year - 1, 12)
    last = days_in_month(y, m)
    if day == 32:
        day = last
    d = day - dt.day
    return add_days(dt, d - last if d > 0 else d, tz)


def next_log_time(t, frequency, hour, weekday, day, tz):
    local = datetime.datetime.fromtimestamp((t // 3600) * 3600, tz)
    if frequency == 4:
        r = next_hour_of_day(local, hour, tz)
    elif frequency == 5:
        r = add_days(trunc_week(next_hour_of_day(local, hour, tz), weekday, tz), 7, tz)
    elif frequency == 6:
        if day == 32:
            day = days_in_month(local.year, local.month)
        r = add_months(trunc_month(next_hour_of_day(local, hour, tz), day, tz), 1, tz)
    else:
        raise ValueError("frequency %d" % frequency)
    return int(r.timestamp())


def main():
    tz = zone()
    out = []
    for line in sys.stdin:
        if not line.strip():
            continue
        t, f, h, w, d = (int(x) for x in line.split())
        try:
            out.append(str(next_log_time(t, f, h, w, d, tz)))
        except Gap as e:
            sys.stderr.write("%s: %s\n" % (line.strip(), e))
            return 1
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
