#!/usr/bin/env python3
"""Stands in for the container engine's API on its TLS port.

Serves GET /info with a chosen status and a small JSON body; any other path is
404. With --ca, a client certificate signed by that CA is required. With
--plain, it speaks HTTP without TLS (an engine listening without TLS); with
--stall it reads requests and never answers them. With --wait it starts
listening only once the certificate, key and CA can be loaded, so it can be
started before the agent makes them.

When listening it prints "ready <port>" on standard output, so --port 0 lets
the system choose a free port. SIGTERM or SIGINT stops it.
"""

import argparse
import http.server
import json
import signal
import ssl
import sys
import threading
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=4243)
    p.add_argument("--cert", help="server certificate (PEM)")
    p.add_argument("--key", help="server key (PEM)")
    p.add_argument("--ca", help="CA that client certificates must verify against")
    p.add_argument("--plain", action="store_true", help="no TLS")
    p.add_argument("--status", type=int, default=200, help="status of GET /info")
    p.add_argument("--stall", action="store_true",
                   help="read each request and never answer it (an engine that hangs)")
    p.add_argument("--wait", type=float, default=0, metavar="SECONDS",
                   help="wait up to this long for the TLS files to appear and load "
                        "(the agent makes them during its run)")
    args = p.parse_args()
    if not args.plain and not (args.cert and args.key):
        p.error("--cert and --key are needed unless --plain")
    return args


def make_handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "engine-standin"

        def do_GET(self):
            if args.stall:
                threading.Event().wait()
            status = args.status if self.path == "/info" else 404
            body = json.dumps({"Name": "engine-standin", "ServerVersion": "0.0.0",
                               "Status": status}).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *fmt_args):
            pass

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A refused client (bad certificate, plain HTTP) is expected here.
        err = sys.exc_info()[1]
        print(f"engine-standin: {client_address[0]}: {err}", file=sys.stderr, flush=True)


def load_tls(args):
    deadline = time.monotonic() + args.wait
    while True:
        try:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(args.cert, args.key)
            if args.ca:
                ctx.verify_mode = ssl.CERT_REQUIRED
                ctx.load_verify_locations(args.ca)
            return ctx
        except (OSError, ssl.SSLError):
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


def main():
    args = parse_args()
    ctx = None if args.plain else load_tls(args)
    server = Server((args.host, args.port), make_handler(args))
    if ctx:
        # The handshake happens in the request's thread, not in accept().
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    def stop(_signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    port = server.server_address[1]
    print(f"ready {port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
