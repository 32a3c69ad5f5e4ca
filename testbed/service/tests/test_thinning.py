"""Temporal-layer thinning: reading the video extension, the numbering of a
thinned stream toward its receiver and back, and which streams are thinned."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from thinning import (CLEAR_S, Layer, SeqMap, StreamThinner, ThinPolicy,  # noqa: E402
                      map_feedback_pairs, read_layer)

IDR, FIRST, RESENT = 0x01, 0x02, 0x04


def video(seq, priority=0, flags=0, csrcs=0, words=3, marker=False):
    """A video RTP packet with the clients' extension (flag bytes, then
    ``words`` words of data)."""
    head = struct.pack("!BBHII", 0x90 | csrcs, (0x80 if marker else 0) | 106, seq, 0, 0xB0B0)
    head += bytes(4 * csrcs)
    ext = struct.pack("!BBH", 0, (priority << 3) | flags, words) + bytes(4 * words)
    return head + ext + b"\x65\x88"


class ReadLayerTest(unittest.TestCase):
    def test_the_flags_of_the_video_extension(self):
        cases = [
            # packet, expected (priority, idr, first, retransmitted, upper) or None
            (video(1, 0, IDR | FIRST), (0, True, True, False, False)),
            (video(1, 1, FIRST), (1, False, True, False, True)),
            (video(1, 2, RESENT, csrcs=1), (2, False, False, True, True)),
            # A key frame is never left out, whatever its priority says.
            (video(1, 1, IDR), (1, True, False, False, False)),
            (video(1, 3), None),                      # no such priority
            (video(1, 1, words=2), None),             # too short for video
            (video(1, 1)[:-6], None),                 # extension past the end
            (video(1, 1)[:14], None),                 # header cut short
            (struct.pack("!BBHII", 0x80, 106, 1, 0, 1) + b"x", None),  # none at all
            (b"\x90" + bytes(5), None),
        ]
        for packet, expected in cases:
            with self.subTest(packet=packet.hex()):
                layer = Layer()
                found = read_layer(packet, layer)
                if expected is None:
                    self.assertFalse(found)
                else:
                    self.assertTrue(found)
                    self.assertEqual((layer.priority, layer.idr, layer.first,
                                      layer.retransmitted, layer.upper), expected)


def frames(*shapes):
    """Packets as (seq, layer) from a list of frames (priority, packets,
    idr), numbered from 100."""
    out, seq = [], 100
    for priority, count, idr in shapes:
        for i in range(count):
            layer = Layer()
            layer.priority, layer.idr, layer.first = priority, idr, i == 0
            out.append((seq, layer))
            seq += 1
    return out


class StreamThinnerTest(unittest.TestCase):
    def run_stream(self, packets, want_at=(), unwant_at=()):
        thinner = StreamThinner(0xB0B0)
        sent = []
        for seq, layer in packets:
            if seq in want_at:
                thinner.want = True
            if seq in unwant_at:
                thinner.want = False
            sent.append((seq, thinner.admit(layer, seq)))
        return thinner, sent

    def test_upper_layers_go_out_from_a_frame_start_and_leave_no_hole(self):
        # Frames: key (2 packets), base 0, upper 1 (2), base, upper, base.
        packets = frames((0, 2, True), (1, 2, False), (0, 1, False), (1, 2, False),
                         (0, 2, False), (1, 1, False), (0, 1, False))
        cases = [
            ("never asked", (), (),
             [100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110]),
            # Asked mid-frame (103): that upper frame still goes whole; the
            # next upper frame goes out; the numbers close up behind it.
            ("asked mid-frame", (103,), (),
             [100, 101, 102, 103, 104, None, None, 105, 106, None, 107]),
            ("asked at the start", (100,), (),
             [100, 101, None, None, 102, None, None, 103, 104, None, 105]),
            # Released at an upper frame's start (105): it stays out, the
            # whole stream comes back at the next base frame (107).
            ("released", (100,), (105,),
             [100, 101, None, None, 102, None, None, 103, 104, 105, 106]),
        ]
        for name, want_at, unwant_at, expected in cases:
            with self.subTest(name):
                _, sent = self.run_stream(packets, want_at, unwant_at)
                self.assertEqual([out for _, out in sent], expected)

    def test_a_key_frame_a_resent_packet_and_packets_without_extension(self):
        thinner = StreamThinner(1)
        thinner.want = True
        key = Layer()
        key.priority, key.idr, key.first = 1, True, True
        self.assertEqual(thinner.admit(key, 7), 7)
        upper = Layer()
        upper.priority, upper.first = 1, True
        self.assertIsNone(thinner.admit(upper, 8))
        # No extension: nothing says it may go out.
        self.assertEqual(thinner.admit(None, 9), 8)
        # A resent base-layer packet of before goes under its number then;
        # a resent upper-layer one stays out and moves nothing.
        resent = Layer()
        resent.retransmitted = True
        self.assertEqual(thinner.admit(resent, 7), 7)
        resent.priority = 2
        self.assertIsNone(thinner.admit(resent, 8))
        self.assertEqual(thinner.admit(None, 10), 9)
        self.assertEqual(thinner.left_out, 2)


class SeqMapTest(unittest.TestCase):
    def test_numbers_back_and_forth(self):
        seqs = SeqMap()
        sent = {}
        # Across the wrap: leave out 65534, 65535 and 2, lose 4 upstream.
        for seq in (65532, 65533, 65534, 65535, 0, 1, 2, 3, 5, 6):
            if seq in (65534, 65535, 2):
                seqs.leave_out(seq)
            else:
                sent[seqs.forward(seq)] = seq
        self.assertEqual(sent, {65532: 65532, 65533: 65533, 65534: 0, 65535: 1,
                                0: 3, 2: 5, 3: 6})
        for out, seq in sent.items():
            with self.subTest(out=out):
                self.assertEqual(seqs.sender_seq(out), seq)
        # A copy of a packet left out has no number of its own: the one
        # after it took it.
        self.assertIsNone(seqs.forward(65535))
        self.assertIsNone(seqs.forward(2))
        # The packet lost upstream keeps its hole: asked for, it is asked
        # of the sender by its own number; its late copy takes the hole.
        self.assertEqual(seqs.sender_seq(1), 4)
        self.assertEqual(seqs.forward(4), 1)
        # A packet older than one forwarded, left out, moves nothing.
        seqs.leave_out(1)
        self.assertEqual(seqs.forward(7), 4)
        # A copy of the newest left out counts once.
        seqs.leave_out(8)
        seqs.leave_out(8)
        self.assertEqual(seqs.forward(9), 5)

    def test_forgotten_offsets_map_nothing(self):
        seqs = SeqMap(kept=2)
        for seq in range(0, 20, 2):
            self.assertEqual(seqs.forward(seq), seq // 2)
            seqs.leave_out(seq + 1)
        self.assertEqual(seqs.forward(20), 10)
        self.assertEqual(seqs.sender_seq(9), 18)
        self.assertEqual(seqs.sender_seq(10), 20)
        self.assertIsNone(seqs.sender_seq(3))
        self.assertIsNone(seqs.forward(2))


class FeedbackPairsTest(unittest.TestCase):
    def test_requests_are_mapped_to_the_senders_numbers(self):
        seqs = SeqMap()
        for seq in range(100, 140):
            if seq % 4 == 3:
                seqs.leave_out(seq)
            else:
                seqs.forward(seq)

        def request(*pairs):
            return bytes(12) + b"".join(struct.pack("!HH", *p) for p in pairs)

        def pairs(out, end):
            return [struct.unpack_from("!HH", out, i) for i in range(12, end, 4)]

        cases = [
            # 100..102 sent as 100..102; 104 as 103.
            ("one", request((103, 0)), [(104, 0)]),
            # Out 100 and 101..116 (bitmask all): 117 numbers spread over
            # 100..122 of the sender's, which one pair no longer covers.
            ("widened", request((100, 0xFFFF)), [(100, 0xBBBB), (117, 0x000D)]),
            # A number the relay cannot say goes; a request left with none
            # is empty.
            ("unknown", request((200, 0)), []),
        ]
        for name, packet, expected in cases:
            with self.subTest(name):
                out = bytearray(256)
                end = map_feedback_pairs(packet, 12, seqs.sender_seq, out)
                self.assertEqual(pairs(out, end), expected)
        # However long the request, the answer stays bounded.
        out = bytearray(65536)
        end = map_feedback_pairs(request(*[(100, 0xFFFF)] * 10000), 12, seqs.sender_seq, out)
        self.assertLessEqual(end, 12 + 4 * 64 * 17)


class ThinPolicyTest(unittest.TestCase):
    # (pid, whole, base layer): 630k in all, 390k thinned.
    STREAMS = [(1, 300_000, 160_000), (2, 250_000, 150_000), (3, 80_000, 80_000)]

    def test_which_streams_are_thinned(self):
        cases = [
            # name, queued, budget, expected
            ("fits", False, 700_000, set()),
            ("unknown budget", False, None, set()),
            # Senders at their limits come a little over it: none thinned.
            ("a little over", False, 600_000, set()),
            # Clearly over: the stream with most upper layer (1) goes,
            # then as many as bring it within the budget.
            ("over", False, 560_000, {1}),
            ("further over", False, 450_000, {1, 2}),
            # A standing queue thins every layered stream, even in budget;
            # one without upper layers has nothing to leave out.
            ("queued", True, 900_000, {1, 2}),
        ]
        for name, queued, budget, expected in cases:
            with self.subTest(name):
                self.assertEqual(ThinPolicy().decide(10.0, queued, budget, self.STREAMS), expected)

    def test_streams_come_back_once_the_link_is_clear_and_they_fit(self):
        policy = ThinPolicy()
        self.assertEqual(policy.decide(0.0, True, 900_000, self.STREAMS), {1, 2})
        # Not yet clear for long enough, though the budget would take all.
        self.assertEqual(policy.decide(CLEAR_S - 0.5, False, 900_000, self.STREAMS), {1, 2})
        # All would come to 630k: 2 fits (490k), then 1 does not until the
        # budget grows.
        self.assertEqual(policy.decide(CLEAR_S, False, 600_000, self.STREAMS), {1})
        self.assertEqual(policy.decide(CLEAR_S + 2, False, 600_000, self.STREAMS), {1})
        self.assertEqual(policy.decide(CLEAR_S + 4, False, 640_000, self.STREAMS), set())
        # Clearly over the budget counts like a queue: the streams come back
        # only once it has not been seen for a while.
        self.assertEqual(policy.decide(CLEAR_S + 5, False, 400_000, self.STREAMS), {1, 2})
        self.assertEqual(policy.decide(2 * CLEAR_S + 4, False, 900_000, self.STREAMS), {1, 2})
        self.assertEqual(policy.decide(2 * CLEAR_S + 5, False, 900_000, self.STREAMS), set())

    def test_a_budget_does_not_thin_a_stream_under_a_watchable_rate(self):
        # (pid, whole, base layer, base layer's frames/s): 1 keeps every
        # fourth of 15 pictures in its base layer, 2 every second of 30.
        streams = [(1, 300_000, 160_000, 3.75), (2, 250_000, 150_000, 15.0)]
        cases = [
            # name, queued, budget, expected
            ("over", False, 420_000, {2}),
            ("far over", False, 200_000, {2}),
            # A standing queue must drain: it thins both.
            ("queued", True, 900_000, {1, 2}),
        ]
        for name, queued, budget, expected in cases:
            with self.subTest(name):
                self.assertEqual(ThinPolicy().decide(10.0, queued, budget, streams), expected)
        # Once the queue has drained, the slide show ends though the budget
        # is still short; the stream that stays watchable stays thinned.
        policy = ThinPolicy()
        self.assertEqual(policy.decide(0.0, True, 420_000, streams), {1, 2})
        self.assertEqual(policy.decide(CLEAR_S - 0.5, False, 420_000, streams), {1, 2})
        self.assertEqual(policy.decide(CLEAR_S, False, 420_000, streams), {2})


if __name__ == "__main__":
    unittest.main()
