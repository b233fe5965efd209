#!/usr/bin/python3
"""The boundaries of the monthly rules by Python's calendar module: for each
day of month 1 to 32 (32: the month's last day), the boundary date of every
month from FIRST to LAST: the rule's day, or the month's last day where the
month is shorter.

Prints one line per rule: the day, then the dates as YYYY-MM-DD.

  month_days.py FIRST LAST      (months as YYYY-MM)
"""
import calendar
import sys


def months(first, last):
    y, m = first
    while (y, m) <= last:
        yield y, m
        y, m = (y + 1, 1) if m == 12 else (y, m + 1)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    first, last = (tuple(int(x) for x in a.split("-")) for a in argv[1:])
    for day in range(1, 33):
        dates = []
        for y, m in months(first, last):
            length = calendar.monthrange(y, m)[1]
            dates.append("%04d-%02d-%02d" % (y, m, min(day, length)))
        print(day, " ".join(dates))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
