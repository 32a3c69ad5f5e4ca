"""The server's end of a client's bandwidth messages (DBR).

A client's bandwidth adaptation talks to the server in application feedback
packets (RTCP payload-specific feedback, FMT 15, subtype 2) on its audio
RTCP channel; 20 bytes each::

    0   common header: V=2, FMT 15, packet type 206, length 4
    4   sender SSRC, 8 media SSRC (the clients send 0 for both)
    12  feedback subtype 2
    13  bits 7-5 DBR subtype, bit 3 flag, the other bits zero
    14  sequence (16), 16 bitrate in 1024 bit/s (16), 18 duration in ms (16)

DBR subtypes: 1 probe request (send the client traffic at the bitrate for
the duration, so that its receive estimate can rise), 2 stop of the probe,
3 acknowledgement of 1 and 2, 4 maximum uplink indication, 5 its
acknowledgement, 6 uplink start indication, 7 its acknowledgement. A client
repeats a message until it is acknowledged and sends a stop five times, so
the server acts on a probe request or stop only when its sequence is newer
than the last one acted on, and acknowledges every copy.

This module only decodes, encodes and keeps the per-participant state; the
relay sends what it builds and makes the probe traffic.
"""

from __future__ import annotations

import struct
from typing import NamedTuple, Optional

PROBE = 1
PROBE_STOP = 2
PROBE_ACK = 3
MAX_UPLINK = 4
MAX_UPLINK_ACK = 5
UPLINK_START = 6
UPLINK_START_ACK = 7
# What each message the server acts on is answered with.
ANSWERS = {PROBE: PROBE_ACK, PROBE_STOP: PROBE_ACK, MAX_UPLINK: MAX_UPLINK_ACK,
           UPLINK_START: UPLINK_START_ACK}

FEEDBACK_SUBTYPE = 2
LENGTH = 20
# A sequence is newer than the last when it lies ahead by less than this.
_NEWER_WINDOW = 5535
# What a probe may make the relay keep sending: a peer cannot have it flood
# a link or hold a timer for long.
MAX_PROBE_BPS = 20_000_000
MAX_PROBE_MS = 15_000


class Dbr(NamedTuple):
    subtype: int
    flag: int
    seq: int
    bitrate: int    # units of 1024 bit/s
    duration: int   # milliseconds


def decode(packet) -> Dbr:
    """A DBR feedback packet (whole RTCP packet, from its common header).
    Raises ValueError when it is short, not a DBR or its subtype is not 1-7."""
    if len(packet) < LENGTH:
        raise ValueError("DBR packet of %d bytes" % len(packet))
    if packet[1] != 206 or packet[0] & 0x1F != 15 or packet[12] != FEEDBACK_SUBTYPE:
        raise ValueError("not a DBR packet")
    head = packet[13]
    subtype = head >> 5
    if not 1 <= subtype <= 7:
        raise ValueError("DBR subtype 0")
    seq, bitrate, duration = struct.unpack_from("!HHH", packet, 14)
    return Dbr(subtype, (head >> 3) & 1, seq, bitrate, duration)


def encode_into(out, sender_ssrc: int, message: Dbr) -> int:
    """Writes the DBR packet at the start of ``out``; returns its length."""
    struct.pack_into("!BBHIIBBHHH", out, 0, 0x8F, 206, LENGTH // 4 - 1,
                     sender_ssrc & 0xFFFFFFFF, 0, FEEDBACK_SUBTYPE,
                     (message.subtype << 5) | ((message.flag & 1) << 3),
                     message.seq, message.bitrate, message.duration)
    return LENGTH


def is_newer(seq: int, last: Optional[int]) -> bool:
    return last is None or (seq != last and (seq - last) & 0xFFFF < _NEWER_WINDOW)


# Probe trains. A client measures what its downlink carries from trains:
# runs of packets carrying the probing mark (bit 2 of the first byte of its
# RTP header extension), the first unmarked packet ending one; a train of
# 100 ms or less tells nothing, and a result lasts until 600 ms after its
# train. While a probe runs, everything toward the client is marked for
# TRAIN_S of every TRAIN_PERIOD_S, from the probe's start.
PROBING_MARK = 0x04
TRAIN_S = 0.25
TRAIN_PERIOD_S = 1.0


# How long a lowest delay stands before it ages out (s): the floor is the
# lowest of the last one to two such windows, longer than a narrow spell's
# standing queue lasts, so a path whose own delay rose (a new route, a
# moved client) is not read as a queue for the rest of the call.
FLOOR_WINDOW_S = 30.0


class AgingFloor:
    """The lowest value of a series over the last one to two windows."""

    __slots__ = ("window", "lowest", "before", "since")

    def __init__(self, window: float):
        self.window = window
        self.lowest = None   # of the current window
        self.before = None   # of the window before it
        self.since = None    # when the current window began

    @property
    def floor(self) -> Optional[float]:
        """The floor as of the last value taken (None before any)."""
        if self.lowest is None or self.before is None:
            return self.lowest if self.before is None else self.before
        return min(self.lowest, self.before)

    def add(self, now: float, value: float) -> float:
        """Takes ``value`` seen at ``now``; returns the floor."""
        if self.since is None:
            self.since = now
        elif now - self.since >= self.window:
            self.before, self.lowest, self.since = self.lowest, None, now
        if self.lowest is None or value < self.lowest:
            self.lowest = value
        return self.lowest if self.before is None else min(self.lowest, self.before)


class ProbeState:
    """One participant's bandwidth state on the server: the last probe
    sequence acted on, the probe running toward it, its indications, and the
    latest forwarded stream the probe copies."""

    __slots__ = ("last_seq", "rate", "until", "timer", "credit", "tick_at",
                 "counted", "source", "max_uplink", "uplink_start",
                 "sent_bytes", "sent_at", "out_rate", "out_last", "loss_budget",
                 "loss_at", "started_at", "train_s", "train_period_s",
                 "last_out_at", "gap_at", "heavy_at", "audio_bytes",
                 "audio_at", "audio_rate", "audio_last", "audio_out_bytes",
                 "audio_out_rate", "reports_sent", "rtt_floor", "excess_last",
                 "queue", "queue_at", "uplink_floor", "uplink_queue", "uplink_at",
                 "offered")

    def __init__(self):
        self.last_seq = None
        self.rate = 0          # bit/s the client asked to receive in all
        self.until = 0.0       # loop time the probe ends
        self.started_at = 0.0  # loop time the probe started
        self.train_s = TRAIN_S
        self.train_period_s = TRAIN_PERIOD_S
        self.timer = None
        self.credit = 0.0      # bits still owed at the last tick
        self.tick_at = 0.0
        # Bytes handed to the client's downlink (IP and UDP headers
        # included, probe copies left out), counted as they go in: what a
        # narrow link still holds was sent all the same, and the link
        # carries the headers too. ``counted`` is its value at the last
        # tick.
        self.offered = 0
        self.counted = 0
        # (kind, sender pid, SSRC toward the client, RTP packet as received
        # from the sender): the newest video forwarded to it, else audio.
        self.source = None
        self.max_uplink = None
        self.uplink_start = None
        # What the relay sends toward the client (bit/s, measured every
        # report round) and the downlink budget its loss reports give
        # (bit/s, None: none) with when it was last set.
        self.sent_bytes = 0
        self.sent_at = None
        self.out_rate = 0
        # The rate of the round before (bit/s): a loss report covers packets
        # sent up to a round before it arrives, through the link's queue.
        self.out_last = 0
        # The audio among it (bit/s, the same round): the audio of every
        # sender, with the redundancy its receivers asked for.
        self.audio_out_bytes = 0
        self.audio_out_rate = 0
        self.loss_budget = None
        self.loss_at = 0.0
        # When a datagram last went toward the client, and when one went
        # after a silence (an outage: see the relay's _OUTAGE_GAP); None
        # before any.
        self.last_out_at = None
        self.gap_at = None
        # When a report of the client's last showed heavy loss (None: never).
        self.heavy_at = None
        # What the client's own audio takes on its uplink (bit/s with the
        # IP and UDP headers: the higher of the last two report rounds, and
        # the last alone), from the bytes counted at the last measure.
        self.audio_bytes = 0
        self.audio_at = None
        self.audio_rate = 0
        self.audio_last = 0
        # The round trip through the client's downlink, from the sender
        # reports the relay forwarded to it and the report blocks that
        # answer them: when each went ((SSRC toward the client, middle 32
        # bits of its NTP time) -> loop time, the newest few), the lowest
        # round trip seen (s, see AgingFloor), what the last one lay above
        # it, and the standing queue the last two show (s, 0: none) with
        # when it was taken.
        self.reports_sent = {}
        self.rtt_floor = AgingFloor(FLOOR_WINDOW_S)
        self.excess_last = 0.0
        self.queue = 0.0
        self.queue_at = 0.0
        # The client's uplink, from its own sender reports (their NTP time
        # against when they arrived): the lowest such delay (clock offset
        # included), what the last report lay above it (s) and when it came.
        # A report block the client sends in such a report crossed its uplink
        # with that delay, which the round trip leaves out.
        self.uplink_floor = AgingFloor(FLOOR_WINDOW_S)
        self.uplink_queue = 0.0
        self.uplink_at = None

    @property
    def probing(self) -> bool:
        return self.timer is not None

    def in_train(self, now: float) -> bool:
        """Whether what goes toward the client at loop time ``now`` carries
        the probing mark."""
        if self.rate == 0 or now < self.started_at:
            return False
        return (now - self.started_at) % self.train_period_s < self.train_s

    def cancel(self) -> None:
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.rate = 0
        self.credit = 0.0
