"""Accounts, login sessions and the websocket access channel.

The directory knows the configured accounts and the sessions that a REST
login opened (one security key each). The access server is the websocket
endpoint that the server configuration names: a client connects to
``/en/websocket/message?securityKey=K&sigver=V&start=true`` and from then on
signalling frames travel as binary messages in both directions.

Close codes the client treats as final (no reconnection) are 4000, 4001 and
4003; every other close makes it reconnect and re-offer its calls. The
service uses 4003 for a connection with no valid security key, 4000 for a
connection that a newer one of the same session replaced, and 1001 (going
away) when it drops a client on purpose for a reconnection test.
"""

import asyncio
import secrets
import ssl
import time
import urllib.parse

import websockets
from websockets.legacy.protocol import WebSocketCommonProtocol
from websockets.legacy.server import WebSocketServerProtocol

WS_PATH = "/en/websocket/message"
SIGNALLING_MARK = 0xE1
CLOSE_REPLACED = 4000
CLOSE_CONFLICT = 4001
CLOSE_BAD_KEY = 4003
CLOSE_GOING_AWAY = 1001
MIN_IDLE_TIMEOUT = 60.0
# Frames of this service stay small; a client that sends more is faulty.
MAX_FRAME = 256 * 1024

DEVICE_TYPES = {"SOFT": 1, "HARD": 2, "DESK": 5}


def device_type_name(code):
    return {1: "SOFT", 2: "HARD"}.get(code, "DESK")


class Account:
    def __init__(self, entry, default_id):
        self.account = str(entry["account"])
        self.password = str(entry.get("password", ""))
        self.user_id = int(entry.get("user_id", default_id))
        self.display_name = str(entry.get("display_name", self.account))
        self.device_type = int(entry.get("device_type", DEVICE_TYPES["DESK"]))
        self.device_id = int(entry.get("device_id", self.user_id + 100000))
        self.ext_id = entry.get("ext_id")
        self.identifier_id = int(entry.get("identifier_id", self.user_id + 200000))

    @property
    def uri(self):
        return "%d@%s" % (self.user_id, device_type_name(self.device_type))


class Session:
    """One login: the security key and, while connected, the websocket."""

    def __init__(self, account, key):
        self.account = account
        self.key = key
        self.ws = None
        self.logged_out = False

    @property
    def uri(self):
        return self.account.uri


class Directory:
    """Accounts and sessions. Used on the loop thread only."""

    def __init__(self, timeline, accounts):
        self._timeline = timeline
        self._accounts = {}
        self._by_uri = {}
        self._sessions = {}
        for index, entry in enumerate(accounts or []):
            self.add_account(entry, 1000 + index)

    def add_account(self, entry, default_id=None):
        if default_id is None:
            default_id = 1000 + len(self._accounts)
        account = Account(entry, default_id)
        self._accounts[account.account] = account
        self._by_uri[account.uri] = account
        return account

    def account(self, name):
        return self._accounts.get(name)

    def account_by_uri(self, uri):
        return self._by_uri.get(uri)

    def account_by_ext_id(self, ext_id):
        for account in self._accounts.values():
            if account.ext_id is not None and str(account.ext_id) == ext_id:
                return account
        return None

    def login(self, name, password):
        account = self._accounts.get(name)
        if account is None or not secrets.compare_digest(account.password.encode(),
                                                          password.encode()):
            return None
        session = Session(account, secrets.token_hex(16))
        self._sessions[session.key] = session
        return session

    def session(self, key):
        session = self._sessions.get(key or "")
        if session is None or session.logged_out:
            return None
        return session

    def session_of_uri(self, uri):
        """The newest live session of the account with that uri."""
        found = None
        for session in self._sessions.values():
            if session.uri == uri and not session.logged_out:
                found = session
        return found

    def logout(self, key):
        session = self._sessions.get(key or "")
        if session is None:
            return False
        session.logged_out = True
        return True


class _Protocol(WebSocketServerProtocol):
    """Records when the client last sent anything, pings included, so the
    idle rule only counts real silence."""

    last_heard = 0.0
    on_ping = None

    async def read_frame(self, max_size):
        frame = await WebSocketCommonProtocol.read_frame(self, max_size)
        self.last_heard = time.monotonic()
        if frame.opcode == 0x9 and self.on_ping is not None:
            self.on_ping(self, bytes(frame.data))
        return frame


class AccessServer:
    """The websocket endpoint. ``handler`` gets ``on_open(session)``,
    ``on_frame(session, bytes)`` and ``on_close(session, code)``."""

    def __init__(self, timeline, directory, handler, host="127.0.0.1", port=0,
                 tls=None, idle_timeout=120.0):
        self._timeline = timeline
        self._directory = directory
        self._handler = handler
        self._host = host
        self._port = port
        self._tls = tls
        self._idle_timeout = max(float(idle_timeout), MIN_IDLE_TIMEOUT)
        self._server = None
        self._connections = set()
        self.port = None

    async def start(self):
        context = None
        if self._tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self._tls["cert"], self._tls["key"])
        self._server = await websockets.serve(
            self._serve, self._host, self._port, ssl=context, create_protocol=_Protocol,
            ping_interval=None, compression=None, max_size=MAX_FRAME, close_timeout=2)
        self.port = self._server.sockets[0].getsockname()[1]
        self._timeline.emit("ws.listen", host=self._host, port=self.port, tls=bool(context))

    @property
    def url(self):
        return "%s://%s:%d" % ("wss" if self._tls else "ws", self._host, self.port)

    async def stop(self):
        if self._server is None:
            return
        for ws in list(self._connections):
            ws.transport.abort()
        self._server.close()
        await self._server.wait_closed()
        self._server = None

    def send(self, session, data: bytes) -> bool:
        ws = session.ws
        if ws is None or not ws.open:
            self._timeline.emit("ws.send_dropped", uri=session.uri, length=len(data))
            return False
        asyncio.ensure_future(self._send(ws, data))
        return True

    async def _send(self, ws, data):
        try:
            await ws.send(data)
        except websockets.ConnectionClosed:
            pass

    async def close_session(self, session, code, reason=""):
        """Closes the session's websocket with ``code``; returns the code
        the client answered with (-1 for none)."""
        ws = session.ws
        if ws is None:
            return -1
        await ws.close(code, reason)
        return ws.close_rcvd.code if ws.close_rcvd is not None else -1

    def drop_session(self, session):
        """Ends the session's TCP connection at once, without a close."""
        ws = session.ws
        if ws is None:
            return False
        ws.transport.abort()
        return True

    async def _serve(self, ws, *unused):
        parsed = urllib.parse.urlsplit(ws.path)
        query = urllib.parse.parse_qs(parsed.query)
        key = (query.get("securityKey") or [""])[0]
        session = self._directory.session(key)
        peer = ws.remote_address
        self._timeline.emit("ws.open", path=parsed.path, peer="%s:%d" % peer[:2],
                            sigver=(query.get("sigver") or [""])[0],
                            uri=session.uri if session else None)
        if parsed.path != WS_PATH or session is None:
            self._timeline.emit("ws.refused", reason="path" if parsed.path != WS_PATH else "key",
                                code=CLOSE_BAD_KEY)
            await ws.close(CLOSE_BAD_KEY, "invalid security key")
            return
        self._connections.add(ws)
        ws.last_heard = time.monotonic()
        ws.on_ping = lambda _ws, data: self._timeline.emit(
            "ws.ping", uri=session.uri, length=len(data))
        previous = session.ws
        session.ws = ws
        if previous is not None and previous.open:
            self._timeline.emit("ws.replaced", uri=session.uri, code=CLOSE_REPLACED)
            asyncio.ensure_future(previous.close(CLOSE_REPLACED, "replaced"))
        self._handler.on_open(session)
        idle = asyncio.ensure_future(self._watch_idle(ws, session))
        try:
            async for message in ws:
                if isinstance(message, str):
                    self._timeline.emit("ws.text_ignored", uri=session.uri, length=len(message))
                    continue
                if not message:
                    continue
                if message[0] != SIGNALLING_MARK:
                    self._timeline.emit("ws.frame_ignored", uri=session.uri, first_byte=message[0],
                                        length=len(message))
                    continue
                try:
                    self._handler.on_frame(session, bytes(message))
                except Exception as error:  # one bad frame must not end the session
                    self._timeline.emit("error", where="signalling", error=repr(error))
        except websockets.ConnectionClosed:
            pass
        finally:
            idle.cancel()
            self._connections.discard(ws)
            code = ws.close_rcvd.code if ws.close_rcvd is not None else -1
            sent = ws.close_sent.code if ws.close_sent is not None else -1
            current = session.ws is ws
            if current:
                session.ws = None
            self._timeline.emit("ws.closed", uri=session.uri, code=code, sent=sent,
                                current=current)
            if current:
                self._handler.on_close(session, code)

    async def _watch_idle(self, ws, session):
        while ws.open:
            left = ws.last_heard + self._idle_timeout - time.monotonic()
            if left > 0:
                await asyncio.sleep(left)
                continue
            self._timeline.emit("ws.idle_close", uri=session.uri, idle=self._idle_timeout)
            await ws.close(1000, "idle")
            return
