#!/usr/bin/python3
"""The real display service ox-dimmer as the blink client's peer: starts it
in an instrument root with the input simulator, as the dimmer's own end-to-end
test does, on the private system bus of the launcher. Prints "ready" once the
service runs, then every new line of the service's log. Reads "quit" on
standard input, then stops the service and the simulator."""
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.environ["OX_SOURCE_DIR"], "dimmer", "tests"))
import test_dimmer as td  # noqa: E402


def main():
    root = td.Root("blink-peer")
    sim = td.InputSim(root)
    service = None
    try:
        service = td.Service(root)
        for device in ("event0", "event1"):
            assert td.wait_for(lambda: sim.call(op="grabbed", device=device)["grabbed"] == 1)
        done = threading.Event()
        print("ready", flush=True)

        def relay():
            seen = 0
            while not done.wait(0.02):
                text = service.log()
                lines = text.split("\n")[:-1]
                for line in lines[seen:]:
                    print(line, flush=True)
                seen = max(seen, len(lines))

        t = threading.Thread(target=relay, daemon=True)
        t.start()
        for line in sys.stdin:
            if line.strip() == "quit":
                break
        done.set()
        t.join()
    finally:
        code = service.stop() if service else 0
        sim.stop()
        print("stopped %d" % code, flush=True)


if __name__ == "__main__":
    main()
