"""An HTTP server on a free loopback port that serves a directory, but holds
back its answer to each request for a page until it reads a line on its
standard input. Prints "port N" once it listens and "held PATH" for each
request it holds, so a test can look at the screen while a page loads."""
import functools
import http.server
import sys
import threading

release = threading.Semaphore(0)


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.endswith(".html") or self.path == "/":
            print("held " + self.path, flush=True)
            release.acquire()
        super().do_GET()

    def log_message(self, *args):
        pass


def releaser():
    for _ in sys.stdin:
        release.release()
    # Standard input closed: nothing is held back any more.
    for _ in range(1000):
        release.release()


def main():
    handler = functools.partial(Handler, directory=sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=releaser, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
