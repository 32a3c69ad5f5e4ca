"""Control messages: byte layouts, fragments, acknowledgements and resends,
roster and stream requests toward scripted clients."""

import asyncio
import io
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import control  # noqa: E402
import control_messages as cm  # noqa: E402
from timeline import Timeline  # noqa: E402


def hdr(msg_type, msg_id, frag, ack=False, last=False):
    """Fragment header written out by hand, independently of the codec."""
    return bytes([msg_id >> 8, msg_id & 0xFF, frag,
                  (msg_type << 3) | (4 if ack else 0) | (2 if last else 0)])


def short(text):
    return bytes([len(text)]) + text.encode()


class WireLayoutTest(unittest.TestCase):
    """What the service writes, compared with bytes laid out by hand from the
    message tables; what a client writes, read back from hand-made bytes."""

    def test_header_fields_and_extension(self):
        self.assertEqual(cm.encode_header(25, 0x1234, 7, ack=True, last=True),
                         bytes([0x12, 0x34, 7, (25 << 3) | 6]))
        h = cm.decode_header(bytes([0, 9, 2, 0x0B, 3, 0xAA, 0xBB, 0xCC]))
        self.assertEqual((h.msg_type, h.msg_id, h.frag_index, h.last, h.ack,
                          h.length), (1, 9, 2, True, False, 7))
        for bad in (b"", b"\x00\x01\x02", bytes([0, 1, 0, 0x01]),
                    bytes([0, 1, 0, 0x01, 5, 0])):
            with self.assertRaises(cm.MessageError, msg=bad.hex()):
                cm.decode_header(bad)

    def test_fragment_sizes(self):
        cases = [(0, [0]), (1199, [1199]), (1200, [1200, 0]),
                 (3000, [1200, 1200, 600])]
        for size, parts in cases:
            body = bytes(i % 251 for i in range(size))
            frags = cm.fragment(9, 5, body)
            self.assertEqual([len(f) - 4 for f in frags], parts, size)
            for i, f in enumerate(frags):
                self.assertEqual(f[:4], hdr(9, 5, i, last=i == len(frags) - 1))
            self.assertEqual(b"".join(f[4:] for f in frags), body)
        with self.assertRaises(cm.MessageError):
            cm.fragment(0, 1, bytes(256 * 1200))

    def test_roster_entry_and_messages(self):
        flags = [0] * 10
        flags[4] = flags[7] = flags[9] = flags[3] = 1
        entry = cm.RosterEntry(128, device_type="soft", epid="sip:a@x",
                               dis_name="QQ==", asso_id="al", alias="al",
                               flags=tuple(flags), level4=5, code=9)
        texts = (short("soft") + short("sip:a@x") + short("QQ==")
                 + short("al") + short("") + short("al") + short(""))
        # byte 7: level4 | flag4 at bit 6; byte 8: flag7 bit 1, flag9 bit 2,
        # flag3 bit 5
        expected_entry = (struct.pack(">IH", 128, 9 + len(texts))
                          + bytes([9, 0x45, 0x26]) + texts)
        self.assertEqual(entry.encode(), expected_entry)
        self.assertEqual(cm.encode_roster([entry], 3),
                         b"\x00\x01" + struct.pack(">I", 3) + expected_entry)
        self.assertEqual(cm.encode_bulk_roster(3, [entry]),
                         b"\x00\x0a\x00\x00" + struct.pack(">IH", 3, 1)
                         + b"\x00" + expected_entry)
        entries, total = cm.decode_roster(cm.encode_roster([entry], 3))
        self.assertEqual((entries, total), ([entry], 3))

    def test_roster_entry_size_rules(self):
        six = b"".join(short(t) for t in ("soft", "u", "n", "", "", "a"))
        base = struct.pack(">I", 64)
        cases = [
            # (size field, trailing bytes, expected multiGroupInfo or error)
            (9 + len(six), b"", ""),
            (9 + len(six) + 3 + 2, short("mg") + b"\xEE\xEE", "mg"),
            (9 + len(six) - 1, b"", None),
        ]
        for size, tail, want in cases:
            body = (b"\x00\x01\x00\x00\x00\x01" + base + struct.pack(">H", size)
                    + b"\x00\x00\x00" + six + tail)
            if want is None:
                with self.assertRaises(cm.MessageError):
                    cm.decode_roster(body)
                continue
            [e], _ = cm.decode_roster(body)
            self.assertEqual((e.alias, e.multi_group_info), ("a", want))

    def test_bulk_roster_changes(self):
        e = cm.RosterEntry(64, "soft", "u", "", "", "", "a", "")
        enc = e.encode()
        body = (b"\x00\x0a\x00\x00" + struct.pack(">IH", 2, 4) + b"\x01"
                + b"\x01" + enc + b"\x03" + enc + b"\x02" + struct.pack(">I", 192)
                + b"\x05" + enc)
        bulk = cm.decode_bulk_roster(body)
        self.assertEqual((len(bulk.added), len(bulk.changed), bulk.removed,
                          bulk.full), (1, 2, [192], False))

    def test_stream_messages(self):
        # Service to client: two formats and one pair make entry byte 5 0x0A;
        # 1280x720 at 30 fps is format byte 0x53.
        req = cm.McuStreamRequest(0x01020304, 2,
                                  [cm.VideoFormat(3, 5, 106),
                                   cm.VideoFormat(1, 4, 98)], [(1200, 2)])
        self.assertEqual(cm.encode_mcu_video_request([req]),
                         bytes.fromhex("00" "01" "01" "0000" "01020304" "02"
                                       "0a" "536a" "4162" "04b00002"))
        self.assertEqual(cm.decode_mcu_video_request(
            cm.encode_mcu_video_request([req])), [req])
        # Client to service: kind 1 with one entry and no formats is the
        # prefix and 16 bytes; kind 2 adds the 8-byte layout block.
        entry = struct.pack(">IIH", 7, 192, 500) + b"\x01\x00"
        plain = b"\x00" + b"\x01\x01\x00\x00" + entry
        self.assertEqual(len(plain), 17)
        r = cm.decode_video_request(plain)
        self.assertEqual((r.kind, r.entries[0].pid, r.entries[0].bw,
                          r.entries[0].flag1, r.layout), (1, 192, 500, True,
                                                          None))
        with_layout = (b"\x00\x01\x02\x00\x00" + entry
                       + bytes([1, 2]) + struct.pack(">I", 3) + b"\x00\x00")
        self.assertEqual(cm.decode_video_request(with_layout).layout,
                         {"v1": 1, "v2": 2, "v32": 3, "mixers": []})
        three = (b"\x00\x01\x01\x00\x00" + struct.pack(">IIH", 7, 64, 1)
                 + b"\x00\x03" + b"\x53\x6a\x41\x6a\x20\x6a")
        fmts = cm.decode_video_request(three).entries[0].formats
        self.assertEqual([(f.res, f.fr, f.pt) for f in fmts],
                         [(3, 5, 106), (1, 4, 106), (0, 2, 106)])
        assign = (b"\x00\x01\x01\x00\x00\x00\x00\x00\x00"
                  + struct.pack(">IHHH", 1002, 500, 800, 1000) + b"\x52\x6a\x00")
        [a] = cm.decode_video_assignment(assign)
        self.assertEqual((a.ssrc, a.kbps, a.res, a.fr, a.pt),
                         (1002, (500, 800, 1000), 2, 5, 106))
        self.assertEqual(cm.encode_reset_msg_seq(1), b"\x00\x06\x00\x00\x00\x00\x01")

    def test_truncated_bodies_fail_cleanly(self):
        e = cm.RosterEntry(64, "soft", "u", "n", "", "", "a", "m")
        bodies = {
            cm.decode_roster: cm.encode_roster([e, e], 2),
            cm.decode_bulk_roster: cm.encode_bulk_roster(2, [e], [e], [64],
                                                         full=False),
            cm.decode_mcu_video_request: cm.encode_mcu_video_request(
                [cm.McuStreamRequest(1, 0, [cm.VideoFormat(2, 5, 106)],
                                     [(800, 1)])]),
            cm.decode_video_request: cm.encode_video_request(cm.StreamRequest(
                [cm.StreamRequestEntry(1, 64, 800, formats=[
                    cm.VideoFormat(2, 5, 106)])],
                layout={"mixers": [(1, 2, 3, 4, 5)]})),
            cm.decode_video_assignment: cm.encode_video_assignment(
                [cm.StreamAssignmentEntry(1, (1, 2, 3), 2, 5, 106)]),
        }
        for decode, body in bodies.items():
            decode(body)
            for cut in range(len(body)):
                with self.assertRaises(cm.MessageError,
                                       msg="%s at %d" % (decode.__name__, cut)):
                    decode(body[:cut])


# What the client reports, laid out by hand from the message tables.
STATISTICS_START_BODY = b"\x00" + bytes([1, 0, 8, 0]) + short("dev-1") + short("2.0") + short("linux") \
    + short("") + short("pc")
EVENT_REPORT_BODY = b"\x00\x02\x00" + struct.pack(">HHB", 3, 7, 1) + short("ALARM_X") \
    + struct.pack(">HHB", 0, 0, 0) + short("")
# Every field present but the last: bitmap FF FF FF C0; the two bit fields
# share a byte; one received 1280x720 resolution of 2 streams at 30/s.
STATISTICS_BODY = (b"\x04\xFF\xFF\xFF\xC0" + b"\x80" + bytes([8, 1, 20, 6, 19, 3, 0, 2])
                   + b"\x01" + b"\x01\xF8" + bytes([0, 2, 30]) + struct.pack(">HH", 1280, 720)
                   + b"\x00" + bytes([4, 9, 1, 3, 95])
                   + struct.pack(">9H", 40, 900, 1100, 950, 300, 2000, 1500, 0, 120))


# The other messages a client may send, laid out by hand from the message
# tables: (decoder, body, what it decodes to). Each body is complete: a byte
# less fails, and so does a byte more.
CLIENT_BODIES = {
    "force layout": (cm.decode_force_layout, b"\x00\x02" + struct.pack(">II", 64, 192),
                     {"pids": [64, 192]}),
    "force layout, none": (cm.decode_force_layout, b"\x00\x00", {"pids": []}),
    # The extension stands after the count, before the ids.
    "force layout, extension": (cm.decode_force_layout, b"\x01\x02\x01\xEE\xEE" + struct.pack(">I", 64),
                                {"pids": [64]}),
    "layout polling": (cm.decode_layout_polling, b"\x00\x04\x01\x02", {"number": 4, "start_idx": 258}),
    # A reader that ignores the extension leaves it trailing the body.
    "layout polling, extension": (cm.decode_layout_polling, b"\x01\x01\x04\x00\x08\xEE",
                                  {"number": 4, "start_idx": 8}),
    "fec request": (cm.decode_fec_req, b"\x00\x01\x03", {"fec_on_retrans": True, "fec_num": 3}),
    "fec request, off": (cm.decode_fec_req, b"\x00\x00\x00", {"fec_on_retrans": False, "fec_num": 0}),
    "forced roster": (cm.decode_forced_roster, b"\x00\x02\x00" + short("1001@DESK") + short(""),
                      {"epids": ["1001@DESK", ""]}),
    "forced roster, extension": (cm.decode_forced_roster, b"\x01\x01\x01\x00\xEE" + short("x"),
                                 {"epids": ["x"]}),
    "broadcast": (cm.decode_broadcast, b"\x00" + struct.pack(">H", 5) + b"hello" + b"\x07",
                  {"text": "hello", "value8": 7}),
    "broadcast without its value": (cm.decode_broadcast, b"\x00" + struct.pack(">H", 2) + b"hi",
                                    {"text": "hi", "value8": None}),
    "unicast": (cm.decode_unicast, b"\x00" + struct.pack(">I", 192) + short("to") + struct.pack(">H", 3) + b"bob",
                {"addressee": 192, "first": "to", "second": "bob"}),
    # Six values in the sender's memory order (little endian), then
    # big-endian ids and the final value.
    "session resource": (cm.decode_session_resource,
                         b"\x00" + struct.pack("<6I", 1, 2, 3, 4, 5, 6) + b"\x02" + struct.pack(">III", 7, 8, 9),
                         {"values": [1, 2, 3, 4, 5, 6], "ids": [7, 8], "final": 9}),
    "reset": (cm.decode_reset_msg_seq, b"\x00\x06\x00\x00\x00\x00\x01", {"version": 6, "value": 1}),
    "conference parameters": (cm.decode_conf_param, b"\x00" + struct.pack(">HHH", 3, 500, 7),
                              {"values": [3, 500, 7]}),
    "media session": (cm.decode_media_session, b"\x00\x01\x00\x01\x00\x00",
                      {"session_id": 1, "atx_mute": 0, "arx_mute": 1, "vtx_mute": 0, "vrx_mute": 0}),
    "stop media session": (cm.decode_stop_media_session, b"\x00\x02", {"session_id": 2}),
    "audio request": (cm.decode_audio_request, b"\x00\x01\x01\x00\x00\x63\x01" + struct.pack(">IB", 64, 1),
                      {"value8": 99, "flag": True, "items": [{"pid": 64, "solo": True}]}),
}


class ClientMessagesTest(unittest.TestCase):
    def test_decoded_from_the_tables(self):
        for name, (decode, body, want) in CLIENT_BODIES.items():
            with self.subTest(name):
                self.assertEqual(decode(body), want)

    def test_short_and_long_bodies_are_refused(self):
        for name, (decode, body, _) in CLIENT_BODIES.items():
            cuts = range(len(body))
            if name == "broadcast":
                cuts = range(len(body) - 1)   # the last byte is optional
            for cut in cuts:
                with self.subTest(name, cut=cut), self.assertRaises(cm.MessageError):
                    decode(body[:cut])
            if name == "broadcast without its value":
                continue   # a byte more is the value
            with self.subTest(name, extra=1), self.assertRaises(cm.MessageError):
                decode(body + b"\x00")

    def test_texts_without_an_extension_refuse_one(self):
        for decode, body in ((cm.decode_broadcast, b"\x01\x00" + struct.pack(">H", 2) + b"hi\x07"),
                             (cm.decode_unicast, b"\x01\x00" + struct.pack(">I", 1) + short("") + b"\x00\x00")):
            with self.subTest(decode.__name__), self.assertRaises(cm.MessageError):
                decode(body)


class ReportedMessagesTest(unittest.TestCase):
    def test_decoded_from_the_tables(self):
        self.assertEqual(cm.decode_statistics_start(STATISTICS_START_BODY),
                         {"values": [1, 0, 8, 0], "device_id": "dev-1", "sw_version": "2.0",
                          "os_version": "linux", "device_paring_id": "", "machine_type": "pc"})
        self.assertEqual(cm.decode_event_report(EVENT_REPORT_BODY),
                         {"value8": 0, "events": [{"first": 3, "second": 7, "value": 1, "text": "ALARM_X"},
                                                  {"first": 0, "second": 0, "value": 0, "text": ""}]})
        s = cm.decode_statistics(STATISTICS_BODY)
        self.assertEqual(len(STATISTICS_BODY), 39 + 9)
        self.assertEqual((s["flag"], s["reserved"], s["start_flag"], s["audio_send_delay"], s["plc_pct"]),
                         (1, 0, 8, 3, 0))
        self.assertEqual(s["recv_streams"], [{"zero": 0, "streams": 2, "frame_rate": 30,
                                              "width": 1280, "height": 720}])
        self.assertEqual(s["send_streams"], [])
        self.assertEqual((s["video_recv_jitter"], s["rx_px_ratio"], s["up_total_kbps"], s["max_other_freeze"]),
                         (3, 95, 1100, 120))
        self.assertIsNone(s["text"])

    def test_malformed_reports_are_refused(self):
        cases = {
            "start with an extension": (cm.decode_statistics_start, b"\x01\x00" + STATISTICS_START_BODY[1:]),
            "start with a trailing byte": (cm.decode_statistics_start, STATISTICS_START_BODY + b"\x00"),
            "event count beyond the body": (cm.decode_event_report, b"\x00\x03" + EVENT_REPORT_BODY[2:]),
            "events with an extension": (cm.decode_event_report, b"\x01\x00" + EVENT_REPORT_BODY[1:]),
            "statistics with a trailing byte": (cm.decode_statistics, STATISTICS_BODY + b"\x00"),
            # Only the 7-bit field present: the group ends off a byte boundary.
            "statistics ending mid-byte": (cm.decode_statistics, b"\x04\x40\x00\x00\x00\x00"),
            # 27 fields take a bitmap of four bytes, 5 fields one: a writer of
            # these groups writes no other length.
            "statistics bitmap of five bytes": (cm.decode_statistics, b"\x05\xFF\xFF\xFF\xC0\x00"
                                                + STATISTICS_BODY[5:]),
            "statistics bitmap of three bytes": (cm.decode_statistics, b"\x03\x00\x00\x00"),
            "stream quality bitmap of two bytes": (
                cm.decode_statistics,
                STATISTICS_BODY[:14] + b"\x02\xF8\x00" + STATISTICS_BODY[16:]),
        }
        for name, (decode, body) in cases.items():
            with self.subTest(name), self.assertRaises(cm.MessageError):
                decode(body)
        for decode, body in ((cm.decode_statistics_start, STATISTICS_START_BODY),
                             (cm.decode_event_report, EVENT_REPORT_BODY),
                             (cm.decode_statistics, STATISTICS_BODY)):
            for cut in range(len(body)):
                with self.assertRaises(cm.MessageError, msg="%s at %d" % (decode.__name__, cut)):
                    decode(body[:cut])


class ScriptedClients:
    """Plays the clients: keeps what the service sent to each participant and
    answers with acknowledgements when told to."""

    def __init__(self):
        self.sent = {}          # pid -> list of datagrams, in order
        self.changed = asyncio.Event()
        self.video = {}         # (receiver, sender) -> enabled
        self.video_ssrc = {}    # (receiver, sender) -> SSRC last enabled on

    def send(self, conf_id, pid, payload):
        self.sent.setdefault(pid, []).append(bytes(payload))
        self.changed.set()

    def on_video(self, conf_id, receiver, sender, enabled,
                 receiver_ssrc=None):
        self.video[(receiver, sender)] = enabled
        if enabled:
            self.video_ssrc[(receiver, sender)] = receiver_ssrc

    def data(self, pid, msg_type=None):
        out = []
        for d in self.sent.get(pid, []):
            h = cm.decode_header(d)
            if not h.ack and (msg_type is None or h.msg_type == msg_type):
                out.append((h, d[h.length:]))
        return out

    def acks(self, pid):
        return [(h.msg_type, h.msg_id, h.frag_index)
                for h in (cm.decode_header(d) for d in self.sent.get(pid, []))
                if h.ack]

    async def until(self, cond, timeout=5.0):
        """Waits, bounded, until ``cond()`` holds after some send."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not cond():
            left = deadline - loop.time()
            if left <= 0:
                raise AssertionError("condition not met in %.1f s" % timeout)
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass


def latest_message(clients, pid, msg_type):
    """The newest complete message of a type sent to pid, reassembled."""
    frags = {}
    msg_id = None
    for h, body in clients.data(pid, msg_type):
        if msg_id is None or cm.id_diff(h.msg_id, msg_id) > 0:
            msg_id, frags = h.msg_id, {}
        frags[h.frag_index] = (body, h.last)
    if not frags:
        return None
    last = max(i for i, (_, is_last) in frags.items() if is_last)
    return b"".join(frags[i][0] for i in range(last + 1))


CONF = "c1"


class ControlTestBase(unittest.IsolatedAsyncioTestCase):
    INTERVAL = 0.02

    async def asyncSetUp(self):
        self.timeline = Timeline(stream=io.StringIO())
        self.timeline.keep_history()
        self.clients = ScriptedClients()
        self.ctl = self.make_control()

    def make_control(self, **kw):
        kw.setdefault("resend_interval", self.INTERVAL)
        return control.ConferenceControl(self.timeline, self.clients.send,
                                         self.clients.on_video, **kw)

    async def asyncTearDown(self):
        self.ctl.close()

    def events(self, kind, **match):
        return [e for e in self.timeline.history() if e["kind"] == kind
                and all(e.get(k) == v for k, v in match.items())]

    async def wait_event(self, kind, timeout=5.0, **match):
        event = await self.timeline.wait_for_async(
            lambda e: e["kind"] == kind
            and all(e.get(k) == v for k, v in match.items()), timeout)
        self.assertIsNotNone(event, "no %s %s" % (kind, match))
        return event

    def ack_all(self, pid, msg_type=None):
        """The client acknowledges every data fragment it was sent."""
        for h, _ in self.clients.data(pid, msg_type):
            self.ctl.on_datagram(CONF, pid, cm.encode_header(
                h.msg_type, h.msg_id, h.frag_index, ack=True, last=h.last))

    def join(self, pid, name=None):
        self.ctl.on_join(CONF, pid, {"uri": "sip:%d@test" % pid,
                                     "display_name": name or "P%d" % pid,
                                     "alias": "a%d" % pid})

    async def bring_up(self, pid):
        """The participant's channel comes up and the client acknowledges
        the reset that opens it."""
        self.ctl.on_channel_up(CONF, pid)
        await self.wait_event("control.send", pid=pid,
                              msg_type=cm.RESET_MSG_SEQ)
        self.ack_all(pid, cm.RESET_MSG_SEQ)
        await self.clients.until(lambda: self.clients.data(pid, cm.ROSTER))


class SendReliabilityTest(ControlTestBase):

    async def test_nothing_before_channel_then_reset_gates_the_rest(self):
        self.join(64, "Zoë")
        self.assertEqual(self.clients.sent, {})
        # Any datagram from the client brings its channel up.
        self.ctl.on_datagram(CONF, 64, hdr(30, 1, 0, last=True))
        await self.wait_event("control.send", pid=64, msg_type=cm.RESET_MSG_SEQ)
        self.assertEqual([h.msg_type for h, _ in self.clients.data(64)],
                         [cm.RESET_MSG_SEQ])
        self.assertEqual(self.clients.data(64)[0][1], cm.encode_reset_msg_seq(0))
        # Resent while unacknowledged, with nothing else let through.
        await self.wait_event("control.resend", pid=64, passes=2)
        self.assertEqual({h.msg_type for h, _ in self.clients.data(64)},
                         {cm.RESET_MSG_SEQ})
        self.ack_all(64, cm.RESET_MSG_SEQ)
        await self.clients.until(
            lambda: self.clients.data(64, cm.BULK_ROSTER))
        entries, total = cm.decode_roster(latest_message(self.clients, 64,
                                                         cm.ROSTER))
        self.assertEqual(total, 1)
        self.assertEqual([(e.pid, e.epid, e.dis_name)
                          for e in entries], [(64, "sip:64@test", "Zoë")])
        # Alone in the conference: asked for no video.
        self.assertEqual(cm.decode_mcu_video_request(
            latest_message(self.clients, 64, cm.MCU_VIDEO_REQUEST)), [])

    async def test_only_unacknowledged_fragments_are_resent(self):
        self.join(64)
        for pid in range(128, 128 + 64 * 12, 64):
            self.join(pid, "x" * 150)   # makes the roster several fragments
        await self.bring_up(64)
        roster = self.clients.data(64, cm.ROSTER)
        first = roster[0][0]
        count = len({h.frag_index for h, _ in roster})
        self.assertGreaterEqual(count, 2)
        self.ctl.on_datagram(CONF, 64, hdr(0, first.msg_id, 0, ack=True))
        self.ctl.on_datagram(CONF, 64, hdr(0, first.msg_id, 0, ack=True))
        sent = len(self.clients.sent[64])
        await self.wait_event("control.resend", pid=64, msg_type=cm.ROSTER,
                              fragments=count - 1)
        resent = [cm.decode_header(d) for d in self.clients.sent[64][sent:]]
        resent = [h for h in resent if h.msg_type == cm.ROSTER]
        self.assertTrue(resent)
        self.assertEqual({h.frag_index for h in resent}, set(range(1, count)))
        self.ack_all(64)
        await self.wait_event("control.delivered", pid=64, msg_type=cm.ROSTER)
        count = len(self.clients.sent[64])
        # A late or unknown acknowledgement changes nothing.
        self.ctl.on_datagram(CONF, 64, hdr(0, first.msg_id, 0, ack=True))
        self.ctl.on_datagram(CONF, 64, hdr(0, first.msg_id - 1, 0, ack=True))
        self.assertEqual(len(self.clients.sent[64]), count)

    async def test_give_up_after_the_last_pass_releases_what_waits(self):
        self.ctl.close()
        self.ctl = self.make_control(max_resend_passes=3)
        self.join(64)
        self.ctl.on_channel_up(CONF, 64)
        await self.wait_event("control.give_up", pid=64,
                              msg_type=cm.RESET_MSG_SEQ)
        resets = self.clients.data(64, cm.RESET_MSG_SEQ)
        self.assertEqual(len(resets), 1 + 3)
        self.assertEqual({h.msg_id for h, _ in resets}, {1})
        await self.clients.until(lambda: self.clients.data(64, cm.ROSTER))

    async def test_close_stops_every_timer(self):
        self.join(64)
        self.ctl.on_channel_up(CONF, 64)
        await self.wait_event("control.resend", pid=64)
        self.ctl.close()
        count = len(self.clients.sent[64])
        seq = self.timeline.seq
        # Bounded wait for something that must not happen: several intervals.
        event = await self.timeline.wait_for_async(
            lambda e: e["kind"] == "control.resend", timeout=self.INTERVAL * 5,
            since=seq)
        self.assertIsNone(event)
        self.assertEqual(len(self.clients.sent[64]), count)


class ReceiveTest(ControlTestBase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        for pid in (64, 128, 192):
            self.join(pid)
        for pid in (64, 128, 192):
            await self.bring_up(pid)
            self.ack_all(pid)

    def request_frags(self, msg_id, pids):
        body = cm.encode_video_request(cm.StreamRequest(
            [cm.StreamRequestEntry(pid * 10, pid, 800) for pid in pids]))
        # Cut by hand into three fragments to exercise reassembly.
        cuts = [body[:13], body[13:15], body[15:]]
        return [hdr(cm.VIDEO_REQUEST, msg_id, i, last=i == 2) + c
                for i, c in enumerate(cuts)]

    async def test_fragments_acknowledged_reassembled_once(self):
        frags = self.request_frags(7, [128])
        before = len(self.clients.acks(64))
        for f in (frags[2], frags[0], frags[0], frags[1]):
            self.ctl.on_datagram(CONF, 64, f)
        acks = self.clients.acks(64)[before:]
        self.assertEqual(acks, [(8, 7, 2), (8, 7, 0), (8, 7, 0), (8, 7, 1)])
        msgs = self.events("control.message", pid=64, msg_type=cm.VIDEO_REQUEST)
        self.assertEqual(len(msgs), 1)
        self.assertEqual(len(self.events("control.drop", pid=64,
                                         reason="duplicate")), 1)
        # A resend of the delivered message is old: acknowledged, dropped.
        self.ctl.on_datagram(CONF, 64, frags[1])
        self.assertEqual(self.clients.acks(64)[-1], (8, 7, 1))
        self.assertEqual(len(self.events("control.drop", pid=64, reason="old")),
                         1)
        self.assertEqual(len(self.events("control.message", pid=64,
                                         msg_type=cm.VIDEO_REQUEST)), 1)

    async def test_newer_id_abandons_partial_and_reset_accepts_any_id(self):
        old = self.request_frags(8, [128])
        new = self.request_frags(9, [192])
        self.ctl.on_datagram(CONF, 64, old[0])
        for f in new:
            self.ctl.on_datagram(CONF, 64, f)
        self.ctl.on_datagram(CONF, 64, old[1])
        self.ctl.on_datagram(CONF, 64, old[2])
        self.assertEqual(self.clients.video[(64, 192)], True)
        self.assertEqual(self.clients.video[(64, 128)], False)
        # After the client resets its sequence a lower id is taken again.
        self.ctl.on_datagram(CONF, 64, hdr(3, 1, 0, last=True)
                             + cm.encode_reset_msg_seq(0))
        for f in self.request_frags(2, [128, 192]):
            self.ctl.on_datagram(CONF, 64, f)
        self.assertEqual(self.clients.video[(64, 128)], True)

    async def test_unknown_unhandled_and_malformed(self):
        before = len(self.clients.acks(64))
        cases = [
            # (datagram, acknowledged as, timeline kind)
            (hdr(30, 4, 0, last=True) + b"zz", (30, 4, 0), "control.unknown_type"),
            # A type without a message is as unknown as one past the table.
            (hdr(16, 5, 0, last=True) + b"\x00\x00\x00", (16, 5, 0),
             "control.unknown_type"),
            (hdr(7, 6, 0, last=True) + b"\x00\x05", (7, 6, 0),
             "control.bad_message"),
            # Layout polling with a byte its writer never puts there.
            (hdr(2, 7, 0, last=True) + b"\x00\x04\x00\x00\x00", (2, 7, 0),
             "control.bad_message"),
            (hdr(2, 8, 0, last=True) + b"\x00\x04\x00\x00", (2, 8, 0),
             "control.message"),
            (hdr(8, 6, 0, last=True) + bytes(1201), (8, 6, 0), "control.drop"),
            (b"\x00\x01", None, "control.bad_datagram"),
            (cm.FECC_HEADER + bytes(8), None, "control.fecc"),
        ]
        for datagram, ack, kind in cases:
            seq = self.timeline.seq
            self.ctl.on_datagram(CONF, 64, datagram)
            self.assertTrue(any(e["kind"] == kind and e["seq"] > seq
                                for e in self.timeline.history()), kind)
        acks = self.clients.acks(64)[before:]
        self.assertEqual(acks, [a for _, a, _ in cases if a])
        [polling] = self.events("control.message", pid=64, msg_type=cm.LAYOUT_POLLING)
        self.assertEqual(polling["value"], {"number": 4, "start_idx": 0})

    async def test_conference_parameters_reach_their_callback(self):
        got = []
        self.ctl.on_conf_param = lambda *args: got.append(args)
        body = b"\x00" + struct.pack("!HHH", 3, 500, 7)
        self.ctl.on_datagram(CONF, 128, hdr(cm.CONF_PARAM, 1, 0, last=True) + body)
        self.assertEqual(got, [(CONF, 128, 3, 500, 7)])

    async def test_stream_assignment_kept_and_passed_on(self):
        got = []
        self.ctl.on_assignment = lambda *args: got.append(args)
        body = cm.encode_video_assignment(
            [cm.StreamAssignmentEntry(1002, (500, 800, 1000), 2, 5, 106)])
        self.ctl.on_datagram(CONF, 128, hdr(7, 1, 0, last=True) + body)
        self.assertEqual([a.ssrc for a in self.ctl.assignments(CONF, 128)],
                         [1002])
        self.assertEqual(got, [(CONF, 128, [1002])])


class RosterAndVideoTest(ControlTestBase):

    def roster_pids(self, pid):
        entries, total = cm.decode_roster(latest_message(self.clients, pid,
                                                         cm.ROSTER))
        bulk = cm.decode_bulk_roster(latest_message(self.clients, pid,
                                                    cm.BULK_ROSTER))
        self.assertTrue(bulk.full)
        self.assertEqual([e.pid for e in bulk.added], [e.pid for e in entries])
        self.assertEqual(bulk.total, total)
        return [e.pid for e in entries], total

    def mcu_request(self, pid):
        return cm.decode_mcu_video_request(
            latest_message(self.clients, pid, cm.MCU_VIDEO_REQUEST))

    async def test_join_and_leave_update_everyone(self):
        self.join(64)
        await self.bring_up(64)
        self.join(128)
        self.ack_all(64)
        await self.clients.until(lambda: self.roster_pids(64)[0] == [64, 128])
        # 128's channel is not up: no video either way, no request to 64 yet.
        self.assertEqual(self.clients.video, {})
        self.assertEqual(self.mcu_request(64), [])
        await self.bring_up(128)
        self.ack_all(128)
        self.ack_all(64)
        self.assertEqual(self.roster_pids(128), ([64, 128], 2))
        self.assertEqual(self.clients.video, {(64, 128): True, (128, 64): True})
        await self.clients.until(lambda: self.mcu_request(64))
        [req] = self.mcu_request(64)
        self.assertEqual(([(f.res, f.fr, f.pt) for f in req.formats],
                          req.pairs), ([(2, 5, 106)], [(800, 1)]))
        self.join(192)
        await self.bring_up(192)
        self.ack_all(64)
        self.ack_all(128)
        self.ack_all(192)
        await self.clients.until(lambda: self.mcu_request(64)[0].pairs
                                 == [(800, 2)])
        self.ctl.on_leave(CONF, 128)
        self.assertEqual(self.clients.video[(64, 128)], False)
        self.assertEqual(self.clients.video[(128, 64)], False)
        self.assertEqual(self.clients.video[(192, 128)], False)
        for pid in (64, 192):
            await self.clients.until(
                lambda: self.roster_pids(pid) == ([64, 192], 2))
        await self.clients.until(lambda: self.mcu_request(64)[0].pairs
                                 == [(800, 1)])
        sent = len(self.clients.sent.get(128, []))
        self.ctl.on_datagram(CONF, 128, hdr(30, 1, 0))
        self.assertEqual(len(self.clients.sent.get(128, [])), sent)

    async def test_stream_request_decides_forwarding_and_weight(self):
        for pid in (64, 128, 192):
            self.join(pid)
        for pid in (64, 128, 192):
            await self.bring_up(pid)
        for pid in (64, 128, 192):
            self.ack_all(pid)
        await self.clients.until(lambda: self.mcu_request(64)
                                 and self.mcu_request(64)[0].pairs == [(800, 2)])
        self.assertEqual(self.clients.video_ssrc[(128, 192)], None)

        def ask(receiver, sender, ssrc, msg_id):
            body = cm.encode_video_request(cm.StreamRequest(
                [cm.StreamRequestEntry(ssrc, sender, 800)]))
            self.ctl.on_datagram(CONF, receiver,
                                 hdr(8, msg_id, 0, last=True) + body)

        # 128 and 192 want only each other: nobody watches 64 any more.
        ask(128, 192, 5001, 1)
        ask(192, 128, 5002, 1)
        self.assertEqual(self.clients.video[(128, 64)], False)
        self.assertEqual(self.clients.video[(192, 64)], False)
        self.assertEqual(self.clients.video[(128, 192)], True)
        self.assertEqual(self.clients.video_ssrc[(128, 192)], 5001)
        self.ack_all(64)
        await self.clients.until(lambda: self.mcu_request(64) == [])
        # The same sender asked on another SSRC is forwarded there instead.
        ask(128, 192, 5003, 2)
        self.assertEqual(self.clients.video_ssrc[(128, 192)], 5003)

    async def test_sender_asked_for_what_its_receivers_ask(self):
        # The rate each sender is asked for also goes to the relay, whose
        # rate policy counts a receiver short of it as a limit.
        video_asks = {}
        self.ctl.close()
        self.ctl = self.make_control(
            on_video_ask=lambda conf, pid, kbps: video_asks.__setitem__(pid, kbps))
        for pid in (64, 128, 192):
            self.join(pid)
        for pid in (64, 128, 192):
            await self.bring_up(pid)
        for pid in (64, 128, 192):
            self.ack_all(pid)

        def ask(receiver, msg_id, entries):
            body = cm.encode_video_request(cm.StreamRequest([
                cm.StreamRequestEntry(sender * 10, sender, bw,
                                      formats=[cm.VideoFormat(r, fr, 106)
                                               for r, fr in formats])
                for sender, bw, formats in entries]))
            self.ctl.on_datagram(CONF, receiver,
                                 hdr(8, msg_id, 0, last=True) + body)

        def asked(pid):
            self.ack_all(pid)
            return [([(f.res, f.fr) for f in r.formats], r.pairs)
                    for r in self.mcu_request(pid)]

        # 128 shows 64 large, 192 small: 64 is asked for the large picture
        # at the larger rate (at the service's frame rate); 192, asked with
        # no format by 128 (and watched by 64, which has asked nothing),
        # keeps the service's own.
        ask(128, 1, [(64, 1500, [(3, 4)]), (192, 0, [])])
        ask(192, 1, [(64, 400, [(1, 5), (2, 5)]), (128, 300, [(2, 5)])])
        cases = [(64, ([(3, 5)], [(1500, 2)])),
                 (192, ([(2, 5)], [(800, 2)])),
                 (128, ([(2, 5)], [(300, 2)]))]
        for pid, want in cases:
            await self.clients.until(lambda: asked(pid) == [want])
        self.assertEqual(video_asks, {64: 1500, 192: 800, 128: 300})
        # The large picture's receiver narrows: the sender follows it down.
        ask(128, 2, [(64, 600, [(2, 5)])])
        await self.clients.until(lambda: asked(64) == [([(2, 5)], [(600, 2)])])
        self.assertEqual(video_asks[64], 600)
        # It leaves: the other receiver's request is all that is left.
        self.ctl.on_leave(CONF, 128)
        await self.clients.until(lambda: asked(64) == [([(2, 5)], [(400, 1)])])
        self.assertEqual(video_asks[64], 400)
        # 192 stops watching 64: it is asked for nothing.
        ask(192, 2, [])
        await self.clients.until(lambda: asked(64) == [])
        self.assertIsNone(video_asks[64])

    async def test_content_session_lists_and_asks_only_the_sharer(self):
        self.ctl.close()
        self.ctl = self.make_control(content=True)
        for pid in (64, 128, 192):
            self.join(pid)
        for pid in (64, 128, 192):
            await self.bring_up(pid)
            self.ack_all(pid)

        def content_roster(pid):
            entries, total = cm.decode_roster(latest_message(self.clients, pid, cm.ROSTER))
            return [(e.pid, e.flags[2]) for e in entries], total

        def settle():
            for pid in (64, 128, 192):
                self.ack_all(pid)

        # Nobody shares: an empty content roster, nobody asked for a stream.
        self.assertEqual(content_roster(64), ([], 0))
        self.assertEqual([self.mcu_request(p) for p in (64, 128, 192)], [[], [], []])
        steps = [(128, [(128, 1)], {128: [(1000, 2)], 64: [], 192: []}),
                 (192, [(192, 1)], {128: [], 64: [], 192: [(1000, 2)]}),
                 (None, [], {128: [], 64: [], 192: []})]
        for sharer, roster, asked in steps:
            with self.subTest(sharer=sharer):
                self.ctl.set_content_sender(CONF, sharer)
                for pid in (64, 128, 192):
                    await self.clients.until(lambda: content_roster(pid) == (roster, len(roster)))
                settle()
                await self.clients.until(lambda: {p: [pair for r in self.mcu_request(p) for pair in r.pairs]
                                                  for p in asked} == asked)
        self.ctl.set_content_sender(CONF, 64)
        settle()
        await self.clients.until(lambda: self.mcu_request(64))
        # Content is asked for in the content format, not the people one.
        self.assertEqual([(f.res, f.fr, f.pt) for f in self.mcu_request(64)[0].formats], [(4, 4, 106)])
        # A sharer that leaves stops sharing.
        settle()
        self.ctl.on_leave(CONF, 64)
        await self.clients.until(lambda: content_roster(128) == ([], 0))
        self.assertEqual(self.events("control.content_sender")[-1]["sender"], 64)

    async def test_plain_callback_without_ssrc(self):
        calls = []
        self.ctl.close()
        self.ctl = control.ConferenceControl(
            self.timeline, self.clients.send,
            lambda conf, receiver, sender, enabled: calls.append(
                (receiver, sender, enabled)), resend_interval=self.INTERVAL)
        for pid in (64, 128):
            self.join(pid)
            await self.bring_up(pid)
        body = cm.encode_video_request(cm.StreamRequest(
            [cm.StreamRequestEntry(77, 128, 800)]))
        self.ctl.on_datagram(CONF, 64, hdr(8, 1, 0, last=True) + body)
        self.assertEqual(calls, [(64, 128, True), (128, 64, True),
                                 (64, 128, True)])
        self.assertFalse(self.events("control.callback_error"))


if __name__ == "__main__":
    unittest.main()
