"""The whole instrument's figures, each beside its reference of the same run.

- Free running: ox-hx7400 with the deployed default module network (the
  deploy files' meta data and default configuration, simulation on, the
  default scenario as fast as the program takes the samples), pinned to one
  core (OX_BENCH_CORE, default 2; the simulator to the next one), its
  threads under the deployed scheduling where the machine grants it:
  seconds of signal per CPU second of the program alone, beside the
  simulator's share of its core (at 100 % the simulator sets the pace). The reference: pq_reference
  (numpy and scipy) computing the same quantities from the scenario's
  samples on the same core in the same run. Where the CPU goes: the
  threads' CPU times from /proc by thread name (with the modules each
  thread runs), and, where perf works, a cpu-clock profile of a further
  stretch by shared object and by kind (calculation, delivery, locking,
  kernel and system calls).
- Real-time pace: every program of the instrument together (ox-hx7400, the
  Modbus TCP and RTU servers, started by the root's service supervisor as
  at boot, the sensor hub ox-xsn-central, the display service
  ox-dimmer; the sampling simulator, the radio central, the option board's
  chips and the input simulator are not counted): their CPU share of one
  core and each one's resident memory.

The signal time is the block time of the last published sampling rate in
the process image. Writes Google Benchmark's JSON form
(--benchmark_out=PATH) for scripts/bench-report.py."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "external_shared", "projects",
                                "master-application", "tests"))
import program_root  # noqa: E402
from program_root import TestRoot, deployed_user, wait_for  # noqa: E402

# The timing reference beside this file, not the tests' value reference of the
# same module name that the path above puts first.
_bench_dir = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _bench_dir)
import pq_reference  # noqa: E402
sys.path.remove(_bench_dir)
if os.path.dirname(os.path.abspath(pq_reference.__file__)) != _bench_dir:
    raise SystemExit("pq_reference was found at %s, not beside the benchmark" % pq_reference.__file__)
from hx7400_measurement_bench import Image  # noqa: E402

# OX_BENCH_HX7400 measures another build of the program (main's, say, in
# runs interleaved with a branch's); the free-running part only.
HX7400_FREE_RUNNING = os.environ.get("OX_BENCH_HX7400") or os.environ["OX_HX7400"]
HX7400 = os.environ["OX_HX7400"]
DEPLOY_SRC = os.environ["OX_DEPLOY_SRC"]
SOURCE = os.environ["OX_SOURCE_DIR"]
MB_SERVERS = {"ox-modbus-server-tcp": os.environ["OX_MB_SERVER_TCP"],
              "ox-modbus-server-rtu": os.environ["OX_MB_SERVER_RTU"]}
MB_LIB_DIR = os.environ["OX_MB_LIB_DIR"]
HUB = os.environ["OX_XSN_CENTRAL"]
DIMMER = os.environ["OX_DIMMER"]
WAKEUP_COST = os.environ["OX_WAKEUP_COST"]
MB_MASTER = os.environ["OX_MB_MASTER"]
# A read group of 1,080 registers of the deployed table, and the table's end.
MB_FIRST, MB_REGISTERS = 4230, 44996
CORE = int(os.environ.get("OX_BENCH_CORE", "2"))
SIM_CORE = int(os.environ.get("OX_BENCH_SIM_CORE", str(CORE + 1)))
MEASURE_SECONDS = float(os.environ.get("OX_BENCH_SECONDS", "10"))
PROFILE_SECONDS = float(os.environ.get("OX_BENCH_PROFILE_SECONDS", "5"))
TRACE_SECONDS = 3
REALTIME_SECONDS = float(os.environ.get("OX_BENCH_REALTIME_SECONDS", "30"))
# OX_BENCH_FREE_RUNNING_ONLY=1 leaves out the real-time stretch (while
# looking into the free-running figure); OX_BENCH_MODBUS_ONLY=1 runs only the
# real-time root's Modbus masters (while looking into the Modbus figure);
# OX_BENCH_REALTIME_ONLY=1 runs only the real-time stretch and its profile
# (no free running, no reference, no Modbus masters).
MODBUS_ONLY = bool(os.environ.get("OX_BENCH_MODBUS_ONLY"))
REALTIME_ONLY = bool(os.environ.get("OX_BENCH_REALTIME_ONLY"))
# The Modbus masters' rounds (each side in turn) and seconds per round.
MB_ROUNDS = int(os.environ.get("OX_BENCH_MB_ROUNDS", "2"))
MB_SECONDS = float(os.environ.get("OX_BENCH_MB_SECONDS", "3"))
REFERENCE_SECONDS = 60
# Free running uses the deployed threads' scheduling (SCHED_FIFO for the
# sampling chain, as on the instrument) where the machine grants it;
# OX_BENCH_NO_RT=1 measures without it (OX_NO_RT=1, every thread
# SCHED_OTHER), as scripts/bench runs the other benchmarks.
TICKS = os.sysconf("SC_CLK_TCK")
SCENARIO = os.path.join(DEPLOY_SRC, "scenarios", "default.json")


# ---- CPU and memory from /proc

def proc_cpu(pid):
    return sum(proc_cpu_split(pid))


def proc_cpu_split(pid):
    """(user, system) CPU seconds of the process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, int(fields[12]) / TICKS


def task_files(pids, name):
    """The contents of /proc/<pid>/task/<tid>/<name> of every thread of the
    processes (a process or thread that has ended gives none)."""
    out = []
    for p in pids:
        try:
            tids = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/%s" % (p, tid, name)) as f:
                    out.append(f.read())
            except OSError:
                continue
    return out


def descendants(pid):
    """The process's children, theirs, and so on (the TCP server's two
    server processes under its supervisor)."""
    out, todo = [], [pid]
    while todo:
        kids = [int(c) for text in task_files([todo.pop()], "children") for c in text.split()]
        out.extend(kids)
        todo.extend(kids)
    return out


def tree_cpu_split(pids):
    """(user, system) CPU seconds of the processes together (one that has
    ended counts nothing)."""
    user = system = 0.0
    for p in pids:
        try:
            u, s = proc_cpu_split(p)
        except OSError:
            continue
        user, system = user + u, system + s
    return user, system


def tree_runtime(pids):
    """CPU seconds of the processes' threads together, to the nanosecond
    (schedstat; /proc's ticks of 10 ms are a third of the share a small
    program has over the stretch)."""
    return sum(int(text.split()[0]) for text in task_files(pids, "schedstat") if text.split()) * 1e-9


def tree_switches(pids):
    """switches() of the processes together (thread ids are unique)."""
    out = {}
    for p in pids:
        try:
            out.update(switches(p))
        except OSError:
            continue
    return out


def minor_faults(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def threads(pid):
    """{tid: (name, CPU seconds)} of the process's threads."""
    return {tid: (name, sum(cpu)) for tid, (name, cpu) in threads_split(pid).items()}


def threads_split(pid):
    """{tid: (name, (user, system) CPU seconds)} of the process's threads."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = (name, (int(fields[11]) / TICKS, int(fields[12]) / TICKS))
    return out


def split_diff(before, after):
    """(user, system) CPU seconds by thread name between two snapshots of
    threads_split."""
    by_name = {}
    for tid, (name, (user, system)) in after.items():
        u0, s0 = before.get(tid, (name, (0.0, 0.0)))[1]
        u, s = by_name.get(name, (0.0, 0.0))
        by_name[name] = (u + user - u0, s + system - s0)
    return by_name


def switches(pid):
    """{tid: (name, voluntary context switches)}: how often each thread slept."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        out[tid] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]))
    return out


def thread_diff(before, after):
    """CPU seconds by thread name between two snapshots."""
    by_name = {}
    for tid, (name, cpu) in after.items():
        by_name[name] = by_name.get(name, 0.0) + cpu - before.get(tid, (name, 0.0))[1]
    return by_name


def rss_mb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def skipped_units(log):
    """Blocks, windows and snapshots the program's modules skipped because
    the acquisition wrote over them before they were read: the counts of
    the ended episodes of loss, and one for each episode still open."""
    started = len(re.findall(r"written over before they were read: ", log))
    ended = [int(n) for n in re.findall(r"the loss has ended; (\d+) were written over", log)]
    return sum(ended) + (started - len(ended)), started


def module_threads():
    """{thread name: [channel types, with their counts]} of the deployed
    meta data (names cut to the kernel's 15 characters, as /proc shows
    them): what runs in each thread."""
    from collections import Counter
    tree = ET.parse(os.path.join(DEPLOY_SRC, "meta.xml"))
    per = {}
    for module in tree.getroot().iter("module"):
        for channel in module.iter("channel"):
            t = (channel.get("thread") or module.get("thread") or "")[:15]
            per.setdefault(t, Counter())[channel.get("type")] += 1
    return {t: ["%s x%d" % (k, n) if n > 1 else k for k, n in c.most_common()] for t, c in per.items()}


# ---- heap allocations (AllocationCounter.c, loaded into ox-hx7400)

ALLOCATION_COUNTER = os.environ.get("OX_ALLOCATION_COUNTER", "")
# The channel types of the sample path: their threads' allocations per
# block are the figure (goal: none in steady state).
SAMPLE_PATH_TYPES = ("AdcReader", "Rms", "TriggerContainer", "Fft", "Flicker")
BLOCKS_PER_SECOND = 200  # quarter-period blocks of 5 ms


def allocations(path):
    """{tid: (allocations, bytes)} of the counter's table, None when the
    program wrote none."""
    import struct
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 8:
        return None
    magic, used = struct.unpack_from("<II", data, 0)
    if magic != 0x4341584f:
        return None
    out = {}
    for k in range(min(used, (len(data) - 8) // 24)):
        tid, _, n, size = struct.unpack_from("<iIQQ", data, 8 + 24 * k)
        if tid > 0:
            out[str(tid)] = (n, size)
    return out


def allocation_notes(before, after, names, signal_s):
    """The notes on the allocations per block by thread, and the sample
    path's allocations per block (None without the counter)."""
    if before is None or after is None or signal_s <= 0:
        return ["heap allocations not counted (%s)" % ("no allocation counter built" if not ALLOCATION_COUNTER
                                                       else "the counter wrote no table")], None
    blocks = signal_s * BLOCKS_PER_SECOND
    by_name = {}
    for tid, (n, size) in after.items():
        n0, size0 = before.get(tid, (0, 0))
        name = names.get(tid, "thread %s" % tid)
        a, b = by_name.get(name, (0, 0))
        by_name[name] = (a + n - n0, b + size - size0)
    owners = module_threads()
    path_threads = sorted(t for t, types in owners.items()
                          if any(x.split(" x")[0] in SAMPLE_PATH_TYPES for x in types))
    path = sum(by_name.get(t, (0, 0))[0] for t in path_threads) / blocks
    notes = ["heap allocations per block (5 ms of signal, %.0f blocks) in steady state: sample path (%s) %.2f; "
             "by thread (allocations, bytes per block):" % (blocks, ", ".join(path_threads), path)]
    for name, (n, size) in sorted(by_name.items(), key=lambda kv: -kv[1][0])[:12]:
        if n > 0:
            notes.append("  %8.2f  %8.0f  %s" % (n / blocks, size / blocks, name))
    return notes, path


# OX_BENCH_ALLOC_SITES=SECONDS: after the counted stretch, where the sample
# path's threads allocate: a uprobe on the C library's malloc (perf probe,
# removed again afterwards) with DWARF call chains over that many seconds,
# the sites by thread (the first frames past the allocator) per block.
ALLOC_SITES_SECONDS = float(os.environ.get("OX_BENCH_ALLOC_SITES", "0") or 0)
ALLOCATOR_FRAME = re.compile(r"^(__GI_|__libc_|_int_|malloc|calloc|realloc|operator new|tcache|"
                             r"std::(__new_allocator|allocator|__allocated_ptr|_Sp_|__shared_|shared_ptr|"
                             r"make_shared|allocate_shared)|__gnu_cxx::new_allocator|QArrayData::|QListData::|"
                             r"QTypedArrayData|QByteArray::(QByteArray|reallocData)|QString::(QString|reallocData))")


def libc_path(pid):
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            path = line.split()[-1] if len(line.split()) >= 6 else ""
            if re.search(r"/libc\.so\.6$|/libc-[0-9.]+\.so$", path):
                return path
    return None


def allocation_sites(pid, tids, seconds, out_dir):
    """{(thread, site): allocations} of those threads over `seconds`, or a
    string that says why there are none."""
    libc = libc_path(pid)
    if libc is None or not perf_works():
        return "perf or the C library not found"
    event = "probe_libc:ox_bench_malloc"
    add = subprocess.run(["perf", "probe", "-q", "-x", libc, "--add", "ox_bench_malloc=malloc"],
                         capture_output=True, text=True, timeout=120)
    if add.returncode != 0:
        return "perf probe refused the uprobe: " + add.stderr.strip()[-300:]
    data = os.path.join(out_dir, "malloc.data")
    try:
        rec = subprocess.run(["perf", "record", "-q", "-e", event, "--call-graph", "dwarf,16384", "-t",
                              ",".join(tids), "-o", data, "--", "sleep", str(seconds)],
                             capture_output=True, text=True, timeout=seconds + 120)
    finally:
        subprocess.run(["perf", "probe", "-q", "-d", event], capture_output=True, timeout=120)
    if rec.returncode != 0 or not os.path.exists(data):
        return "perf record failed: " + rec.stderr.strip()[-300:]
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,ip,sym"], capture_output=True, text=True,
                            timeout=600)
    sites = {}
    frame = re.compile(r"^\s*[0-9a-f]+\s+(.*?)\s*$")
    for block in script.stdout.split("\n\n"):
        lines = [l for l in block.splitlines() if l.strip()]
        if len(lines) < 2:
            continue
        names = []
        for l in lines[1:]:
            m = frame.match(l)
            if m:
                names.append(re.sub(r"\+0x[0-9a-f]+$", "", m.group(1)).split("(")[0])
        own = [n for n in names if not ALLOCATOR_FRAME.match(n)][:3]
        key = (lines[0].strip(), " < ".join(own) or "(no frames)")
        sites[key] = sites.get(key, 0) + 1
    return sites


def set_affinity(pid, core):
    subprocess.run(["taskset", "-a", "-p", "-c", str(core), str(pid)], check=True, stdout=subprocess.DEVNULL)


# ---- perf

LOCKING = re.compile(r"mutex|futex|lll_lock|lll_unlock|QBasicMutex|QMutex|QReadWriteLock|QWaitCondition|"
                     r"pthread_cond|pthread_rwlock|semop|semtimedop|sem_wait|sem_post|spin_lock|takeLock|"
                     r"unlockShMem")
DELIVERY = re.compile(r"QMetaObject|QMetaCallEvent|QCoreApplication|QEventLoop|QEventDispatcher|QThreadData|"
                      r"QObject|postEvent|sendEvent|notify|QMetaType|QVariant|QSharedPointer|QTimer|"
                      r"QSocketNotifier|Sp_counted|shared_ptr|malloc|free|operator new|operator delete|_int_|"
                      r"tcache|g_main|g_poll|g_source|QArrayData|QListData|QHashData")
SYSCALL_WRAPPER = re.compile(r"^(__libc_|__GI___)?(read|write|recv|send|recvmsg|sendmsg|poll|ppoll|select|pselect|"
                             r"epoll_wait|eventfd_write|eventfd_read|nanosleep|clock_nanosleep|ioctl|open|close|"
                             r"fstat|stat|lseek|pread64|pwrite64|__poll|__select|__send|__libc_recv|syscall|"
                             r"clock_gettime|__clock_gettime)")
# The sampling device's transport (the simulator's socket or the character
# device): what a block costs to fetch, apart from the program's own work.
# The Release build keeps no frame pointers, so a chain seldom reaches the
# transport's own frames; the acquisition thread's waits and receives are
# the transport's too (its event loop, polled now and then, uses ppoll).
TRANSPORT = re.compile(r"oxadc::(SimulatorSocketTransport|CharDeviceTransport|AdcTransport)::")
TRANSPORT_THREAD = "AdcReaderThread"
# The RMS module's thread in the deployed meta data: woken for every block.
RMS_THREAD = "RmsThread"
TRANSPORT_CALLS = ("poll", "recvfrom", "recvmsg", "read", "setsockopt")
TRANSPORT_LEAVES = re.compile(r"^(__poll|poll|__libc_recv|recv|__recv|__GI___poll|__GI___libc_recv|setsockopt)$")
SYSCALL_FRAME = re.compile(r"^__(?:x64|ia32)_sys_(\w+)")
WAITS = ("poll", "ppoll", "select", "pselect6", "epoll_wait", "nanosleep", "clock_nanosleep", "read", "write",
         "recvfrom", "sendto", "recvmsg", "sendmsg")


def kind_of(sample):
    """The kind of one sample: (leaf symbol, leaf is kernel, system call or None)."""
    leaf, in_kernel, syscall = sample
    if in_kernel:
        if syscall is None:
            return "kernel: interrupts, scheduling, page faults"
        if syscall in ("futex", "semtimedop", "semop"):
            return "locking (in the kernel)"
        if syscall in WAITS:
            return "system calls: wake-ups, waits, sockets"
        return "system calls: other"
    if LOCKING.search(leaf):
        return "locking"
    if SYSCALL_WRAPPER.search(leaf):
        return "system calls: wake-ups, waits, sockets"
    if DELIVERY.search(leaf):
        return "delivery (queued calls, events, allocation)"
    return "calculation"


def calculation_samples(samples):
    """How many of the profile's samples are of the calculation."""
    return sum(1 for _, leaf, _, in_kernel, syscall, _ in samples
               if kind_of((leaf, in_kernel, syscall)) == "calculation")


def perf_works():
    try:
        r = subprocess.run(["perf", "stat", "-e", "task-clock", "true"], capture_output=True, timeout=30)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def perf_profile(pid, seconds, out_dir):
    """The samples of a cpu-clock profile of the process with the kernel's
    call chains: [(thread, leaf symbol, leaf shared object, leaf is kernel,
    system call or None)], or None where perf does not work."""
    if not perf_works():
        return None
    data = os.path.join(out_dir, "perf.data")
    rec = subprocess.run(["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", "1999", "-p", str(pid), "-o",
                          data, "--", "sleep", str(seconds)], capture_output=True, text=True, timeout=seconds + 120)
    if rec.returncode != 0 or not os.path.exists(data):
        return None
    if os.environ.get("OX_BENCH_KEEP_PERF"):
        shutil.copy(data, os.environ["OX_BENCH_KEEP_PERF"])
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,ip,sym,dso"], capture_output=True,
                            text=True, timeout=600)
    samples = []
    frame = re.compile(r"^\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")
    for block in script.stdout.split("\n\n"):
        lines = [l for l in block.splitlines() if l.strip()]
        if len(lines) < 2:
            continue
        comm = lines[0].strip()
        frames = []
        for l in lines[1:]:
            m = frame.match(l)
            if m:
                sym = re.sub(r"\+0x[0-9a-f]+$", "", m.group(1))
                frames.append((sym, os.path.basename(m.group(2))))
        if not frames:
            continue
        leaf, dso = frames[0]
        in_kernel = dso.startswith("[kernel")
        syscall = None
        for sym, d in frames:
            if not d.startswith("[kernel"):
                break
            m = SYSCALL_FRAME.match(sym)
            if m:
                syscall = m.group(1)
                break
        transport = any(TRANSPORT.search(sym) for sym, _ in frames) or (
            comm == TRANSPORT_THREAD and (syscall in TRANSPORT_CALLS or TRANSPORT_LEAVES.match(leaf) is not None))
        samples.append((comm, leaf, dso, in_kernel, syscall, transport))
    return samples


def syscall_counts(pid, seconds):
    """{thread name: {system call: calls}} of a stretch traced by perf
    trace, or None where it does not work."""
    try:
        out = subprocess.run(["perf", "trace", "-s", "-p", str(pid), "--", "sleep", str(seconds)],
                             capture_output=True, text=True, timeout=seconds + 120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    text = out.stdout + out.stderr
    counts, current = {}, None
    head = re.compile(r"^\s*(.+?) \((\d+)\), \d+ events")
    row = re.compile(r"^\s+([a-z_0-9]+)\s+(\d+)\s+(\d+)\s+[0-9.]+")
    for line in text.splitlines():
        m = head.match(line)
        if m:
            current = counts.setdefault(m.group(1).strip(), {})
            continue
        m = row.match(line)
        if m and current is not None and m.group(1) != "syscall":
            current[m.group(1)] = current.get(m.group(1), 0) + int(m.group(2))
    return counts or None


def shares(counter, total, top):
    return ", ".join("%s %.1f %%" % (k, 100.0 * v / total) for k, v in counter.most_common(top))


def summarise(samples, top=12):
    from collections import Counter
    notes = []
    total = len(samples)
    if total == 0:
        return ["no samples"]
    kinds, dsos, syms, syscalls = Counter(), Counter(), Counter(), Counter()
    by_thread = {}
    for comm, leaf, dso, in_kernel, syscall, _ in samples:
        k = kind_of((leaf, in_kernel, syscall))
        kinds[k] += 1
        dsos[dso] += 1
        syms[(leaf, dso, k)] += 1
        if syscall is not None:
            syscalls[syscall] += 1
        by_thread.setdefault(comm, Counter())[k] += 1
    notes.append("profile by kind: " + shares(kinds, total, 10))
    notes.append("system calls in the kernel's share: " + shares(syscalls, total, 10))
    notes.append("profile by thread and kind:")
    for comm, c in sorted(by_thread.items(), key=lambda kv: -sum(kv[1].values()))[:10]:
        n = sum(c.values())
        notes.append("  %5.1f %%  %-15s %s" % (100.0 * n / total, comm,
                                              "; ".join("%s %.0f %%" % (k, 100.0 * v / n)
                                                        for k, v in c.most_common(3))))
    notes.append("profile by shared object: " + shares(dsos, total, top))
    notes.append("hottest symbols:")
    for (leaf, dso, k), n in syms.most_common(top):
        notes.append("  %5.1f %%  %s  (%s; %s)" % (100.0 * n / total, leaf[:80], dso, k))
    return notes


# ---- the instrument's root

def make_root(name, pacing, services):
    root = TestRoot(name, meta="both", measured_values=True, simulator=True, dirs=("usr/bin", "var/log"))
    with open(SCENARIO) as f:
        scenario = json.load(f)
    scenario["pacing"] = pacing
    root.write_scenario(scenario)
    root.start_chips()
    user = deployed_user()
    values = user["values"]
    for channel in ("rms.adcReader", "rms.container"):
        values.update({channel + ".adcSimStartup": 0, channel + ".adcSimEnablePersistent": 1,
                       channel + ".adcSimDevice": "/dev/adc-sim"})
    values.update({"networking.lan.MbTcpActivated": 1 if services else 0,
                   "rs485.communication1.Activated": 1 if services else 0})
    root.write_user(user)
    if services:
        root.install_services(MB_SERVERS, MB_LIB_DIR)
    return root


def signal_started(image):
    return wait_for(lambda: image.signal_time() > 0, 60)


def simulator_pid(root):
    try:
        with open(root.path("/run/ox-simulator.pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def pause(pid):
    """SIGSTOP to the simulator; True when it was sent."""
    if pid is None:
        return False
    try:
        os.kill(pid, signal.SIGSTOP)
        return True
    except OSError:
        return False


def resume(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except OSError:
        pass


def real_time_scheduling_granted():
    if os.environ.get("OX_BENCH_NO_RT") == "1":
        return False
    try:
        return subprocess.run(["chrt", "-f", "1", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def free_running():
    """The free-running figures and the notes on where the CPU goes."""
    root = make_root("bench-instrument-fast", "fast", services=False)
    deployed_scheduling = real_time_scheduling_granted()
    root.extra_env["OX_NO_RT"] = "0" if deployed_scheduling else "1"
    count_dir = None
    if ALLOCATION_COUNTER and os.path.exists(ALLOCATION_COUNTER):
        count_dir = tempfile.mkdtemp(prefix="ox-bench-alloc.")
        root.extra_env["LD_PRELOAD"] = ALLOCATION_COUNTER
        root.extra_env["OX_ALLOC_COUNT_FILE"] = os.path.join(count_dir, "alloc-%p.bin")
    failed = True
    image = None
    try:
        prog = root.start("/usr/bin/taskset", args=("-c", str(CORE), HX7400_FREE_RUNNING, "-l"))
        prog.wait_started()
        pid = prog.proc.pid
        count_file = os.path.join(count_dir, "alloc-%d.bin" % pid) if count_dir else None
        image = Image()
        if not signal_started(image):
            raise SystemExit("no samples reached the process image within 60 s")
        sim = simulator_pid(root)
        if sim is not None:
            set_affinity(sim, SIM_CORE)
        time.sleep(3)
        s0, c0, t0, w0 = image.signal_time(), proc_cpu(pid), threads(pid), time.monotonic()
        f0, x0 = minor_faults(pid), switches(pid)
        a0 = allocations(count_file) if count_file else None
        sim0 = proc_cpu(sim) if sim is not None else None
        time.sleep(MEASURE_SECONDS)
        s1, c1, t1, w1 = image.signal_time(), proc_cpu(pid), threads(pid), time.monotonic()
        f1, x1 = minor_faults(pid), switches(pid)
        a1 = allocations(count_file) if count_file else None
        sim1 = proc_cpu(sim) if sim0 is not None else None
        sites = None
        if ALLOC_SITES_SECONDS > 0:
            owners = module_threads()
            path_names = {t for t, types in owners.items() if any(x.split(" x")[0] in SAMPLE_PATH_TYPES for x in types)}
            tids = [tid for tid, (name, _) in t1.items() if name in path_names]
            sites_dir = tempfile.mkdtemp(prefix="ox-bench-sites.")
            try:
                as0 = image.signal_time()
                sites = allocation_sites(pid, tids, ALLOC_SITES_SECONDS, sites_dir)
                sites_signal = image.signal_time() - as0
            finally:
                shutil.rmtree(sites_dir, ignore_errors=True)
        profile_dir = tempfile.mkdtemp(prefix="ox-bench-perf.")
        try:
            ps0 = image.signal_time()
            samples = perf_profile(pid, PROFILE_SECONDS, profile_dir)
            ps1 = image.signal_time()
            calls = syscall_counts(pid, TRACE_SECONDS)
            ps2 = image.signal_time()
        finally:
            shutil.rmtree(profile_dir, ignore_errors=True)
        # The feed is paused before the stop: free-running, the sampling
        # chain's real-time threads keep the one core busy, and the main
        # thread, which takes the stop, would wait behind them for minutes.
        peak_mb = rss_mb(pid, "VmHWM")
        paused = pause(sim)
        try:
            code = prog.terminate()
        finally:
            if paused:
                resume(sim)
        if code != 0:
            raise SystemExit("ox-hx7400 ended with %s:\n%s" % (code, prog.own_log()[-3000:]))
        skipped, episodes = skipped_units(prog.own_log())
        failed = False
    finally:
        if image is not None:
            image.close()
        root.close(failed)
        if count_dir is not None:
            shutil.rmtree(count_dir, ignore_errors=True)
    signal_s, cpu_s = s1 - s0, c1 - c0
    if skipped > 0:
        # A figure of a network that skipped work is no figure of it.
        raise SystemExit("free-running figure refused: the modules skipped %d blocks or windows (%d episodes of "
                         "loss) written over before they were read; peak resident memory %.1f MB"
                         % (skipped, episodes, peak_mb))
    notes = ["nothing skipped: 0 blocks or windows written over before they were read; peak resident memory "
             "%.1f MB" % peak_mb] + ["%.0f s of signal in %.1f s (wall), %.2f CPU s on core %d; per second of signal %.0f minor page "
             "faults" % (signal_s, w1 - w0, cpu_s, CORE, (f1 - f0) / signal_s),
             "CPU by thread (modules), share of the program's CPU, sleeps per second of signal:"]
    notes.insert(1, "threads under the deployed scheduling (SCHED_FIFO for the sampling chain)" if deployed_scheduling
                 else "every thread SCHED_OTHER (OX_NO_RT=1: %s)" % (
                     "OX_BENCH_NO_RT=1" if os.environ.get("OX_BENCH_NO_RT") == "1"
                     else "real-time scheduling is not granted here"))
    if sim1 is not None:
        # A simulator busy all the time sets the pace: the program then waits
        # for samples and takes them in smaller runs.
        notes.insert(1, "the sampling simulator meanwhile %.0f %% of its core %d" % (100 * (sim1 - sim0) / (w1 - w0),
                                                                                   SIM_CORE))
    owners = module_threads()
    sleeps = thread_diff(x0, x1)
    for name, cpu in sorted(thread_diff(t0, t1).items(), key=lambda kv: -kv[1]):
        if cpu <= 0:
            continue
        mods = owners.get(name)
        label = name + (" (" + ", ".join(mods[:6]) + (", ..." if len(mods) > 6 else "") + ")" if mods else "")
        notes.append("  %5.1f %%  %6.2f s  %5.0f  %s" % (100 * cpu / cpu_s, cpu, sleeps.get(name, 0) / signal_s,
                                                      label))
    alloc_notes, path_allocations = allocation_notes(a0, a1, {tid: name for tid, (name, _) in t1.items()},
                                                     signal_s)
    notes.extend(alloc_notes)
    if isinstance(sites, str):
        notes.append("allocation sites not recorded: " + sites)
    elif sites is not None:
        blocks = max(sites_signal, 1e-9) * BLOCKS_PER_SECOND
        notes.append("allocation sites of the sample path's threads (malloc uprobe, %.0f s, %.0f blocks; "
                     "allocations per block, thread, frames past the allocator):" % (ALLOC_SITES_SECONDS, blocks))
        for (comm, site), n in sorted(sites.items(), key=lambda kv: -kv[1])[:16]:
            notes.append("  %8.3f  %-15s %s" % (n / blocks, comm, site))
    if samples is None:
        notes.append("no perf profile (perf does not work here)")
    else:
        notes.append("perf profile (cpu-clock, kernel call chains) of a further %.0f s (%.0f s of signal, "
                     "%d samples):" % (PROFILE_SECONDS, ps1 - ps0, len(samples)))
        notes.extend(summarise(samples))
        calculation = calculation_samples(samples)
        if calculation > 0 and cpu_s > 0:
            # What the figure would be if everything but the calculation
            # cost nothing: a bound that no removal of overhead passes.
            notes.append("the calculation alone (%.0f %% of the profile): %.0f s of signal per CPU second with every "
                         "other cost removed" % (100.0 * calculation / len(samples),
                                                 signal_s / cpu_s * len(samples) / calculation))
    if calls and ps2 > ps1:
        notes.append("system calls per second of signal by thread (perf trace of a further %.0f s, %.0f s of "
                     "signal, slowed by the trace):" % (TRACE_SECONDS, ps2 - ps1))
        for comm, c in sorted(calls.items(), key=lambda kv: -sum(kv[1].values()))[:8]:
            notes.append("  %-15s %6.0f: %s" % (comm, sum(c.values()) / (ps2 - ps1), ", ".join(
                "%s %.0f" % (k, v / (ps2 - ps1)) for k, v in sorted(c.items(), key=lambda kv: -kv[1])[:5])))
    return signal_s, cpu_s, w1 - w0, notes, skipped, peak_mb, path_allocations


def reference():
    """Seconds of signal per CPU second of pq_reference on the same core."""
    with open(SCENARIO) as f:
        scenario = json.load(f)
    u, i = pq_reference.signal(scenario, 10)
    flicker = pq_reference.Flicker()
    old = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {CORE})
    try:
        pq_reference.compute(u, i, flicker)  # warm-up
        t0 = time.process_time()
        for _ in range(REFERENCE_SECONDS // 10):
            pq_reference.compute(u, i, flicker)
        cpu = time.process_time() - t0
    finally:
        os.sched_setaffinity(0, old)
    return REFERENCE_SECONDS, cpu


def stop_servers(root):
    for name in MB_SERVERS:
        if os.path.exists(root.path("/run/%s.pid" % name)):
            subprocess.run([root.path("/usr/bin/sv"), "stop", name], env=root.env(), check=False, timeout=60)


def real_time():
    """{program: (CPU seconds, resident MB)} over a stretch at real-time pace,
    and the stretch's wall seconds."""
    root = make_root("bench-instrument-rt", "realtime", services=True)
    failed = True
    others = []
    image = None
    try:
        # The RS-485 line: the server's end in place of /dev/ttyO1.
        pty = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + root.path("/dev/ttyO1"),
                                "pty,raw,echo=0,link=" + root.path("/dev/ttyMaster")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        others.append(pty)
        if not wait_for(lambda: os.path.exists(root.path("/dev/ttyO1")), 30):
            raise SystemExit("socat made no pty pair")
        # The display service's backlight and LEDs.
        os.makedirs(root.path("/sys/class/backlight/lcd"))
        with open(root.path("/sys/class/backlight/lcd/max_brightness"), "w") as f:
            f.write("255\n")
        open(root.path("/sys/class/backlight/lcd/brightness"), "w").close()
        for led in ("green", "red"):
            os.makedirs(root.path("/opt/ox/oxdev/status_leds/" + led), exist_ok=True)
            open(root.path("/opt/ox/oxdev/status_leds/%s/brightness" % led), "w").close()
        shutil.copy(os.path.join(DEPLOY_SRC, "ox-dimmer.trackconfig.xml"), root.path("/etc/ox"))
        hx = root.start(HX7400)
        hx.wait_started()
        image = Image()
        if not signal_started(image):
            raise SystemExit("no samples reached the process image within 60 s")
        # The radio central with three sensors and the hub (its stty below
        # the root).
        os.makedirs(root.path("/bin"), exist_ok=True)
        with open(root.path("/bin/stty"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(root.path("/bin/stty"), 0o755)
        sensors = [{"slot": k, "id": 0x1001 + k, "rms": 5.0, "phase": ph, "samples": 120}
                   for k, ph in enumerate((-30.0, -150.0, 90.0))]
        root.write_json("/central.json", {"hw": 3, "revision": 0, "interval": 1.0, "count": 0, "sensors": sensors})
        central = subprocess.Popen(["/usr/bin/python3", "-B", os.path.join(SOURCE, "sim/xsn-central/xsn-central"),
                                    root.path("/central.json")], env=root.env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        others.append(central)
        if central.stdout.readline().strip() != "ready":
            raise SystemExit("the radio central did not start")
        hub = root.start(HUB, args=("--track", os.path.join(DEPLOY_SRC, "ox-xsn-central.trackconfig.xml")),
                         log="xsn-hub.log")
        dimmer = root.start(DIMMER, args=(), log="dimmer.log")
        # The service supervisor starts both servers at boot (the program
        # only switches them on a change of its settings).
        for name in MB_SERVERS:
            subprocess.run([root.path("/usr/bin/sv"), "start", name], env=root.env(), check=True, timeout=60)
        servers = {}

        def found_servers():
            for name in MB_SERVERS:
                try:
                    with open(root.path("/run/%s.pid" % name)) as f:
                        servers[name] = int(f.read().strip())
                except (OSError, ValueError):
                    pass
            return len(servers) == len(MB_SERVERS)
        if not wait_for(found_servers, 60):
            raise SystemExit("the program started not both Modbus servers: %s" % sorted(servers))
        if not wait_for(lambda: "Device %s opened." % root.path("/dev/ttyXSN") in hub.log(), 60):
            raise SystemExit("the hub did not open the central:\n" + hub.log()[-3000:])
        if not wait_for(lambda: "setTimeout(" in dimmer.log() or not dimmer.running(), 30) or not dimmer.running():
            raise SystemExit("ox-dimmer did not start:\n" + dimmer.log()[-3000:])
        pids = {"ox-hx7400": hx.proc.pid, "ox-xsn-central": hub.proc.pid, "ox-dimmer": dimmer.proc.pid}
        pids.update(servers)
        time.sleep(5)
        # A program is its process and the processes it forked (the TCP
        # server serves from two children of its supervisor).
        trees = {n: [p] + descendants(p) for n, p in pids.items()}
        before = {n: tree_cpu_split(t) for n, t in trees.items()}
        r0 = {n: tree_runtime(t) for n, t in trees.items() if n != "ox-hx7400"}
        t0, x0 = threads_split(hx.proc.pid), switches(hx.proc.pid)
        o0 = {n: tree_switches(t) for n, t in trees.items() if n != "ox-hx7400"}
        s0, w0 = image.signal_time(), time.monotonic()
        time.sleep(1 if MODBUS_ONLY else REALTIME_SECONDS)
        after = {n: tree_cpu_split(t) for n, t in trees.items()}
        r1 = {n: tree_runtime(t) for n, t in trees.items() if n != "ox-hx7400"}
        t1, x1 = threads_split(hx.proc.pid), switches(hx.proc.pid)
        o1 = {n: tree_switches(t) for n, t in trees.items() if n != "ox-hx7400"}
        s1, w1 = image.signal_time(), time.monotonic()
        memory = {n: rss_mb(p) for n, p in pids.items()}
        # {program: (CPU seconds, resident MB, (user, system) seconds,
        # {thread: sleeps})}; the other programs' CPU seconds from their
        # threads' run times, their split from the ticks.
        result = {n: (r1[n] - r0[n] if n in r0 else sum(after[n]) - sum(before[n]), memory[n],
                      (after[n][0] - before[n][0], after[n][1] - before[n][1]),
                      thread_diff(o0[n], o1[n]) if n in o0 else {}) for n in pids}
        # {thread name: ((user, system) seconds, voluntary sleeps)}
        hx_threads = {n: (us, 0) for n, us in split_diff(t0, t1).items()}
        for n, woken in thread_diff(x0, x1).items():
            hx_threads[n] = (hx_threads.get(n, ((0.0, 0.0), 0))[0], woken)
        samples = None
        calls = None
        if not MODBUS_ONLY:
            profile_dir = tempfile.mkdtemp(prefix="ox-bench-perf.")
            try:
                samples = perf_profile(hx.proc.pid, PROFILE_SECONDS, profile_dir)
            finally:
                shutil.rmtree(profile_dir, ignore_errors=True)
            # System calls per second by thread (the trace slows them).
            tw0 = time.monotonic()
            traced = syscall_counts(hx.proc.pid, TRACE_SECONDS)
            if traced:
                calls = (traced, time.monotonic() - tw0)
        # 16 Modbus masters on the running instrument's TCP server, beside
        # the forking bare server; the main thread (which stores the image)
        # meanwhile.
        modbus = None
        if not REALTIME_ONLY:
            m0 = threads(hx.proc.pid)
            mw0 = time.monotonic()
            run = subprocess.run([MB_MASTER, "--concurrent", "16", "100", "502", str(MB_FIRST), str(MB_REGISTERS),
                                  str(MB_ROUNDS), str(MB_SECONDS)], capture_output=True, text=True, timeout=600)
            mw1 = time.monotonic()
            main_cpu = thread_diff(m0, threads(hx.proc.pid)).get("ox-hx7400", 0.0)
            modbus = json.loads(run.stdout) if run.returncode == 0 else {"error": run.stderr.strip()}
            modbus["main_thread_share"] = 100.0 * main_cpu / (mw1 - mw0)
        stop_servers(root)
        for p in (dimmer, hub, hx):
            code = p.terminate()
            if code != 0:
                raise SystemExit("a program ended with %s:\n%s" % (code, p.own_log()[-3000:]))
        failed = False
    finally:
        stop_servers(root)
        if image is not None:
            image.close()
        for p in others:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=30)
            if p.stdout is not None:
                p.stdout.close()
        root.close(failed)
    return result, w1 - w0, s1 - s0, hx_threads, (samples, calls), modbus


def wakeup_cost():
    """CPU microseconds of one wake-up of a thread that slept, on this
    machine now."""
    out = subprocess.run([WAKEUP_COST], capture_output=True, text=True, check=True, timeout=120)
    return float(out.stdout.strip())


def cross_core_wakeup_cost():
    """CPU microseconds of one wake-up of a thread on the program's core
    that waits for an eventfd written every 5 ms from the simulator's core
    (its own CPU only), or None where the cores cannot be had."""
    out = subprocess.run([WAKEUP_COST, str(CORE), str(SIM_CORE)], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        sys.stderr.write("no wake-up cost across cores: %s\n" % out.stderr.strip())
        return None
    return float(out.stdout.strip())


def work_after_sleep():
    """CPU microseconds of one fixed pass over ring buffers the size of
    the sample rings on the program's core, back to back and after a 5-ms
    sleep, or None where the core cannot be had."""
    out = subprocess.run([WAKEUP_COST, "--work", str(CORE)], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        sys.stderr.write("no cost of work after a sleep: %s\n" % out.stderr.strip())
        return None
    warm, cold = (float(x) for x in out.stdout.split())
    return warm, cold


def modbus_results(modbus):
    """The Modbus masters' figure (none when they failed)."""
    if "server" not in modbus:
        sys.stderr.write("the Modbus masters on the instrument failed: %s\n" % modbus.get("error"))
        return []
    ms, mb = modbus["server"], modbus["bare"]
    rate_s, rate_b = ms["reads"] / ms["seconds"], mb["reads"] / mb["seconds"]
    return [{"name": "Instrument/ModbusTcp16ClientsVsBare", "run_type": "iteration", "iterations": 1,
             "real_time": 0, "time_unit": "us", "ratio": rate_s / rate_b,
             "ratio_basis": "wall-clock time", "reads_per_second": rate_s,
             "notes": ["16 clients reading 100-register blocks from the running instrument's TCP server; "
                       "the bare libmodbus server %.0f reads/s; ox-hx7400's main thread meanwhile %.1f %% "
                       "of one core" % (rate_b, modbus["main_thread_share"]),
                       "each round's ratio (server, then bare, %.0f s each): %s"
                       % (MB_SECONDS, ", ".join("%.2f" % (s / b) for s, b in modbus.get("rounds", []) if b)),
                       "each round's reads per second, server/bare: %s"
                       % ", ".join("%.0f/%.0f" % (s / MB_SECONDS, b / MB_SECONDS) for s, b in modbus.get("rounds", []))],
             "goal": "goal: at least 0.8 of the bare rate"}]


def write_doc(results, out_path):
    # The build type goes with the figures: only the Release tree of
    # scripts/bench gives figures comparable with the goals.
    doc = {"context": {"executable": sys.argv[0], "build_type": os.environ.get("OX_BENCH_BUILD_TYPE", "")},
           "benchmarks": results}
    if out_path:
        with open(out_path, "w") as f:
            json.dump(doc, f)
    else:
        json.dump(doc, sys.stdout, indent=1)


def modbus_only(out_path):
    """Only the Modbus masters on the real-time root."""
    _, _, _, _, _, modbus = real_time()
    write_doc(modbus_results(modbus), out_path)


def main():
    out_path = None
    for arg in sys.argv[1:]:
        if arg.startswith("--benchmark_out="):
            out_path = arg.split("=", 1)[1]
    results = []
    if MODBUS_ONLY:
        modbus_only(out_path)
        return
    if REALTIME_ONLY:
        results.append({"name": "Instrument/WholeNetworkFreeRunning", "run_type": "iteration", "iterations": 1,
                        "real_time": 0.0, "cpu_time": 0.0, "time_unit": "ms",
                        "goal": "goal: at least 200, moonshot 300; no heap allocation per block on the sample path",
                        "not_run": "OX_BENCH_REALTIME_ONLY leaves out the free-running stretch"})
        results.extend(real_time_results())
        write_doc(results, out_path)
        return
    signal_s, cpu_s, wall_s, notes, skipped, peak_mb, path_allocations = free_running()
    ref_signal, ref_cpu = reference()
    factor = signal_s / cpu_s if cpu_s > 0 else float("inf")
    ref_factor = ref_signal / ref_cpu
    results.append({"name": "Instrument/WholeNetworkFreeRunning", "run_type": "iteration", "iterations": 1,
                    "real_time": wall_s * 1e3, "cpu_time": cpu_s * 1e3, "time_unit": "ms",
                    "realtime_factor": factor, "reference_factor": ref_factor,
                    "reference": "numpy/scipy reference on the same core", "notes": notes,
                    "skipped_blocks_and_windows": skipped, "peak_resident_mb": peak_mb,
                    "goal": "goal: at least 200, moonshot 300; no heap allocation per block on the sample path"})
    if path_allocations is not None:
        # The sample path's threads, per 5-ms block (the notes give each thread's).
        results[-1]["allocs_per_block"] = path_allocations
    results.append({"name": "Instrument/NumpyReference", "run_type": "iteration", "iterations": 1,
                    "real_time": ref_cpu * 1e3, "cpu_time": ref_cpu * 1e3, "time_unit": "ms",
                    "realtime_factor": ref_factor})
    if os.environ.get("OX_BENCH_FREE_RUNNING_ONLY"):
        # The real-time stretch was left out: its parts say so rather than
        # showing zeros beside their goals.
        for name, goal in (("Instrument/AllProgramsRealTime", "goal: under 15 % of one core"),
                           ("Instrument/AllProgramsResidentMemory", "goal: under 256 MB")):
            results.append({"name": name, "run_type": "iteration", "iterations": 1, "real_time": 0.0,
                            "cpu_time": 0.0, "time_unit": "ms", "goal": goal,
                            "not_run": "OX_BENCH_FREE_RUNNING_ONLY leaves out the real-time stretch"})
        write_doc(results, out_path)
        return
    results.extend(real_time_results())
    write_doc(results, out_path)


def block_floor_notes(hx_threads, wall_s, same_core_us, cross_core_us, calculation_pct):
    """What the quarter-period block costs before any work at this
    machine's wake-up prices: the acquisition is woken for every block from
    the sampling side (another core here, the simulator's) and the RMS
    module's thread for every block's notice, each in a thread of its own.
    With the calculation's share beside it, the share that no removal of
    overhead goes below."""
    acquisition = hx_threads.get(TRANSPORT_THREAD)
    rms = hx_threads.get(RMS_THREAD)
    if acquisition is None or rms is None or wall_s <= 0:
        return []
    acq_per_s, rms_per_s = acquisition[1] / wall_s, rms[1] / wall_s
    acq_us = cross_core_us if cross_core_us is not None else same_core_us
    floor = (acq_per_s * acq_us + rms_per_s * same_core_us) * 1e-4
    line = ("the blocks' own wake-ups: the acquisition %.0f a second at %.1f us, the RMS module %.0f at %.1f us: "
            "%.2f %% of one core before any work" % (acq_per_s, acq_us, rms_per_s, same_core_us, floor))
    if calculation_pct is not None:
        line += "; with the calculation %.2f %% of one core" % (floor + calculation_pct)
    return [line]


def real_time_results():
    """The real-time stretch's results: ox-hx7400 alone, every other
    program together, all of them, the resident memory and (unless left
    out) the Modbus masters' figure."""
    programs, wall_s, signal_s, hx_threads, (samples, calls), modbus = real_time()
    total_cpu = sum(p[0] for p in programs.values())
    total_mb = sum(p[1] for p in programs.values())
    hx_cpu, _, (hx_user, hx_system), _ = programs["ox-hx7400"]
    others_cpu = total_cpu - hx_cpu
    cost_us = wakeup_cost()
    woken = sum(w for _, w in hx_threads.values()) / wall_s

    def pct(seconds):
        return 100 * seconds / wall_s
    notes = ["%.0f s of signal in %.1f s (wall)" % (signal_s, wall_s),
             "ox-hx7400: %.2f %% of one core, user %.2f %%, system %.2f %%" % (pct(hx_cpu), pct(hx_user),
                                                                             pct(hx_system)),
             "the wake-ups alone: ox-hx7400's threads woke %.0f times a second, at %.1f us of CPU each (a thread "
             "that slept 5 ms, measured now): %.2f %% of one core" % (woken, cost_us, woken * cost_us * 1e-4)]
    cross_us = cross_core_wakeup_cost()
    if cross_us is not None:
        notes.append("a thread on core %d woken every 5 ms from core %d (as the simulator wakes the acquisition) "
                     "uses %.1f us of its own CPU a wake-up: at that cost the wake-ups are %.2f %% of one core"
                     % (CORE, SIM_CORE, cross_us, woken * cross_us * 1e-4))
    calculation_pct = None
    if samples:
        # The calculation's share and the sampling transport's, from the
        # profile's kinds, applied to the program's CPU of the stretch.
        calculation = calculation_samples(samples)
        transport = sum(1 for sample in samples if sample[5])
        calculation_pct = pct(hx_cpu) * calculation / len(samples)
        notes.append("of ox-hx7400's CPU, by the profile: calculation %.0f %% (%.2f %% of one core); the sampling "
                     "device's transport %.1f %% (%.3f %% of one core)"
                     % (100.0 * calculation / len(samples), calculation_pct,
                        100.0 * transport / len(samples), pct(hx_cpu) * transport / len(samples)))
    notes.extend(block_floor_notes(hx_threads, wall_s, cost_us, cross_us, calculation_pct))
    work = work_after_sleep()
    if work is not None and work[0] > 0:
        notes.append("a fixed pass over ring buffers the size of the sample rings (90 samples of 13 rings written and "
                     "summed, 64 KB of state) on core %d: %.1f us back to back, %.1f us after a 5-ms sleep (%.1f "
                     "times): what the caches a block's sleep leaves do to its work" % (CORE, work[0], work[1],
                                                                                     work[1] / work[0]))
    notes.append("each program with the processes it forked: share of one core (user + system; the other "
                 "programs' share from their threads' run times, its split from /proc's 10-ms ticks), resident "
                 "memory (of the program's own process); the other programs' wake-ups per second, and their "
                 "threads that woke most:")
    for name, (cpu, mb, (user, system), sleeps) in sorted(programs.items()):
        line = "  %-22s %5.2f %% (%5.2f + %5.2f), %6.1f MB resident" % (name, pct(cpu), pct(user), pct(system), mb)
        if name != "ox-hx7400":
            line += ", %.0f/s: %s" % (sum(sleeps.values()) / wall_s, ", ".join(
                "%s %.0f" % (t, n / wall_s) for t, n in sorted(sleeps.items(), key=lambda kv: -kv[1])[:4]))
        notes.append(line)
    notes.append("ox-hx7400's threads (share of one core: user + system, wake-ups per second):")
    owners = module_threads()
    for name, ((user, system), woke) in sorted(hx_threads.items(), key=lambda kv: -sum(kv[1][0])):
        if user + system <= 0 and woke <= 0:
            continue
        mods = owners.get(name)
        notes.append("  %5.2f %% (%5.2f + %5.2f)  %6.0f/s  %s%s" % (
            pct(user + system), pct(user), pct(system), woke / wall_s, name,
            " (" + ", ".join(mods[:6]) + ")" if mods else ""))
    if samples is not None:
        notes.append("perf profile of ox-hx7400 at real-time pace, a further %.0f s (%d samples):"
                     % (PROFILE_SECONDS, len(samples)))
        notes.extend(summarise(samples, top=8))
    if calls:
        counts, traced_s = calls
        notes.append("system calls per second by thread (perf trace of a further %.0f s):" % traced_s)
        for comm, c in sorted(counts.items(), key=lambda kv: -sum(kv[1].values()))[:10]:
            notes.append("  %-15s %6.0f: %s" % (comm, sum(c.values()) / traced_s, ", ".join(
                "%s %.0f" % (k, v / traced_s) for k, v in sorted(c.items(), key=lambda kv: -kv[1])[:6])))
    results = [
        {"name": "Instrument/Hx7400RealTime", "run_type": "iteration", "iterations": 1,
         "real_time": wall_s * 1e3, "cpu_time": hx_cpu * 1e3, "time_unit": "ms",
         "cpu_share_percent": pct(hx_cpu), "user_percent": pct(hx_user), "system_percent": pct(hx_system),
         "wakeups_per_second": woken, "notes": notes, "goal": "goal: at most 3 % of one core"},
        {"name": "Instrument/OtherProgramsRealTime", "run_type": "iteration", "iterations": 1,
         "real_time": wall_s * 1e3, "cpu_time": others_cpu * 1e3, "time_unit": "ms",
         "cpu_share_percent": pct(others_cpu), "goal": "goal: at most 0.5 % of one core together"},
        {"name": "Instrument/AllProgramsRealTime", "run_type": "iteration", "iterations": 1,
         "real_time": wall_s * 1e3, "cpu_time": total_cpu * 1e3, "time_unit": "ms",
         "cpu_share_percent": pct(total_cpu), "goal": "goal: under 15 % of one core"},
        {"name": "Instrument/AllProgramsResidentMemory", "run_type": "iteration", "iterations": 1,
         "real_time": wall_s * 1e3, "cpu_time": 0.0, "time_unit": "ms", "count": total_mb,
         "label": "MB resident together", "goal": "goal: under 256 MB"}]
    if modbus is not None:
        results.extend(modbus_results(modbus))
    return results


if __name__ == "__main__":
    main()
