"""Temporal-layer thinning of forwarded video.

A sender's video stream may carry temporal layers: its header extension
gives each frame a priority (0: the base layer, every frame of which the
others depend on; 1 and 2: frames nothing in the base layer refers to),
and marks key frames and each frame's first packet. Toward a receiver
whose downlink cannot carry the whole stream, the relay forwards the base
layer alone: that halves a two-layer stream's frame rate at once, where a
lower rate asked of the sender takes a round trip through the congested
queue and may leave the stream as it is (a sender at its smallest stream
keeps it and leaves picking a sub-stream to the server).

A thinned stream keeps its RTP sequence numbers contiguous toward the
receiver: it asks again for every missing number and counts it lost, so
the packets left out must leave no hole. Its original and base-layer
sequences (in the extension) stay as sent, which is how the receiver tells
base-layer loss from frames the server left out. The relay therefore
numbers each thinned stream anew per receiver (``SeqMap``) and maps the
receiver's retransmission requests back to the sender's numbers.

``ThinPolicy`` decides, per receiver, which of the layered streams it gets
are thinned: all of them while its downlink shows a standing queue, else as
many as its video budget needs when they come clearly over it; a stream
goes back to its full rate once the receiver's downlink has been clear for
a while and the full stream fits its budget. Every switch takes
effect at a frame's first packet, a switch back only at a base-layer
frame's, so the receiver never gets a cut frame or an upper-layer frame
whose reference it lacks.
"""

from __future__ import annotations

import struct
from typing import Optional

# Second flag byte of the clients' header extension (video).
_IDR = 0x01
_FIRST = 0x02
_RETRANSMITTED = 0x04
_PRIORITY_SHIFT = 3
_PRIORITY_MASK = 0x18
# Words of extension data a video packet carries at least (sequences, send
# time).
_VIDEO_EXTENSION_WORDS = 3


class Layer:
    """What a video packet's header extension says of its frame."""

    __slots__ = ("priority", "idr", "first", "retransmitted")

    def __init__(self):
        self.priority = 0
        self.idr = False
        self.first = False
        self.retransmitted = False

    @property
    def upper(self) -> bool:
        """Whether the relay may leave it out of a thinned stream: an upper
        layer's frame, never a key frame."""
        return self.priority > 0 and not self.idr


def read_layer(body, layer: Layer) -> bool:
    """Fills ``layer`` from an RTP packet's video header extension; False
    (``layer`` untouched) when the packet carries none or too short a one,
    or its priority is out of range: such a packet is never thinned."""
    size = len(body)
    if size < 12 or not body[0] & 0x10:
        return False
    at = 12 + 4 * (body[0] & 0x0F)
    if at + 4 > size:
        return False
    words = (body[at + 2] << 8) | body[at + 3]
    if words < _VIDEO_EXTENSION_WORDS or at + 4 + 4 * words > size:
        return False
    flags = body[at + 1]
    priority = (flags & _PRIORITY_MASK) >> _PRIORITY_SHIFT
    if priority > 2:
        return False
    layer.priority = priority
    layer.idr = bool(flags & _IDR)
    layer.first = bool(flags & _FIRST)
    layer.retransmitted = bool(flags & _RETRANSMITTED)
    return True


def _age(newest: int, seq: int) -> int:
    """How far ``seq`` lies behind ``newest`` (16-bit, wrap-aware; a seq
    ahead of it comes out at 32768 or more)."""
    return (newest - seq) & 0xFFFF


class SeqMap:
    """One stream's RTP sequence numbers toward one receiver: the sender's
    number less the packets left out before it.

    The offsets are kept as change points (the first sender number each
    applies from, the offset), one per run of left-out packets, the newest
    ``kept``; a number older than the oldest kept point has no mapping
    once points have been forgotten."""

    __slots__ = ("_points", "_newest", "_offset", "_kept", "_forgot")

    def __init__(self, kept: int = 64):
        self._points = []
        self._newest = None
        self._offset = 0
        self._kept = kept
        self._forgot = False

    @property
    def offset(self) -> int:
        """Packets left out so far (16-bit)."""
        return self._offset

    def _see(self, seq: int) -> bool:
        """Notes a sender number; True when it is newer than every one
        before."""
        if self._newest is None:
            self._newest = seq
            self._points.append((seq, 0))
            return True
        if _age(self._newest, seq) >= 0x8000:
            self._newest = seq
            return True
        return False

    def forward(self, seq: int) -> Optional[int]:
        """The number a forwarded packet carries toward the receiver (None:
        too old to map: it is not sent)."""
        self._see(seq)
        offset = self._offset_of(seq)
        return None if offset is None else (seq - offset) & 0xFFFF

    def leave_out(self, seq: int) -> None:
        """A packet left out. The numbers after it close up; one older than
        a packet already forwarded leaves its hole (the numbers around it
        have gone)."""
        if not self._see(seq):
            return
        self._offset = (self._offset + 1) & 0xFFFF
        nxt = (seq + 1) & 0xFFFF
        points = self._points
        if points and points[-1][0] == seq:
            points[-1] = (nxt, self._offset)
        else:
            points.append((nxt, self._offset))
            if len(points) > self._kept:
                del points[0]
                self._forgot = True

    def _offset_of(self, seq: int) -> Optional[int]:
        """The offset of a number to forward, None when it was left out
        (its copy would take the number of the packet after it) or is
        older than what is remembered."""
        points = self._points
        ref = (self._newest + 1) & 0xFFFF
        age = _age(ref, seq)
        for i in range(len(points) - 1, -1, -1):
            start, offset = points[i]
            if age > _age(ref, start):
                continue
            if i + 1 < len(points):
                # The segment ends in the run left out before the next point.
                after, later = points[i + 1]
                if _age(ref, seq) <= _age(ref, after) + ((later - offset) & 0xFFFF):
                    return None
            return offset
        return None if self._forgot else points[0][1]

    def sender_seq(self, out_seq: int) -> Optional[int]:
        """The sender's number of a packet the receiver knows as
        ``out_seq`` (None: not one the relay can say)."""
        if self._newest is None:
            return None
        ref = (self._newest + 1) & 0xFFFF
        for start, offset in reversed(self._points):
            seq = (out_seq + offset) & 0xFFFF
            age = _age(ref, seq)
            if age == 0 or age >= 0x8000:
                continue  # past every number seen
            if age <= _age(ref, start):
                return seq
        if self._forgot:
            return None
        age = _age(ref, (out_seq + self._points[0][1]) & 0xFFFF)
        return None if age == 0 or age >= 0x8000 else (out_seq + self._points[0][1]) & 0xFFFF


# Pairs of a request mapped at most (a client asks for a couple of hundred
# numbers at most; each pair names up to 17).
_MAX_PAIRS = 64


def map_feedback_pairs(packet, at: int, to_sender, out) -> int:
    """Rewrites the (number, bitmask) pairs of a retransmission request or
    NACK from ``packet[at:]`` into ``out[at:]`` with each number mapped by
    ``to_sender`` (a number it maps to None is left out). Returns where the
    pairs end in ``out`` (``at``: none is left)."""
    seqs = []
    for i in range(at, min(len(packet), at + 4 * _MAX_PAIRS) - 3, 4):
        pid, mask = struct.unpack_from("!HH", packet, i)
        for bit in range(-1, 16):
            if bit < 0 or mask & (1 << bit):
                seq = to_sender((pid + bit + 1) & 0xFFFF)
                if seq is not None:
                    seqs.append(seq)
    end = at
    first = None
    mask = 0
    for seq in seqs:
        if first is not None:
            distance = (seq - first) & 0xFFFF
            if distance == 0:
                continue
            if distance <= 16:
                mask |= 1 << (distance - 1)
                continue
            struct.pack_into("!HH", out, end, first, mask)
            end += 4
        first, mask = seq, 0
    if first is not None:
        struct.pack_into("!HH", out, end, first, mask)
        end += 4
    return end


# Policy (bit/s, s). A receiver's streams are thinned while its downlink
# shows a standing queue, or what it gets is more than OVER_BUDGET times its
# video budget (the senders are not down to their limits yet, or cannot go
# that low); a sender at its limit comes near the budget, and must not be
# thinned for a few per cent over it. A stream goes back to its whole rate
# once neither has been seen for CLEAR_S and it fits the budget: a stream
# put back onto a link it just drained filled it again.
OVER_BUDGET = 1.1
CLEAR_S = 3.0
# The picture rate (frames/s) under which a stream no longer reads as
# motion. A budget short of a stream's whole rate does not thin it below
# that: a camera's three-layer stream keeps every fourth picture in its base
# layer (3-4 frames/s), so thinning a shown stream for the budget's sake cut
# it to a slide show for as long as the budget stayed short. The relay holds
# a tile back instead (see relay.pick_video_senders), which leaves the
# others whole. A standing queue still thins every stream: it must drain,
# and it does within seconds.
WATCHABLE_FPS = 10.0


class ThinPolicy:
    """Which of a receiver's layered streams are thinned."""

    __slots__ = ("thinned", "pressed_at", "queued_at")

    def __init__(self):
        # Sender pids whose stream toward the receiver is thinned.
        self.thinned = set()
        # When its link last showed it could not carry its streams (None:
        # never).
        self.pressed_at = None
        # When its link last showed a standing queue (None: never).
        self.queued_at = None

    def decide(self, now: float, queued: bool, budget: Optional[int],
               streams) -> set:
        """The set of sender pids to thin from ``streams`` ((pid, whole
        rate, base-layer rate) of each stream the receiver gets, bit/s, and
        optionally its base layer's picture rate, frames/s, None: unknown)
        given whether its link shows a standing queue now (``queued``) and
        its video ``budget`` (None: unknown). A stream whose base layer is
        all of it is never thinned; one whose base layer falls under
        WATCHABLE_FPS is not thinned for the budget."""
        streams = [tuple(s) + (None,) * (4 - len(s)) for s in streams]
        layered = [(pid, whole, base) for pid, whole, base, _ in streams if whole > base]
        watchable = {pid for pid, whole, base, fps in streams
                     if whole > base and (fps is None or fps >= WATCHABLE_FPS)}
        if queued:
            self.pressed_at = self.queued_at = now
            self.thinned = {pid for pid, _, _ in layered}
            return self.thinned
        live = {pid for pid, _, _ in layered}
        thinned = self.thinned & live
        if self.queued_at is None or now - self.queued_at >= CLEAR_S:
            # Only a queue thins a stream under a watchable rate, and it
            # has drained: the budget holds tiles back, not layers.
            thinned -= live - watchable
        # What reaches the receiver as things stand, and which streams to
        # thin further (the most upper layer first) to bring it in budget.
        rate = sum(base if pid in thinned else whole for pid, whole, base, _ in streams)
        if budget is not None and rate > budget * OVER_BUDGET:
            self.pressed_at = now
            for pid, whole, base in sorted(layered, key=lambda s: s[2] - s[1]):
                if rate <= budget:
                    break
                if pid not in thinned and pid in watchable:
                    thinned.add(pid)
                    rate -= whole - base
        clear = self.pressed_at is None or now - self.pressed_at >= CLEAR_S
        if clear and budget is None:
            thinned = set()
        elif clear and thinned:
            # Back as many as fit, the least upper layer first.
            for pid, whole, base in sorted(layered, key=lambda s: s[1] - s[2]):
                if pid in thinned and rate + whole - base <= budget:
                    thinned.discard(pid)
                    rate += whole - base
        self.thinned = thinned
        return thinned


class StreamThinner:
    """One sender's video stream toward one receiver once it has been
    thinned: whether upper layers are left out now, whether the policy
    wants them to be, and the numbering toward the receiver (kept for the
    stream's life: the receiver knows it by these numbers)."""

    __slots__ = ("ssrc", "want", "active", "seqs", "left_out")

    def __init__(self, ssrc: int):
        self.ssrc = ssrc
        self.want = False
        self.active = False
        self.seqs = SeqMap()
        # Packets left out (for the counters).
        self.left_out = 0

    def admit(self, layer: Optional[Layer], seq: int) -> Optional[int]:
        """The number the packet carries toward the receiver, None when it
        is left out. ``layer`` None: a packet without the video extension,
        which always goes. A switch takes effect at a frame's first packet
        (not a resent one); thinning ends only at a base-layer frame's, on
        which every upper-layer frame after it may depend."""
        if layer is not None and layer.first and not layer.retransmitted:
            if self.want:
                self.active = True
            elif self.active and layer.priority == 0:
                self.active = False
        if self.active and layer is not None and layer.upper:
            self.seqs.leave_out(seq)
            self.left_out += 1
            return None
        return self.seqs.forward(seq)
