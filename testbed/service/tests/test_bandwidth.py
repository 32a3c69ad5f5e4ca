"""The relay's answers to a client's bandwidth messages (DBR): probe
requests get probe traffic toward the client for the asked time, stops end
it, indications are acknowledged.

Messages are built and read here from the wire layout alone (application
feedback, FMT 15, packet type 206, feedback subtype 2; DBR subtype in bits
7-5 of byte 13, flag in bit 3, then sequence, bitrate in 1024 bit/s and
duration in ms), never through the relay's own codec.
"""

import asyncio
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_relay import CONF, RelayFixture, rtp, wire  # noqa: E402


def dbr(subtype, seq, kbits, duration, flag=0, sender=0):
    return struct.pack("!BBHIIBBHHH", 0x8F, 206, 4, sender, 0, 2,
                       (subtype << 5) | (flag << 3), seq, kbits, duration)


def probe_flag(datagram):
    """The probe flag of a forwarded RTP packet (one CSRC): bit 0 of the
    first byte of its header extension."""
    return datagram[16] & 1


def probing_mark(datagram):
    """The probing mark of a forwarded RTP packet (one CSRC): bit 2 of the
    first byte of its header extension; the clients measure runs of it."""
    return (datagram[16] >> 2) & 1


def seq_of(datagram):
    return struct.unpack_from("!H", datagram, 2)[0]


class RelayBandwidthMessagesTest(RelayFixture):

    async def call(self):
        """64 sends video that 128 receives; 128 talks DBR on its audio
        RTCP channel."""
        a = await self.join(64)
        b = await self.join(128, video_ssrc=9000)
        for client in (a, b):
            await self.learn(client, "audio", rtcp=True)
            await self.learn(client, "video")
        self.relay.set_video_request(CONF, 128, 64, True)
        return a, b

    async def ack(self, client, kind="audio"):
        while True:
            data = await client.recv(kind, rtcp=True)
            if data[1] == 206 and data[-8 - 20 + 12] == 2:
                body = data[:-8]
                self.assertEqual(data, wire(body, client.key, client.cid(kind, True)))
                first, ptype, length, sender, media, fb, head, seq, kbits, duration = \
                    struct.unpack("!BBHIIBBHHH", body)
                self.assertEqual((first, ptype, length, sender, media, fb, head & 0x17),
                                 (0x8F, 206, 4, client.answer["relay_ssrc"], 0, 2, 0))
                return head >> 5, (head >> 3) & 1, seq, kbits, duration

    async def test_probe_runs_at_the_asked_rate_until_its_time_or_a_stop(self):
        a, b = await self.call()
        extension = bytes([0x10, 0, 0, 1]) + bytes(4)
        media = rtp(0xB0B0, seq=41, pt=106, extension=extension, payload=bytes(1000))
        a.send("video", media)
        forwarded = await b.recv("video")
        self.assertEqual(probe_flag(forwarded), 0)

        # 400 kbit/s for 600 ms, with the windowed-probing flag: the
        # acknowledgement echoes everything, copies of what b got follow.
        loop = asyncio.get_running_loop()
        b.send("audio", dbr(1, 7, 400, 600, flag=1), rtcp=True)
        started = loop.time()
        self.assertEqual(await self.ack(b), (3, 1, 7, 400, 600))
        await self.event("relay.probe", pid=128, bitrate=400 * 1024, duration_ms=600, dbr_seq=7)
        # A repeat of the request is acknowledged but starts nothing anew.
        b.send("audio", dbr(1, 7, 400, 600, flag=1), rtcp=True)
        self.assertEqual(await self.ack(b), (3, 1, 7, 400, 600))
        await self.event("relay.probe_end", pid=128, reason="expired")
        ended = loop.time()
        copies = b.pending("video")
        self.assertGreater(len(copies), 3)
        for copy in copies:
            self.assertEqual(probe_flag(copy), 1)
            # The same packet as forwarded but for the flag (and so its tag).
            self.assertEqual(copy[:16] + bytes([copy[16] & 0xFE]) + copy[17:-8], forwarded[:-8])
        sent_bits = 8 * sum(len(c) for c in copies)
        # Never above the asked rate over the time it ran (plus the tenth
        # of a second it may owe and one packet).
        self.assertLess(sent_bits, 400 * 1024 * (ended - started + 0.1) + 8 * len(forwarded))
        self.assertEqual([e["dbr_seq"] for e in self.timeline.history() if e["kind"] == "relay.probe"], [7])
        b.by_channel.clear()

        # A newer request runs until the client stops it; the stop may
        # carry the request's own sequence. Its copies are acknowledged too.
        b.send("audio", dbr(1, 8, 300, 15000), rtcp=True)
        self.assertEqual(await self.ack(b), (3, 0, 8, 300, 15000))
        self.assertEqual(probe_flag(await b.recv("video")), 1)
        for _ in range(2):
            b.send("audio", dbr(2, 8, 300, 15000), rtcp=True)
            self.assertEqual(await self.ack(b), (3, 0, 8, 300, 15000))
        await self.event("relay.probe_end", pid=128, reason="stop")
        self.assertFalse(self.relay._find(CONF, 128).bw.probing)
        # An older request is stale: acknowledged, not acted on.
        b.send("audio", dbr(1, 6, 300, 1000), rtcp=True)
        self.assertEqual(await self.ack(b), (3, 0, 6, 300, 1000))
        self.assertEqual([e["dbr_seq"] for e in self.timeline.history() if e["kind"] == "relay.probe"], [7, 8])

    async def test_probe_marks_trains_of_all_media_toward_the_client(self):
        a, b = await self.call()

        def media(ssrc, seq, pt, size):
            # The clients' extension header: flags in its first byte, none set.
            packet = bytearray(rtp(ssrc, seq=seq, pt=pt, extension=bytes(4), payload=bytes(size)))
            packet[12:14] = b"\x10\x00"
            return bytes(packet)

        a.send("video", media(0xB0B0, 41, 106, 1000))
        self.assertEqual(probing_mark(await b.recv("video")), 0)
        b.send("audio", dbr(1, 7, 400, 15000), rtcp=True)
        await self.ack(b)
        await self.event("relay.probe", pid=128, dbr_seq=7)
        bw = self.relay._find(CONF, 128).bw

        async def marks(seq):
            """Marks of the media numbered seq (video, then audio) and of
            the video's probe copies b gets after it."""
            a.send("video", media(0xB0B0, seq, 106, 1000))
            a.send("audio", media(0xA0A0, seq, 99, 80))
            forwarded = None
            while forwarded is None:
                packet = await b.recv("video")
                if seq_of(packet) == seq and not probe_flag(packet):
                    forwarded = probing_mark(packet)
            copy = None
            while copy is None:
                packet = await b.recv("video")
                if seq_of(packet) == seq and probe_flag(packet):
                    copy = probing_mark(packet)
            audio = None
            while audio is None:
                packet = await b.recv("audio")
                if seq_of(packet) == seq:
                    audio = probing_mark(packet)
            return forwarded, copy, audio

        # Inside a train everything toward b is marked, forwarded media and
        # copies alike (an unmarked packet would end the train); between
        # trains nothing is.
        bw.train_s = bw.train_period_s
        self.assertEqual(await marks(42), (1, 1, 1))
        bw.train_s = 0
        self.assertEqual(await marks(43), (0, 0, 0))
        # Trains from the probe's start, one per period.
        bw.train_s, bw.train_period_s = 0.25, 1.0
        self.assertEqual([bw.in_train(bw.started_at + t) for t in (0, 0.2, 0.3, 0.99, 1.1, 1.3, -0.1)],
                         [True, True, False, False, True, False, False])
        b.send("audio", dbr(2, 7, 0, 0), rtcp=True)
        await self.event("relay.probe_end", pid=128, reason="stop")
        self.assertFalse(bw.in_train(bw.started_at))

    async def test_probe_offers_the_asked_rate_on_a_narrow_link(self):
        # Media already fill most of a 200 kbit/s downlink. Everything the
        # relay hands that link while a 260 kbit/s probe runs (datagrams
        # with their IP and UDP headers, as the client counts them) stays
        # within the asked rate: the excess over the link is the queue the
        # probe leaves.
        a, b = await self.call()
        self.relay.set_impairment(CONF, 128, "down", {"rate_kbps": 200, "queue_bytes": 1 << 20})
        imp = self.relay._find(CONF, 128).impair["down"]
        loop = asyncio.get_running_loop()
        extension = bytes([0x10, 0, 0, 1]) + bytes(4)
        seq = 100

        async def media_for(seconds):
            # At most 140 kbit/s of small video packets (176 bytes on the
            # wire, the headers a large share of each).
            nonlocal seq
            end = loop.time() + seconds
            while loop.time() < end:
                seq += 1
                a.send("video", rtp(0xB0B0, seq=seq, pt=106, extension=extension, payload=bytes(120)))
                await asyncio.sleep(0.01)

        def offered():
            return 8 * (imp.stats["offered_bytes"] + 28 * imp.stats["offered"])

        await media_for(0.3)
        b.send("audio", dbr(1, 7, 260, 1500), rtcp=True)
        await self.event("relay.probe", pid=128, dbr_seq=7)
        before, started = offered(), loop.time()
        await media_for(1.2)
        sent, elapsed = offered() - before, loop.time() - started
        self.assertTrue(self.relay._find(CONF, 128).bw.probing)
        self.assertGreater(sent, 0.8 * 260 * 1024 * elapsed)
        # The tenth of a second the probe may owe, and one packet.
        self.assertLess(sent, 260 * 1024 * (elapsed + 0.1) + 8 * 200)

    async def test_indications_acknowledged_and_bad_messages_refused(self):
        a, b = await self.call()
        b.send("audio", dbr(4, 20, 2000, 0), rtcp=True)
        self.assertEqual(await self.ack(b), (5, 0, 20, 2000, 0))
        await self.event("relay.dbr_max_uplink", pid=128, bitrate=2000 * 1024)
        b.send("audio", dbr(6, 21, 600, 0), rtcp=True)
        self.assertEqual(await self.ack(b), (7, 0, 21, 600, 0))
        await self.event("relay.dbr_uplink_start", pid=128, bitrate=600 * 1024)
        # On the video RTCP channel the answer goes back there.
        await self.learn(b, "video", rtcp=True)
        b.send("video", dbr(4, 22, 1000, 0), rtcp=True)
        self.assertEqual(await self.ack(b, "video"), (5, 0, 22, 1000, 0))
        # Acknowledgements of nothing the relay sent, a subtype 0 and a
        # body shorter than the table's 20 bytes get no answer.
        b.send("audio", dbr(3, 20, 2000, 0), rtcp=True)
        b.send("audio", dbr(0, 23, 1, 1), rtcp=True)
        b.send("audio", struct.pack("!BBHIIBB", 0x8F, 206, 3, 0, 0, 2, 1 << 5) + bytes(2), rtcp=True)
        b.send("audio", dbr(4, 24, 3000, 0), rtcp=True)
        self.assertEqual(await self.ack(b), (5, 0, 24, 3000, 0))
        self.assertEqual(self.relay.counters()[CONF][128]["drops"].get("malformed_dbr"), 2)
        # A probe toward a client that has received nothing yet sends nothing.
        a.send("audio", dbr(1, 1, 500, 200), rtcp=True)
        self.assertEqual(await self.ack(a), (3, 0, 1, 500, 200))
        await self.event("relay.probe_end", pid=64, reason="expired")
        self.assertEqual(a.pending("video"), [])


if __name__ == "__main__":
    unittest.main()
