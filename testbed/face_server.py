#!/usr/bin/python3
"""Application server of the loopback conferencing service, for the face
recognizer's tests: takes multipart POSTs and answers as scripted.

HTTP on 127.0.0.1, or HTTPS with --cert and --key (made by the test from its
own CA). Answers come from a JSON file given with --answers:

  {"answers": [{"status": 200, "body": "{...}", "delay": 0.0}, ...]}

used in order, the last one again for every further request ("delay" in
seconds before the answer; "status" defaults to 200, "body" to "").

Output, on standard output: the port, then one JSON line per request, written
when the request has been read and before the answer:
{"path", "content_type", "parts": [{"name", "filename", "type",
"data" (base64)}]} with the parts in the order they came ("" for a missing
file name or type).
"""

import argparse
import base64
import email.parser
import email.policy
import http.server
import json
import ssl
import sys
import threading
import time

_out_lock = threading.Lock()


def emit(record):
    with _out_lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def parse_parts(content_type, body):
    if not content_type.startswith("multipart/"):
        return []
    head = ("Content-Type: %s\r\nMIME-Version: 1.0\r\n\r\n" % content_type).encode()
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    parts = []
    for part in message.iter_parts():
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename() or "",
            "type": part.get_content_type() if part.get("Content-Type") else "",
            "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
        })
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        content_type = self.headers.get("Content-Type", "")
        emit({"path": self.path, "content_type": content_type, "parts": parse_parts(content_type, body)})
        answer = self.server.next_answer()
        time.sleep(float(answer.get("delay", 0)))
        data = answer.get("body", "").encode()
        try:
            self.send_response(int(answer.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass  # the client gave up first


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, answers):
        super().__init__(("127.0.0.1", 0), Handler)
        self._answers = answers or [{}]
        self._lock = threading.Lock()

    def next_answer(self):
        with self._lock:
            return self._answers.pop(0) if len(self._answers) > 1 else self._answers[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answers", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.answers) as f:
        answers = json.load(f)["answers"]
    server = Server(answers)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    emit(server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
