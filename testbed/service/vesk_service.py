#!/usr/bin/python3
"""The loopback conferencing service: REST, websocket access, signalling,
conference control and the media relay in one asyncio process.

    /usr/bin/python3 vesk_service.py --config service.json [--ready-file F]

Every event goes to standard output as one JSON line (see timeline.py).
Once every server listens, the ready file (when given) is written at once
and whole: {"pid", "rest_port", "ws_port", "admin_port", "rest_url",
"access_server", "media_address"}. SIGTERM or SIGINT stops everything and
the process exits 0.

Configuration (every key optional)::

    {"host": "127.0.0.1",                 # REST, websocket and admin bind
     "media_address": "127.0.0.1",        # the address media answers carry
     "tls": {"cert": "server.pem", "key": "server.key"},   # HTTPS and wss
     "rest": {"port": 0, "hmac_key": "", "external_prefix": "/api/rest/external/v1/"},
     "websocket": {"port": 0, "idle_timeout": 120},
     "admin": {"port": 0},
     "accounts": [{"account": "alice", "password": "pw", "user_id": 1001,
                   "display_name": "Alice", "ext_id": null}],
     "conferences": [{"number": "9001", "password": "", "display_name": "",
                      "key": null, "crypto": null}],
     "user_config": {"enableBulkRoster": "true"},
     "signalling": {"ring_timeout": 30, "reconnect_grace": 60},
     "control": {...ConferenceControl options...},
     "relay": {...MediaRelay configuration...}}

Without "tls" the servers speak plain HTTP and ws (for tests of the service
alone); the client needs "tls".

The admin port takes one JSON object per line and answers one per line:
  {"op": "state"}                                  conferences and rings
  {"op": "ring", "conference": N, "uri": U}        ring a user into N
  {"op": "hangup", "conference": N, "pid": P | "uri": U}
  {"op": "end", "conference": N}                   end a conference
  {"op": "ws_close", "uri": U, "code": C}          close U's websocket
  {"op": "ws_drop", "uri": U}                      cut U's connection
  {"op": "impairment", "conference": N, "pid": P, "direction": D, "params": {...}}
  {"op": "counters"}                               the relay's counters
  {"op": "key_frame", "conference": N, "pid": P}
"""

import argparse
import asyncio
import json
import os
import signal
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from timeline import Timeline  # noqa: E402
import access  # noqa: E402
import rest  # noqa: E402
import signalling  # noqa: E402

MAX_ADMIN_LINE = 64 * 1024


class Service:
    def __init__(self, config, timeline):
        self.config = config
        self.timeline = timeline
        self.host = config.get("host", "127.0.0.1")
        self.media_address = config.get("media_address", self.host)
        self.tls = config.get("tls")
        self.user_config = dict(config.get("user_config", {}))
        self.directory = access.Directory(timeline, config.get("accounts", []))
        # Imported here so that a fault in one of them shows as a timeline
        # error line rather than a bare traceback before the first line.
        import control
        import relay
        relay_config = dict(config.get("relay", {}))
        relay_config.setdefault("address", self.media_address)
        # As a conference server, the service takes media only on the SSRCs
        # it answered or the client announced.
        relay_config.setdefault("announced_ssrcs", True)
        control_config = dict(config.get("control", {}))
        # The relay's rate policy counts a sender as unlimited at what the
        # control asks it for: the control's own format until the control
        # reports a sender's ask (on_video_ask).
        relay_config.setdefault("max_video_kbps",
                                control_config.get("stream_format", control.STREAM_FORMAT)[2])
        self.relay = relay.MediaRelay(timeline, relay_config)
        self.control = control.ConferenceControl(
            timeline, self.relay.send_control, self._video_request,
            on_conf_param=self.relay.set_conf_param,
            on_assignment=self.relay.set_video_assignment,
            on_video_ask=self.relay.set_video_ask,
            on_receiver_asks=self.relay.set_video_asks, **control_config)
        self.relay.set_control_handler(self.control.on_datagram)
        self.content_control = control.ConferenceControl(
            timeline, lambda conf, pid, data: self.relay.send_control(conf, pid, data, session=1),
            self.relay.set_content_request, content=True,
            on_assignment=self.relay.set_content_assignment, **config.get("control", {}))
        self.relay.set_control_handler(self.content_control.on_datagram, session=1)
        ws = config.get("websocket", {})
        self.access = access.AccessServer(timeline, self.directory, self, self.host,
                                          ws.get("port", 0), self.tls,
                                          ws.get("idle_timeout", 120.0))
        sig = config.get("signalling", {})
        self.signalling = signalling.SignallingPeer(
            timeline, self.directory, self.access, self.relay, self.control,
            config.get("conferences", []), sig.get("ring_timeout", 30.0),
            sig.get("reconnect_grace", 60.0), content_control=self.content_control)
        r = config.get("rest", {})
        self.rest = rest.RestServer(timeline, self, self.host, r.get("port", 0), self.tls,
                                    r.get("hmac_key", ""),
                                    r.get("external_prefix", "/api/rest/external/v1/"))
        self._admin = None
        self.admin_port = None
        self._admin_tasks = set()

    def _video_request(self, conf_id, receiver_pid, sender_pid, enabled, **extra):
        self.relay.set_video_request(conf_id, receiver_pid, sender_pid, enabled, **extra)

    # ---- what the REST side asks ----

    def access_server_url(self):
        return self.access.url

    def conference_control_url(self):
        return self.rest.base_url + "/confmgmt"

    def callee_by_number(self, number):
        return self.signalling.callee_by_number(number)

    def on_logout(self, session):
        self.signalling.on_logout(session)

    # ---- what the access server reports ----

    def on_open(self, session):
        self.signalling.on_open(session)

    def on_frame(self, session, data):
        self.signalling.on_frame(session, data)

    def on_close(self, session, code):
        self.signalling.on_close(session, code)

    # ---- life ----

    async def start(self):
        await self.relay.start()
        await self.rest.start()
        await self.access.start()
        admin = self.config.get("admin", {})
        self._admin = await asyncio.start_server(self._admin_connection, self.host,
                                                 admin.get("port", 0), limit=MAX_ADMIN_LINE)
        self.admin_port = self._admin.sockets[0].getsockname()[1]

    async def stop(self):
        self.timeline.emit("service.stopping")
        if self._admin is not None:
            self._admin.close()
            for task in list(self._admin_tasks):
                task.cancel()
            await asyncio.gather(*self._admin_tasks, return_exceptions=True)
            await self._admin.wait_closed()
        await self.access.stop()
        await self.rest.stop()
        self.signalling.close()
        self.control.close()
        self.content_control.close()
        await self.relay.stop()

    def ready_info(self):
        return {"pid": os.getpid(), "rest_port": self.rest.port, "ws_port": self.access.port,
                "admin_port": self.admin_port, "rest_url": self.rest.base_url,
                "access_server": self.access.url, "media_address": self.media_address}

    # ---- admin ----

    async def _admin_connection(self, reader, writer):
        task = asyncio.current_task()
        self._admin_tasks.add(task)
        try:
            while True:
                try:
                    line = await reader.readline()
                except (asyncio.LimitOverrunError, ValueError):
                    return
                if not line:
                    return
                try:
                    request = json.loads(line)
                    answer = await self._admin_op(request)
                except Exception as error:
                    answer = {"ok": False, "error": repr(error)}
                writer.write(json.dumps(answer, default=str).encode() + b"\n")
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self._admin_tasks.discard(task)
            writer.close()

    async def _admin_op(self, request):
        op = request.get("op")
        self.timeline.emit("admin", **{k: v for k, v in request.items() if k != "params"})
        sig = self.signalling
        if op == "state":
            return {"ok": True, "conferences": sig.state()}
        if op == "ring":
            return {"ok": sig.ring(str(request["conference"]), request["uri"])}
        if op == "hangup":
            return {"ok": sig.hang_up(request["conference"], request.get("pid"), request.get("uri"))}
        if op == "end":
            return {"ok": sig.end_conference(request["conference"])}
        if op in ("ws_close", "ws_drop"):
            session = self.directory.session_of_uri(request["uri"])
            if session is None or session.ws is None:
                return {"ok": False, "error": "not connected"}
            if op == "ws_drop":
                return {"ok": self.access.drop_session(session)}
            code = int(request.get("code", access.CLOSE_GOING_AWAY))
            answered = await self.access.close_session(session, code, request.get("reason", ""))
            return {"ok": True, "answered": answered}
        if op == "impairment":
            self.relay.set_impairment(str(request["conference"]), int(request["pid"]),
                                      request.get("direction", "both"), request.get("params"))
            return {"ok": True}
        if op == "counters":
            return {"ok": True, "counters": self.relay.counters()}
        if op == "key_frame":
            return {"ok": self.relay.request_key_frame(str(request["conference"]), int(request["pid"]))}
        return {"ok": False, "error": "unknown op"}


def write_ready(path, info):
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(info, f)
    os.replace(temp, path)


async def run(config, ready_file, timeline):
    service = Service(config, timeline)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()

    def request_stop(name):
        if not stop.done():
            stop.set_result(name)
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, request_stop, signal.Signals(signum).name)
    try:
        await service.start()
        info = service.ready_info()
        if ready_file:
            write_ready(ready_file, info)
        timeline.emit("service.ready", **info)
        name = await stop
        timeline.emit("service.signal", signal=name)
    finally:
        await service.stop()
        timeline.emit("service.stopped")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--config", help="JSON configuration file")
    parser.add_argument("--ready-file", help="written once the service listens")
    args = parser.parse_args(argv)
    config = {}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
    timeline = Timeline()
    try:
        asyncio.run(run(config, args.ready_file, timeline))
    except Exception as error:
        timeline.emit("service.failed", error=repr(error))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
