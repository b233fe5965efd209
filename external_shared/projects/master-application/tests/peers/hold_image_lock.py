#!/usr/bin/python3
"""A reader of another program that keeps the process image's lock: takes
the image's semaphore (with undo, as every reader does), says "held" on
standard output, keeps it for the given seconds and releases it.

  hold_image_lock.py KEY SECONDS
"""
import sys
import time

import sysv_ipc


def main(key, seconds):
    lock = sysv_ipc.Semaphore(int(key), flags=0)
    lock.undo = True
    lock.acquire(5)
    print("held", flush=True)
    time.sleep(float(seconds))
    lock.release()
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
