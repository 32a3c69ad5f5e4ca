"""The websocket access channel: the handshake over TLS with a session's
key, pings, the close codes that do and do not end the client's
reconnection, replacement by a newer connection, and the idle rule."""

import asyncio
import io
import os
import shutil
import sys
import tempfile
import time
import unittest
from unittest import mock

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import RestClient, ServiceProcess, WsClient, make_tls  # noqa: E402
import access  # noqa: E402
from timeline import Timeline  # noqa: E402

CONFIG = {"accounts": [{"account": "a%d" % i, "password": "pw", "user_id": 3000 + i} for i in range(1, 6)]}


def setUpModule():
    global TLS_DIR, TLS, SERVICE, REST
    TLS_DIR = tempfile.mkdtemp(prefix="vesk-access-tls-")
    TLS = make_tls(TLS_DIR)
    SERVICE = ServiceProcess(CONFIG, TLS)
    REST = RestClient(SERVICE)


def tearDownModule():
    errors = SERVICE.errors()
    code = SERVICE.stop()
    if errors:
        raise AssertionError("faults caught by the service: %r" % errors)
    shutil.rmtree(TLS_DIR, ignore_errors=True)
    if code != 0:
        raise AssertionError("service exit code %d" % code)


class AccessTest(unittest.IsolatedAsyncioTestCase):
    async def connect(self, i, path="/en/websocket/message", key=None):
        key = key or REST.login("a%d" % i, "pw")
        client = await WsClient(SERVICE, key, "%d@DESK" % (3000 + i)).connect(path)
        self.addAsyncCleanup(client.close)
        return client

    async def test_session_over_tls_answers_pings(self):
        self.assertTrue(SERVICE.ready["access_server"].startswith("wss://127.0.0.1:"))
        mark = SERVICE.mark
        client = await self.connect(1)
        opened = await SERVICE.wait_kind_async("ws.open", mark, uri="3001@DESK")
        self.assertEqual(opened["sigver"], "2.1")
        pong = await client.ws.ping(b"keep")
        await asyncio.wait_for(pong, 5)
        self.assertIsNotNone(await SERVICE.wait_kind_async("ws.ping", mark, uri="3001@DESK"))

    async def test_refused_connections_get_a_final_close_code(self):
        cases = {"unknown key": dict(key="not-a-key"), "other path": dict(path="/en/websocket/other")}
        for name, options in cases.items():
            with self.subTest(name):
                client = await self.connect(2, **options)
                kind, code = await client.recv()
                self.assertEqual((kind, code), ("closed", access.CLOSE_BAD_KEY))

    async def test_newer_connection_replaces_the_older(self):
        key = REST.login("a3", "pw")
        first = await self.connect(3, key=key)
        await self.connect(3, key=key)
        self.assertEqual(await first.recv(), ("closed", access.CLOSE_REPLACED))

    async def test_close_codes_chosen_by_the_admin(self):
        # 1001 asks the client to reconnect, 4001 ends its channel; the
        # service reports what the client answered.
        for code in (1001, 4001):
            with self.subTest(code=code):
                client = await self.connect(4)
                answer = await asyncio.to_thread(SERVICE.admin, op="ws_close", uri="3004@DESK", code=code)
                self.assertEqual(answer, {"ok": True, "answered": code})
                self.assertEqual(await client.recv(), ("closed", code))
        client = await self.connect(5)
        mark = SERVICE.mark
        self.assertTrue((await asyncio.to_thread(SERVICE.admin, op="ws_drop", uri="3005@DESK"))["ok"])
        # A dropped connection ends without a close frame.
        self.assertEqual(await client.recv(), ("closed", 1006))
        self.assertEqual((await SERVICE.wait_kind_async("ws.closed", mark, uri="3005@DESK"))["code"], -1)


class IdleTest(unittest.IsolatedAsyncioTestCase):
    """The idle rule in process, with its floor lowered so that the test
    takes seconds, not minutes."""

    async def asyncSetUp(self):
        self.timeline = Timeline(stream=io.StringIO())
        self.timeline.keep_history()
        directory = access.Directory(self.timeline, [{"account": "x", "password": "p"}])
        self.session = directory.login("x", "p")
        handler = mock.Mock()
        with mock.patch.object(access, "MIN_IDLE_TIMEOUT", 1.0):
            self.server = access.AccessServer(self.timeline, directory, handler, idle_timeout=1.0)
        await self.server.start()
        self.addAsyncCleanup(self.server.stop)

    async def test_pings_keep_the_connection_and_silence_ends_it(self):
        url = "%s%s?securityKey=%s" % (self.server.url, access.WS_PATH, self.session.key)
        ws = await websockets.connect(url, ping_interval=None)
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            await asyncio.wait_for(await ws.ping(), 2)
            await asyncio.sleep(0.2)   # the client's ping cadence, not a wait for the server
        self.assertTrue(ws.open)
        closed = await self.timeline.wait_for_async(lambda e: e["kind"] == "ws.idle_close", 5)
        self.assertIsNotNone(closed)
        await ws.wait_closed()
        self.assertEqual(ws.close_code, 1000)

    def test_floor_of_sixty_seconds(self):
        server = access.AccessServer(self.timeline, None, None, idle_timeout=5)
        self.assertEqual(server._idle_timeout, 60.0)


if __name__ == "__main__":
    unittest.main()
