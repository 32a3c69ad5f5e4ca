"""Runs the service as its own process for a test and drives it like the
client does: signed REST requests over HTTPS, the websocket, call messages
in frames, and the admin port. Waits only on timeline lines, with a bound."""

import asyncio
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DIR = os.path.dirname(HERE)
TESTBED_DIR = os.path.dirname(SERVICE_DIR)
sys.path.insert(0, SERVICE_DIR)
sys.path.insert(0, TESTBED_DIR)
sys.dont_write_bytecode = True

import rest_sign  # noqa: E402
import signalling  # noqa: E402

PYTHON = "/usr/bin/python3"
WAIT = 10.0


def make_tls(folder):
    """A CA and a server certificate for 127.0.0.1 and localhost, made with
    openssl; returns {"ca", "cert", "key"} paths."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(["openssl"] + list(a), check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=vesk test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return {"ca": ca, "cert": cert, "key": key}


class ServiceProcess:
    """The service with ``config``; ``tls`` from make_tls or None."""

    def __init__(self, config, tls=None):
        self.folder = tempfile.mkdtemp(prefix="vesk-service-test-")
        self.tls = tls
        config = dict(config)
        if tls:
            config["tls"] = {"cert": tls["cert"], "key": tls["key"]}
        self.config_path = os.path.join(self.folder, "config.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.ready_path = os.path.join(self.folder, "ready.json")
        self.events = []
        self.raw = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(SERVICE_DIR, "vesk_service.py"), "--config", self.config_path,
             "--ready-file", self.ready_path],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._stderr = []
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()
        ready = self.wait_for(lambda e: e["kind"] in ("service.ready", "service.failed"), 20)
        if ready is None or ready["kind"] != "service.ready":
            self.stop()
            raise RuntimeError("service did not start: %r %s" % (ready, "".join(self._stderr)))
        with open(self.ready_path) as f:
            self.ready = json.load(f)

    def _read(self):
        for line in self.proc.stdout:
            text = line.decode("utf-8", "replace")
            try:
                event = json.loads(text)
            except ValueError:
                event = {"kind": "not-json", "text": text}
            with self._cond:
                self.raw.append(text)
                self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self.events.append({"kind": "eof"})
            self._cond.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode("utf-8", "replace"))

    @property
    def mark(self):
        with self._cond:
            return len(self.events)

    def wait_for(self, predicate, timeout=WAIT, since=0):
        """The first event at index >= since matching ``predicate``; None
        after ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for event in self.events[since:]:
                    if predicate(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def wait_kind(self, kind, since=0, timeout=WAIT, **fields):
        return self.wait_for(lambda e: e.get("kind") == kind
                             and all(e.get(k) == v for k, v in fields.items()), timeout, since)

    async def wait_kind_async(self, kind, since=0, timeout=WAIT, **fields):
        """wait_kind without holding up the caller's event loop."""
        return await asyncio.to_thread(self.wait_kind, kind, since, timeout, **fields)

    def kinds(self, since=0):
        with self._cond:
            return [e.get("kind") for e in self.events[since:]]

    def admin(self, **request):
        import socket
        with socket.create_connection(("127.0.0.1", self.ready["admin_port"]), timeout=WAIT) as s:
            s.sendall(json.dumps(request).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def errors(self):
        """Events of faults the service caught (a handler that raised)."""
        with self._cond:
            return [e for e in self.events if e.get("kind") == "error"
                    or e.get("kind", "").endswith("callback_error")
                    or e.get("kind", "").endswith("handler_error")]

    def stop(self):
        """SIGTERM; returns the exit code."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            code = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._reader.join(WAIT)
        self._err_reader.join(WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return code


class RestClient:
    """Signs exactly as the client does (rest_sign) and reads JSON answers."""

    def __init__(self, service):
        self.host = "127.0.0.1"
        self.port = service.ready["rest_port"]
        self.context = None
        if service.tls:
            self.context = ssl.create_default_context(cafile=service.tls["ca"])

    def request(self, method, path, body=None, sign=True, tamper=None):
        url = "https://%s:%d%s" % (self.host, self.port, path)
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        if sign:
            url = rest_sign.signed_uri(url.encode(), data).decode()
        if tamper:
            url = tamper(url)
        target = url[url.index("/", 8):]
        conn = http.client.HTTPSConnection(self.host, self.port, context=self.context, timeout=WAIT) \
            if self.context else http.client.HTTPConnection(self.host, self.port, timeout=WAIT)
        try:
            conn.request(method, target, body=data if data is not None else (b"" if method == "PUT" else None),
                         headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            raw = answer.read()
            return answer.status, (json.loads(raw) if raw else None)
        finally:
            conn.close()

    def login(self, account, password):
        status, answer = self.request("PUT", "/api/rest/v3/en/sdk/login", {
            "account": account, "password": password, "deviceType": 5, "model": account + "Win",
            "deviceSn": account, "deviceDisplayName": ""})
        return answer["securityKey"] if status == 200 else None


class WsClient:
    """One client's websocket: sends call messages in frames and collects
    what the service sends (decoded)."""

    def __init__(self, service, key, uri):
        self.service = service
        self.key = key
        self.uri = uri
        self.m = signalling.Message()
        self.ws = None
        self.inbox = asyncio.Queue()
        self.closed = None
        self._seq = 1

    async def connect(self, path="/en/websocket/message"):
        import websockets
        url = "%s%s?securityKey=%s&sigver=2.1&start=true" % (self.service.ready["access_server"], path,
                                                            urllib.parse.quote(self.key))
        context = None
        if self.service.tls:
            context = ssl.create_default_context(cafile=self.service.tls["ca"])
        self.ws = await websockets.connect(url, ssl=context, ping_interval=None, compression=None)
        self._task = asyncio.ensure_future(self._pump())
        return self

    async def _pump(self):
        import websockets
        ws = self.ws
        try:
            async for data in ws:
                parts = signalling.unframe(data) if isinstance(data, bytes) else None
                if parts is None:
                    await self.inbox.put(("raw", data))
                elif parts[1] == signalling.PROTO_CALL:
                    await self.inbox.put(("msg", self.m.parse(parts[2])))
                else:
                    await self.inbox.put(("control", parts[2]))
        except websockets.ConnectionClosed:
            pass
        self.closed = ws.close_code
        await self.inbox.put(("closed", ws.close_code))

    async def recv(self, timeout=WAIT):
        """The next call message (skipping nothing): (kind, value)."""
        return await asyncio.wait_for(self.inbox.get(), timeout)

    async def expect(self, method, sub_type, timeout=WAIT):
        """The next call message, which must be ``method``/``sub_type``
        (names as in the schema)."""
        kind, value = await self.recv(timeout)
        if kind != "msg":
            raise AssertionError("expected %s/%s, got %s %r" % (method, sub_type, kind, value))
        d = self.m.d
        got = (d.Method.Name(value.sigHeader.methodType), d.SubType.Name(value.sigHeader.subType))
        if got != (method, sub_type):
            raise AssertionError("expected %s/%s, got %s/%s: %s" % (method, sub_type, got[0], got[1],
                                                                   self.m.summary(value)))
        return value

    def next_seq(self):
        self._seq += 1
        return self._seq - 1

    async def send(self, method, sub_type, call_id, to, seq=None, sdp=None, status="", **headers):
        d = self.m.d
        msg = self.m.build(d.Method.Value(method), d.SubType.Value(sub_type), call_id,
                           self.next_seq() if seq is None else seq,
                           {"uri": headers.pop("from_uri", self.uri),
                            "displayname": headers.pop("displayname", "")},
                           to, status, body=sdp, body_type=d.BodySdp if sdp is not None else None,
                           **headers)
        await self.ws.send(signalling.frame(msg.SerializeToString()))
        return msg

    async def send_raw(self, data):
        await self.ws.send(data)

    def offer_sdp(self, address="127.0.0.1", port=40000, content=False):
        """An offer body like the client's: people audio, video and FECC."""
        g, d = self.m.g, self.m.d
        body = g.GanBody.SdpBody(v="2", c=address, cryptoKey=d.AES128)
        kinds = [(d.PeopleAudio, {99: "OPUS", 0: "PCMU"}), (d.PeopleVideo, {106: "H264SVC"}),
                 (d.PeopleFecc, {100: "FECC"})]
        if content:
            kinds.append((d.ContentVideo, {106: "H264SVC"}))
        for index, (kind, payloads) in enumerate(kinds):
            line = body.medias.add(mediaType=kind, mediaAttr=d.SendRecv, rtpPort=port + 2 * index,
                                   rtcpChannelId=index + 1)
            for key, codec in payloads.items():
                line.ptMaps[key].codecName = d.CodecName.Value(codec)
        return body

    async def close(self):
        if self.ws is not None:
            await self.ws.close()
            await self._task
