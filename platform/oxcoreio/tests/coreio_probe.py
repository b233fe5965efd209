"""The line protocol of ox-coreio-probe, the process-image client of the tests."""
import os
import select
import subprocess
import time

PROBE = os.environ["OX_COREIO_PROBE"]


class Probe:
    def __init__(self, env):
        self.proc = subprocess.Popen([PROBE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.lines = []

    def _read_line(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return None
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the probe ended")
        return line.strip()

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

    def changes_until_timeout(self, timeout=60.0):
        """Reads "change" lines up to the first time-out; the number of changes before it."""
        changes = 0
        pending = [l for l in self.lines if l.startswith("change")]
        self.lines = [l for l in self.lines if not l.startswith("change")]
        end = time.monotonic() + timeout
        while True:
            line = pending.pop(0) if pending else self._read_line(max(0.0, end - time.monotonic()))
            if line is None:
                raise AssertionError("no time-out notification")
            if line == "change 1":
                return changes
            if line == "change 0":
                changes += 1
            else:
                self.lines.append(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
