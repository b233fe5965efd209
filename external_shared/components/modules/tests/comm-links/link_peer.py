#!/usr/bin/python3
"""The far end of the USB link, run in the peer's network namespace.

usage: link_peer.py tcp-server HOST PORT    accept connections one after the
                                            other; print each block ended by
                                            "." (hex)
       link_peer.py tcp-client HOST PORT TEXT  connect, send TEXT, wait
       link_peer.py udp-send HOST PORT SIZE...  send datagrams of these sizes
       link_peer.py udp-recv HOST PORT          print each datagram (hex)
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
            # One line per block ended by "." (the connection stays open).
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                if data.endswith(b"."):
                    print(data.hex(), flush=True)
                    data = b""
            conn.close()
    elif mode == "udp-send":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for n, size in enumerate(sys.argv[4:]):
            sock.sendto(bytes((n + i) % 256 for i in range(int(size))), (host, port))
        print("ready", flush=True)
        threading.Event().wait()
    elif mode == "udp-recv":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((host, port))
        print("ready", flush=True)
        while True:
            print(sock.recv(65536).hex(), flush=True)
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
