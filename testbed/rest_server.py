#!/usr/bin/python3
"""REST side of the loopback conferencing service, for tests.

HTTPS on 127.0.0.1 with the certificate and key given (made by the test from
its own CA). Answers are scripted per method and path in a JSON file:

  {"routes": [{"method": "PUT", "path": "/api/rest/v3/en/sdk/login",
               "answers": [{"status": 200, "body": "{...}"},
                           {"status": 400, "body": "..."},
                           {"silent": true}]}]}

A route's answers are used in order, the last one again for every further
request; a request no route matches gets 404 with an empty body. A silent
answer reads the request and never answers (the connection stays open until
the client drops it).

Output, on standard output: the port, then one JSON line per request:
{"request_line", "method", "target", "path", "headers" (raw header lines in
order), "body", "signed" ("sign", "signature" or ""), "verified" (bool)}.
Every "sign" and "signature" is recomputed (rest_sign.py); a mismatch also
goes to standard error.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading

sys.dont_write_bytecode = True  # leave the source tree as it is
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rest_sign  # noqa: E402

_out_lock = threading.Lock()


def emit(record):
    with _out_lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


class HeaderTap:
    """Wraps the request stream and keeps the raw lines of the request head."""

    def __init__(self, stream):
        self._stream = stream
        self.lines = []

    def readline(self, *args):
        line = self._stream.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self._stream, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake runs here, on the connection's own thread, so a client
        # that never completes one holds up no other.
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()
        self.rfile = HeaderTap(self.rfile)

    def log_message(self, *args):
        pass

    def _serve(self):
        head = self.rfile.lines
        self.rfile.lines = []
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = self.path.encode("latin-1")
        kind, ok, detail = rest_sign.check_target(target, body, self.server.external_prefix,
                                                  self.server.hmac_key)
        if not ok:
            sys.stderr.write("rest_server: %s %s: %s\n" % (self.command, self.path, detail))
            sys.stderr.flush()
        path = self.path.split("?", 1)[0]
        headers = [line.decode("latin-1").rstrip("\r\n") for line in head[1:]]
        emit({
            "request_line": self.requestline,
            "method": self.command,
            "target": self.path,
            "path": path,
            "headers": [h for h in headers if h],
            "body": body.decode("utf-8", "replace"),
            "signed": kind,
            "verified": ok,
        })
        answer = self.server.next_answer(self.command, path)
        if answer.get("silent"):
            self.close_connection = True
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            return
        data = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = _serve
    do_PUT = _serve
    do_POST = _serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", args.port), Handler)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(args.cert, args.key)
        self.external_prefix = args.external_prefix.encode("ascii")
        self.hmac_key = args.hmac_key.encode("utf-8")
        routes = []
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                routes = json.load(f).get("routes", [])
        self._routes = {(r["method"], r["path"]): list(r["answers"]) for r in routes}
        self._lock = threading.Lock()

    def next_answer(self, method, path):
        with self._lock:
            answers = self._routes.get((method, path))
            if not answers:
                return {"status": 404, "body": ""}
            return answers.pop(0) if len(answers) > 1 else answers[0]

    def handle_error(self, request, client_address):
        # Refused handshakes and dropped connections are expected in tests.
        sys.stderr.write("rest_server: connection from %s:%d ended: %s\n"
                         % (client_address[0], client_address[1], sys.exc_info()[1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--hmac-key", default="")
    parser.add_argument("--external-prefix", default="/api/rest/external/v1/")
    args = parser.parse_args()
    server = Server(args)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
