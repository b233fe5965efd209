"""125-register reads per second and p99 latency from a libmodbus master over
loopback against ox-modbus-server-tcp on the process-image fixture (port 502,
its default), beside a bare libmodbus server of the same register count that
the master runs in the same run. The master is ox-bench-modbus-master; this
program sets up the fixture, a mock of the bus service and the server, and
writes the results in Google Benchmark's JSON form (--benchmark_out=PATH).
Runs on a private bus in private network, IPC and mount namespaces (the
launcher's).

Then 16 masters at once, each on a connection and a thread of its own,
reading 100-register blocks, against the server and against the bare
server (which then forks a process per connection, as the server does):
requests per second of all of them together, as a ratio."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.environ["OX_COREIO_TESTS"])
# The fixture's module names the tests' probe client, which this harness
# does not use (and the benchmark build does not make).
os.environ.setdefault("OX_COREIO_PROBE", "/bin/false")
from test_coreio_fixture import Fixture, Mock  # noqa: E402

SERVER = os.environ["OX_MB_SERVER_TCP"]
MASTER = os.environ["OX_MB_MASTER"]
LIB_DIR = os.environ["OX_MB_LIB_DIR"]
TRACK = os.path.join(os.environ["OX_DEPLOY_SRC"], "ox-modbus-server-tcp.trackconfig.xml")
FIRST = 4230        # a read group of 1080 registers: 125 fit in it
REGISTERS = 44996   # the table's end: the bare mapping's size
ROUNDS = 5
READS = 4000
GOAL = 0.8
CLIENTS = int(os.environ.get("OX_BENCH_MB_CLIENTS", "16"))
BLOCK = 100
CONCURRENT_ROUNDS = 3
CONCURRENT_SECONDS = float(os.environ.get("OX_BENCH_MB_SECONDS", "3"))


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def main():
    out_path = None
    for arg in sys.argv[1:]:
        if arg.startswith("--benchmark_out="):
            out_path = arg.split("=", 1)[1]
    tmp = tempfile.mkdtemp(prefix="mbbench.")
    image = mock = server = None
    try:
        image = Fixture()
        mock = Mock(image.key, tmp)
        os.makedirs(os.path.join(tmp, "root/etc/ox/config"))
        with open(os.path.join(tmp, "root/etc/ox/config/user.json"), "w") as f:
            json.dump({"format": 1, "values": {}}, f)
        log_path = os.path.join(tmp, "server.log")
        env = dict(os.environ, OX_ROOT=os.path.join(tmp, "root"), XDG_CONFIG_HOME=os.path.join(tmp, "xdg"),
                   XDG_CONFIG_DIRS=os.path.join(tmp, "xdg"), LD_LIBRARY_PATH=LIB_DIR)
        with open(log_path, "wb") as log:
            server = subprocess.Popen([SERVER, "--track", TRACK], env=env, stdout=log, stderr=subprocess.STDOUT)

        def log_text():
            with open(log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        ready = "Modbus protocol stack initialized successfully (port 502)"
        if not wait_for(lambda: ready in log_text() or server.poll() is not None, 60) or ready not in log_text():
            raise SystemExit("ox-modbus-server-tcp did not start:\n" + log_text()[-4000:])
        run = subprocess.run([MASTER, "502", str(FIRST), str(REGISTERS), str(ROUNDS), str(READS)],
                             capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            raise SystemExit("the master failed: " + run.stderr)
        got = json.loads(run.stdout)
        run = subprocess.run([MASTER, "--concurrent", str(CLIENTS), str(BLOCK), "502", str(FIRST), str(REGISTERS),
                              str(CONCURRENT_ROUNDS), str(CONCURRENT_SECONDS)],
                             capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            raise SystemExit("the concurrent master failed: " + run.stderr + "\n" + log_text()[-3000:])
        many = json.loads(run.stdout)
    finally:
        if server is not None and server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=60)
        if mock is not None:
            mock.stop()
        if image is not None:
            image.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    s, b = got["server"], got["bare"]
    rate_s, rate_b = s["reads"] / s["seconds"], b["reads"] / b["seconds"]
    results = [
        {"name": "ModbusServerTcp/Read125", "run_type": "iteration", "iterations": s["reads"],
         "real_time": s["seconds"] / s["reads"] * 1e6, "time_unit": "us",
         "items_per_second": rate_s, "label": "125-register reads", "p99_us": s["p99_us"]},
        {"name": "BareLibmodbus/Read125", "run_type": "iteration", "iterations": b["reads"],
         "real_time": b["seconds"] / b["reads"] * 1e6, "time_unit": "us",
         "items_per_second": rate_b, "label": "125-register reads", "p99_us": b["p99_us"]},
        {"name": "ModbusServerTcp/Read125VsBare", "run_type": "iteration", "iterations": s["reads"],
         "real_time": 0, "time_unit": "us", "ratio": rate_s / rate_b, "ratio_basis": "wall-clock time",
         "reads_per_second": rate_s, "p99_ratio": s["p99_us"] / b["p99_us"] if b["p99_us"] else None,
         "goal": "goal: at least %.1f of the bare rate" % GOAL},
    ]
    ms, mb = many["server"], many["bare"]
    rate_ms, rate_mb = ms["reads"] / ms["seconds"], mb["reads"] / mb["seconds"]
    name = "%dClients%dRegisters" % (CLIENTS, BLOCK)
    label = "%d-register reads of %d clients" % (BLOCK, CLIENTS)
    results += [
        {"name": "ModbusServerTcp/" + name, "run_type": "iteration", "iterations": ms["reads"],
         "real_time": ms["seconds"] / ms["reads"] * 1e6, "time_unit": "us", "items_per_second": rate_ms,
         "label": label},
        {"name": "BareLibmodbus/" + name, "run_type": "iteration", "iterations": mb["reads"],
         "real_time": mb["seconds"] / mb["reads"] * 1e6, "time_unit": "us", "items_per_second": rate_mb,
         "label": label},
        {"name": "ModbusServerTcp/%sVsBare" % name, "run_type": "iteration", "iterations": ms["reads"],
         "real_time": 0, "time_unit": "us", "ratio": rate_ms / rate_mb, "ratio_basis": "wall-clock time",
         "reads_per_second": rate_ms, "goal": "goal: at least %.1f of the bare rate" % GOAL},
    ]
    doc = {"context": {"executable": sys.argv[0]}, "benchmarks": results}
    if out_path:
        with open(out_path, "w") as f:
            json.dump(doc, f)
    else:
        json.dump(doc, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
