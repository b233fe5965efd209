"""Times the power-quality event chain in the running program: ox-hx7400 on
its deploy files (the option board played by its chip simulators), free running on the sampling
simulator, the loggers started at start-up, U1 dipping to 50 % for 100 ms
every PERIOD seconds of signal, so that every dip passes the RMS trigger,
the quality-event recorder and its disturbance recorders into the logger
database (an event carries about 5,400 samples and 2,300 RMS values).

- Seconds of signal per CPU second of the whole program, with one dip every
  10 s of signal (goal: at least 20) and with one dip a second.
- Beside it, the signal seconds measured and the events logged in them.

Writes Google Benchmark's JSON form (--benchmark_out=PATH) for
scripts/bench-report.py."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hx7400_measurement_bench as chain  # noqa: E402

MEASURE_SECONDS = float(os.environ.get("OX_BENCH_SECONDS", "20"))


def prepare(root, period):
    etc = os.path.join(root, "etc/ox")
    path = os.path.join(etc, "config/user.json")
    with open(path) as f:
        config = json.load(f)
    config["values"]["logControl.log_control.startAlways"] = True
    with open(path, "w") as f:
        json.dump(config, f)
    doc = chain.scenario("fast")
    doc["events"] = [{"kind": "dip", "start": 2.0 + period * k, "duration": 0.1, "level": 50, "channels": "U1"}
                     for k in range(int(3600 / period))]
    with open(os.path.join(root, "scenario.json"), "w") as f:
        json.dump(doc, f)


def run(period):
    root = chain.make_root("fast")
    prepare(root, period)
    log_path = os.path.join(root, "hx7400.log")
    log = open(log_path, "wb")
    proc = subprocess.Popen([chain.HX7400, "-l"], env=chain.env(root), stdout=log, stderr=subprocess.STDOUT)
    image = None
    try:
        if not chain.wait_for(lambda: b"Memory Size:" in open(log_path, "rb").read() or proc.poll() is not None,
                              60) or proc.poll() is not None:
            raise SystemExit("ox-hx7400 did not start")
        image = chain.Image()
        # The scenario starts now: an image time far from it is an earlier run's.
        if not chain.wait_for(lambda: abs(image.signal_time() - time.time()) < 30, 60):
            raise SystemExit("no samples reached the process image within 60 s")
        s0, c0 = image.signal_time(), chain.cpu_seconds(proc.pid)
        w0 = time.monotonic()
        time.sleep(MEASURE_SECONDS)
        s1, c1 = image.signal_time(), chain.cpu_seconds(proc.pid)
        wall = time.monotonic() - w0
    finally:
        if image is not None:
            image.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        log.close()
        subprocess.run([os.path.join(root, "etc/init.d/ox-simulator"), "stop"], env=chain.env(root), check=False)
        database = os.path.join(root, "mnt/sdcard/ox-logger.db")
        events = event_rows(database) if os.path.exists(database) else 0
        chain.stop_chips(root)
        if events == 0:
            with open(log_path, "rb") as f:
                sys.stderr.write("\n".join(l for l in f.read().decode("utf-8", "replace").splitlines()
                                            if "atabase" in l or "FATAL" in l or "SD" in l)[:1500] + "\n")
        shutil.rmtree(root, ignore_errors=True)
    if events == 0:
        raise SystemExit("no event was logged")
    return s1 - s0, c1 - c0, wall, events


def event_rows(path):
    """The event rows of the run's logger database."""
    import sqlite3
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        return con.execute("SELECT count(r.id) FROM records r JOIN loggers l ON l.id = r.logger_id "
                           "WHERE l.name = 'pqeventlogger'").fetchone()[0]
    finally:
        con.close()


def main():
    out_path = None
    for arg in sys.argv[1:]:
        if arg.startswith("--benchmark_out="):
            out_path = arg.split("=", 1)[1]
    results = []
    for period, goal in ((10.0, "goal: at least 20"), (1.0, "one dip a second (would need about 130,000 records/s)")):
        signal_s, cpu_s, wall_s, events = run(period)
        results.append({"name": "Hx7400/PqEventChainDipEvery%gs" % period, "run_type": "iteration",
                        "iterations": 1, "real_time": wall_s * 1e3, "cpu_time": cpu_s * 1e3, "time_unit": "ms",
                        "realtime_factor": signal_s / cpu_s if cpu_s > 0 else float("inf"),
                        "signal_s": signal_s, "events": events,
                        "goal": goal})
    doc = {"context": {"executable": sys.argv[0]}, "benchmarks": results}
    if out_path:
        with open(out_path, "w") as f:
            json.dump(doc, f)
    else:
        json.dump(doc, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
