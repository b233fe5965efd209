#!/usr/bin/python3
"""The far end of the USB link, run in the peer's network namespace.

usage: link_peer.py tcp-server HOST PORT    accept connections one after the
                                            other; print each one's bytes (hex)
       link_peer.py tcp-client HOST PORT TEXT  connect, send TEXT, wait
Both print "ready" once set up and end when their standard input ends.
"""
import os
import socket
import sys
import threading
import time


def watch_stdin():
    sys.stdin.read()
    os._exit(0)


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    threading.Thread(target=watch_stdin, daemon=True).start()
    if mode == "tcp-server":
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((host, port))
        srv.listen(4)
        print("ready", flush=True)
        while True:
            conn, _ = srv.accept()
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                if b"." in chunk:
                    break
            print(data.hex(), flush=True)
            conn.close()
    else:
        # The link starts listening with its worker thread: try until then.
        for attempt in range(400):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                sock.connect((host, port))
                break
            except ConnectionRefusedError:
                sock.close()
                time.sleep(0.05)
        sock.sendall(sys.argv[4].encode())
        print("ready", flush=True)
        threading.Event().wait()


if __name__ == "__main__":
    main()
