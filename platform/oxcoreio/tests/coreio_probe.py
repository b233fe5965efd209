"""The line protocol of ox-coreio-probe, the process-image client of the tests."""
import os
import queue
import subprocess
import threading
import time

PROBE = os.environ["OX_COREIO_PROBE"]

# The change condition's shared object ("/dev/shm/synRmsRmsOut"): the host's
# mutex (pthread_mutex_t of x86-64 glibc), its condition variable
# (pthread_cond_t), then the 32-bit change counter.
SYNC_MUTEX_SIZE = 40
SYNC_CONDITION_SIZE = 48
COUNTER_OFFSET = 88


class LineReader:
    """The lines of a child's standard output, read by a thread of their own,
    so that a wait for the next line never misses one already buffered."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout):
        """The next line; None after the time-out; EOFError at the end."""
        try:
            line = self.lines.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return None
        if line is None:
            self.lines.put(None)
            raise EOFError("the program ended")
        return line


class Probe:
    def __init__(self, env):
        self.proc = subprocess.Popen([PROBE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.lines = []
        self.reader = LineReader(self.proc.stdout)

    def _read_line(self, timeout):
        try:
            line = self.reader.next(timeout)
        except EOFError:
            raise AssertionError("the probe ended")
        return None if line is None else line.strip()

    def expect(self, prefix, timeout=30.0):
        """The first line starting with prefix (other lines are kept)."""
        for i, line in enumerate(self.lines):
            if line.startswith(prefix):
                return self.lines.pop(i)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self._read_line(max(0.0, end - time.monotonic()))
            if line is None:
                break
            if line.startswith(prefix):
                return line
            self.lines.append(line)
        raise AssertionError("no %r from the probe; had %r" % (prefix, self.lines[-10:]))

    def ask(self, command, prefix, timeout=30.0):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.expect(prefix, timeout)

    def changes_until_quiet(self, at_least=0, quiet=3, timeout=60.0):
        """Reads "change" lines until `quiet` time-outs come in a row once
        `at_least` changes have come (the program stopped); the number of
        changes. Time-outs before that are passed over: a program that is
        running can let more than one time-out go by between two stores on a
        loaded machine, and the changes after such a pause must count too."""
        changes = 0
        timeouts = 0
        pending = [l for l in self.lines if l.startswith("change")]
        self.lines = [l for l in self.lines if not l.startswith("change")]
        end = time.monotonic() + timeout
        while changes < at_least or timeouts < quiet:
            line = pending.pop(0) if pending else self._read_line(max(0.0, end - time.monotonic()))
            if line is None or time.monotonic() > end:
                raise AssertionError("%d changes and %d time-outs in a row after %g s" % (changes, timeouts, timeout))
            if line == "change 1":
                timeouts += 1
            elif line == "change 0":
                changes += 1
                timeouts = 0
            else:
                self.lines.append(line)
        return changes

    def changes_until_timeout(self, timeout=60.0):
        """Reads "change" lines up to the first time-out; the number of changes before it."""
        return self.changes_until_quiet(0, 1, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.thread.join(10)
        self.proc.stdout.close()
