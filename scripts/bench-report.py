"""Prints one line per benchmark: its name and the rate it reached, followed
by its allocation count per block where it reports one, its reference's
rate where it has one, and its notes (indented lines) where it has them."""
import json
import sys

with open(sys.argv[1]) as f:
    data = json.load(f)
for b in data.get("benchmarks", []):
    if b.get("run_type") == "aggregate":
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
        print(f"{b['name']}: {ms:.2f} ms per second of signal ({ms / 10:.2f} % of one core), "
              f"{ratio:.1f} x the reference's {ref:.3f} ms (bare copies, one semaphore operation pair per item)")
    elif ratio is not None:
        basis = b.get("ratio_basis", "CPU time")
        if "reads_per_second" in b:
            per = f"{b['reads_per_second']:,.0f} per second"
        else:
            per = f"{b.get('reads_per_cpu_second', 0):,.0f} per CPU second"
        p99 = f", p99 latency {b['p99_ratio']:.2f} x the reference's" if b.get("p99_ratio") else ""
        print(f"{b['name']}: {ratio:.2f} x the reference rate in {basis} ({per}){p99}{goal}")
    elif samples is not None:
        print(f"{b['name']}: {samples:,.0f} samples{goal}")
    elif count is not None:
        print(f"{b['name']}: {count:,.0f} {label}{goal}")
    elif share is not None:
        print(f"{b['name']}: {share:.2f} % of one core{goal}")
    elif factor is not None:
        line = f"{b['name']}: {factor:,.0f} x real time (seconds of signal per CPU second)"
        ref = b.get("reference_factor")
        if ref:
            line += f", {factor / ref:.2f} x the reference's {ref:,.0f} ({b.get('reference', 'reference')})"
        allocs = b.get("allocs_per_block")
        if allocs is not None:
            line += f", {allocs:.2f} heap allocations per block"
        print(line + goal)
    elif rate is None:
        print(f"{b['name']}: {b['real_time']:.3f} {b['time_unit']} per iteration")
    else:
        line = f"{b['name']}: {rate:,.0f} {label}/s"
        if "p99_us" in b:
            line += f", p99 latency {b['p99_us']:,.1f} us"
        if "allocations_per_block" in b:
            line += f", {b['allocations_per_block']:.2f} heap allocations per block"
        print(line)
    for note in b.get("notes", []):
        print("    " + note)
