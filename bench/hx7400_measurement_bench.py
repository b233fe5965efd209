"""Times the measurement chain of the running program: ox-hx7400 on its
deploy files with simulation on, the sampling simulator started by the
program through the root's service script.

- Free running (the simulator as fast as the program takes the samples):
  seconds of signal per CPU second of the program (the whole measurement
  chain: acquisition, RMS, spectrum, scope and distortion-power modules;
  the simulator's own time is not counted), and per CPU second of the
  spectrum module's thread alone; the largest distance, in samples, from
  the acquisition's write position to the start of a window when the
  spectrum module read it (the module reports it when it ends): it must
  stay below the ring's 21,600 samples less a window of 3,600, or the
  window would be overwritten while it is read.
- Real-time pace: the program's CPU share of one core.

The signal time is the block time of the last published sampling rate in
the process image; the CPU time is the program's user and system time from
/proc. Writes Google Benchmark's JSON form (--benchmark_out=PATH) for
scripts/bench-report.py."""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import sysv_ipc

from option_board import start_chips, stop_chips

HX7400 = os.environ["OX_HX7400"]
SIMULATOR = os.environ["OX_SIMULATOR"]
DEPLOY_SRC = os.environ["OX_DEPLOY_SRC"]
DEPLOY_DIR = os.environ["OX_DEPLOY_DIR"]
ITEMS_CSV = os.environ["OX_ITEMS_CSV"]
MEASURE_SECONDS = float(os.environ.get("OX_BENCH_SECONDS", "10"))
TICKS = os.sysconf("SC_CLK_TCK")



def scenario(pacing):
    return {"name": "bench", "frequency": 50, "pacing": pacing, "start": "now",
            "channels": {"U1": {"rms": 230}, "U2": {"rms": 230, "angle": -120}, "U3": {"rms": 230, "angle": 120},
                         "I1": {"rms": 5, "angle": -30}, "I2": {"rms": 5, "angle": -150},
                         "I3": {"rms": 5, "angle": 90}},
            "harmonics": [{"order": 5, "percent": 3, "channels": "voltages"},
                          {"order": 3, "percent": 10, "channels": "currents"}]}


def make_root(pacing):
    # Short: the simulator's socket lies below it.
    root = tempfile.mkdtemp(prefix="ox-bm.")
    etc = os.path.join(root, "etc/ox")
    os.makedirs(os.path.join(etc, "config"))
    for name in ("ProjectFileNames.xml", "database.xml", "ox-hx7400.trackconfig.xml", "meta.xml"):
        shutil.copy(os.path.join(DEPLOY_SRC, name), etc)
    shutil.copy(os.path.join(DEPLOY_DIR, "meta.dat"), etc)
    os.makedirs(os.path.join(root, "etc/init.d"))
    shutil.copy(os.path.join(DEPLOY_SRC, "init.d/ox-simulator"), os.path.join(root, "etc/init.d"))
    for d in ("proc", "tmp", "mnt/sdcard", "xdg", "dev", "opt/ox/oxdev/frequenz-mux", "opt/ox/oxdev/aron-mux"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for name in ("frequenz-mux", "aron-mux"):
        open(os.path.join(root, "opt/ox/oxdev", name, "current_config"), "w").close()
    with open(os.path.join(root, "proc/spi-fram"), "wb") as f:
        f.write(bytes(32768))
    with open(os.path.join(DEPLOY_DIR, "default-config.json")) as f:
        config = json.load(f)
    for channel in ("rms.adcReader", "rms.container"):
        config["values"].update({channel + ".adcSimStartup": 0, channel + ".adcSimEnablePersistent": 1,
                                 channel + ".adcSimDevice": os.path.join(root, "dev/adc-sim")})
    with open(os.path.join(etc, "config/user.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(root, "scenario.json"), "w") as f:
        json.dump(scenario(pacing), f)
    start_chips(root)
    return root


def env(root):
    return dict(os.environ, OX_ROOT=root, XDG_CONFIG_HOME=os.path.join(root, "xdg"),
                XDG_CONFIG_DIRS=os.path.join(root, "xdg"), OX_SIMULATOR_BIN=SIMULATOR,
                OX_SIMULATOR_SCENARIO=os.path.join(root, "scenario.json"))


def cpu_seconds(pid, thread=None):
    """User and system time of the process, or of its thread of that name."""
    path = "/proc/%d/stat" % pid
    if thread is not None:
        path = None
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == thread:
                    path = "/proc/%d/task/%s/stat" % (pid, tid)
        if path is None:
            raise SystemExit("no thread %s in the program" % thread)
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def read_distance(log_path):
    """The largest read distance and the number of windows written over
    before they were read, as the spectrum module reported them at its end,
    or (None, None)."""
    found = (None, None)
    with open(log_path, "rb") as f:
        for line in f.read().decode("utf-8", "replace").splitlines():
            m = re.search(r"largest distance from the write position to a window start: (\d+) samples; "
                          r"windows written over: (\d+)", line)
            if m:
                found = (int(m.group(1)), int(m.group(2)))
    return found


class Image:
    def __init__(self):
        out = subprocess.run(["busctl", "--system", "call", "ox.CommandServices", "/", "ox.CommandServices",
                              "getSharedMemoryKey"], check=True, capture_output=True, text=True)
        key = int(out.stdout.split()[1])
        self.memory = sysv_ipc.SharedMemory(key, flags=0)
        self.lock = sysv_ipc.Semaphore(key, flags=0)
        self.offset = None
        with open(ITEMS_CSV) as f:
            for line in f:
                row = line.strip().split(",")
                if len(row) >= 5 and row[1] == "rms.adcReader.sampling_frequency":
                    self.offset = int(row[4])

    def signal_time(self):
        self.lock.acquire(5)
        try:
            sec, nsec = struct.unpack("<ii", self.memory.read(8, self.offset))
        finally:
            self.lock.release()
        return sec + nsec * 1e-9

    def close(self):
        self.memory.detach()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def run(pacing):
    """(signal seconds, program CPU seconds, wall seconds, spectrum thread
    CPU seconds, largest read distance) of one measured stretch after a
    warm-up."""
    root = make_root(pacing)
    log = open(os.path.join(root, "hx7400.log"), "wb")
    proc = subprocess.Popen([HX7400], env=env(root), stdout=log, stderr=subprocess.STDOUT)
    image = None
    try:
        if not wait_for(lambda: b"Memory Size:" in open(os.path.join(root, "hx7400.log"), "rb").read()
                        or proc.poll() is not None, 60) or proc.poll() is not None:
            raise SystemExit("ox-hx7400 did not start")
        image = Image()
        if not wait_for(lambda: image.signal_time() > 0, 60):
            raise SystemExit("no samples reached the process image within 60 s")
        time.sleep(2)
        s0, c0, w0 = image.signal_time(), cpu_seconds(proc.pid), time.monotonic()
        f0 = cpu_seconds(proc.pid, "FftThread")
        time.sleep(MEASURE_SECONDS)
        s1, c1, w1 = image.signal_time(), cpu_seconds(proc.pid), time.monotonic()
        f1 = cpu_seconds(proc.pid, "FftThread")
        if os.environ.get("OX_BENCH_VERBOSE"):
            sys.stderr.write("%s: signal %.3f -> %.3f, cpu %.2f -> %.2f, spectrum %.2f -> %.2f\n"
                             % (pacing, s0, s1, c0, c1, f0, f1))
        result = [s1 - s0, c1 - c0, w1 - w0, f1 - f0]
    finally:
        if image is not None:
            image.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        log.close()
        subprocess.run([os.path.join(root, "etc/init.d/ox-simulator"), "stop"], env=env(root), check=False)
        distance = read_distance(os.path.join(root, "hx7400.log"))
        stop_chips(root)
        shutil.rmtree(root, ignore_errors=True)
    return result + list(distance)


def main():
    out_path = None
    for arg in sys.argv[1:]:
        if arg.startswith("--benchmark_out="):
            out_path = arg.split("=", 1)[1]
    results = []
    signal_s, cpu_s, wall_s, spectrum_s, distance, overwritten = run("fast")
    results.append({"name": "Hx7400/MeasurementChainFreeRunning", "run_type": "iteration", "iterations": 1,
                    "real_time": wall_s * 1e3, "cpu_time": cpu_s * 1e3, "time_unit": "ms",
                    "realtime_factor": signal_s / cpu_s if cpu_s > 0 else float("inf"),
                    "goal": "goal: at least 100"})
    # A tenth of the instrument's 10 to 20 times slower core.
    results.append({"name": "Hx7400/SpectrumThreadFreeRunning", "run_type": "iteration", "iterations": 1,
                    "real_time": wall_s * 1e3, "cpu_time": spectrum_s * 1e3, "time_unit": "ms",
                    "realtime_factor": signal_s / spectrum_s if spectrum_s > 0 else float("inf"),
                    "goal": "goal: at least 200"})
    results.append({"name": "Hx7400/SpectrumLargestReadDistance", "run_type": "iteration", "iterations": 1,
                    "real_time": wall_s * 1e3, "cpu_time": 0.0, "time_unit": "ms",
                    "samples": float(distance) if distance is not None else float("nan"),
                    "goal": "goal: below 18000 samples"})
    results.append({"name": "Hx7400/SpectrumWindowsWrittenOver", "run_type": "iteration", "iterations": 1,
                    "real_time": wall_s * 1e3, "cpu_time": 0.0, "time_unit": "ms",
                    "count": float(overwritten) if overwritten is not None else float("nan"),
                    "label": "windows", "goal": "goal: none"})
    signal_s, cpu_s, wall_s, _spectrum_s, distance, overwritten = run("realtime")
    results.append({"name": "Hx7400/MeasurementChainRealTime", "run_type": "iteration", "iterations": 1,
                    "real_time": wall_s * 1e3, "cpu_time": cpu_s * 1e3, "time_unit": "ms",
                    "cpu_share_percent": 100.0 * cpu_s / wall_s, "goal": "goal: under 2 %"})
    results.append({"name": "Hx7400/SpectrumLargestReadDistanceRealTime", "run_type": "iteration", "iterations": 1,
                    "real_time": wall_s * 1e3, "cpu_time": 0.0, "time_unit": "ms",
                    "samples": float(distance) if distance is not None else float("nan"),
                    "goal": "goal: below 18000 samples"})
    doc = {"context": {"executable": sys.argv[0]}, "benchmarks": results}
    if out_path:
        with open(out_path, "w") as f:
            json.dump(doc, f)
    else:
        json.dump(doc, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
