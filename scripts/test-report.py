#!/usr/bin/python3
"""Summary of a ctest run, read from its Testing/Temporary/LastTest.log.

Prints the slowest ctest entries, the slowest GoogleTest cases inside them,
and every skipped test with its reason: whole ctest entries that skipped,
and the GoogleTest and Python unittest cases that skipped inside an entry
that passed (a program's batch, an end-to-end script), so that no skip goes
unseen. Instances of one parameterized case that skip for the same reason
are listed on one line, with their parameters.

    test-report.py <LastTest.log> [--slowest N]
"""
import argparse
import re
import sys
import textwrap

ENTRY_START = re.compile(r"^\d+/\d+ Testing: (.*)$")
TEST_TIME = re.compile(r"^Test time =\s*([0-9.]+) sec$")
GTEST_SKIP_AT = re.compile(r"^(.*):(\d+): Skipped$")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)$")
PY_SKIPPED = re.compile(r"^(\S+) \(([^)]*)\) \.\.\. skipped '(.*)'$")
GTEST_DONE = re.compile(r"^\[ +(OK|FAILED) +\] (\S+?)(?:, where .*)? \((\d+) ms\)$")


class Entry:
    def __init__(self, name):
        self.name = name
        self.time = 0.0
        self.output = []
        self.status = ""


def parse(path):
    entries = []
    current = None
    in_output = False
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = ENTRY_START.match(line)
        if m and not in_output:
            current = Entry(m.group(1))
            entries.append(current)
        elif current is not None:
            if line == "Output:" and not in_output:
                in_output = True
                i += 1  # the dashed line below it
            elif in_output:
                if line == "<end of output>":
                    in_output = False
                else:
                    current.output.append(line)
            else:
                t = TEST_TIME.match(line)
                if t:
                    current.time = float(t.group(1))
                elif line.startswith("Skip regular expression found in output"):
                    current.status = "skipped"
                elif line in ("Test Passed.", "Test Failed."):
                    current.status = current.status or line[5:-1].lower()
                elif line.startswith("Test Failed") or line.startswith("Test Not Run"):
                    current.status = current.status or line.lower()
        i += 1
    return entries


def gtest_skips(output):
    """(case, reason) for each GoogleTest case that skipped in this output."""
    skips = []
    reason = []
    collecting = False
    for line in output:
        if GTEST_SKIP_AT.match(line):
            collecting = True
            reason = []
            continue
        m = GTEST_SKIPPED.match(line)
        if m:
            text = " ".join(r.strip() for r in reason if r.strip())
            skips.append((m.group(1), text or "(no reason given)"))
            collecting = False
            reason = []
            continue
        if collecting:
            if line.startswith("[ ") or line.startswith("[=") or line.startswith("[-"):
                collecting = False
            else:
                reason.append(line)
    return skips


def case_times(entries):
    """(seconds, case, entry name) of the GoogleTest cases that ran in
    entries of several cases (an entry of one case is listed itself)."""
    times = []
    for e in entries:
        mine = []
        for line in e.output:
            m = GTEST_DONE.match(line)
            if m:
                mine.append((int(m.group(3)) / 1000.0, m.group(2), e.name))
        if len(mine) > 1:
            times.extend(mine)
    return times


def grouped(skipped):
    """Joins the instances of a parameterized case that skip for one reason."""
    groups = {}
    order = []
    for entry, case, reason in skipped:
        head, sep, param = case.rpartition("/")
        key = (entry, head + "/*" if sep and "." in head else case, reason)
        if key not in groups:
            groups[key] = []
            order.append(key)
        if sep and "." in head:
            groups[key].append(param)
    lines = []
    for key in order:
        entry, name, reason = key
        params = groups[key]
        label = name if name == entry or entry is None else "%s [in %s]" % (name, entry)
        if len(params) > 1:
            label += " (%d: %s)" % (len(params), ", ".join(params))
        elif params:
            label = label.replace("/*", "/" + params[0], 1)
        lines.append("%s: %s" % (label, reason))
    return lines


def python_skips(output):
    skips = []
    for line in output:
        m = PY_SKIPPED.match(line)
        if m:
            skips.append(("%s (%s)" % (m.group(1), m.group(2)), m.group(3)))
    return skips


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("--slowest", type=int, default=10)
    args = ap.parse_args()
    try:
        entries = parse(args.log)
    except OSError as e:
        print("test-report: cannot read %s: %s" % (args.log, e), file=sys.stderr)
        return 1

    print("Slowest tests (ctest entries):")
    for e in sorted(entries, key=lambda e: e.time, reverse=True)[: args.slowest]:
        print("  %8.2f s  %s" % (e.time, e.name))
    cases = case_times(entries)
    if cases:
        print("Slowest cases inside them:")
        for secs, case, entry in sorted(cases, reverse=True)[: args.slowest]:
            print("  %8.2f s  %s [in %s]" % (secs, case, entry))

    skipped = []
    for e in entries:
        inner = gtest_skips(e.output) + python_skips(e.output)
        if e.status == "skipped" and not inner:
            inner = [(e.name, "(no reason given)")]
        for case, reason in inner:
            skipped.append((e.name, case, reason))
        if e.status.startswith("test not run"):
            skipped.append((e.name, e.name, "not run"))
    if skipped:
        print("Skipped tests (%d):" % len(skipped))
        wrap = textwrap.TextWrapper(width=110, initial_indent="  ", subsequent_indent="      ")
        for line in grouped(skipped):
            print(wrap.fill(line))
    else:
        print("Skipped tests: none")
    return 0


if __name__ == "__main__":
    sys.exit(main())
