#!/usr/bin/env python3
"""A small HTTP file server for bench/run_all.py: every GET is answered 200
with the one file it was given, with Content-Length, through sendfile so
the server side is never what limits a client on loopback. The same server
answers FetchToFile, curl and wget.

    file_server.py FILE [--host HOST] [--port PORT]

Prints "listening on HOST:PORT" once it accepts connections.
"""
import argparse
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0 answers: the connection closes after each body.
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        path = self.server.file_path
        with open(path, "rb") as body:
            size = os.fstat(body.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            try:
                self.connection.sendfile(body)
            except OSError:
                pass  # the client went away; nothing to clean up here

    def log_message(self, format, *args):
        pass


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.file_path = args.file
    host, port = server.server_address[:2]
    print("listening on %s:%d" % (host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
