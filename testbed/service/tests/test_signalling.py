"""The signalling peer driven by scripted clients over the websocket: offers
answered with a media description, acknowledgements, ringing (accept,
reject, time-out), hang-up from either side, the end of a conference and
the re-invite after a reconnection."""

import asyncio
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import RestClient, ServiceProcess, WsClient, signalling  # noqa: E402

ACCOUNTS = [{"account": "u%d" % i, "password": "pw", "user_id": 2000 + i, "display_name": "User %d" % i}
            for i in range(1, 16)]
CONFIG = {
    "accounts": ACCOUNTS,
    "conferences": [{"number": str(n), "key": "key-%d" % n} for n in range(9100, 9111)]
                   + [{"number": "9200", "password": "letmein"}],
    "signalling": {"ring_timeout": 1.0, "reconnect_grace": 1.5},
}


def setUpModule():
    global SERVICE, REST
    SERVICE = ServiceProcess(CONFIG)
    REST = RestClient(SERVICE)


def tearDownModule():
    errors = SERVICE.errors()
    code = SERVICE.stop()
    if errors:
        raise AssertionError("faults caught by the service: %r" % errors)
    if code != 0:
        raise AssertionError("service exit code %d" % code)


def uri(i):
    return "%d@DESK" % (2000 + i)


class SignallingCase(unittest.IsolatedAsyncioTestCase):
    async def client(self, i):
        key = REST.login("u%d" % i, "pw")
        ws = await WsClient(SERVICE, key, uri(i)).connect()
        self.addAsyncCleanup(ws.close)
        return ws

    async def join(self, ws, number, call_id, **headers):
        """Offers to conference ``number``; returns the answer."""
        await ws.send("OFFER", "SUB_INVITE", call_id, {"uri": "%s@CONFNO" % number, **headers.pop("to", {})},
                      sdp=ws.offer_sdp(), **headers)
        trying = await ws.expect("NOTIFY", "SUB_TRYING")
        self.assertEqual(trying.sigHeader.callid, call_id)
        answer = await ws.expect("ANSWER", "SUB_INVITE")
        self.assertEqual(answer.sigHeader.statusStr, "STATE:200")
        self.assertEqual(answer.sigHeader.callid, call_id)
        return answer


class OfferTest(SignallingCase):
    async def test_answer_carries_relay_port_channels_and_key(self):
        ws = await self.client(1)
        mark = SERVICE.mark
        answer = await self.join(ws, "9100", "call-offer-1")
        join = await SERVICE.wait_kind_async("relay.participant", mark, conference="9100")
        self.assertIsNotNone(join)
        sdp = ws.m.sdp_of(answer)
        self.assertEqual(sdp.c, SERVICE.ready["media_address"])
        self.assertEqual(sdp.cryptoValue, "key-9100")
        d = ws.m.d
        self.assertEqual([m.mediaType for m in sdp.medias], [d.PeopleAudio, d.PeopleVideo, d.PeopleFecc])
        for line, kind in zip(sdp.medias, ("audio", "video", "fecc")):
            with self.subTest(kind=kind):
                self.assertEqual(line.rtpPort, join["port"])
                self.assertEqual([line.rtpchannelId, line.rtcpChannelId], list(join["channels"][kind]))
                self.assertEqual(line.mediaAttr, d.SendRecv)
        # Of OPUS and PCMU the audio line keeps OPUS, under the offered key.
        self.assertEqual({k: d.CodecName.Name(v.codecName) for k, v in sdp.medias[0].ptMaps.items()},
                         {99: "OPUS"})
        self.assertEqual((await SERVICE.wait_kind_async("conf.join", mark, uri=uri(1)))["pid"] % 64, 0)

    async def test_content_line_answered_on_its_own_channels(self):
        ws = await self.client(13)
        mark = SERVICE.mark
        await ws.send("OFFER", "SUB_INVITE", "call-content", {"uri": "9110@CONFNO"},
                      sdp=ws.offer_sdp(content=True))
        await ws.expect("NOTIFY", "SUB_TRYING")
        sdp = ws.m.sdp_of(await ws.expect("ANSWER", "SUB_INVITE"))
        join = await SERVICE.wait_kind_async("relay.participant", mark, conference="9110")
        d = ws.m.d
        line = sdp.medias[3]
        self.assertEqual((line.mediaType, line.mediaAttr), (d.ContentVideo, d.SendRecv))
        self.assertEqual([line.rtpchannelId, line.rtcpChannelId], list(join["channels"]["content_video"]))
        self.assertNotIn(line.rtpchannelId, [m.rtpchannelId for m in sdp.medias[:3]])

        # Sharing is granted and reaches the content session's control;
        # the stop notice ends it.
        pid = (await SERVICE.wait_kind_async("conf.join", mark, conference="9110"))["pid"]
        await ws.send("OFFER", "SUB_CONTENTLIVE_START", "call-content", "9110@CONFNO")
        granted = await ws.expect("ANSWER", "SUB_CONTENTLIVE_START")
        self.assertEqual(granted.sigHeader.statusStr, "STATE:200")
        shared = await SERVICE.wait_kind_async("control.content_sender", mark, conf_id="9110", sender=pid)
        self.assertEqual(shared["session"], 1)
        await ws.send("NOTIFY", "SUB_CONTENTLIVE_STOP", "call-content", "9110@CONFNO", status="STATE:200")
        self.assertIsNotNone(await SERVICE.wait_kind_async("control.content_sender", mark, conf_id="9110",
                                                           sender=None))

    async def test_participant_ids_are_distinct_multiples_of_64(self):
        mark = SERVICE.mark
        for i, call_id in ((2, "c-pid-2"), (3, "c-pid-3")):
            await self.join(await self.client(i), "9101", call_id)
        pids = [(await SERVICE.wait_kind_async("conf.join", mark, uri=uri(i)))["pid"] for i in (2, 3)]
        self.assertEqual(len(set(pids)), 2)
        self.assertTrue(all(p > 0 and p % 64 == 0 for p in pids), pids)

    async def test_refusals(self):
        ws = await self.client(4)
        cases = [("unknown callee", {"uri": "77777@CONFNO"}, "SIG:404"),
                 ("wrong password", {"uri": "9200@CONFNO", "pwd": "nope"}, "SIG:403")]
        for name, to, status in cases:
            with self.subTest(name):
                await ws.send("OFFER", "SUB_INVITE", "c-" + name, to, sdp=ws.offer_sdp())
                answer = await ws.expect("ANSWER", "SUB_INVITE")
                self.assertEqual(answer.sigHeader.statusStr, status)
        # What a real service refuses of a client: speaking for another
        # account, and a call without a media description.
        empty = ws.offer_sdp()
        del empty.medias[:]
        for name, extra, status in (("sender not the account", {"sdp": ws.offer_sdp(), "from_uri": uri(5)},
                                     "SIG:403"),
                                    ("no media description", {"sdp": None}, "SIG:400"),
                                    ("no media line", {"sdp": empty}, "SIG:400")):
            with self.subTest(name):
                mark = SERVICE.mark
                await ws.send("OFFER", "SUB_INVITE", "c-" + name, {"uri": "9101@CONFNO"}, **extra)
                answer = await ws.expect("ANSWER", "SUB_INVITE")
                self.assertEqual(answer.sigHeader.statusStr, status)
                self.assertIsNotNone(SERVICE.wait_kind("sig.offer_refused", mark))
        await self.join(ws, "9200", "c-right-password", to={"pwd": "letmein"})

    async def test_requests_asking_for_acknowledgement(self):
        ws = await self.client(5)
        await ws.send("OFFER", "SUB_INVITE", "c-ack", "9102@CONFNO", seq=7, sdp=ws.offer_sdp(), needAck=True)
        ack = await ws.expect("ACK", "SUB_INVITE")
        self.assertEqual((ack.sigHeader.callid, ack.sigHeader.sequence), ("c-ack", 7))
        self.assertEqual((getattr(ack.sigHeader, "from").uri, ack.sigHeader.to.uri), (uri(5), "9102@CONFNO"))
        await ws.expect("NOTIFY", "SUB_TRYING")
        await ws.expect("ANSWER", "SUB_INVITE")
        # The same request again is acknowledged and not acted on; an older
        # one is dropped without acknowledgement.
        mark = SERVICE.mark
        await ws.send("OFFER", "SUB_INVITE", "c-ack", "9102@CONFNO", seq=7, sdp=ws.offer_sdp(), needAck=True)
        await ws.send("OFFER", "SUB_INVITE", "c-ack", "9102@CONFNO", seq=6, sdp=ws.offer_sdp(), needAck=True)
        await ws.send("OFFER", "SUB_INFO", "c-ack", "9102@CONFNO", seq=8, needAck=True)
        self.assertEqual((await ws.expect("ACK", "SUB_INVITE")).sigHeader.sequence, 7)
        self.assertEqual((await ws.expect("ACK", "SUB_INFO")).sigHeader.sequence, 8)
        info = await ws.expect("ANSWER", "SUB_INFO")
        self.assertEqual(info.sigHeader.statusStr, "STATE:200")
        self.assertIsNotNone(await SERVICE.wait_kind_async("sig.discarded", mark, call_id="c-ack", sequence=6))
        with self.assertRaises(asyncio.TimeoutError):
            await ws.recv(timeout=0.3)

    async def test_bad_frames_are_dropped_and_the_session_goes_on(self):
        ws = await self.client(6)
        mark = SERVICE.mark
        for data in (b"\xe1\x02\x01", b"\xe0\x02\x01\x01\x01abc", b"\xe1\x02\x01\x01\x03abc",
                     b"\xe1\x02\x01\x01\x01\xff\xff\xff"):
            await ws.send_raw(data)
        await ws.send_raw(b"\x02business")
        self.assertIsNotNone(await SERVICE.wait_kind_async("ws.frame_ignored", mark, first_byte=2))
        kinds = SERVICE.kinds(mark)
        # The first byte picks the kind of a frame: 0xE0 is not signalling.
        self.assertEqual(kinds.count("ws.frame_ignored"), 2, kinds)
        self.assertEqual(kinds.count("sig.bad_frame"), 2, kinds)
        self.assertEqual(kinds.count("sig.parse_error"), 1, kinds)
        await self.join(ws, "9103", "c-after-bad")


class HangUpTest(SignallingCase):
    async def test_hang_up_by_client_by_service_and_end_of_conference(self):
        a, b, c = await self.client(7), await self.client(8), await self.client(9)
        for ws, call_id in ((a, "c-h-a"), (b, "c-h-b"), (c, "c-h-c")):
            await self.join(ws, "9104", call_id)
        mark = SERVICE.mark
        await a.send("BYE", "SUB_BYE", "c-h-a", "9104@CONFNO", status="STATE:200")
        left = await SERVICE.wait_kind_async("conf.leave", mark, uri=uri(7))
        self.assertEqual(left["why"], "bye")
        self.assertTrue(SERVICE.admin(op="hangup", conference="9104", uri=uri(8))["ok"])
        bye = await b.expect("BYE", "SUB_BYE")
        self.assertEqual((bye.sigHeader.callid, bye.sigHeader.statusStr), ("c-h-b", "STATE:200"))
        self.assertTrue(SERVICE.admin(op="end", conference="9104")["ok"])
        bye = await c.expect("BYE", "SUB_BYE")
        self.assertEqual(bye.sigHeader.callid, "c-h-c")
        self.assertIsNotNone(await SERVICE.wait_kind_async("conf.ended", mark, conference="9104"))
        self.assertEqual(SERVICE.admin(op="state")["conferences"]["9104"]["participants"], [])


class RingTest(SignallingCase):
    async def ring(self, ws, number):
        self.assertTrue(SERVICE.admin(op="ring", conference=number, uri=ws.uri)["ok"])
        notice = await ws.expect("NOTIFY", "SUB_NEWCALL")
        h = notice.sigHeader
        self.assertEqual(getattr(h, "from").uri, ws.uri)
        self.assertEqual(h.to.uri, "%s@CONFNO" % number)
        self.assertTrue(h.meetingid)
        return h.meetingid

    async def test_accept_reject_and_time_out(self):
        ws = await self.client(10)
        mark = SERVICE.mark
        # Accepted: the client's trying marks it ringing, its offer for the
        # meeting joins the conference.
        meeting = await self.ring(ws, "9105")
        await ws.send("NOTIFY", "SUB_TRYING", "c-r-1", "9105@CONFNO", status="STATE:200", meetingid=meeting)
        self.assertIsNotNone(await SERVICE.wait_kind_async("ring.ringing", mark, meeting_id=meeting))
        await ws.send("OFFER", "SUB_INVITE", "c-r-1", "9105@CONFNO", sdp=ws.offer_sdp(), meetingid=meeting)
        await ws.expect("NOTIFY", "SUB_TRYING")
        self.assertEqual((await ws.expect("ANSWER", "SUB_INVITE")).sigHeader.meetingid, meeting)
        self.assertIsNotNone(await SERVICE.wait_kind_async("ring.accepted", mark, meeting_id=meeting))
        self.assertIsNotNone(await SERVICE.wait_kind_async("conf.join", mark, conference="9105", uri=ws.uri))
        # Rejected with a bye on a call id of the client's own.
        meeting = await self.ring(ws, "9106")
        await ws.send("BYE", "SUB_BYE", "c-r-2", "9106@CONFNO", status="SIG:486", meetingid=meeting)
        self.assertEqual((await SERVICE.wait_kind_async("ring.rejected", mark, meeting_id=meeting))["status"], "SIG:486")
        # Not answered: cancelled by meeting with "SIG:487" after the time-out.
        meeting = await self.ring(ws, "9107")
        bye = await ws.expect("BYE", "SUB_BYE", timeout=5)
        self.assertEqual((bye.sigHeader.statusStr, bye.sigHeader.meetingid), ("SIG:487", meeting))
        self.assertIsNotNone(await SERVICE.wait_kind_async("ring.timeout", mark, meeting_id=meeting))

    async def test_call_to_a_user_rings_the_callee_and_ends_with_either_side(self):
        caller, callee = await self.client(11), await self.client(12)
        mark = SERVICE.mark
        await caller.send("OFFER", "SUB_INVITE", "c-p2p", {"uri": callee.uri}, sdp=caller.offer_sdp())
        await caller.expect("NOTIFY", "SUB_TRYING")
        await caller.expect("ANSWER", "SUB_INVITE")
        notice = await callee.expect("NOTIFY", "SUB_NEWCALL")
        self.assertEqual(notice.sigHeader.to.uri, caller.uri)
        meeting = notice.sigHeader.meetingid
        await callee.send("OFFER", "SUB_INVITE", "c-p2p-in", {"uri": caller.uri}, sdp=callee.offer_sdp(),
                          meetingid=meeting)
        await callee.expect("NOTIFY", "SUB_TRYING")
        await callee.expect("ANSWER", "SUB_INVITE")
        # One side hangs up: the other gets the bye, the conference goes.
        await callee.send("BYE", "SUB_BYE", "c-p2p-in", caller.uri, status="STATE:200")
        bye = await caller.expect("BYE", "SUB_BYE")
        self.assertEqual(bye.sigHeader.callid, "c-p2p")
        conference = (await SERVICE.wait_kind_async("conf.ended", mark))["conference"]
        self.assertNotIn(conference, SERVICE.admin(op="state")["conferences"])


class ReconnectTest(SignallingCase):
    async def test_reinvite_on_a_new_websocket_keeps_the_media(self):
        key = REST.login("u13", "pw")
        ws = await WsClient(SERVICE, key, uri(13)).connect()
        first = await self.join(ws, "9108", "c-re")
        mark = SERVICE.mark
        self.assertTrue(SERVICE.admin(op="ws_drop", uri=uri(13))["ok"])
        self.assertIsNotNone(await SERVICE.wait_kind_async("conf.participant_away", mark, conference="9108"))
        await ws.close()
        again = await WsClient(SERVICE, key, uri(13)).connect()
        self.addAsyncCleanup(again.close)
        await again.send("OFFER", "SUB_REINVITE", "c-re", "9108@CONFNO", sdp=again.offer_sdp(port=41000))
        answer = await again.expect("ANSWER", "SUB_REINVITE")
        self.assertEqual(answer.sigHeader.statusStr, "STATE:200")
        before, after = again.m.sdp_of(first), again.m.sdp_of(answer)
        self.assertEqual([(m.rtpPort, m.rtpchannelId) for m in after.medias],
                         [(m.rtpPort, m.rtpchannelId) for m in before.medias])
        self.assertEqual(after.cryptoValue, before.cryptoValue)
        # Past the grace time the participant stays: it came back in time.
        self.assertIsNone(await SERVICE.wait_kind_async("conf.participant_lost", mark, timeout=2.0))
        # A re-invite for a call the service no longer has is refused.
        await again.send("OFFER", "SUB_REINVITE", "c-gone", "9108@CONFNO", sdp=again.offer_sdp())
        self.assertEqual((await again.expect("ANSWER", "SUB_REINVITE")).sigHeader.statusStr, "SIG:481")

    async def test_participant_is_removed_when_no_reinvite_comes(self):
        ws = await self.client(14)
        await self.join(ws, "9109", "c-lost")
        mark = SERVICE.mark
        self.assertTrue(SERVICE.admin(op="ws_drop", uri=uri(14))["ok"])
        lost = await SERVICE.wait_kind_async("conf.participant_lost", mark, conference="9109", timeout=5)
        self.assertIsNotNone(lost)
        self.assertIsNotNone(await SERVICE.wait_kind_async("conf.leave", mark, pid=lost["pid"], why="lost"))


class BoundsTest(unittest.TestCase):
    """In process: what a peer can make the signalling side keep."""

    def test_sequence_tracking_forgets_the_oldest_calls(self):
        import io
        from unittest import mock
        from timeline import Timeline
        sent = []
        access = mock.Mock(send=lambda session, data: sent.append(data))
        peer = signalling.SignallingPeer(Timeline(stream=io.StringIO()), mock.Mock(), access, mock.Mock(),
                                         mock.Mock())
        m = signalling.Message()
        session = mock.Mock(uri="1@DESK")
        with mock.patch.object(signalling, "MAX_TRACKED_CALLS", 8):
            for n in range(20):
                msg = m.build(m.d.OFFER, m.d.SUB_INFO, "flood-%d" % n, 5, "1@DESK", "x@CONFNO", needAck=True)
                peer.on_frame(session, signalling.frame(msg.SerializeToString()))
        self.assertEqual(len(peer._received_seq), 8)
        self.assertIn("flood-19", peer._received_seq)
        self.assertEqual(len(sent), 40)   # an acknowledgement and an answer each


class RosterTextsTest(unittest.TestCase):
    def test_display_names_from_clients_are_decoded_once(self):
        # The roster encodes the name itself: taking the client's encoding as
        # the name showed hosts a doubly encoded one.
        for given, plain in (("QW5uIExlZQ", "Ann Lee"), ("QW5uIExlZQ==", "Ann Lee"), ("Ann Lee", "Ann Lee"),
                             ("", "")):
            with self.subTest(given=given):
                self.assertEqual(signalling.plain_display_name(given), plain)

    def test_uri_device_types_become_the_roster_names(self):
        # The clients' roster reader knows only the lower-case names: a
        # capitalised "DESK" left every participant out of their layouts.
        for given, roster in (("DESK", "desk"), ("SOFT", "soft"), ("TRANSEP", "transEp"), ("", "desk"),
                              ("odd", "odd")):
            with self.subTest(given=given):
                self.assertEqual(signalling.roster_device_type(given), roster)


if __name__ == "__main__":
    unittest.main()
