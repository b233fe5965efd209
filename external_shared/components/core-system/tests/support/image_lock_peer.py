#!/usr/bin/python3
"""A peer of the process image that holds its lock on command.

Takes the image's semaphore (System V key KEY, semaphore 0, with SEM_UNDO
like every reader of the image) and answers on standard output:

  hold          take the lock, answer "held"
  release       give it back, answer "released"
  hold-for MS   take it, answer "held", give it back after MS milliseconds
                and answer "released"
  quit          end (a lock still held is given back by the kernel)

  image_lock_peer.py KEY
"""

import sys
import time

import sysv_ipc


def main():
    sem = sysv_ipc.Semaphore(int(sys.argv[1]))
    sem.undo = True
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "hold":
            sem.acquire()
            print("held", flush=True)
        elif words[0] == "release":
            sem.release()
            print("released", flush=True)
        elif words[0] == "hold-for":
            sem.acquire()
            print("held", flush=True)
            time.sleep(int(words[1]) / 1000.0)
            sem.release()
            print("released", flush=True)
        elif words[0] == "quit":
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
