"""Prints one line per benchmark: its name and the rate it reached, followed
by its allocation count per block where it reports one, its reference's
rate where it has one, and its notes (indented lines) where it has them.
A benchmark that was left out prints "not run" and why.

    bench-report.py [--build-type TYPE] RESULTS.json

The figures are comparable with their goals and with docs/benchmarks.md
only from a Release build (the tree scripts/bench makes): the build type
comes from --build-type (scripts/bench gives it) or from the results'
context ("build_type", which the instrument benchmark writes). Figures of
another build type, or of a build whose type is not known, are marked on
every line."""
import json
import sys

args = sys.argv[1:]
build_type = None
if len(args) == 3 and args[0] == "--build-type":
    build_type, args = args[1], args[2:]
if len(args) != 1:
    sys.exit("usage: bench-report.py [--build-type TYPE] RESULTS.json")
with open(args[0]) as f:
    data = json.load(f)
build_type = build_type or data.get("context", {}).get("build_type") or ""
mark = ""
if build_type != "Release":
    what = "a %s build" % build_type if build_type else "a build of unknown type"
    print("bench-report: these figures come from %s, not from the Release build of scripts/bench: "
          "they are not comparable with the goals or docs/benchmarks.md (an optimised build with debug "
          "information, or the test build, measures the whole instrument at about a third)" % what)
    mark = "  [not Release: %s]" % (build_type or "unknown build type")


def emit(line):
    print(line + mark)


for b in data.get("benchmarks", []):
    if b.get("run_type") == "aggregate":
        continue
    if b.get("not_run"):
        goal = f" ({b['goal']})" if b.get("goal") else ""
        print(f"{b['name']}: not run ({b['not_run']}){goal}")
        continue
    rate = b.get("items_per_second")
    label = b.get("label") or "items"
    factor = b.get("realtime_factor")
    share = b.get("cpu_share_percent")
    goal = f" ({b['goal']})" if b.get("goal") else ""
    ratio = b.get("ratio")
    samples = b.get("samples")
    count = b.get("count")
    if "ms_per_signal_second" in b:
        ms, ref = b["ms_per_signal_second"], b.get("reference_ms_per_signal_second", 0)
        emit(f"{b['name']}: {ms:.2f} ms per second of signal ({ms / 10:.2f} % of one core), "
              f"{ratio:.1f} x the reference's {ref:.3f} ms (bare copies, one semaphore operation pair per item)")
    elif ratio is not None:
        basis = b.get("ratio_basis", "CPU time")
        if "reads_per_second" in b:
            per = f"{b['reads_per_second']:,.0f} per second"
        else:
            per = f"{b.get('reads_per_cpu_second', 0):,.0f} per CPU second"
        p99 = f", p99 latency {b['p99_ratio']:.2f} x the reference's" if b.get("p99_ratio") else ""
        emit(f"{b['name']}: {ratio:.2f} x the reference rate in {basis} ({per}){p99}{goal}")
    elif samples is not None:
        emit(f"{b['name']}: {samples:,.0f} samples{goal}")
    elif count is not None:
        emit(f"{b['name']}: {count:,.0f} {label}{goal}")
    elif share is not None:
        emit(f"{b['name']}: {share:.2f} % of one core{goal}")
    elif factor is not None:
        line = f"{b['name']}: {factor:,.0f} x real time (seconds of signal per CPU second)"
        ref = b.get("reference_factor")
        if ref:
            line += f", {factor / ref:.2f} x the reference's {ref:,.0f} ({b.get('reference', 'reference')})"
        allocs = b.get("allocs_per_block")
        if allocs is not None:
            line += f", {allocs:.2f} heap allocations per block"
        emit(line + goal)
    elif rate is None:
        emit(f"{b['name']}: {b['real_time']:.3f} {b['time_unit']} per iteration")
    else:
        line = f"{b['name']}: {rate:,.0f} {label}/s"
        if "p99_us" in b:
            line += f", p99 latency {b['p99_us']:,.1f} us"
        if "allocations_per_block" in b:
            line += f", {b['allocations_per_block']:.2f} heap allocations per block"
        emit(line)
    for note in b.get("notes", []):
        print("    " + note)
