#!/usr/bin/env python3
"""A loopback HTTPS server for the updater's tests, standard library only.

It answers from a plan (a JSON file read again on every request, so a test can change it between
cases) and appends one line per request to a log: "<method> <path> cache-control=<value>".
Plan: {"/path": {"status": 200, "file": "<path>" | "body": "<text>", "headers": {...},
                 "mode": "normal" | "cut" | "no-length"}}
  cut        announces the whole body but closes the connection after half of it
  no-length  sends no Content-Length and ends the body by closing the connection
Prints the chosen port on its first output line.
"""
import argparse
import http.server
import json
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--plan", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(f"GET {self.path} cache-control={self.headers.get('Cache-Control', '')}\n")
            with open(args.plan, encoding="utf-8") as f:
                route = json.load(f).get(self.path)
            if route is None:
                route = {"status": 404, "body": "not here"}
            if "file" in route:
                with open(route["file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode()
            mode = route.get("mode", "normal")
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            if mode == "no-length":
                self.send_header("Connection", "close")
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode == "cut":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.connection.shutdown(2)
                self.close_connection = True
                return
            self.wfile.write(body)
            self.wfile.flush()
            if mode == "no-length":
                self.close_connection = True

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            # A client that hangs up early (a download over its cap, a refused certificate) is
            # part of the tests; anything else is reported.
            if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
