"""What the demo's tests look for after a run of scripts/demo."""
import os


def processes_of(path):
    """The processes whose command line names a file below path."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if any(w.startswith(path.encode()) for w in words):
            found.append((int(pid), b" ".join(words).decode(errors="replace")))
    return found
