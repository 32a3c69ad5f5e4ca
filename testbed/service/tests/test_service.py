"""The service as one program: its life (ready file, SIGTERM, a start that
fails) and the wiring of signalling, relay and conference control, seen by
scripted clients on the websocket and on their media ports."""

import asyncio
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import PYTHON, SERVICE_DIR, RestClient, ServiceProcess, WsClient  # noqa: E402

ACCOUNTS = [{"account": "s%d" % i, "password": "pw", "user_id": 4000 + i} for i in range(1, 4)]


class LifeTest(unittest.TestCase):
    def test_sigterm_closes_every_port_and_exits_0(self):
        service = ServiceProcess({"accounts": ACCOUNTS})
        ports = [service.ready[k] for k in ("rest_port", "ws_port", "admin_port")]
        for port in ports:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        mark = service.mark
        self.assertEqual(service.stop(), 0)
        kinds = service.kinds(mark)
        self.assertIn("service.signal", kinds)
        self.assertEqual(kinds[-2:], ["service.stopped", "eof"])
        for port in ports:
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_a_start_that_fails_says_why_and_exits_1(self):
        with tempfile.TemporaryDirectory() as folder:
            config = os.path.join(folder, "config.json")
            with open(config, "w") as f:
                json.dump({"tls": {"cert": os.path.join(folder, "missing.pem"),
                                   "key": os.path.join(folder, "missing.key")}}, f)
            ready = os.path.join(folder, "ready.json")
            run = subprocess.run([PYTHON, os.path.join(SERVICE_DIR, "vesk_service.py"), "--config", config,
                                  "--ready-file", ready], capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 1)
            events = [json.loads(line) for line in run.stdout.splitlines()]
            self.assertEqual(events[-1]["kind"], "service.failed")
            self.assertFalse(os.path.exists(ready))


def control_datagram(call_id, channel, payload, seq):
    """RTP on the camera-control channel as a client sends it: header,
    payload, the payload tag over the call id, the channel trailer."""
    body = struct.pack("!BBHII", 0x80, 100, seq, 0, 0x1234) + payload
    body += hashlib.sha1(body + call_id.encode()).digest()[:4]
    x = ((~seq) & 0xFFFF) + ((~channel) & 0xFFFF)
    check = ((x & 0xFFFF) + (x >> 16)) & 0xFFFF
    return body + struct.pack("!HH", check, channel)


class WiringTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.service = await asyncio.to_thread(
            ServiceProcess, {"accounts": ACCOUNTS, "conferences": [{"number": "9300"}]})
        self.addCleanup(self.service.stop)
        self.rest = RestClient(self.service)

    async def test_control_channel_reaches_conference_control_and_back(self):
        service = self.service
        clients = []
        for i in (1, 2):
            key = await asyncio.to_thread(self.rest.login, "s%d" % i, "pw")
            ws = await WsClient(service, key, "%d@DESK" % (4000 + i)).connect()
            self.addAsyncCleanup(ws.close)
            mark = service.mark
            await ws.send("OFFER", "SUB_INVITE", "wire-%d" % i, "9300@CONFNO", sdp=ws.offer_sdp())
            await ws.expect("NOTIFY", "SUB_TRYING")
            answer = await ws.expect("ANSWER", "SUB_INVITE")
            join = await service.wait_kind_async("conf.join", mark, uri=ws.uri)
            self.assertIsNotNone(await service.wait_kind_async("control.join", mark, pid=join["pid"]))
            fecc = [m for m in ws.m.sdp_of(answer).medias if m.mediaType == ws.m.d.PeopleFecc][0]
            clients.append((ws, join["pid"], fecc))
        ws, pid, fecc = clients[0]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.settimeout(5)
        mark = service.mark
        # A fragment of a type no client sends: the control side
        # acknowledges it, and the acknowledgement comes back on the channel.
        udp.sendto(control_datagram("wire-1", fecc.rtpchannelId, bytes([0, 1, 0, 31 << 3 | 2]), 7),
                   ("127.0.0.1", fecc.rtpPort))
        self.assertIsNotNone(await service.wait_kind_async("control.channel_up", mark, pid=pid))
        data, sender = await asyncio.to_thread(udp.recvfrom, 2048)
        self.assertEqual(sender[1], fecc.rtpPort)
        self.assertEqual(data[0] >> 6, 2)
        # The bye takes the participant out of the control side as well.
        mark = service.mark
        await ws.send("BYE", "SUB_BYE", "wire-1", "9300@CONFNO", status="STATE:200")
        self.assertIsNotNone(await service.wait_kind_async("control.leave", mark, pid=pid))
        self.assertIsNotNone(await service.wait_kind_async("relay.participant_removed", mark, pid=pid))


if __name__ == "__main__":
    unittest.main()
