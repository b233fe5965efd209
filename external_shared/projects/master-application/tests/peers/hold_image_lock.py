#!/usr/bin/python3
"""A reader of another program that keeps the process image's lock: takes
the image's semaphore (with undo, as every reader does), says "held" on
standard output, keeps it until a line (or the end) comes on standard input,
at most for the given seconds, and releases it.

  hold_image_lock.py KEY SECONDS
"""
import select
import sys

import sysv_ipc


def main(key, seconds):
    lock = sysv_ipc.Semaphore(int(key), flags=0)
    lock.undo = True
    lock.acquire(5)
    print("held", flush=True)
    select.select([sys.stdin], [], [], float(seconds))
    lock.release()
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
