"""Times the trigger container in the running program: ox-hx7400 on its
deploy files with 25 RMS triggers (the six deployed ones and 19 more dip
triggers), free running on the sampling simulator (as fast as the program
takes the samples), the container making its two driver requests per half
period on its own connection.

- Seconds of signal per CPU second of the container's thread (the
  container writes the rings and runs all triggers in it): the half periods
  it processed (it says so when it ends) over its thread's user and system
  time from /proc.
- The longest half period of the container, as it reports it.

Beside it, ox_bench_event_engine gives the dispatch over 25 triggers on
synthetic rings, without the program. Writes Google Benchmark's JSON form
(--benchmark_out=PATH) for scripts/bench-report.py."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hx7400_measurement_bench as chain  # noqa: E402

MEASURE_SECONDS = float(os.environ.get("OX_BENCH_SECONDS", "10"))
EXTRA_DIPS = 19
# The container's own thread in this root, and its name as /proc gives it
# (15 characters).
THREAD_NAME = "TriggerContainerThread"
THREAD = THREAD_NAME[:15]


def add_triggers(root):
    """The deployed meta data (XML form only, without the option board)
    with the extra dip triggers, and their settings like the deployed dip's."""
    etc = os.path.join(root, "etc/ox")
    os.remove(os.path.join(etc, "meta.dat"))
    tree = ET.parse(os.path.join(etc, "meta.xml"))
    # Without option board: its modules need the board's chips.
    modules = tree.getroot().find("system/modules")
    for m in list(modules):
        if m.get("name") in ("rcm", "temp"):
            modules.remove(m)
    # The deployed network runs the container in the RMS module's thread;
    # here it gets a thread of its own, so that its CPU is measured apart.
    container = next(c for c in tree.getroot().iter("channel") if c.get("name") == "container")
    container.set("thread", THREAD_NAME)
    module = next(m for m in tree.getroot().iter("module") if m.get("name") == "pqtrigger")
    dip = next(c for c in module.findall("channel") if c.get("name") == "dip")
    path = os.path.join(etc, "config/user.json")
    with open(path) as f:
        config = json.load(f)
    values = config["values"]
    for k in range(1, EXTRA_DIPS + 1):
        name = "dip%d" % k
        channel = ET.fromstring(ET.tostring(dip))
        channel.set("name", name)
        module.append(channel)
        for key in [key for key in values if key.startswith("pqtrigger.dip.")]:
            values["pqtrigger.%s.%s" % (name, key[len("pqtrigger.dip."):])] = values[key]
        values["pqtrigger.%s.channelIndex" % name] = k
    tree.write(os.path.join(etc, "meta.xml"), encoding="UTF-8", xml_declaration=True)
    with open(path, "w") as f:
        json.dump(config, f)


def container_report(log_path):
    """(half periods, longest step in ms) as the container said at its end."""
    with open(log_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    found = re.findall(r"Trigger container: (\d+) half periods, longest step ([0-9.e+-]+) ms", text)
    return (int(found[-1][0]), float(found[-1][1])) if found else (None, None)


def run():
    root = chain.make_root("fast")
    add_triggers(root)
    log_path = os.path.join(root, "hx7400.log")
    log = open(log_path, "wb")
    proc = subprocess.Popen([chain.HX7400], env=chain.env(root), stdout=log, stderr=subprocess.STDOUT)
    image = None
    try:
        if not chain.wait_for(lambda: b"Memory Size:" in open(log_path, "rb").read() or proc.poll() is not None,
                              60) or proc.poll() is not None:
            raise SystemExit("ox-hx7400 did not start")
        image = chain.Image()
        if not chain.wait_for(lambda: image.signal_time() > 0, 60):
            raise SystemExit("no samples reached the process image within 60 s")
        w0 = time.monotonic()
        time.sleep(MEASURE_SECONDS)
        thread_cpu = chain.cpu_seconds(proc.pid, THREAD)
        wall = time.monotonic() - w0
    finally:
        if image is not None:
            image.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        log.close()
        subprocess.run([os.path.join(root, "etc/init.d/ox-simulator"), "stop"], env=chain.env(root), check=False)
        steps, longest = container_report(log_path)
        triggers = open(log_path, "rb").read().count(b"channel.TriggerRms")
        if os.environ.get("OX_BENCH_VERBOSE"):
            lines = [l for l in open(log_path, "rb").read().decode("utf-8", "replace").splitlines() if "TriggerRms" in l]
            sys.stderr.write("\n".join(lines[:3] + lines[-3:]) + "\n")
        chain.stop_chips(root)
        shutil.rmtree(root, ignore_errors=True)
    if steps is None:
        raise SystemExit("the container did not report its half periods")
    if os.environ.get("OX_BENCH_VERBOSE"):
        sys.stderr.write("container: %d half periods, %.2f s CPU, longest %.3f ms (%d trigger log lines)\n"
                         % (steps, thread_cpu, longest, triggers))
    return steps * 0.01, thread_cpu, wall, longest


def main():
    out_path = None
    for arg in sys.argv[1:]:
        if arg.startswith("--benchmark_out="):
            out_path = arg.split("=", 1)[1]
    signal_s, cpu_s, wall_s, longest_ms = run()
    results = [
        {"name": "Hx7400/TriggerContainer25TriggersFreeRunning", "run_type": "iteration", "iterations": 1,
         "real_time": wall_s * 1e3, "cpu_time": cpu_s * 1e3, "time_unit": "ms",
         "realtime_factor": signal_s / cpu_s if cpu_s > 0 else float("inf"),
         "goal": "goal: at least 100 (ox_bench_event_engine's library dispatch: about 1,400)"},
        {"name": "Hx7400/TriggerContainerLongestHalfPeriod", "run_type": "iteration", "iterations": 1,
         "real_time": longest_ms, "cpu_time": 0.0, "time_unit": "ms",
         "goal": "goal: far below 10 ms"},
    ]
    doc = {"context": {"executable": sys.argv[0]}, "benchmarks": results}
    if out_path:
        with open(out_path, "w") as f:
            json.dump(doc, f)
    else:
        json.dump(doc, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
