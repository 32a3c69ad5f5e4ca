"""The media relay driven by small scripted UDP clients.

Every expected datagram is built here independently of the relay: the
payload tag is the first four bytes of SHA-1 over the packet followed by the
receiver's call id, and the channel trailer is the 16-bit ones' complement
sum of the complements of bytes 2-3 and the channel id, followed by the id.
Tests wait for datagrams and timeline events with a bound; none sleeps.
"""

import asyncio
import hashlib
import json
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from relay import MediaRelay, UplinkCount  # noqa: E402
from timeline import Timeline  # noqa: E402

WAIT = 5.0
CONF = "conf-1"


def trailer(datagram: bytes, channel: int) -> bytes:
    word = (datagram[2] << 8) | datagram[3]
    x = ((~word) & 0xFFFF) + ((~channel) & 0xFFFF)
    check = ((x & 0xFFFF) + (x >> 16)) & 0xFFFF
    return struct.pack("!HH", check, channel)


def tag(packet: bytes, key: bytes) -> bytes:
    return hashlib.sha1(packet + key).digest()[:4]


def sm3_tag(packet: bytes, key: bytes) -> bytes:
    return hashlib.new("sm3", packet + key).digest()[:4]


def wire(packet: bytes, key: bytes, channel: int, tagger=tag) -> bytes:
    tagged = packet + tagger(packet, key) if key else packet
    return tagged + trailer(tagged, channel)


def rtp(ssrc, seq=1, pt=99, payload=b"\x11\x22\x33\x44\x55", csrcs=(),
        extension=None, padding=0, marker=False, timestamp=0x01020304):
    first = 0x80 | len(csrcs) | (0x10 if extension is not None else 0) \
        | (0x20 if padding else 0)
    head = struct.pack("!BBHII", first, (0x80 if marker else 0) | pt, seq,
                       timestamp, ssrc)
    head += b"".join(struct.pack("!I", c) for c in csrcs)
    if extension is not None:
        head += struct.pack("!HH", 0xBEDE, len(extension) // 4) + extension
    pad = (bytes(padding - 1) + bytes([padding])) if padding else b""
    return head + payload + pad


def flip_bit(data: bytes, index: int) -> bytes:
    return data[:index] + bytes([data[index] ^ 1]) + data[index + 1:]


class _Endpoint(asyncio.DatagramProtocol):
    def __init__(self):
        self.queue = asyncio.Queue()

    def datagram_received(self, data, addr):
        self.queue.put_nowait((data, addr))


class Client:
    """One scripted participant: tags and trails what it sends, sorts what
    it receives by channel id."""

    def __init__(self, pid, call_id, answer):
        self.pid = pid
        self.key = call_id.encode()
        self.answer = answer
        self.relay_addr = (answer["address"], answer["port"])
        self.channels = answer["channels"]
        self.by_channel = {}

    async def open(self):
        loop = asyncio.get_running_loop()
        self.transport, self.endpoint = await loop.create_datagram_endpoint(
            _Endpoint, local_addr=("127.0.0.1", 0))
        return self

    def close(self):
        self.transport.close()

    def cid(self, kind, rtcp=False):
        return self.channels[kind][1 if rtcp else 0]

    def send(self, kind, packet, rtcp=False, tagger=tag):
        self.send_raw(wire(packet, self.key, self.cid(kind, rtcp), tagger))

    def send_raw(self, datagram):
        self.transport.sendto(datagram, self.relay_addr)

    async def recv(self, kind, rtcp=False, skip_reports=True):
        """Next datagram on the channel; the relay's periodic receiver
        reports are skipped unless asked for."""
        cid = self.cid(kind, rtcp)
        queue = self.by_channel.setdefault(cid, [])

        async def next_one():
            while not queue:
                data, _ = await self.endpoint.queue.get()
                self.by_channel.setdefault(
                    struct.unpack("!H", data[-2:])[0], []).append(data)
            return queue.pop(0)

        # The bound holds for the whole wait: the relay's reports, skipped,
        # come more often than that.
        deadline = asyncio.get_running_loop().time() + WAIT
        while True:
            left = deadline - asyncio.get_running_loop().time()
            data = await asyncio.wait_for(next_one(), max(left, 0))
            if rtcp and skip_reports and data[1] == 201:
                continue
            return data

    def pending(self, kind, rtcp=False):
        """Datagrams already received on the channel (nothing waits)."""
        while not self.endpoint.queue.empty():
            data, _ = self.endpoint.queue.get_nowait()
            self.by_channel.setdefault(
                struct.unpack("!H", data[-2:])[0], []).append(data)
        return [d for d in self.by_channel.get(self.cid(kind, rtcp), [])
                if not (rtcp and d[1] == 201)]


class RelayFixture(unittest.IsolatedAsyncioTestCase):
    config = {}

    async def asyncSetUp(self):
        self.sink = open(os.devnull, "w")
        self.timeline = Timeline(stream=self.sink)
        self.timeline.keep_history(100000)
        config = {"address": "127.0.0.1", "key_frame_interval": 0}
        config.update(self.config)
        self.relay = MediaRelay(self.timeline, config)
        await self.relay.start()
        self.clients = []

    async def asyncTearDown(self):
        for client in self.clients:
            client.close()
        await self.relay.stop()
        self.sink.close()

    async def join(self, pid, **kwargs):
        call_id = "call-%d@test" % pid
        answer = self.relay.add_participant(CONF, pid, call_id, **kwargs)
        client = await Client(pid, call_id, answer).open()
        self.clients.append(client)
        return client

    async def event(self, kind, **fields):
        found = await self.timeline.wait_for_async(
            lambda e: e["kind"] == kind
            and all(e.get(k) == v for k, v in fields.items()), WAIT)
        self.assertIsNotNone(found, "no timeline event %s %s" % (kind, fields))
        return found

    async def wait_until(self, condition):
        """Polls a condition of the relay's state, for at most WAIT."""
        deadline = asyncio.get_running_loop().time() + WAIT
        while not condition():
            self.assertLess(asyncio.get_running_loop().time(), deadline,
                            "condition not reached")
            await asyncio.sleep(0.005)

    async def learn(self, client, kind, rtcp=False, digest=tag):
        """Lets the relay learn the client's address on one channel with
        an RTP (or RTCP) keepalive."""
        packet = bytes(16) if rtcp else rtp(0x1000 + client.pid, payload=b"")
        client.send(kind, packet, rtcp=rtcp, tagger=digest)
        await self.event("relay.learned", pid=client.pid,
                         channel=client.cid(kind, rtcp))


def expected_forward(packet, out_ssrc, csrc, key, channel, tagger=tag):
    """What a receiver must get for ``packet``: one CSRC (the sender's
    participant id), the receiver's SSRC, all the rest unchanged, tagged
    with the receiver's key and trailed with its channel id."""
    count = packet[0] & 0x0F
    head = bytes([(packet[0] & 0xF0) | 1]) + packet[1:8]
    rewritten = head + struct.pack("!II", out_ssrc, csrc) + packet[12 + 4 * count:]
    return wire(rewritten, key, channel, tagger)


class RelayForwardingTest(RelayFixture):
    async def test_a_burst_waits_in_the_socket_while_the_loop_is_busy(self):
        """1000 datagrams of 1200 bytes sent while the relay's loop cannot
        read (a loaded machine) all reach the relay once it reads again."""
        with open("/proc/sys/net/core/rmem_max") as f:
            if int(f.read()) < 4 << 20:
                self.skipTest("the system caps receive buffers lower")
        client = await self.join(64)
        part = self.relay._conferences[CONF][64]
        junk = b"\x01" * 1200  # no channel: counted as a drop on reading
        client.send_raw(junk)
        await self.wait_until(lambda: part.stats["drops"].get("no_channel") == 1)
        for _ in range(1000):  # the loop reads nothing until the next await
            client.send_raw(junk)
        await self.wait_until(lambda: part.stats["drops"].get("no_channel") == 1001)

    async def test_audio_rewritten_and_retagged_for_each_receiver(self):
        a = await self.join(64)
        b = await self.join(128, audio_ssrcs=[1000, 1001, 1002])
        c = await self.join(192)
        for client in (b, c):
            await self.learn(client, "audio")

        cases = [
            # (sender SSRC, packet) - extension and padding travel untouched,
            # a CSRC of the sender's is replaced by its participant id.
            rtp(0xA0A0, seq=7, extension=b"\x01\x02\x03\x04\x05\x06\x07\x08",
                padding=3, marker=True),
            rtp(0xA0A0, seq=8, csrcs=(77,), payload=b"x" * 300),
        ]
        for packet in cases:
            a.send("audio", packet)
            got_b = await b.recv("audio")
            self.assertEqual(got_b, expected_forward(packet, 1000, 64, b.key,
                                                     b.cid("audio")))
            got_c = await c.recv("audio")
            # Without an announced block the sender's SSRC stays.
            self.assertEqual(got_c, expected_forward(packet, 0xA0A0, 64, c.key,
                                                     c.cid("audio")))

        # A second sender takes the receiver's next SSRC; the first keeps its.
        await self.learn(a, "audio")
        packet = rtp(0xC0C0, seq=1)
        c.send("audio", packet)
        self.assertEqual(await b.recv("audio"),
                         expected_forward(packet, 1001, 192, b.key, b.cid("audio")))
        self.assertEqual(await a.recv("audio"),
                         expected_forward(packet, 0xC0C0, 192, a.key, a.cid("audio")))
        packet = rtp(0xA0A0, seq=9)
        a.send("audio", packet)
        self.assertEqual(await b.recv("audio"),
                         expected_forward(packet, 1000, 64, b.key, b.cid("audio")))
        await c.recv("audio")
        # Nobody hears himself.
        counters = self.relay.counters()[CONF]
        self.assertEqual(counters[64]["out"]["audio"][0], 1)
        # Three packets and the keepalive that taught the address.
        self.assertEqual(counters[64]["in"]["audio"][0], 4)
        self.assertEqual({ssrc: v[0] for ssrc, v in counters[128]["streams_out"].items()},
                         {1000: 3, 1001: 1})

    async def test_the_conference_is_told_one_speaker(self):
        # 64, 128 and 192 all mark their audio as speech at one level, as
        # clients do: everyone is told of one speaker, the first heard (64),
        # not three taking turns, until 192 has been 6 dB louder for two
        # seconds. The speaker is told of the first it heard of the others.
        clients = {pid: await self.join(pid) for pid in (64, 128, 192, 256)}
        for client in clients.values():
            await self.learn(client, "audio")
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        seq = [0]

        def voiced(pid, db):
            # The audio extension's first byte holds the speech mark, its
            # second the frame's energy.
            packet = bytearray(rtp(0xA000 + pid, seq=seq[0], extension=bytes(4)))
            packet[12:14] = bytes([0x90, db])
            return bytes(packet)

        async def round_of(levels):
            """One 20-ms packet of each sender; the senders each receiver
            got marked."""
            marked = {pid: set() for pid in clients}
            for pid in (64, 128, 192):
                seq[0] += 1
                clients[pid].send("audio", voiced(pid, levels[pid]))
                for receiver in clients:
                    if receiver == pid:
                        continue
                    data = await clients[receiver].recv("audio")
                    self.assertEqual(struct.unpack_from("!I", data, 12)[0], pid)
                    if data[16] & 0x80:
                        marked[receiver].add(pid)
                    # The rest of the byte and the energy go as they came.
                    self.assertEqual((data[16] & 0x7F, data[17]), (0x10, levels[pid]))
            clock[0] += 0.02
            return marked

        before = {64: {128}, 128: {64}, 192: {64}, 256: {64}}
        for _ in range(60):
            self.assertEqual(await round_of({64: 60, 128: 60, 192: 60}), before)
        shown = []
        for _ in range(150):
            shown.append(await round_of({64: 60, 128: 60, 192: 66}))
        # The takeover after two seconds of the louder voice, for everyone
        # at once (in the round it comes, 192's packet is the first marked
        # after 64's), then kept; 192 is shown the speaker before it.
        first = next(i for i, m in enumerate(shown) if 192 in m[256])
        self.assertGreater(first, 95)
        self.assertLess(first, 115)
        self.assertEqual([m for m in shown[:first] if m != before], [])
        self.assertTrue(all(m == {64: {192}, 128: {192}, 192: {64}, 256: {192}} for m in shown[first + 1:]))

    async def test_tag_digest_follows_the_conference(self):
        a = await self.join(64, digest="sm3")
        b = await self.join(128, digest="sm3")
        await self.learn(b, "audio", digest=sm3_tag)
        packet = rtp(0x51, seq=3)
        a.send("audio", packet, tagger=sm3_tag)
        self.assertEqual(await b.recv("audio"),
                         expected_forward(packet, 0x51, 64, b.key, b.cid("audio"),
                                          tagger=sm3_tag))
        # A SHA-1 tag does not pass in an SM3 conference.
        a.send("audio", packet)
        await self.event("relay.drop", pid=64, reason="tag")

    async def test_audio_block_full_and_slot_freed_on_leave(self):
        receiver = await self.join(64, audio_ssrcs=[500])
        first = await self.join(128)
        second = await self.join(192)
        await self.learn(receiver, "audio")
        first.send("audio", rtp(1))
        await receiver.recv("audio")
        second.send("audio", rtp(2))
        await self.event("relay.drop", pid=64, reason="no_audio_slot")
        self.relay.remove_participant(CONF, 128)
        packet = rtp(2, seq=2)
        second.send("audio", packet)
        self.assertEqual(await receiver.recv("audio"),
                         expected_forward(packet, 500, 192, receiver.key,
                                          receiver.cid("audio")))

    async def test_refused_datagrams(self):
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(b, "audio")
        good = rtp(5, payload=b"ok")
        cid = a.cid("audio")
        unauthenticated = [
            ("tag", wire(good, b.key, cid)),              # someone else's key
            ("tag", flip_bit(wire(good, a.key, cid), 5)),  # one bit changed
            ("no_channel", good + tag(good, a.key) + b"\0\0\0\0"),
            ("unknown_channel", wire(good, a.key, 4000)),
            ("short", b"\x80\x63\x00"),
        ]
        malformed = [
            ("malformed_rtp", wire(rtp(5, csrcs=(1, 2)), a.key, cid)),
            # Extension longer than the packet.
            ("malformed_rtp", wire(b"\x90" + good[1:12] + b"\xbe\xde\x00\x09", a.key, cid)),
        ]
        for cases in (unauthenticated, malformed):
            for reason, datagram in cases:
                with self.subTest(reason=reason):
                    since = self.timeline.seq
                    a.send_raw(datagram)
                    found = await self.timeline.wait_for_async(
                        lambda e: e["kind"] == "relay.drop" and e["pid"] == 64
                        and e["reason"] == reason, WAIT, since)
                    self.assertIsNotNone(found)
            if cases is unauthenticated:
                # Nothing unauthenticated teaches the relay an address.
                self.assertIsNone(self.timeline.wait_for(
                    lambda e: e["kind"] == "relay.learned" and e["pid"] == 64, 0))
        a.send("audio", good)
        self.assertEqual(await b.recv("audio"),
                         expected_forward(good, 5, 64, b.key, b.cid("audio")))
        self.assertEqual(len(b.pending("audio")), 0)

    async def test_video_only_where_requested_and_feedback_mapped_back(self):
        a = await self.join(64)
        b = await self.join(128, video_ssrc=200000)
        c = await self.join(192)
        for client in (a, b, c):
            await self.learn(client, "audio")
            await self.learn(client, "video")
        await self.learn(a, "video", rtcp=True)

        video = rtp(0xB0B0, seq=100, pt=106, payload=b"\x65" + b"v" * 50)
        a.send("video", video)
        await self.event("relay.stream", pid=64, media="video", ssrc=0xB0B0)
        # Audio sent after it arrives while the video went nowhere.
        a.send("audio", rtp(1))
        await b.recv("audio")
        await c.recv("audio")
        self.assertEqual(b.pending("video") + c.pending("video"), [])

        self.relay.set_video_request(CONF, 128, 64, True)
        fir = await a.recv("video", rtcp=True)
        relay_ssrc = a.answer["relay_ssrc"]
        self.assertEqual(fir, wire(struct.pack("!BBHIIIB3x", 0x84, 206, 4,
                                               relay_ssrc, 0, 0xB0B0, 0),
                                   a.key, a.cid("video", True)))
        self.relay.set_video_request(CONF, 192, 64, True, receiver_ssrc=7777)
        await a.recv("video", rtcp=True)

        video = rtp(0xB0B0, seq=101, pt=106, payload=b"\x41" + b"w" * 900)
        a.send("video", video)
        self.assertEqual(await b.recv("video"),
                         expected_forward(video, 200000, 64, b.key, b.cid("video")))
        self.assertEqual(await c.recv("video"),
                         expected_forward(video, 7777, 64, c.key, c.cid("video")))
        # Another of the sender's streams is not what was asked for.
        a.send("video", rtp(0xB0B1, seq=5, pt=106))

        # Receiver feedback about the stream it knows as 7777 goes back to
        # the sender about its own SSRC, with the relay as reporter.
        c_ssrc = 0x0C0C0C0C
        nack = struct.pack("!BBHIIHH", 0x81, 205, 3, c_ssrc, 7777, 101, 0x0003)
        c.send("video", nack, rtcp=True)
        self.assertEqual(await a.recv("video", rtcp=True),
                         wire(struct.pack("!BBHIIHH", 0x81, 205, 3, relay_ssrc,
                                          0xB0B0, 101, 0x0003),
                              a.key, a.cid("video", True)))
        retrans = struct.pack("!BBHIIB", 0x8F, 206, 4, c_ssrc, 7777, 4) \
            + b"\x00\x65\x00\x00\x00\x00\x00"
        c.send("video", retrans, rtcp=True)
        self.assertEqual(await a.recv("video", rtcp=True),
                         wire(struct.pack("!BBHIIB", 0x8F, 206, 4, relay_ssrc,
                                          0xB0B0, 4) + retrans[13:],
                              a.key, a.cid("video", True)))
        # Picture loss and full-intra requests become our own FIR; a
        # report in the same compound packet is consumed.
        report = struct.pack("!BBHI", 0x80, 201, 1, c_ssrc)
        pli = struct.pack("!BBHII", 0x81, 206, 2, c_ssrc, 7777)
        firq = struct.pack("!BBHIIIB3x", 0x84, 206, 4, c_ssrc, 0, 200000, 9)
        for compound, seq in ((report + pli, 2), (firq, 3)):
            (c if compound is not firq else b).send("video", compound, rtcp=True)
            self.assertEqual(await a.recv("video", rtcp=True),
                             wire(struct.pack("!BBHIIIB3x", 0x84, 206, 4,
                                              relay_ssrc, 0, 0xB0B0, seq),
                                  a.key, a.cid("video", True)))
        # Feedback about a stream the relay never sent is not passed on.
        c.send("video", struct.pack("!BBHIIHH", 0x81, 205, 3, c_ssrc, 4242, 1, 0),
               rtcp=True)
        await self.event("relay.drop", pid=192, reason="feedback_unmapped")

        self.relay.set_video_request(CONF, 128, 64, False)
        video = rtp(0xB0B0, seq=102, pt=106)
        a.send("video", video)
        self.assertEqual(await c.recv("video"),
                         expected_forward(video, 7777, 64, c.key, c.cid("video")))
        self.assertEqual(b.pending("video"), [])
        self.assertEqual(c.pending("video"), [])

        # The sender information of a video report reaches the receiver
        # about the SSRC it knows the stream by (the common time base for
        # lip sync), and no longer one that asked the stream off; the
        # receiver's blocks about video stay at the relay.
        for client in (b, c):
            await self.learn(client, "video", rtcp=True)
        info = bytes(range(20))
        a.send("video", struct.pack("!BBHI", 0x80, 200, 6, 0xB0B0) + info, rtcp=True)
        self.assertEqual(await c.recv("video", rtcp=True),
                         wire(struct.pack("!BBHI", 0x80, 200, 6, 7777) + info,
                              c.key, c.cid("video", True)))
        reports = self.relay.counters()[CONF][192]["in"]["video_rtcp"][0]
        c.send("video", struct.pack("!BBHII", 0x81, 201, 7, c_ssrc, 7777) + bytes(20), rtcp=True)
        await self.wait_until(lambda: self.relay.counters()[CONF][192]["in"]["video_rtcp"][0] > reports)
        self.assertEqual(a.pending("video", rtcp=True), [])
        self.assertEqual(b.pending("video", rtcp=True), [])
        # The counters tell each receiver's feedback apart, the bench's
        # requests per second.
        self.assertEqual(self.relay.counters()[CONF][192]["feedback"],
                         {"nack": 2, "retrans": 1, "pli": 1})
        self.assertEqual(self.relay.counters()[CONF][128]["feedback"], {"fir": 1})

    async def test_audio_reports_and_redundancy_requests_cross_the_relay(self):
        a = await self.join(64)
        b = await self.join(128, audio_ssrcs=[500])
        for client in (a, b):
            await self.learn(client, "audio")
            await self.learn(client, "audio", rtcp=True)
            await self.learn(client, "video", rtcp=True)
        a.send("audio", rtp(0xA0A0, seq=7))
        await b.recv("audio")
        relay_a = a.answer["relay_ssrc"]
        relay_b = b.answer["relay_ssrc"]
        info = bytes(range(20))  # NTP, RTP time, packet and octet counts
        block = bytes(range(100, 120))  # loss, highest number, jitter, LSR, DLSR

        # The sender's report reaches the receiver about the SSRC it knows
        # (without the sender's own report blocks); a report about a video
        # stream nobody receives goes nowhere.
        a.send("video", struct.pack("!BBHI", 0x80, 200, 6, 0xB0B0) + info, rtcp=True)
        a.send("audio", struct.pack("!BBHI", 0x81, 200, 12, 0xA0A0) + info
               + struct.pack("!I", 0x5555) + block, rtcp=True)
        self.assertEqual(await b.recv("audio", rtcp=True),
                         wire(struct.pack("!BBHI", 0x80, 200, 6, 500) + info,
                              b.key, b.cid("audio", True)))
        # The receiver's block about that stream goes back to the sender
        # about its own SSRC; a block about an unknown SSRC goes nowhere.
        b.send("audio", struct.pack("!BBHI", 0x82, 201, 13, 0x0B0B)
               + struct.pack("!I", 4242) + block + struct.pack("!I", 500) + block,
               rtcp=True)
        self.assertEqual(await a.recv("audio", rtcp=True, skip_reports=False),
                         wire(struct.pack("!BBHII", 0x81, 201, 7, relay_a, 0xA0A0) + block,
                              a.key, a.cid("audio", True)))
        # A redundancy request goes to the sender, its answer to the receiver.
        request = struct.pack("!BBHII", 0x8F, 206, 3, 0x0B0B, 500) + bytes([0, 1, 2, 3])
        b.send("audio", request, rtcp=True)
        self.assertEqual(await a.recv("audio", rtcp=True),
                         wire(struct.pack("!BBHII", 0x8F, 206, 3, relay_a, 0xA0A0) + request[12:],
                              a.key, a.cid("audio", True)))
        answer = struct.pack("!BBHII", 0x8F, 206, 3, 0x0A0A, 0xA0A0) + bytes([1, 1, 2, 3])
        a.send("audio", answer, rtcp=True)
        self.assertEqual(await b.recv("audio", rtcp=True),
                         wire(struct.pack("!BBHII", 0x8F, 206, 3, relay_b, 500) + answer[12:],
                              b.key, b.cid("audio", True)))
        self.assertEqual(self.relay.counters()[CONF][128]["feedback"].get("arr"), 1)
        self.assertEqual(self.relay.counters()[CONF][64]["feedback"].get("arr_answer"), 1)
        self.assertEqual(b.pending("video", rtcp=True), [])

    async def test_content_reaches_every_other_participant(self):
        a = await self.join(64)
        b = await self.join(128, video_ssrc=200000)
        c = await self.join(192)
        ids = set()
        for client in (a, b, c):
            ids.update(cid for pair in client.channels.values() for cid in pair)
            for kind in ("content_video", "content_audio"):
                await self.learn(client, kind)
        self.assertEqual(len(ids), 3 * 12, "channel ids must not repeat")
        await self.learn(a, "content_video", rtcp=True)

        # No stream request is needed; content video goes on the SSRC the
        # receiver named, else like content audio on the sender's.
        self.relay.set_content_request(CONF, 128, 64, True, receiver_ssrc=9000)
        for kind, packet in (("content_video", rtp(0xC0C0, seq=7, pt=106, payload=b"\x65" + b"s" * 80)),
                             ("content_audio", rtp(0xCA, seq=3, pt=99))):
            with self.subTest(kind=kind):
                a.send(kind, packet)
                ssrc = struct.unpack_from("!I", packet, 8)[0]
                for receiver, out_ssrc in ((b, 9000 if kind == "content_video" else ssrc), (c, ssrc)):
                    self.assertEqual(await receiver.recv(kind),
                                     expected_forward(packet, out_ssrc, 64, receiver.key, receiver.cid(kind)))
                self.assertEqual(a.pending(kind), [])
                self.assertEqual(b.pending("video") + b.pending("audio"), [])

        # A receiver's picture-loss request and NACK reach the sharer on its
        # content RTCP channel, as does the key frame a late request needs.
        relay_ssrc = a.answer["relay_ssrc"]
        b.send("content_video", struct.pack("!BBHII", 0x81, 206, 2, 0x0B0B, 9000), rtcp=True)
        self.assertEqual(await a.recv("content_video", rtcp=True),
                         wire(struct.pack("!BBHIIIB3x", 0x84, 206, 4, relay_ssrc, 0, 0xC0C0, 0),
                              a.key, a.cid("content_video", True)))
        c.send("content_video", struct.pack("!BBHIIHH", 0x81, 205, 3, 0x0C0C, 0xC0C0, 7, 0), rtcp=True)
        self.assertEqual(await a.recv("content_video", rtcp=True),
                         wire(struct.pack("!BBHIIHH", 0x81, 205, 3, relay_ssrc, 0xC0C0, 7, 0),
                              a.key, a.cid("content_video", True)))
        self.relay.set_content_request(CONF, 192, 64, True, receiver_ssrc=9100)
        self.assertEqual(await a.recv("content_video", rtcp=True),
                         wire(struct.pack("!BBHIIIB3x", 0x84, 206, 4, relay_ssrc, 0, 0xC0C0, 1),
                              a.key, a.cid("content_video", True)))
        self.assertEqual(a.pending("video", rtcp=True), [])

    async def test_key_frame_asked_when_video_starts_after_request(self):
        a = await self.join(64)
        await self.join(128)
        await self.learn(a, "video", rtcp=True)
        self.relay.set_video_request(CONF, 128, 64, True)
        await self.event("relay.key_frame_deferred", pid=64)
        a.send("video", rtp(0xD0, pt=106))
        self.assertEqual(await a.recv("video", rtcp=True),
                         wire(struct.pack("!BBHIIIB3x", 0x84, 206, 4,
                                          a.answer["relay_ssrc"], 0, 0xD0, 0),
                              a.key, a.cid("video", True)))

    async def test_a_new_stream_announced_replaces_the_old_one(self):
        # A sender moving to another resolution starts a new stream: it is
        # forwarded, and key-frame requests and rate bounds follow it.
        a = await self.join(64)
        b = await self.join(128, video_ssrc=200000)
        for client in (a, b):
            await self.learn(client, "video")
        await self.learn(a, "video", rtcp=True)
        a.send("video", rtp(0xB0B0, seq=1, pt=106))
        await self.event("relay.stream", pid=64, ssrc=0xB0B0)
        self.relay.set_video_request(CONF, 128, 64, True)
        await a.recv("video", rtcp=True)
        a.send("video", rtp(0xB0B0, seq=2, pt=106))
        await b.recv("video")
        self.relay.set_video_assignment(CONF, 64, [0xB0B1])
        await self.event("relay.stream", pid=64, ssrc=0xB0B1)
        pli = struct.pack("!BBHII", 0x81, 206, 2, 0x0B0B0B0B, 200000)

        async def key_frame_asked(seq):
            self.assertEqual(await a.recv("video", rtcp=True),
                             wire(struct.pack("!BBHIIIB3x", 0x84, 206, 4,
                                              a.answer["relay_ssrc"], 0, 0xB0B1, seq),
                                  a.key, a.cid("video", True)))

        # Asked before anything of the new stream reached the receiver, and
        # after.
        b.send("video", pli, rtcp=True)
        await key_frame_asked(0)
        video = rtp(0xB0B1, seq=7, pt=106, payload=b"\x65" + b"k" * 40)
        a.send("video", video)
        self.assertEqual(await b.recv("video"),
                         expected_forward(video, 200000, 64, b.key, b.cid("video")))
        b.send("video", pli, rtcp=True)
        await key_frame_asked(1)

    async def test_a_key_frame_asked_of_a_stopped_stream_waits_for_its_video(self):
        # A sender whose rate left no room for a picture stops its video
        # and has no stream to give a key frame of: the request waits until
        # the stream comes back; a new stream in its place begins with a
        # key frame of its own and is not asked for another.
        a = await self.join(64)
        b = await self.join(128, video_ssrc=200000)
        for client in (a, b):
            await self.learn(client, "video")
        await self.learn(a, "video", rtcp=True)
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        self.relay.set_video_request(CONF, 128, 64, True)
        pli = struct.pack("!BBHII", 0x81, 206, 2, 0x0B0B0B0B, 200000)

        def fir(ssrc, seq):
            return wire(struct.pack("!BBHIIIB3x", 0x84, 206, 4, a.answer["relay_ssrc"], 0, ssrc, seq),
                        a.key, a.cid("video", True))

        async def stops():
            seq = self.timeline.seq
            clock[0] += 1.5
            b.send("video", pli, rtcp=True)
            found = await self.timeline.wait_for_async(
                lambda e: e["kind"] == "relay.key_frame_deferred" and e["reason"] == "stream silent",
                WAIT, since=seq)
            self.assertIsNotNone(found)

        a.send("video", rtp(0xB0B0, seq=1, pt=106))
        self.assertEqual(await a.recv("video", rtcp=True), fir(0xB0B0, 0))
        await b.recv("video")
        await stops()
        a.send("video", rtp(0xB0B0, seq=2, pt=106))
        self.assertEqual(await a.recv("video", rtcp=True), fir(0xB0B0, 1))
        await b.recv("video")
        await stops()
        seq = self.timeline.seq
        self.relay.set_video_assignment(CONF, 64, [0xB0B1])
        a.send("video", rtp(0xB0B1, seq=1, pt=106))
        await b.recv("video")
        self.assertEqual([e for e in self.timeline.history()
                          if e["kind"] == "relay.key_frame" and e["seq"] > seq], [])

    async def test_keepalives_end_at_relay(self):
        a = await self.join(64)
        b = await self.join(128)
        # The receive side's bare keepalive (no tag, no trailer) gives a
        # first address; a later one from elsewhere changes nothing.
        b.send_raw(bytes(12))
        await self.event("relay.learned", pid=128, channel=None)
        intruder = await Client(0, "", b.answer).open()
        self.clients.append(intruder)
        intruder.send_raw(rtp(1, payload=b""))
        intruder.send_raw(b"\0")  # marks that the keepalive was handled
        await self.event("relay.drop", pid=128, reason="short")
        self.assertEqual(self.relay.counters()[CONF][128]["in"]["keepalive_bare"][0], 2)
        a.send("audio", rtp(9, payload=b""))
        # The stages' zero keepalive travels tagged and trailed on every
        # media channel and is no malformed packet.
        for kind in ("audio", "video", "fecc"):
            a.send(kind, bytes(12))
        await self.wait_until(
            lambda: self.relay.counters()[CONF][64]["in"].get("keepalive", [0])[0] == 4)
        self.assertEqual(self.relay.counters()[CONF][64]["drops"], {})
        packet = rtp(9, seq=2)
        a.send("audio", packet)
        self.assertEqual(await b.recv("audio"),
                         expected_forward(packet, 9, 64, b.key, b.cid("audio")))
        self.assertEqual(b.pending("audio"), [])
        self.assertTrue(intruder.endpoint.queue.empty())


def private_datagram(seq, flags=0, payload=b"\x80\x62\x00\x07private media"):
    """A private-transport packet: two zero bytes, sequence number, flags,
    24-bit send time, then the payload."""
    return struct.pack("!HHB", 0, seq, flags) + b"\x00\x01\x02" + payload


class RelayAnnouncedSsrcTest(RelayFixture):
    config = {"announced_ssrcs": True}

    async def test_media_only_on_answered_or_announced_ssrcs(self):
        a = await self.join(64)
        b = await self.join(128, video_ssrc=200000)
        for client in (a, b):
            for kind in ("audio", "video"):
                await self.learn(client, kind)
        self.relay.set_video_request(CONF, 128, 64, True)
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        answered = a.answer["relay_ssrc"] & 0x7FFFFFFF
        # Audio on another SSRC than the answer's, video before (and apart
        # from) its stream assignment: dropped; the same streams a moment
        # later are not yet the client's fault (an announcement travels
        # apart and may come later).
        a.send("audio", rtp(0xDEAD, seq=1))
        a.send("video", rtp(0xB0B0, seq=1, pt=106))
        await self.event("relay.drop", pid=64, reason="unannounced_ssrc", count=2)
        clock[0] += 0.5
        a.send("video", rtp(0xB0B0, seq=2, pt=106))
        await self.event("relay.drop", pid=64, reason="unannounced_ssrc", count=3)
        audio = rtp(answered, seq=2)
        a.send("audio", audio)
        self.assertEqual(await b.recv("audio"), expected_forward(audio, answered, 64, b.key, b.cid("audio")))
        # Announced, the stream whose first pictures (its key frame) were
        # dropped is asked for a key frame at once.
        self.relay.set_video_assignment(CONF, 64, [0xB0B0])
        self.assertEqual(await a.recv("video", rtcp=True),
                         wire(struct.pack("!BBHIIIB3x", 0x84, 206, 4,
                                          a.answer["relay_ssrc"], 0, 0xB0B0, 0),
                              a.key, a.cid("video", True)))
        video = rtp(0xB0B0, seq=3, pt=106, payload=b"\x65" + b"k" * 40)
        a.send("video", video)
        self.assertEqual(await b.recv("video"), expected_forward(video, 200000, 64, b.key, b.cid("video")))
        # Still unannounced a second after its first packet: the client's
        # fault, reported once.
        clock[0] += 0.5
        a.send("audio", rtp(0xDEAD, seq=3))
        a.send("audio", rtp(0xDEAD, seq=4))
        await self.event("relay.drop", pid=64, reason="unannounced_ssrc", count=5)
        faults = [e for e in self.timeline.history() if e["kind"] == "relay.unannounced_ssrc"]
        self.assertEqual([(e["pid"], e["media"], e["ssrc"]) for e in faults], [(64, "audio", 0xDEAD)])


    async def test_content_only_on_offered_or_assigned_ssrcs(self):
        # Content audio on the SSRCs its offer listed, content video also on
        # those the content session's stream assignment names; the answer
        # gives none for content, so nothing else is taken.
        a = await self.join(64)
        b = await self.join(128)
        for client in (a, b):
            for kind in ("content_audio", "content_video"):
                await self.learn(client, kind)
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        answered = a.answer["relay_ssrc"] & 0x7FFFFFFF
        self.relay.announce_ssrcs(CONF, 64, "content_audio", [100001, 100002])
        self.relay.announce_ssrcs(CONF, 64, "content_video", [200001])
        refused = [("content_audio", rtp(answered, seq=1, pt=99)),
                   ("content_video", rtp(4, seq=1, pt=106, payload=b"\x65" + b"s" * 40))]
        for kind, packet in refused:
            a.send(kind, packet)
        await self.event("relay.drop", pid=64, reason="unannounced_ssrc", count=2)
        self.relay.set_content_assignment(CONF, 64, [4])
        taken = [("content_audio", rtp(100002, seq=2, pt=99)),
                 ("content_video", rtp(200001, seq=2, pt=106, payload=b"\x65" + b"t" * 40)),
                 ("content_video", rtp(4, seq=3, pt=106, payload=b"\x65" + b"u" * 40))]
        for kind, packet in taken:
            with self.subTest(kind=kind, ssrc=struct.unpack_from("!I", packet, 8)[0]):
                a.send(kind, packet)
                ssrc = struct.unpack_from("!I", packet, 8)[0]
                self.assertEqual(await b.recv(kind), expected_forward(packet, ssrc, 64, b.key, b.cid(kind)))
        # The content audio on the answered people SSRC, still sent a second
        # after its first packet, is the client's fault.
        clock[0] += 1.0
        a.send("content_audio", rtp(answered, seq=3, pt=99))
        await self.event("relay.drop", pid=64, reason="unannounced_ssrc", count=3)
        faults = [e for e in self.timeline.history() if e["kind"] == "relay.unannounced_ssrc"]
        self.assertEqual([(e["pid"], e["media"], e["ssrc"]) for e in faults], [(64, "content_audio", answered)])


class RelayPrivateTransportTest(RelayFixture):
    async def test_jittered_deliveries_keep_their_order(self):
        # A burst held back by random delay: many deliveries fall on their
        # predecessor's time, which the loop's timers ordered arbitrarily
        # (a receiver counted every datagram overtaken as lost).
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(b, "audio")
        self.relay.set_impairment(CONF, 128, "down", {"delay_ms": 20, "jitter_ms": 20})
        for seq in range(1, 201):
            a.send("audio", rtp(1, seq=seq))
        got = [struct.unpack_from("!H", await b.recv("audio"), 2)[0] for _ in range(200)]
        self.assertEqual(got, list(range(1, 201)))

    async def test_a_lifted_cap_empties_its_queue_first(self):
        # A narrow link's queue holds datagrams for seconds; when the cap
        # goes, they leave at once and ahead of what comes after, in both
        # directions (left behind, they came seconds after newer ones).
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(b, "audio")
        for direction, sender in (("down", 128), ("up", 64)):
            self.relay.set_impairment(CONF, sender, direction, {"rate_kbps": 8, "queue_bytes": 2000})
            for seq in range(1, 11):
                a.send("audio", rtp(1, seq=seq, payload=bytes(160)))
            first = struct.unpack_from("!H", await b.recv("audio"), 2)[0]
            self.relay.set_impairment(CONF, sender, direction, {"delay_ms": 5} if direction == "up" else None)
            for seq in range(11, 16):
                a.send("audio", rtp(1, seq=seq, payload=bytes(160)))
            start = asyncio.get_running_loop().time()
            got = [first] + [struct.unpack_from("!H", await b.recv("audio"), 2)[0] for _ in range(14)]
            self.assertEqual(got, list(range(1, 16)), direction)
            self.assertLess(asyncio.get_running_loop().time() - start, 1.0, direction)
            self.relay.set_impairment(CONF, sender, direction, None)

    async def test_private_datagrams_cross_unchanged_and_retagged(self):
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(a, "video")
        await self.learn(b, "video")
        await self.learn(b, "audio")
        # Media, a resent FEC slice and a transport message, each way; the
        # audio packet (which named no sender) gains its sender's id.
        silent = private_datagram(9, payload=b"\x00" * 40)
        from_a = private_datagram(9, payload=b"\x80" + b"\x00" * 11 + struct.pack("!I", 64) + b"\x00" * 28)
        for sender, receiver, kind, packet, expected in [
                (a, b, "video", private_datagram(7), None),
                (a, b, "video", private_datagram(8, flags=0x03), None),
                (a, b, "audio", silent, from_a),
                (b, a, "video", private_datagram(128, flags=0x10, payload=b"\x00\x01\x00\x02\x00\x00\x07"), None),
        ]:
            sender.send(kind, packet)
            got = await receiver.recv(kind)
            self.assertEqual(got, wire(expected or packet, receiver.key, receiver.cid(kind)))
        # A wrong tag, a short header and reserved flag bits go nowhere.
        a.send_raw(flip_bit(wire(private_datagram(10), a.key, a.cid("video")), 9))
        a.send("video", private_datagram(11)[:6])
        a.send("video", private_datagram(12, flags=0x40))
        a.send("video", private_datagram(13))
        got = await b.recv("video")
        self.assertEqual(got, wire(private_datagram(13), b.key, b.cid("video")))
        counters = self.relay.counters()[CONF]
        self.assertEqual(counters[64]["in"]["private_video"][0], 3)
        self.assertEqual(counters[128]["out"]["private_video"][0], 3)
        self.assertEqual(counters[64]["drops"].get("malformed_private"), 2)
        self.assertEqual(counters[64]["drops"].get("tag"), 1)


    async def test_private_video_takes_the_ssrc_its_receiver_asked_for(self):
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(a, "video")
        await self.learn(b, "video")
        self.relay.set_video_request(CONF, 128, 64, True, receiver_ssrc=0x5555)

        def media(seq, flags=0, ssrc=0xA1):
            # Payload type with the extra-id bit, marker byte, sequence,
            # timestamp, SSRC, the sender's own id, then the payload.
            return private_datagram(seq, flags, struct.pack("!BBHIII", 0xE2, 0x04, seq, 90, ssrc, 0xA1) + b"frame")

        def as_received(packet, ssrc, sender):
            out = bytearray(packet)
            struct.pack_into("!II", out, 16, ssrc, sender)
            return bytes(out)

        # A keepalive (the media header alone) names no stream. The first
        # stream, and its resent copy, carry the asked SSRC and the sender's
        # id (added where the packet had none); a second stream and a
        # transport message cross as sent.
        keepalive = private_datagram(0, 0, struct.pack("!BBHII", 0x62, 0, 0, 0, 0))
        no_id = private_datagram(5, 0, struct.pack("!BBHII", 0x62, 0x04, 5, 90, 0xA1) + b"frame")
        with_id = private_datagram(5, 0, struct.pack("!BBHIII", 0xE2, 0x04, 5, 90, 0x5555, 64) + b"frame")
        for packet, expected in [(keepalive, keepalive),
                                 (no_id, with_id),
                                 (media(1), as_received(media(1), 0x5555, 64)),
                                 (media(2, flags=0x01), as_received(media(2, flags=0x01), 0x5555, 64)),
                                 (media(3, ssrc=0xA2), media(3, ssrc=0xA2)),
                                 (media(4, flags=0x10), media(4, flags=0x10))]:
            a.send("video", packet)
            self.assertEqual(await b.recv("video"), wire(expected, b.key, b.cid("video")))


    async def test_private_fec_slices_take_the_asked_ssrc_and_their_redundancy_follows(self):
        # Media inside the private transport's FEC slices takes the SSRC
        # its receiver asked for, as plain media does; the group's
        # redundancy packets take the same change, weighted by their row,
        # so that a slice the receiver rebuilds carries it too.
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(a, "video")
        await self.learn(b, "video")
        self.relay.set_video_request(CONF, 128, 64, True, receiver_ssrc=0x5555)

        def gf_mul(x, y):
            product = 0
            for bit in range(8):
                if y & (1 << bit):
                    product ^= x
                x <<= 1
                if x & 0x100:
                    x ^= 0x11D
            return product

        def coefficient(i, j):
            value = 1
            for _ in range(j):
                value = gf_mul(value, (2, 4, 6)[i])
            return value

        def group(number, ssrc, sender):
            packets = [struct.pack("!BBHIII", 0xE2, 0x04, 1, 90, ssrc, sender) + b"first frame",
                       struct.pack("!BBHIII", 0xE2, 0x04, 2, 90, ssrc, sender) + b"second, longer frame"]
            units = [b"\x00" + p for p in packets]
            size = max(len(u) for u in units)
            padded = [u + bytes(size - len(u)) for u in units]
            rows = [bytes(gf_mul(coefficient(0, j), padded[0][t]) ^ gf_mul(coefficient(1, j), padded[1][t])
                          for t in range(size)) for j in range(2)]
            out = []
            for position, unit in enumerate(units + rows):
                head = struct.pack("!BBBB", number, position << 1 | (position >= 2), 2, 2)
                out.append(private_datagram(10 * number + position, 0x02, head + unit))
            return out

        for number in (7, 8):
            sent = group(number, 0xA1, 0xA1)
            expected = group(number, 0x5555, 64)
            for packet, want in zip(sent, expected):
                a.send("video", packet)
                self.assertEqual(await b.recv("video"), wire(want, b.key, b.cid("video")))
        # A resent slice takes the SSRC too; a stream not asked for, and a
        # redundancy packet of a group none of whose slices changed, cross
        # as sent.
        resent = group(7, 0xA1, 0xA1)[0]
        resent = resent[:4] + b"\x03" + resent[5:]
        want = group(7, 0x5555, 64)[0]
        want = want[:4] + b"\x03" + want[5:]
        other = group(9, 0xA2, 0xA1)
        for packet, expected in [(resent, want), (other[0], other[0]), (other[1], other[1]),
                                 (other[2], other[2])]:
            a.send("video", packet)
            self.assertEqual(await b.recv("video"), wire(expected, b.key, b.cid("video")))

    async def test_private_audio_feedback_reaches_its_sender(self):
        a = await self.join(64)
        b = await self.join(128, audio_ssrcs=[500])
        for client in (a, b):
            await self.learn(client, "audio")
            await self.learn(client, "audio", rtcp=True)
        # Audio as the private audio builder writes it: the extra id is the
        # SSRC. The receiver gets it under its announced SSRC, from the
        # sender's participant id, as over RTP.
        header = struct.pack("!BBHIII", 0xE3, 0x00, 9, 960, 0xA0A0, 0xA0A0)
        a.send("audio", private_datagram(3, 0, header + b"opus"))
        expected = struct.pack("!BBHIII", 0xE3, 0x00, 9, 960, 500, 64)
        self.assertEqual(await b.recv("audio"), wire(private_datagram(3, 0, expected + b"opus"),
                                                     b.key, b.cid("audio")))
        # Its redundancy request about that stream reaches the sender.
        request = struct.pack("!BBHII", 0x8F, 206, 3, 0x0B0B, 500) + bytes([0, 1, 2, 3])
        b.send("audio", request, rtcp=True)
        self.assertEqual(await a.recv("audio", rtcp=True),
                         wire(struct.pack("!BBHII", 0x8F, 206, 3, a.answer["relay_ssrc"], 0xA0A0) + request[12:],
                              a.key, a.cid("audio", True)))
        self.assertNotIn("feedback_unmapped", self.relay.counters()[CONF][128]["drops"])


class UplinkCountTest(unittest.TestCase):
    def test_loss_from_sequence_numbers(self):
        # (datagrams' sequence numbers, then at each report: the numbers
        # since the last one) -> (fraction lost in 1/256, cumulative lost,
        # extended highest) per report, None when nothing came.
        cases = [
            ("gap", [[1, 2, 3, 5, 6]], [(42, 1, 6, 0)]),
            ("across the wrap", [[65534, 65535, 1, 2]], [(51, 1, 65538, 0)]),
            ("reordered, none lost", [[10, 12, 11, 13]], [(0, 0, 13, 0)]),
            ("late arrival fills its hole", [[1, 2, 4], [3, 5]], [(64, 1, 4, 0), (0, 0, 5, 0)]),
            ("duplicates are no negative loss", [[1, 1, 2]], [(0, 0, 2, 0)]),
            ("each report covers its own interval", [[1, 2, 3, 4], [6], []],
             [(0, 0, 4, 0), (128, 1, 6, 0), None]),
            ("a restarted numbering starts afresh", [[100, 101, 9000, 9001, 9003]], [(64, 1, 9003, 0)]),
            ("nothing came", [[]], [None]),
        ]
        for name, intervals, expected in cases:
            with self.subTest(name):
                count = UplinkCount()
                got = []
                for numbers in intervals:
                    for seq in numbers:
                        count.add(seq)
                    got.append(count.report())
                self.assertEqual(got, expected)

    def test_jitter_from_send_and_arrival_times(self):
        # Sent 20 ms apart (the 24-bit send time wrapping between the first
        # two): the second comes 32 ms late, J = 32 / 16; the third on time,
        # J -= J / 16; datagrams out of sequence measure nothing.
        count = UplinkCount()
        for seq, sent, arrived in [(1, 0xFFFFEC, 1000.0), (2, 0, 1052.0), (3, 20, 1072.0),
                                   (5, 60, 1500.0), (4, 40, 1090.0)]:
            count.add(seq, sent, arrived)
        self.assertAlmostEqual(count.jitter, 1.875)
        self.assertEqual(count.report(), (0, 0, 5, 1))


class RelayUplinkReportTest(RelayFixture):
    # No periodic report within a test: each is asked for.
    config = {"rtcp_interval": 5.0}

    async def test_private_senders_hear_their_uplink_loss(self):
        a = await self.join(64)
        b = await self.join(128)
        for kind in ("video", "content_video", "audio"):
            await self.learn(b, kind)
        for kind in ("video", "content_video"):
            await self.learn(a, kind, rtcp=True)
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        sender = self.relay._conferences[CONF][64]

        def media(seq, ssrc, flags=0):
            return private_datagram(seq, flags, struct.pack("!BBHIII", 0xE2, 0x04, seq, 90, ssrc, 0xA1) + b"frame")

        # Its sender report on the video channel, which the report answers.
        a.send("video", struct.pack("!BBHIIIIII", 0x80, 200, 6, 0xA1, 0x11223344, 0x55667788, 0, 0, 0),
               rtcp=True)
        await self.wait_until(lambda: "video" in sender.last_sr)
        # The video socket numbers people and content video in one
        # sequence; 4, 7 and 15 are lost, 4 comes late. A transport message
        # (its number is the socket id) and the audio socket's datagrams
        # are not counted.
        sent = [("video", media(seq, 0xA1)) for seq in (1, 2, 3, 5, 6, 8, 9, 10)]
        sent += [("video", private_datagram(1, 0x10, b"\x00\x01\x00\x02\x00\x00\x07"))]
        sent += [("content_video", media(seq, 0xC1)) for seq in (11, 12)]
        sent += [("audio", private_datagram(900, 0, b"\x80" + bytes(40)))]
        sent += [("video", media(seq, 0xA1)) for seq in (13, 14, 16, 4)]
        for kind, packet in sent:
            a.send(kind, packet)
        await self.wait_until(lambda: sum(self.relay.counters()[CONF][64]["in"].get(k, [0])[0]
                                          for k in ("private_video", "private_content_video",
                                                    "private_audio")) == len(sent))
        clock[0] += 0.5
        self.relay._uplink_report(sender)
        relay_ssrc = a.answer["relay_ssrc"]
        # 16 expected, 14 came: 2 lost, 32/256; the last sender report
        # answered half a second after it came (in whole ms, 1 ms short).
        block = struct.pack("!IIIII", 32 << 24 | 2, 16, 0, 0x33445566, 499 * 65536 // 1000)
        for kind, ssrc, lsr_delay in (("video", 0xA1, block), ("content_video", 0xC1, None)):
            with self.subTest(kind):
                got = await a.recv(kind, rtcp=True, skip_reports=False)
                if lsr_delay is None:
                    # No sender report on that channel: nothing to answer.
                    lsr_delay = struct.pack("!IIIII", 32 << 24 | 2, 16, 0, 0, 0)
                self.assertEqual(got, wire(struct.pack("!BBHII", 0x81, 201, 7, relay_ssrc, ssrc) + lsr_delay,
                                           a.key, a.cid(kind, True)))
        # Nothing sent since: no report; the receiver hears none of it.
        self.relay._uplink_report(sender)
        a.send("video", media(17, 0xA1))
        await self.wait_until(lambda: self.relay.counters()[CONF][64]["in"]["private_video"][0] == 14)
        self.relay._uplink_report(sender)
        got = await a.recv("video", rtcp=True, skip_reports=False)
        self.assertEqual(got[8:16], struct.pack("!II", 0xA1, 2))
        self.assertEqual(a.pending("content_video", rtcp=True), [])
        self.assertEqual([d for d in b.pending("video", rtcp=True)], [])


class RelayControlChannelTest(RelayFixture):
    async def test_control_payloads_in_and_out(self):
        received = []
        self.relay.set_control_handler(lambda conf, pid, payload:
                                       received.append((conf, pid, payload)))
        a = await self.join(64)
        self.assertFalse(self.relay.send_control(CONF, 64, b"early"))
        self.assertFalse(self.relay.send_control(CONF, 999, b"nobody"))

        message = b"\x00\x01\x83\x00hello"
        a.send("fecc", rtp(0x11, seq=1, pt=100, payload=message))
        await self.event("relay.learned", pid=64, channel=a.cid("fecc"))
        camera = bytes.fromhex("0061030000000001CB000001") + bytes(8)
        a.send("fecc", rtp(0x11, seq=2, pt=100, payload=camera))
        await self.event("relay.drop", pid=64, reason="camera_control")
        self.assertEqual(received, [(CONF, 64, message)])

        for seq, payload in ((1, b"\x00\x00\x00\x80roster"), (2, b"second")):
            self.assertTrue(self.relay.send_control(CONF, 64, payload))
            got = await a.recv("fecc")
            self.assertEqual(len(got), 12 + len(payload) + 8)
            first, pt, got_seq, _stamp, ssrc = struct.unpack("!BBHII", got[:12])
            self.assertEqual((first, pt, got_seq, ssrc),
                             (0x80, 100, seq, a.answer["relay_ssrc"]))
            self.assertEqual(got, wire(got[:12] + payload, a.key, a.cid("fecc")))

        # The content session has a control channel of its own, with its
        # own handler and numbering; without a handler its messages drop.
        a.send("content_fecc", rtp(0x12, seq=1, pt=100, payload=b"unheard"))
        await self.event("relay.drop", pid=64, reason="no_control_handler")
        content = []
        self.relay.set_control_handler(lambda conf, pid, payload:
                                       content.append((conf, pid, payload)), session=1)
        a.send("content_fecc", rtp(0x12, seq=2, pt=100, payload=b"content roster"))
        await self.wait_until(lambda: content)
        self.assertEqual(content, [(CONF, 64, b"content roster")])
        self.assertEqual(received, [(CONF, 64, message)])
        self.assertTrue(self.relay.send_control(CONF, 64, b"to content", session=1))
        got = await a.recv("content_fecc")
        self.assertEqual(struct.unpack("!H", got[2:4])[0], 1)
        self.assertEqual(got, wire(got[:12] + b"to content", a.key, a.cid("content_fecc")))
        self.assertEqual(a.pending("fecc"), [])

    async def test_handler_fault_does_not_stop_the_relay(self):
        def broken(conf, pid, payload):
            raise RuntimeError("control fault")
        self.relay.set_control_handler(broken)
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(b, "audio")
        a.send("fecc", rtp(1, pt=100, payload=b"x"))
        await self.event("relay.control_handler_error", pid=64)
        packet = rtp(3)
        a.send("audio", packet)
        self.assertEqual(await b.recv("audio"),
                         expected_forward(packet, 3, 64, b.key, b.cid("audio")))


class RelayReportsTest(RelayFixture):
    config = {"rtcp_interval": 0.05}

    async def test_receiver_reports_keep_each_client_alive(self):
        a = await self.join(64)
        await self.learn(a, "audio")
        for kind in ("audio", "video"):
            got = await a.recv(kind, rtcp=True, skip_reports=False)
            ssrc = a.answer["relay_ssrc"]
            body = struct.pack("!BBHI", 0x80, 201, 1, ssrc) \
                + struct.pack("!BBHIBB", 0x81, 202, 5, ssrc, 1, 10) \
                + b"vesk-relay" + b"\0\0\0\0"
            self.assertEqual(got, wire(body, a.key, a.cid(kind, True)))


class RelayImpairmentAndToolsTest(RelayFixture):
    async def asyncSetUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.config = {"pcap_dir": self.folder.name,
                       "control_socket": os.path.join(self.folder.name, "ctl"),
                       "impairment": [{"conference": CONF, "participant": 128,
                                       "direction": "down", "duplicate": 1.0}]}
        await super().asyncSetUp()

    async def asyncTearDown(self):
        await super().asyncTearDown()
        self.folder.cleanup()

    async def control(self, request):
        reader, writer = await asyncio.open_unix_connection(
            self.config["control_socket"])
        writer.write(json.dumps(request).encode() + b"\n")
        answer = json.loads(await asyncio.wait_for(reader.readline(), WAIT))
        writer.close()
        await writer.wait_closed()
        return answer

    async def test_configured_and_run_time_impairment_and_pcap(self):
        a = await self.join(64)
        b = await self.join(128)
        c = await self.join(192)
        await self.learn(b, "audio")
        await self.learn(c, "audio")
        packet = rtp(1, seq=1)
        a.send("audio", packet)
        await c.recv("audio")
        expected = expected_forward(packet, 1, 64, b.key, b.cid("audio"))
        # Configured duplication: every datagram toward b comes twice.
        self.assertEqual([await b.recv("audio"), await b.recv("audio")],
                         [expected, expected])

        answer = await self.control({"op": "set_impairment", "conference": CONF,
                                     "participant": 128, "direction": "down",
                                     "params": {"loss": 1.0}})
        self.assertEqual(answer, {"ok": True})
        # c hears the datagram that b loses, so the loss has been decided
        # once c has it.
        a.send("audio", rtp(1, seq=2))
        await c.recv("audio")
        answer = await self.control({"op": "set_impairment", "conference": CONF,
                                     "participant": 128, "direction": "down",
                                     "params": None})
        self.assertEqual(answer, {"ok": True})
        packet = rtp(1, seq=3)
        a.send("audio", packet)
        self.assertEqual(await b.recv("audio"),
                         expected_forward(packet, 1, 64, b.key, b.cid("audio")))
        self.assertEqual(b.pending("audio"), [])

        answer = await self.control({"op": "counters"})
        self.assertTrue(answer["ok"])
        self.assertEqual(answer["counters"][CONF]["64"]["in"]["audio"][0], 3)
        self.assertEqual(answer["counters"][CONF]["128"]["out"]["audio"][0], 3)
        bad = await self.control({"op": "set_impairment", "conference": CONF,
                                  "participant": 128, "params": {"loss": 2}})
        self.assertFalse(bad["ok"])
        self.assertFalse((await self.control({"op": "nonsense"}))["ok"])

        await self.relay.stop()
        with open(os.path.join(self.folder.name, "relay-%s.pcap" % CONF), "rb") as f:
            data = f.read()
        magic, _, _, _, _, snap, link = struct.unpack_from("<IHHiIII", data)
        self.assertEqual((magic, link), (0xA1B2C3D4, 101))
        records, offset = [], 24
        while offset < len(data):
            _, _, length, _ = struct.unpack_from("<IIII", data, offset)
            records.append(data[offset + 16:offset + 16 + length])
            offset += 16 + length
        payloads = [r[28:] for r in records]
        self.assertIn(expected, payloads)
        self.assertIn(wire(packet, a.key, a.cid("audio")), payloads)
        for record in records:
            self.assertEqual(record[0], 0x45)
            self.assertEqual(struct.unpack_from("!H", record, 2)[0], len(record))
            self.assertEqual(struct.unpack_from("!H", record, 24)[0], len(record) - 20)

    async def test_upstream_impairment_and_pending_deliveries_at_stop(self):
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(b, "audio")
        self.relay.set_impairment(CONF, 64, "up", {"delay_ms": 20, "duplicate": 1.0})
        packet = rtp(4, seq=1)
        a.send("audio", packet)
        expected = expected_forward(packet, 4, 64, b.key, b.cid("audio"))
        self.assertEqual([await b.recv("audio"), await b.recv("audio")],
                         [expected, expected])
        stats = self.relay.counters()[CONF][64]["impairment"]
        self.assertEqual((stats["up"]["offered"], stats["up"]["duplicated"]), (1, 1))
        self.assertIsNone(stats["down"])
        with self.assertRaises(ValueError):
            self.relay.set_impairment(CONF, 64, "sideways", {"loss": 0.1})
        with self.assertRaises(ValueError):
            self.relay.set_impairment(CONF, 999, "up", {"loss": 0.1})

        # Deliveries still held back when the relay stops are cancelled.
        self.relay.set_impairment(CONF, 64, "up", {"delay_ms": 30000})
        a.send("audio", rtp(4, seq=2))
        await self.wait_until(lambda: self.relay.counters()[CONF][64]
                              ["impairment"]["up"]["offered"] == 1)
        self.assertEqual(len(self.relay._scheduled), 1)
        await self.relay.stop()
        self.assertEqual(len(self.relay._scheduled), 0)

    async def test_participant_leaves_and_returns(self):
        a = await self.join(64)
        b = await self.join(128)
        await self.learn(b, "audio")
        # A re-invite keeps the port and channels and takes the new call id.
        answer = self.relay.add_participant(CONF, 64, "renewed@test")
        self.assertEqual(answer, a.answer)
        a.send("audio", rtp(1))
        await self.event("relay.drop", pid=64, reason="tag")
        a.key = b"renewed@test"
        packet = rtp(1, seq=2)
        a.send("audio", packet)
        self.assertEqual(await b.recv("audio"),
                         expected_forward(packet, 1, 64, b.key, b.cid("audio")))

        self.relay.remove_participant(CONF, 64)
        await self.event("relay.participant_removed", pid=64)
        self.assertEqual(list(self.relay.counters()[CONF]), [128])
        with self.assertRaises(ValueError):
            self.relay.add_participant(CONF, 65, "x")
        again = await self.join(64)
        self.assertEqual(again.answer["channels"], a.answer["channels"])
        self.assertNotEqual(again.answer["port"], 0)


if __name__ == "__main__":
    unittest.main()


def tmmbr_fields(datagram, key, channel):
    """(sender SSRC, media SSRC, entry SSRC, bitrate, overhead) of a TMMBR
    after checking its framing; RFC 5104 entry: 6-bit exponent, 17-bit
    mantissa, 9-bit overhead."""
    body = datagram[:-8]
    assert datagram == wire(body, key, channel), "bad tag or trailer"
    first, ptype, length, sender, media, ssrc, word = struct.unpack("!BBHIIII", body)
    assert (first, ptype, length, len(body)) == (0x83, 205, 4, 20), body.hex()
    return sender, media, ssrc, (word >> 9 & 0x1FFFF) << (word >> 26), word & 0x1FF


class RatePolicyFixture(RelayFixture):
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        cls.config = dict(cls.config, rate_policy=True)

    async def sender_and_receivers(self, requests):
        """Participants 64 (the video sender under test), 128, 192 and 256;
        ``requests`` maps each receiver to the senders whose video it gets."""
        clients = {pid: await self.join(pid) for pid in (64, 128, 192, 256)}
        sender = clients[64]  # self.clients holds them in this order
        await self.learn(sender, "video", rtcp=True)
        sender.send("video", rtp(0xB0B0, pt=106))
        await self.event("relay.stream", pid=64, ssrc=0xB0B0)
        for receiver, senders in requests.items():
            for pid in senders:
                self.relay.set_video_request(CONF, receiver, pid, True)
        return sender

    async def next_tmmbr(self, client):
        while True:
            data = await client.recv("video", rtcp=True)
            if data[1] == 205:
                return tmmbr_fields(data, client.key, client.cid("video", True))


class RelayRatePolicyTest(RatePolicyFixture):
    # Repeats only where a test asks for them.
    config = {"tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0}

    async def test_least_share_of_the_receivers_limits_and_rising_budgets_release(self):
        # 128 gets one video, 192 two, 256 one; each of 192 and 256 also
        # gets three audio streams (50 kbit/s each) out of a whole budget.
        sender = await self.sender_and_receivers({128: [64], 192: [64, 256], 256: [64]})
        self.assertIsNone(self.relay.video_limit(CONF, 64), "nobody reported")
        audio = 3 * 50000
        steps = [
            # (receiver, conf param type, value in 1024 bit/s, video limit the
            #  sender gets or None: no TMMBR at this step, which the next
            #  step's TMMBR shows)
            (128, 2, 600, 600 * 1024),                        # video alone
            (192, 3, 500, (500 * 1024 - audio) // 2),         # whole, 2 streams
            (256, 3, 2000, None),                             # not the least
            (192, 3, 520, None),                              # moved by < 10 %
            (256, 3, 200, 64000),                             # the floor
            (256, 1, 100, None),                              # not an estimate
            (256, 3, 5000, (520 * 1024 - audio) // 2),        # 192 limits again
            (192, 3, 3000, 600 * 1024),                       # 128 limits
        ]
        for receiver, ptype, value, limit in steps:
            with self.subTest(receiver=receiver, ptype=ptype, value=value):
                self.relay.set_conf_param(CONF, receiver, ptype, value, 0)
                if limit is None:
                    continue
                relay_ssrc, media, ssrc, bitrate, overhead = await self.next_tmmbr(sender)
                self.assertEqual((relay_ssrc, media, ssrc, overhead),
                                 (sender.answer["relay_ssrc"], 0, 0xB0B0, 0))
                # The sender keeps 70400 bit/s of it for its own audio; the
                # mantissa's 17 bits may drop the lowest bits.
                wanted = limit + 70400
                self.assertLessEqual(bitrate, wanted)
                self.assertGreater(bitrate, wanted * 0.999)
        # Every receiver now has room for more than the sender's maximum.
        self.relay.set_conf_param(CONF, 128, 2, 900, 0)
        self.assertIsNone(self.relay.video_limit(CONF, 64))
        *_, bitrate, _ = await self.next_tmmbr(sender)
        self.assertEqual(bitrate, 0x1FFFF << 15)
        event = await self.event("relay.tmmbr", pid=64, release=True)
        self.assertEqual(event["bitrate"], 0x1FFFF << 15)
        # A receiver that leaves no longer limits anyone.
        self.relay.set_conf_param(CONF, 128, 2, 100, 0)
        self.assertEqual(self.relay.video_limit(CONF, 64), 100 * 1024)
        self.relay.remove_participant(CONF, 128)
        self.assertIsNone(self.relay.video_limit(CONF, 64))


class RelayRateAskTest(RatePolicyFixture):
    config = {"tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0, "max_video_kbps": 800}

    async def test_a_budget_short_of_what_the_sender_is_asked_limits_it(self):
        # Asked for a large picture at 1000 kbit/s, a sender whose receiver
        # takes 900 would send its 1000 on its own estimate: it is limited,
        # though 900 is above the configured maximum.
        sender = await self.sender_and_receivers({128: [64]})
        self.relay.set_video_ask(CONF, 64, 1000)
        self.relay.set_conf_param(CONF, 128, 2, 900, 0)
        self.assertEqual(self.relay.video_limit(CONF, 64), 900 * 1024)
        self.assertEqual((await self.next_tmmbr(sender))[3], 900 * 1024 + 70400)
        # Asked for less than the receiver takes, it is released.
        self.relay.set_video_ask(CONF, 64, 600)
        self.assertIsNone(self.relay.video_limit(CONF, 64))
        self.assertEqual((await self.next_tmmbr(sender))[3], 0x1FFFF << 15)
        # Asked for nothing, the configured maximum counts again.
        self.relay.set_video_ask(CONF, 64, None)
        self.relay.set_conf_param(CONF, 128, 2, 700, 0)
        self.assertEqual(self.relay.video_limit(CONF, 64), 700 * 1024)


    async def test_a_sender_is_not_released_within_a_receivers_narrow_spell(self):
        sender = await self.sender_and_receivers({128: [64], 192: [64]})
        self.relay.set_video_ask(CONF, 64, 80)
        self.relay.set_conf_param(CONF, 192, 2, 5000, 0)
        receiver = self.relay._find(CONF, 128)
        # Its link overran: a loss bound (60 kbit/s for video beside three
        # audio streams) limits the sender to its floor.
        receiver.bw.loss_budget = 60 * 1024 + 3 * 50000
        self.relay.set_conf_param(CONF, 128, 2, 90, 0)
        self.assertEqual((await self.next_tmmbr(sender))[3], 64000 + 70400)
        # Its estimate wanders above the ask and the bound lapses: within
        # the spell the sender is limited to its ask, not released.
        receiver.bw.loss_budget = None
        self.relay.set_conf_param(CONF, 128, 2, 120, 0)
        self.assertEqual(self.relay.video_limit(CONF, 64), 80000)
        self.assertEqual((await self.next_tmmbr(sender))[3], 80000 + 70400)
        # A receiver holding the sender's video takes none of it: its
        # spell counts for nothing.
        receiver.video_held[64] = "held"
        self.assertIsNone(self.relay.video_limit(CONF, 64))
        del receiver.video_held[64]
        # Once the link has been quiet for the loss bound's hold, it is.
        receiver.narrow_at -= self.relay._loss_hold
        self.relay._update_rates(CONF)
        self.assertEqual((await self.next_tmmbr(sender))[3], 0x1FFFF << 15)


class RelayRateFloorTest(RatePolicyFixture):
    # Report rounds are driven by the test: the loop's own come every 5 s.
    config = {"rtcp_interval": 5.0, "tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0}

    async def test_the_floor_leaves_the_senders_audio_beside_its_least_video(self):
        sender = await self.sender_and_receivers({128: [64]})
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        self.relay._update_rates(CONF, refresh=True)
        # A second of audio with redundancy, 50 datagrams of 180 bytes
        # (the RTP header, the payload, the tag and the channel trailer):
        # 83.2 kbit/s with the IP and UDP headers.
        for seq in range(50):
            sender.send("audio", rtp(0xA0, seq=seq, payload=bytes(160)))
        await self.wait_until(lambda: self.relay.counters()[CONF][64]["in"].get("audio", [0])[0] == 50)
        clock[0] += 1.0
        self.relay._update_rates(CONF, refresh=True)
        # A starved receiver: the sender keeps its audio and the least video.
        self.relay.set_conf_param(CONF, 128, 3, 100, 0)
        self.assertEqual((await self.next_tmmbr(sender))[3], 83200 + 64000)


class RelayRateAudioTest(RatePolicyFixture):
    # Report rounds are driven by the test on a clock of its own.
    config = {"rtcp_interval": 5.0, "tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0}

    async def test_audio_above_its_allowance_leaves_less_for_video(self):
        # 128 gets 64's video and the audio of 64, 192 and 256; over a
        # report round 192's audio comes with redundancy, 3 x 50 kbit/s of
        # allowance no longer covers it, and the rest comes off the video.
        sender = await self.sender_and_receivers({128: [64]})
        receiver = self.clients[1]
        await self.learn(receiver, "audio")
        loud = self.clients[2]
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        self.relay._update_rates(CONF, refresh=True)
        for seq in range(50):
            loud.send("audio", rtp(0xA0, seq=seq, payload=bytes(600)))
        await self.wait_until(lambda: self.relay.counters()[CONF][128]["out"].get("audio", [0])[0] == 50)
        audio = 8 * self.relay.counters()[CONF][128]["out"]["audio"][1]
        self.assertGreater(audio, 3 * 50000, "the test shows nothing")
        clock[0] += 1.0
        self.relay._update_rates(CONF, refresh=True)
        for ptype, value, limit in [
                # the whole downlink, less the audio it got
                (3, 900, 900 * 1024 - audio),
                # the client's video share, which leaves the allowance out
                (2, 500, 500 * 1024 - (audio - 3 * 50000)),
        ]:
            with self.subTest(ptype=ptype):
                self.relay.set_conf_param(CONF, 128, ptype, value, 0)
                self.assertEqual(self.relay.video_limit(CONF, 64), limit)
                bitrate = (await self.next_tmmbr(sender))[3]
                self.assertLessEqual(bitrate, limit + 70400)
                self.assertGreater(bitrate, (limit + 70400) * 0.999)
        # A round of the audio within its allowance: the video share is the
        # client's own again.
        clock[0] += 1.0
        self.relay._update_rates(CONF, refresh=True)
        self.assertEqual(self.relay.video_limit(CONF, 64), 500 * 1024)


class RelayRateSpacingTest(RatePolicyFixture):
    config = {"tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 1000.0}

    async def test_rise_waits_fall_goes_at_once(self):
        sender = await self.sender_and_receivers({128: [64]})
        for value in (300, 600, 100):
            self.relay.set_conf_param(CONF, 128, 2, value, 0)
        self.assertEqual((await self.next_tmmbr(sender))[3], 300 * 1024 + 70400)
        self.assertEqual((await self.next_tmmbr(sender))[3], 100 * 1024 + 70400)


class RelayRateNewStreamTest(RatePolicyFixture):
    # Report rounds are driven by the test on a clock of its own.
    config = {"rtcp_interval": 5.0, "tmmbr_interval": 1.5, "tmmbr_raise_spacing": 1.0}

    async def test_a_limit_outlives_the_stream_it_named(self):
        # A client takes a limit for its whole uplink, whichever stream the
        # TMMBR names: a sender that moves to a smaller picture under it
        # keeps it until it hears the release, which must come (naming the
        # new stream) though the budget rose before the move.
        sender = await self.sender_and_receivers({128: [64]})
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        cases = [
            # (receiver's budget before the move, what the sender hears
            #  after it: a limit or the release, each naming the new stream)
            (5000, 0x1FFFF << 15),
            (150, 150 * 1024 + 70400),
        ]
        for new_ssrc, (budget, heard) in zip((0xB0B1, 0xB0B2), cases):
            with self.subTest(budget=budget):
                self.relay.set_conf_param(CONF, 128, 2, 150 + new_ssrc % 2, 0)
                self.assertLess((await self.next_tmmbr(sender))[3], 160 * 1024 + 70400)
                # The rise waits out the spacing after the limit; the move
                # comes first.
                clock[0] += 0.3
                self.relay.set_conf_param(CONF, 128, 2, budget, 0)
                self.relay.set_video_assignment(CONF, 64, [new_ssrc])
                await self.event("relay.stream", pid=64, ssrc=new_ssrc)
                clock[0] += 1.6
                self.relay._update_rates(CONF, refresh=True)
                _, _, ssrc, bitrate, _ = await self.next_tmmbr(sender)
                self.assertEqual((ssrc, bitrate), (new_ssrc, heard))


class RelayVideoHoldTest(RatePolicyFixture):
    # Report rounds are driven by the test on a clock of its own.
    config = {"rtcp_interval": 5.0, "tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0}

    async def test_video_held_from_a_receiver_short_of_the_least_video(self):
        # 128 and 192 get 64's video. 128's link narrows below what the
        # sender's least video takes: it keeps the audio, the video stops
        # and starts again at a picture's first packet; 192 keeps it all.
        sender = await self.sender_and_receivers({128: [64], 192: [64]})
        narrow, wide = self.clients[1], self.clients[2]
        for client in (narrow, wide):
            await self.learn(client, "audio")
            await self.learn(client, "video")
        await self.learn(sender, "audio")
        part = self.relay._find(CONF, 128)
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        self.relay.set_conf_param(CONF, 192, 2, 5000, 0)
        seq = [20]

        async def video(marker):
            """One packet of 64's video; True when it reached 128."""
            before = self.relay.counters()[CONF][128]["out"].get("video", [0])[0]
            seq[0] += 1
            sender.send("video", rtp(0xB0B0, pt=106, seq=seq[0], marker=marker, payload=bytes(1000)))
            data = await wide.recv("video")
            self.assertEqual(struct.unpack_from("!H", data, 2)[0], seq[0])
            return self.relay.counters()[CONF][128]["out"].get("video", [0])[0] > before

        def held():
            return part.video_held.get(64) in ("holding", "held")

        # A second of 64's video, about 33 kbit/s, the last picture under way.
        self.relay._update_rates(CONF, refresh=True)
        for marker in (True, False, True, False):
            self.assertTrue(await video(marker))
        clock[0] += 1.0
        self.relay._update_rates(CONF, refresh=True)
        # (128's video budget in 1024 bit/s, whether it also gets 256's
        # video, whether it is held after it)
        for budget, two, link_back, expected in [
                (60, True, False, False),  # takes one sender's least video
                (40, False, False, False),  # short of it, but 64 sends less
                (7, False, True, False),   # the link just came back: it says nothing
                (7, False, False, True),
                (55, False, False, True),  # not yet the least video
        ]:
            with self.subTest(budget=budget, two=two, link_back=link_back):
                self.relay.set_video_request(CONF, 128, 256, two)
                part.bw.last_out_at = clock[0]
                part.bw.gap_at = clock[0] if link_back else None
                self.relay.set_conf_param(CONF, 128, 2, budget, 0)
                self.assertEqual(held(), expected)
        # The picture under way still goes whole; the next does not.
        self.assertTrue(await video(True))
        self.assertFalse(await video(False))
        self.assertFalse(await video(True))
        # The audio still goes.
        sender.send("audio", rtp(0xA0A0, seq=7))
        self.assertEqual(struct.unpack_from("!H", await narrow.recv("audio"), 2)[0], 7)
        # 128's own key-frame requests go nowhere while it gets no picture
        # (its audio, sent after, reaching 64 shows the request was read).
        mark = self.timeline.seq
        narrow.send("video", struct.pack("!BBHII", 0x81, 206, 2, 0x0C0C, 0xB0B0), rtcp=True)
        narrow.send("audio", rtp(0xC0C0, seq=9))
        self.assertEqual(struct.unpack_from("!H", await sender.recv("audio"), 2)[0], 9)
        self.assertFalse(await video(False))
        self.assertIsNone(self.timeline.wait_for(
            lambda e: e["kind"] == "relay.key_frame" and e["pid"] == 64, 0, mark))
        # Its share reaches the least video: 64 is asked for a key frame,
        # and the video goes from the next picture's first packet.
        self.relay.set_conf_param(CONF, 128, 2, 100, 0)
        await self.event("relay.key_frame", pid=64, ssrc=0xB0B0)
        self.assertFalse(await video(True))
        self.assertTrue(await video(False))
        self.assertTrue(await video(True))
        self.assertEqual(part.video_held, {})


    async def test_a_budget_that_fell_short_of_the_least_video_holds_the_least_asked(self):
        await self.sender_and_receivers({128: [64, 192, 256]})
        part = self.relay._find(CONF, 128)
        part.bw.last_out_at = self.relay._now()
        for pid, kbps in ((64, 600), (192, 300), (256, 200)):
            self.relay.set_video_ask(CONF, pid, kbps)

        def held():
            return sorted(pid for pid, state in part.video_held.items() if state != "resuming")

        # (video budget in 1024 bit/s, held after): the three senders' least
        # video comes to 192 kbit/s. Low while the estimate climbs, nothing
        # is held; fallen under it from above, with neither loss nor a
        # queue shown, the least asked go until the rest fit.
        for kbps, expected in [(150, []), (400, []), (150, [256]), (100, [192, 256])]:
            with self.subTest(kbps=kbps):
                part.bw.last_out_at = self.relay._now()
                self.relay.set_conf_param(CONF, 128, 2, kbps, 0)
                self.assertEqual(held(), expected)

    async def test_held_video_resumes_on_the_whole_budget_it_was_held_on(self):
        # 128 gets the video of 64, 192 and 256 and is held short of the
        # least video. The hold reads its whole video budget; so does the
        # resume: a budget that takes one sender's least video brings that
        # sender's picture back, though a third of it is no sender's least
        # video. Read per sender, it needed three times as much, which an
        # estimate resting on audio alone never finds. (The budget that
        # takes one least video brings back one sender, not all three: the
        # others' would overrun the link.)
        await self.sender_and_receivers({128: [64, 192, 256]})
        part = self.relay._find(CONF, 128)
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        part.bw.last_out_at = clock[0]

        def held():
            return sorted(pid for pid, state in part.video_held.items() if state != "resuming")

        # (128's video budget in 1024 bit/s, the senders held from it after)
        for budget, expected in [
                (40, [64, 192, 256]),   # short of the least video: held
                (55, [64, 192, 256]),   # between hold and resume: still held
                (70, [192, 256]),       # one sender's least video: back
                (55, [192, 256]),       # between: still going
                (200, []),              # every sender's least video
        ]:
            with self.subTest(budget=budget):
                self.relay.set_conf_param(CONF, 128, 2, budget, 0)
                self.assertEqual(held(), expected)


    async def test_a_short_budget_takes_the_most_asked_senders_and_keeps_them_a_while(self):
        # 128 gets the video of 64, 192 and 256; its budget takes one
        # sender's least video. The sender its layout asks the most of goes;
        # one picked keeps its place a while against another asked more;
        # when the budget takes them all, all come back, each held sender
        # asked for a key frame.
        await self.sender_and_receivers({128: [64, 192, 256]})
        part = self.relay._find(CONF, 128)
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        part.bw.last_out_at = clock[0]

        def held():
            return sorted(pid for pid, state in part.video_held.items() if state != "resuming")

        for pid, kbps in ((64, 600), (192, 300), (256, 300)):
            self.relay.set_video_ask(CONF, pid, kbps)
            # Layered streams of 60 kbit/s, half of it the base layer.
            self.relay._find(CONF, pid).layer_rates = (60000, 30000)
        # A budget low before the link showed itself narrow (the client's
        # estimate has yet to climb) holds nothing; once its link has shown
        # loss (a bound, here wide enough to leave the budget as it is),
        # the budget is taken as it is.
        self.relay.set_conf_param(CONF, 128, 2, 70, 0)
        self.assertEqual(held(), [])
        part.bw.loss_budget = 10 ** 9
        self.relay._update_rates(CONF)
        self.assertEqual(held(), [192, 256])
        # The one it takes gets all of its budget; the others, held from
        # their only receiver, send their least video (what they send goes
        # nowhere).
        self.assertEqual(self.relay.video_limit(CONF, 64), 70 * 1024)
        self.assertEqual(self.relay.video_limit(CONF, 192), 64000)
        # A receiver that holds a sender's video does not limit it for
        # the others.
        self.relay.set_video_request(CONF, 64, 192, True)
        self.relay.set_conf_param(CONF, 64, 2, 5000, 0)
        self.assertEqual(held(), [192, 256])
        self.assertIsNone(self.relay.video_limit(CONF, 192))
        # (seconds on, sender asked for more and how much, held after)
        for at, pid, kbps, expected in [
                (1.0, 192, 900, [64, 256]),   # 64 was never picked: it gives way
                (2.0, 64, 1200, [64, 256]),   # 192 picked a second ago stays
                (4.5, 256, 1500, [64, 256]),
                (5.5, None, None, [64, 192]),  # 192's place ran out: the most asked
        ]:
            with self.subTest(at=at):
                clock[0] = part.bw.last_out_at = 100.0 + at
                if pid is not None:
                    self.relay.set_video_ask(CONF, pid, kbps)
                else:
                    self.relay._update_rates(CONF)
                self.assertEqual(held(), expected)
        # The stream it takes fits its budget whole: once clear of the
        # start's overrun, the held ones do not have it thinned.
        self.assertEqual(part.thin_policy.thinned, set())
        # The next pictures' first packets have come: nothing goes of them.
        # (The requests of the start, a moment ago on the loop's clock, are
        # out of the way.)
        for pid in held():
            part.video_held[pid] = "held"
        self.relay._find(CONF, 64).fir_last.clear()
        mark = self.timeline.seq
        self.relay.set_conf_param(CONF, 128, 2, 250, 0)
        self.assertEqual(held(), [])
        self.assertIsNotNone(self.timeline.wait_for(
            lambda e: e["kind"] == "relay.key_frame" and e["pid"] == 64, WAIT, mark))


    async def test_the_receivers_own_ask_ranks_before_the_conferences(self):
        # The conference asks 64 for a large picture (another receiver's
        # active speaker); 128's layout shows 192 large.
        await self.sender_and_receivers({128: [64, 192]})
        part = self.relay._find(CONF, 128)
        self.relay._now = lambda: 100.0
        part.bw.last_out_at = 100.0
        part.bw.loss_budget = 10 ** 9  # its link has shown loss
        self.relay.set_video_ask(CONF, 64, 1200)
        self.relay.set_video_ask(CONF, 192, 300)
        self.relay.set_video_asks(CONF, 128, {192: 900, 64: 150})
        self.relay.set_conf_param(CONF, 128, 2, 70, 0)
        self.assertEqual(sorted(part.video_held), [64])
        self.relay.set_video_asks(CONF, 128, {})
        self.relay._now = lambda: 105.0
        part.bw.last_out_at = 105.0
        self.relay._update_rates(CONF)
        self.assertEqual(sorted(part.video_held), [192])


class PickVideoSendersTest(unittest.TestCase):
    def test_who_goes_on_a_budget_short_of_the_least_video(self):
        from relay import pick_video_senders
        # Five senders' least video (bit/s) and what the layout asks of
        # each: 3 is the active speaker's large picture.
        five = [(1, 73000, 150000, 0), (2, 80000, 150000, 1), (3, 92000, 600000, 2),
                (4, 85000, 150000, 3), (5, 78000, 150000, 4)]
        everyone = {1, 2, 3, 4, 5}
        # (video budget, candidates, going now, picked at, who goes)
        for budget, candidates, going, picked_at, expected in [
                (420000, five, everyone, {}, everyone),      # all fit
                (250000, five, everyone, {}, {3, 1, 2}),     # the speaker first, then by slot
                (250000, five, {4, 5}, {}, {3, 1, 2}),
                (180000, five, everyone, {}, {3, 1}),
                # A larger least video that no longer fits leaves room for
                # a smaller one after it.
                (180000, [(1, 73000, 0, 0), (2, 120000, 0, 1), (3, 80000, 0, 2)],
                 everyone, {}, {1, 3}),
                # None fits: the most asked still goes while video goes at
                # all, and held video comes back from the resume on.
                (60000, five, everyone, {}, {3}),
                (60000, five, set(), {}, set()),
                (70000, five, set(), {}, {3}),
                # A sender picked within the keep stays before the speaker;
                # after it, the speaker.
                (100000, five, {4}, {4: 98.0}, {4}),
                (100000, five, {4}, {4: 95.0}, {3}),
                # A kept sender the budget no longer takes leaves.
                (100000, five, {3, 4}, {4: 99.0, 3: 99.0}, {3}),
        ]:
            with self.subTest(budget=budget, going=sorted(going), picked_at=picked_at):
                self.assertEqual(pick_video_senders(budget, candidates, going, picked_at, 100.0), expected)


def layered(seq, priority, first, idr=False, ssrc=0xB0B0):
    """A video packet with the clients' header extension: its frame's
    priority, key-frame and first-packet flags, then 12 bytes of data."""
    flags = (priority << 3) | (0x02 if first else 0) | (0x01 if idr else 0)
    head = struct.pack("!BBHII", 0x90, 106, seq, 0, ssrc)
    return head + struct.pack("!BBH", 0, flags, 3) + bytes(12) + b"\x41\x42"


class RelayThinningTest(RatePolicyFixture):
    config = {"tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0}

    async def layered_stream(self, video_budget):
        """Sender 64's layered stream toward 128, whose video budget is
        ``video_budget`` (1024 bit/s): the sender and receiver clients, the
        SSRC the receiver knows the stream by and its participant."""
        sender = await self.sender_and_receivers({128: [64]})
        receiver = self.clients[1]
        await self.learn(receiver, "video")
        await self.learn(receiver, "video", rtcp=True)
        sender.send("video", layered(2, 0, True, idr=True))
        known_as = struct.unpack_from("!I", await receiver.recv("video"), 8)[0]
        # What the sender's stream came to over the last report round.
        self.relay._find(CONF, 64).layer_rates = (200000, 110000)
        self.relay.set_conf_param(CONF, 128, 2, video_budget, 0)
        return sender, receiver, known_as, self.relay._find(CONF, 128)

    async def test_a_standing_queue_thins_a_layered_stream_toward_its_receiver(self):
        sender, receiver, known_as, part = await self.layered_stream(600)

        async def round_trip(ntp_middle, queued):
            # A sender report forwarded to the receiver, answered by a block
            # that waited ``queued`` seconds in its downlink's queue.
            info = struct.pack("!HIH", 0, ntp_middle, 0) + bytes(12)
            sender.send("video", struct.pack("!BBHI", 0x80, 200, 6, 0xB0B0) + info, rtcp=True)
            key = (known_as, ntp_middle)
            await self.wait_until(lambda: key in part.bw.reports_sent)
            part.bw.reports_sent[key] -= queued
            reports = self.relay.counters()[CONF][128]["in"]["video_rtcp"][0]
            block = struct.pack("!IB3xIIII", known_as, 0, 2, 0, ntp_middle, 0)
            receiver.send("video", struct.pack("!BBHI", 0x81, 201, 7, 0x0C0C) + block, rtcp=True)
            await self.wait_until(
                lambda: self.relay.counters()[CONF][128]["in"]["video_rtcp"][0] > reports)

        await round_trip(0x10000, 0.0)
        # One late block (a moment's jitter) thins nothing; a second is a
        # standing queue.
        await round_trip(0x20000, 0.9)
        self.assertEqual(part.thinners, {})
        # A queue reported within a few seconds of a probe's end toward the
        # receiver is the probe's own (the report comes up to a report
        # round after it): it thins nothing.
        part.bw.until = self.relay._now() - 2.5
        await round_trip(0x30000, 0.9)
        self.assertEqual(part.thinners, {})
        part.bw.until = self.relay._now() - 10.0
        self.relay._update_thinning(CONF, self.relay._now())
        await self.event("relay.thin", receiver=128, sender=64, thin=True)
        # The upper layer's frames go out from the next frame's start; the
        # numbers close up behind them.
        self.assertEqual(await self.receive_numbers(sender, receiver, [
            layered(3, 1, True), layered(4, 1, False), layered(5, 0, True),
            layered(6, 2, True), layered(7, 0, True), layered(8, 0, False)]), [3, 4, 5])
        # A probe copy of the newest packet (the closing one, 9 by the
        # sender's numbers) carries the number the receiver knew it by.
        self.assertGreater(self.relay._send_probe_copy(part), 0)
        copy = await receiver.recv("video")
        self.assertEqual(struct.unpack_from("!HII", copy, 2)[0::2], (6, known_as))
        # A retransmission request by the receiver's numbers reaches the
        # sender by its own.
        nack = struct.pack("!BBHIIHH", 0x81, 205, 3, 0x0C0C, known_as, 4, 0x0001)
        receiver.send("video", nack, rtcp=True)
        data = await self.next_feedback(sender, 205, 1)
        self.assertEqual(struct.unpack_from("!IHH", data, 8), (0xB0B0, 7, 0x0001))
        # The queue gone and the link clear for long enough, the whole
        # stream comes back at a base-layer frame's start.
        await round_trip(0x40000, 0.0)
        part.thin_policy.pressed_at -= 100.0
        self.relay._update_thinning(CONF, self.relay._now())
        await self.event("relay.thin", receiver=128, sender=64, thin=False)
        self.assertEqual(await self.receive_numbers(sender, receiver, [
            layered(10, 1, True), layered(11, 0, True), layered(12, 1, True)]), [7, 8])
        self.assertEqual(self.relay.counters()[CONF][128]["drops"]["video_thinned"], 4)

    async def test_the_downlinks_queue_is_judged_without_the_uplinks(self):
        # The receiver answers each forwarded sender report in a sender
        # report of its own, whose NTP time says when it left. A round trip
        # long because its uplink queued the answer is no queue on its
        # downlink; one long on the way down is.
        sender, receiver, known_as, part = await self.layered_stream(600)
        ntp = [0x10000]

        async def round_trip(down, up):
            ntp[0] += 0x10000
            info = struct.pack("!HIH", 0, ntp[0], 0) + bytes(12)
            sender.send("video", struct.pack("!BBHI", 0x80, 200, 6, 0xB0B0) + info, rtcp=True)
            key = (known_as, ntp[0])
            await self.wait_until(lambda: key in part.bw.reports_sent)
            part.bw.reports_sent[key] -= down + up
            left = self.relay._now() + 5000.0 - up
            seconds = int(left)
            own = struct.pack("!II", seconds, int((left - seconds) * 4294967296.0)) + bytes(12)
            block = struct.pack("!IB3xIIII", known_as, 0, 2, 0, ntp[0], 0)
            reports = self.relay.counters()[CONF][128]["in"]["video_rtcp"][0]
            receiver.send("video", struct.pack("!BBHI", 0x81, 200, 12, 0x0C0C) + own + block, rtcp=True)
            await self.wait_until(
                lambda: self.relay.counters()[CONF][128]["in"]["video_rtcp"][0] > reports)

        await round_trip(0.0, 0.0)
        for _ in range(3):
            await round_trip(0.0, 0.9)
        self.assertEqual(part.bw.queue, 0.0)
        self.assertEqual(part.thinners, {})
        for _ in range(2):
            await round_trip(0.9, 0.0)
        self.assertGreater(part.bw.queue, 0.8)
        await self.event("relay.thin", receiver=128, sender=64, thin=True)

    async def test_the_round_trips_floor_ages(self):
        # The path's own round trip rises for good (a new route): the queue
        # it reads at first is gone once the lower floor has aged out.
        _, _, known_as, part = await self.layered_stream(600)
        clock = [100.0]
        self.relay._now = lambda: clock[0]
        queues = []
        for i in range(40):
            rtt = 0.05 if i < 2 else 0.6
            part.bw.reports_sent[(known_as, i)] = clock[0] - rtt
            self.relay._note_round_trip(part, known_as, i, 0)
            queues.append(part.bw.queue)
            clock[0] += 2.5
        self.assertGreater(queues[3], 0.5, "the rise reads as a queue at first")
        self.assertEqual(queues[-1], 0.0)

    async def test_heavy_loss_on_a_wide_link_thins_nothing(self):
        sender, receiver, known_as, part = await self.layered_stream(2000)
        # A quarter lost of 2 Mbit/s (a burst of random loss): the loss
        # budget it brings is far above the stream.
        part.bw.out_rate = part.bw.out_last = 2_000_000
        block = struct.pack("!IB3xIIII", known_as, 64, 2, 0, 0, 0)
        receiver.send("video", struct.pack("!BBHI", 0x81, 201, 7, 0x0C0C) + block, rtcp=True)
        await self.event("relay.loss_budget", pid=128)
        self.assertEqual(self.relay.counters()[CONF][128]["drops"].get("video_thinned", 0), 0)
        self.assertEqual({pid: t.want for pid, t in part.thinners.items()}, {})

    async def receive_numbers(self, sender, receiver, packets):
        """Sends ``packets`` and a closing base-layer packet; the RTP
        numbers of what the receiver got before the closing one."""
        closing = layered(struct.unpack_from("!H", packets[-1], 2)[0] + 1, 0, False)[:-2] + b"END!"
        for packet in packets + [closing]:
            sender.send("video", packet)
        numbers = []
        while True:
            data = await receiver.recv("video")
            # Behind the payload: the tag and the channel trailer.
            if data[:-8].endswith(b"END!"):
                return numbers
            numbers.append(struct.unpack_from("!H", data, 2)[0])

    async def next_feedback(self, client, ptype, fmt):
        while True:
            data = await client.recv("video", rtcp=True)
            if data[1] == ptype and data[0] & 0x1F == fmt:
                return data


class RelayThinningFrameRateTest(RatePolicyFixture):
    # Report rounds are driven by the test: one of the loop's own between
    # the pictures and the measure would count them away.
    config = {"rtcp_interval": 5.0, "tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0}
    layered_stream = RelayThinningTest.layered_stream
    receive_numbers = RelayThinningTest.receive_numbers

    async def test_a_short_budget_leaves_a_stream_whose_base_layer_is_a_slide_show_whole(self):
        sender, receiver, _, part = await self.layered_stream(100)
        part.bw.until = self.relay._now() - 10.0
        source = self.relay._find(CONF, 64)
        # Its rate known and its frame rate not yet, the stream is thinned.
        # A second of it, a camera's three layers: 16 pictures, every fourth
        # in the base layer (the key frame sent above is counted).
        packets = [layered(10 + i, (0, 2, 1, 2)[i % 4], True) for i in range(15)]
        self.assertEqual(await self.receive_numbers(sender, receiver, packets),
                         [10, 11, 12, 13])
        source.video_bytes_at = self.relay._now() - 1.0
        self.relay._measure_video_from(source, self.relay._now())
        self.assertAlmostEqual(source.base_fps, 5.0, delta=0.2)
        # Its whole 200 kbit/s is well over a 100-kbit/s budget, yet its
        # base layer alone would show 4-5 pictures a second: the budget
        # thins nothing (holding a tile is the relay's answer).
        source.layer_rates = (200000, 110000)
        self.relay._update_thinning(CONF, self.relay._now())
        self.assertEqual(part.thin_policy.thinned, set())
        # A stream whose base layer keeps a watchable rate is thinned.
        source.base_fps = 15.0
        self.relay._update_thinning(CONF, self.relay._now())
        self.assertEqual(part.thin_policy.thinned, {64})


class RelayRateTrustTest(RatePolicyFixture):
    config = {"rtcp_interval": 0.05, "tmmbr_interval": 0, "tmmbr_raise_spacing": 0,
              "budget_trust": 0.3}

    async def test_a_budget_without_loss_grows_and_loss_brings_it_back(self):
        sender = await self.sender_and_receivers({128: [64]})
        receiver = self.clients[1]
        await self.learn(receiver, "video")
        await self.learn(receiver, "video", rtcp=True)
        sender.send("video", rtp(0xB0B0, pt=106, seq=2))
        known_as = struct.unpack_from("!I", await receiver.recv("video"), 8)[0]

        def report(fraction_lost):
            block = struct.pack("!IB3xIIII", known_as, fraction_lost, 2, 0, 0, 0)
            receiver.send("video", struct.pack("!BBHI", 0x81, 201, 7, 0x0C0C) + block, rtcp=True)

        self.relay.set_conf_param(CONF, 128, 2, 300, 0)
        limit = (await self.next_tmmbr(sender))[3]
        self.assertEqual(limit, 300 * 1024 + 70400)
        # Reports without loss: the budget grows (the client would only
        # raise it after a probe) until the sender is released.
        seen = [limit]
        while seen[-1] != 0x1FFFF << 15:
            report(0)
            bitrate = (await self.next_tmmbr(sender))[3]
            if bitrate != seen[-1]:
                seen.append(bitrate)
        self.assertEqual(seen, sorted(seen))
        self.assertGreater(len(seen), 3, "grows in steps")
        # Loss in a report brings the budget back at once.
        report(64)
        while (await self.next_tmmbr(sender))[3] != limit:
            pass


class RelayRateRepeatTest(RatePolicyFixture):
    config = {"rtcp_interval": 0.05, "tmmbr_interval": 0}

    async def test_limit_repeated_while_in_force_release_a_few_times(self):
        sender = await self.sender_and_receivers({128: [64]})
        self.relay.set_conf_param(CONF, 128, 2, 300, 0)
        first = await self.next_tmmbr(sender)
        self.assertEqual(await self.next_tmmbr(sender), first)
        seq = self.timeline.seq
        self.relay.set_conf_param(CONF, 128, 2, 5000, 0)
        # The release and its three repeats, then nothing while ten more
        # report rounds pass.
        for _ in range(4):
            self.assertEqual((await self.next_tmmbr(sender))[3], 0x1FFFF << 15)
        for _ in range(10):
            await sender.recv("video", rtcp=True, skip_reports=False)
        self.assertEqual([e["release"] for e in self.timeline.history()
                          if e["kind"] == "relay.tmmbr" and e["seq"] > seq], [True] * 4)
        self.assertEqual(self.relay.counters()[CONF][64]["feedback"]["tmmbr_sent"],
                         sum(1 for e in self.timeline.history() if e["kind"] == "relay.tmmbr"))


class RelayRateLossTest(RatePolicyFixture):
    config = {"rtcp_interval": 0.05, "tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0,
              "loss_budget_hold": 0.5}

    async def test_a_loss_report_is_paired_with_the_rate_its_packets_were_sent_at(self):
        # A link narrowed: the relay sent 900 kbit/s toward the receiver in
        # the round the queue overflowed, 495 in the next (the senders came
        # down); the report of the overflow's loss arrives now. What reached
        # the receiver is the overflow round's rate less the loss, not the
        # later round's (which took the link for half of what it carries).
        await self.sender_and_receivers({128: [64]})
        part = self.relay._find(CONF, 128)
        cases = [((900000, 495000), int(900000 * (1 - 90 / 256) * 0.85)),
                 ((495000, 495000), int(495000 * (1 - 90 / 256) * 0.85)),
                 ((400000, 700000), int(700000 * (1 - 90 / 256) * 0.85))]
        for (last, rate), budget in cases:
            with self.subTest(last=last, rate=rate):
                part.bw.loss_budget, part.bw.heavy_at = None, None
                part.bw.out_last, part.bw.out_rate = last, rate
                self.relay._note_loss(part, 90)
                self.assertEqual(part.bw.loss_budget, budget)

    async def test_loss_reports_bound_the_downlink_to_what_reached_it(self):
        sender = await self.sender_and_receivers({128: [64]})
        receiver = self.clients[1]
        await self.learn(receiver, "video")
        await self.learn(receiver, "video", rtcp=True)
        # The receiver's own estimate leaves plenty.
        self.relay.set_conf_param(CONF, 128, 3, 5000, 0)
        sender.send("video", rtp(0xB0B0, pt=106, seq=2, payload=bytes(1000)))
        known_as = struct.unpack_from("!I", await receiver.recv("video"), 8)[0]
        part = self.relay._find(CONF, 128)

        async def media():
            # Up to 800 kbit/s of video toward the receiver.
            seq = 3
            while True:
                sender.send("video", rtp(0xB0B0, pt=106, seq=seq, payload=bytes(1000)))
                seq += 1
                await asyncio.sleep(0.01)

        async def report(fraction):
            reports = self.relay.counters()[CONF][128]["in"]["video_rtcp"][0]
            block = struct.pack("!IB3xIIII", known_as, fraction, 2, 0, 0, 0)
            receiver.send("video", struct.pack("!BBHI", 0x81, 201, 7, 0x0C0C) + block, rtcp=True)
            await self.wait_until(
                lambda: self.relay.counters()[CONF][128]["in"]["video_rtcp"][0] > reports)

        feeding = asyncio.get_running_loop().create_task(media())
        try:
            await self.wait_until(lambda: part.bw.out_rate >= 200000)
            # Random loss of a link that is not full (10 %) bounds nothing,
            # nor does an outage (nearly all lost), nor one report of 15 %
            # (random 5 % gives that in one report of a few hundred), nor
            # two such reports far apart; two close together do.
            for fraction in (26, 250, 40):
                await report(fraction)
            self.assertIsNone(part.bw.loss_budget)
            part.bw.heavy_at -= 6.0
            await report(40)
            self.assertIsNone(part.bw.loss_budget)
            await report(40)
            event = await self.event("relay.loss_budget", pid=128)
            self.assertEqual(event["fraction"], 40)
        finally:
            feeding.cancel()
        self.assertGreater(event["sent"], 200000)
        self.assertLessEqual(event["budget"], int(event["sent"] * (1 - 40 / 256) * 0.85) + 1)
        bitrate = (await self.next_tmmbr(sender))[3]
        self.assertLess(bitrate, event["budget"] + 70400 + 1)
        # Quiet for the hold time: the limit is released.
        while (await self.next_tmmbr(sender))[3] != 0x1FFFF << 15:
            pass


class RelayRateLossAfterOutageTest(RatePolicyFixture):
    # Report rounds are driven by the test: the loop's own come every 5 s.
    config = {"rtcp_interval": 5.0, "tmmbr_interval": 1000.0, "tmmbr_raise_spacing": 0}

    async def test_an_outages_loss_bounds_nothing(self):
        sender = await self.sender_and_receivers({128: [64]})
        receiver = self.clients[1]
        await self.learn(receiver, "video")
        await self.learn(receiver, "video", rtcp=True)
        self.relay.set_conf_param(CONF, 128, 3, 5000, 0)
        sender.send("video", rtp(0xB0B0, pt=106, seq=2, payload=bytes(1000)))
        known_as = struct.unpack_from("!I", await receiver.recv("video"), 8)[0]
        part = self.relay._find(CONF, 128)
        loop = asyncio.get_running_loop()
        link = {"up": True}

        async def media():
            seq = 3
            while True:
                if link["up"]:
                    sender.send("video", rtp(0xB0B0, pt=106, seq=seq, payload=bytes(1000)))
                    seq += 1
                await asyncio.sleep(0.01)

        def round_shows_media():
            self.relay._update_rates(CONF, refresh=True)
            return part.bw.out_rate >= 200000

        async def lossy_report():
            before = part.lossy_at
            block = struct.pack("!IB3xIIII", known_as, 64, 2, 0, 0, 0)
            receiver.send("video", struct.pack("!BBHI", 0x81, 201, 7, 0x0C0C) + block, rtcp=True)
            await self.wait_until(lambda: part.lossy_at != before)

        def budgets():
            return sum(1 for e in self.timeline.history() if e["kind"] == "relay.loss_budget")

        feeding = loop.create_task(media())
        try:
            await self.wait_until(round_shows_media)
            # A report as the outage begins bounds the receiver (nothing
            # tells it from a narrow link yet) ...
            link["up"] = False
            await lossy_report()
            self.assertIsNotNone(part.bw.loss_budget)
            # ... one while nothing gets through does not ...
            await self.wait_until(lambda: loop.time() - part.bw.last_out_at > 1.1)
            await lossy_report()
            self.assertEqual(1, budgets())
            # ... and the first media after it drops the bound; a report
            # whose interval began in the outage bounds nothing.
            link["up"] = True
            await self.wait_until(lambda: part.bw.gap_at is not None)
            self.assertIsNone(part.bw.loss_budget)
            await self.wait_until(round_shows_media)
            await lossy_report()
            self.assertIsNone(part.bw.loss_budget)
            self.assertEqual(1, budgets())
            # Rounds later the same loss is the link's own.
            part.bw.gap_at -= 2 * 5.0
            await lossy_report()
            self.assertIsNotNone(part.bw.loss_budget)
        finally:
            feeding.cancel()
        self.assertEqual(2, budgets())
