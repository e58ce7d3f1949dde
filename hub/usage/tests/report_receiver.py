"""A usage-report endpoint for the tests: HTTPS (or plain HTTP without a
certificate) on 127.0.0.1, recording every request it is sent.

    report_receiver.py --out DIR [--cert C --key K] [--status N | --silent]
                       [--body TEXT] [--gate FILE] [--port N]

It prints "port N" once it listens. Each request is written to
DIR/request-<n>.json ({method, path, headers: [[name, value], ...],
body_b64}) before it is answered; with --gate the answer waits until FILE
exists; --silent never answers. A 302 names another path of this receiver.
"""

import argparse
import base64
import ctypes
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time

counter_lock = threading.Lock()
counter = [0]


def die_with_parent():
    """A receiver left behind keeps its starter's output pipes open, and
    ctest waits on them: end with the process that started this one."""
    pr_set_pdeathsig = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def main():
    die_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--status", type=int, default=204)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--body", default="")
    parser.add_argument("--gate")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.record()

        def do_GET(self):
            self.record()

        def record(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with counter_lock:
                counter[0] += 1
                n = counter[0]
            entry = {"method": self.command, "path": self.path,
                     "headers": [[k, v] for k, v in self.headers.items()],
                     "body_b64": base64.b64encode(body).decode()}
            tmp = os.path.join(args.out, f".request-{n}.json")
            with open(tmp, "w") as f:
                json.dump(entry, f)
            os.rename(tmp, os.path.join(args.out, f"request-{n}.json"))
            if args.silent:
                # Holds the connection until the client gives up.
                while self.connection.recv(1024):
                    pass
                self.close_connection = True
                return
            if args.gate:
                end = time.monotonic() + 60
                while not os.path.exists(args.gate) and time.monotonic() < end:
                    time.sleep(0.02)
            answer = args.body.encode()
            self.send_response(args.status)
            if args.status in (301, 302, 303, 307, 308):
                self.send_header("Location", "/elsewhere")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
