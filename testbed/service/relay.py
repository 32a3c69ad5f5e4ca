"""Media relay of the loopback conferencing service.

Every participant gets one UDP port on the service's media address. All of
its media travels on that port, told apart by the 4-byte channel trailer the
clients put behind each datagram: audio RTP/RTCP, video RTP/RTCP and the
people camera-control RTP/RTCP channel each have their own channel id, and
so do the content audio, video and camera-control channels.

The relay never deciphers media: the conference shares one cipher key, and
only the 4-byte payload tag (keyed by each participant's call id) differs
between participants. A relayed packet is therefore checked with the
sender's call id, gets its SSRC/CSRC rewritten for the receiver, is tagged
afresh with the receiver's call id and leaves with the receiver's channel
trailer. The camera-control channel carries its payload in clear (only
tagged), which is how the conference control can read it.

Forwarding rules:
- audio goes to every other participant of the conference; video only where
  ``set_video_request`` asked for it; content audio and video (a shared
  screen) go to every other participant on its content channels, content
  video on the SSRC the receiver asked for (``set_content_request``), else
  like content audio on the sender's SSRC (one sharer at a time, so SSRCs
  cannot clash);
- the CSRC list of a forwarded packet is exactly one word, the sender's
  participant id (the clients accept at most one CSRC);
- the SSRC becomes the one the receiver expects: for audio the next free
  SSRC of the block the receiver announced (``audio_ssrcs``; a sender keeps
  its place while it stays), for video the SSRC the receiver asked for
  (``receiver_ssrc``), else its announced ``video_ssrc`` plus the sender's
  slot; without announced SSRCs the sender's SSRC is kept;
- sequence numbers, timestamps, header extension and payload are untouched,
  so a receiver's retransmission requests can go back to the sender as they
  are (only their SSRCs are mapped back), but for a video stream the relay
  has thinned toward the receiver (see Layer thinning below), which keeps
  its own numbering;
- RTP keepalives (empty payload, or twelve zero bytes) end at the relay; a
  sender report's sender information goes on to the stream's receivers
  with the SSRC mapped (audio and video alike, the receivers' common time
  base for lip sync); for audio the receivers' report blocks go back to
  the sender, mapped likewise (so an audio sender sees the loss, jitter
  and round trip of the whole road and adds redundancy), for video they
  end here (see _FORWARDED_REPORT_KINDS); NACKs,
  retransmission and audio redundancy requests are mapped back to the
  sender, and its answers to redundancy requests on to the receivers; full-intra and
  picture-loss requests become the relay's own full-intra request upstream.

Private transport: a client that negotiated the private transport sends
its datagrams (an 8-byte header whose first two bytes are zero, then media,
FEC or transport messages) on the media channels, with the same payload tag
and channel trailer. The relay checks the tag, and forwards the datagram
unchanged to every other participant on its channel of that kind, tagged
and trailed for the receiver (``_forward_private``); the transport's
sequence numbers, FEC groups and messages are end to end, which holds for
two-party calls. As a conference server does at the end of a client's
uplink, the relay counts each sender's transport sequence numbers as they
arrive (after the uplink's impairment) and reports the uplink's loss about
the sender's private video streams in its own receiver reports on their
RTCP channel, with the round trip to the relay: a sender protects its
video with FEC from what its uplink loses (receivers' report blocks about
video end at the relay, and a private stream's carry no loss).

Rate policy: every receiver reports what its downlink takes (conference
parameters, ``set_conf_param``). Each sender's video may use, per receiver
of it, that receiver's video budget divided among the video streams the
receiver gets; the least of those goes to the sender as a TMMBR about its
video SSRC, above what the clients keep for their own audio. It is sent on a
change of more than a tenth, again every ``tmmbr_interval`` while it limits,
and once more as a release (the largest bitrate a TMMBR carries, which the
clients read as their own maximum) when no receiver limits it any more. A
receiver's budget grows by a quarter per report round once it has stood
for ``budget_trust`` seconds (when configured) without loss in the
receiver's reports, and falls back to the budget on loss or a new budget:
growing past a narrow link's budget overflowed it again, and the clients'
own estimates now rise through probes. A receiver whose reports show loss
heavily (about 15 %, more than random loss on a link that is not full, in
two reports a few seconds apart; a quarter in one) gets a budget of what
reached it (what the relay sent it over the last report round, less the
loss and a margin) at once, for
``loss_budget_hold`` seconds after its last lossy report or until its own
figures are lower: a client's estimate takes ten seconds or more to fall
to a narrow link. A receiver whose video budget falls below the least
video one sender sends (the floor of its limit: no TMMBR brings a sender
under it) no longer gets video over RTP, only audio: forwarded, the video
overran the receiver's link and its audio waited or was lost behind it.
Each sender's video stops at a picture's first packet and comes back at
one, with a key frame asked of the sender, once the budget
reaches the floor (the private transport's datagrams cross as they are).
Off unless the configuration turns it on (``rate_policy``).

Layer thinning (with the rate policy, unless ``thin_layers`` is off; see
thinning.py): toward a receiver whose downlink cannot carry what it gets
(a standing queue in the round trip through it, from the sender reports
forwarded to it and its report blocks answering them, or its video budget
clearly below its streams' rates) a layered video
stream goes without its upper temporal layers, renumbered so that the
receiver sees no hole, and its retransmission requests are mapped back to
the sender's numbers; the whole stream comes back once the link has been
clear for a while and it fits the budget. Audio, key frames and the base
layer always go.

Audio's speech mark names one speaker (see speaker.py): the conference's,
the first heard, who keeps the floor while it talks unless another stays
clearly louder for two seconds; the speaker itself is shown its own pick
of the others, by the same rule.

Bandwidth messages (DBR, see bandwidth.py) are always answered: a client's
probe request gets probe traffic toward it (marked copies of the newest
media it got, topping what it receives up to the asked bitrate) for the
asked time or until its stop; indications are kept; every one is
acknowledged.

Everything runs on the service's asyncio loop: every method must be called
on the loop's thread (another process reads counters and changes impairment
through the control socket).
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import socket
import stat
import struct
import time
from typing import Callable, Optional

try:
    from . import bandwidth
    from .impairment import Impairment, validate as validate_impairment
    from .speaker import ENERGY_MASK, SPEECH_MARK, SpeakerChoice, SpeechLevel
    from .thinning import Layer, StreamThinner, ThinPolicy, map_feedback_pairs, read_layer
except ImportError:  # run as a script from this folder
    import bandwidth
    from impairment import Impairment, validate as validate_impairment
    from speaker import ENERGY_MASK, SPEECH_MARK, SpeakerChoice, SpeechLevel
    from thinning import Layer, StreamThinner, ThinPolicy, map_feedback_pairs, read_layer

# Channel id offsets from the participant id (ids are multiples of 64, so an
# id never becomes 0, which would mean "no channel").
_CHANNEL_OFFSETS = {("audio", False): 1, ("audio", True): 2,
                    ("video", False): 3, ("video", True): 4,
                    ("fecc", False): 5, ("fecc", True): 6,
                    ("content_audio", False): 7, ("content_audio", True): 8,
                    ("content_video", False): 9, ("content_video", True): 10,
                    ("content_fecc", False): 11, ("content_fecc", True): 12}
CHANNEL_KINDS = ("audio", "video", "fecc",
                 "content_audio", "content_video", "content_fecc")
# The camera-control channel of each control session.
_CONTROL_KINDS = {0: "fecc", 1: "content_fecc"}
_REPORTED_KINDS = ("audio", "video")
FECC_PAYLOAD_TYPE = 100
# The media whose receivers' report blocks go back to the sender. A video
# sender that hears of loss protects its stream with FEC framing, which the
# relay does not decode (nor could it then rewrite SSRCs), so video loss is
# repaired by retransmission through the relay instead.
_FORWARDED_REPORT_KINDS = ("audio", "content_audio")
# The media whose sender information goes on to the receivers: the common
# time base of a participant's audio and video, from which receivers keep
# them in sync.
_FORWARDED_SENDER_INFO_KINDS = ("audio", "content_audio", "video", "content_video")

# A participant's media is taken only on the SSRCs it was told of or told
# about: audio on the one its answer gives it, video on the one its answer
# gives and those its stream assignments announce; content audio and video
# on those its offer lists for them (the answer gives none), content video
# also on those the content session's stream assignments announce. A
# packet on another is dropped, as a conference server drops a stream it
# does not know; one still unannounced this long after its first packet is
# the client's fault (before that an announcement may be on its way: it
# travels apart). At most so many such streams are remembered per
# participant.
_ANNOUNCED_KINDS = ("audio", "video", "content_audio", "content_video")
_UNANNOUNCED_GRACE = 1.0
_UNANNOUNCED_KEPT = 64

# SSRC the relay uses toward participant ``pid`` (reports, requests, control).
RELAY_SSRC_BASE = 0x5E000000
CNAME = b"vesk-relay"
# Private camera-control packets share the control channel; they are not
# control messages.
_CAMERA_HEADER = bytes.fromhex("006103000000000" "1CB000001")
_MAX_DATAGRAM = 65536
_READS_PER_WAKEUP = 64
# Several seconds of an 8-party call's uplinks for each participant's socket
# (the system may cap it lower).
_RECEIVE_BUFFER_BYTES = 4 << 20
_KEY_FRAME_MIN_INTERVAL = 0.2
# A sender's video stream nothing came on for this long has stopped (a
# sender whose rate leaves no room for a picture stops its video): a
# key-frame request waits until it comes back.
_SILENT_STREAM = 1.0
_MAX_REQUEST_LINE = 65536
# Rate policy (bit/s). What one forwarded audio stream takes on a downlink
# (measured at the relay: about 49 kbit/s with its RTP headers).
_AUDIO_ALLOWANCE = 50000
# What a client keeps out of a TMMBR for its own audio before its video
# encoders get the rest.
_OWN_AUDIO = 70400
_MIN_VIDEO = 64000
# What the IP and UDP headers add to each datagram on the wire, which the
# clients count in their audio's share.
_IP_UDP_HEADERS = 28
_TMMBR_CHANGE = 0.10
# The largest bitrate a TMMBR entry carries (mantissa 2^17 - 1, exponent
# 15): the clients take it down to their own maximum.
_TMMBR_RELEASE = 0x1FFFF << 15
_RELEASE_REPEATS = 3
# Probe traffic: how often it is topped up, and the clients' probe flag (bit
# 0 of the first byte of their RTP header extension).
_PROBE_TICK = 0.02
_PROBE_FLAG = 0x01
# Conference parameters that bound a receiver's downlink, in 1024 bit/s:
# 3 its adaptation's estimate of the whole downlink; 2 the video share of
# it (its own audio already taken off). Type 1, the most video it expects
# (a wish that follows its layout and content, not what its network
# carries), limits nobody: taken as a bound it starved a sharer's people
# video.
_WHOLE_DOWNLINK_PARAMS = (3,)
_VIDEO_DOWNLINK_PARAM = 2
# A report block's fraction lost (of 256) above which a receiver counts as
# losing packets: about 2 %.
_LOSSY_FRACTION = 5
# A report block's fraction lost (of 256) from which the receiver's link is
# taken as overrun (about 15 %: random loss on a link that is not full stays
# below it, and a bound taken from it would shrink round by round, each
# round's rate being the last bound less the loss), and what its downlink is
# then: what reached it, less a margin for the queue to drain.
_CONGESTED_FRACTION = 38
_LOSS_MARGIN = 0.85
# One report of a stream's last interval (a client reports each stream
# every two seconds or so, some tens of video packets) shows that much by
# chance now and then under random loss: 5 % loss in 50 packets reaches
# 15 % in one report of 300, so a 2-party call under it took a bound every
# 8-10 minutes, each a step to a smaller picture and back. A bound needs a
# second heavy report (any stream's) within this many seconds of the last,
# or one report from this fraction on (a quarter: one in a million reports
# by chance), which an overrun link shows at once.
_HEAVY_WINDOW = 5.0
_SEVERE_FRACTION = 64
# Nothing sent toward a receiver for this long (s; its audio alone comes
# every 20 ms) is an outage of its link, not a narrow one: its loss reports
# bound nothing while it lasts and for this many report rounds after it
# (their intervals began in it), and a bound taken as it began is dropped.
_OUTAGE_GAP = 1.0
_GAP_TAIL_ROUNDS = 2
# A receiver's video budget (bit/s) under which the senders' video is held
# back from it, and the budget from which that video comes back: apart, so
# that a figure that wavers about one value does not start and stop the
# video. The resume reads the same whole budget: read per sender, a
# receiver of n senders held once needed n times the least video before any
# came back, while its estimate, resting on audio alone, seldom found that
# much room.
_HOLD_VIDEO_BELOW = 48000
_RESUME_VIDEO_FROM = _MIN_VIDEO
# A budget that takes some of its senders' least video but not all (six
# parties on 500 kbit/s: five senders' smallest streams at 73-92 kbit/s
# each beside the audio): every sender at its least video overruns the
# link, and the senders' base layers alone fall under a watchable frame
# rate. The receiver gets the video of the senders that fit, the ones its
# layout asks the most of (the active speaker's large picture) first, and
# the audio of all. A sender picked keeps its place this long (s) against
# one the layout now asks more of: when everyone talks at once the loudest
# changes every second, and each change costs both pictures a key frame.
# Senders come back on the same measure as they went: their least video
# fitting the budget. A receiver enters this state only once its link has
# shown it narrow (a loss bound or a standing queue): a budget low because
# the client's estimate has not yet climbed (the call's start, every
# sender at its floor on a wide link) is no reason, and holding video
# there starved the estimate of the traffic it climbs on.
_KEEP_PICKED_S = 4.0
# Where a sender's video toward a receiver stands while its share is short:
# held from the next picture's first packet (until then it still goes),
# held, and going again from the next picture's first packet. A picture
# cut in two would only bring retransmission and key-frame requests.
_HOLDING = "holding"
_HELD = "held"
_RESUMING = "resuming"
# A standing queue on a receiver's downlink: the round trip through it (from
# the sender reports forwarded to it and the report blocks answering them)
# lies this much (s) above the lowest seen, in two blocks in a row (one
# alone may carry a moment's jitter). While it stands the receiver's layered
# streams are thinned. A link that narrowed kept a second of queue for 7-8 s
# after the senders came down to 88 % of it (a 4-party call on a 500 kbit/s
# link), and every repair crossed it twice; the clients' estimates, which
# stop at the floor of their layout, never go under the link to drain it,
# and a lower limit leaves a sender at its smallest stream as it is.
_STANDING_QUEUE_S = 0.3
# A queue seen up to this long (s) after a probe's planned end is the
# probe's: it drains after the probe, and the report block that shows it
# answers a sender report forwarded up to a report round before. A probe at
# 1.8 Mbit/s on a link just back to 3 Mbit/s was reported 3.5 s after its
# end and thinned a receiver's streams for 4 s of the return.
_PROBE_QUEUE_S = 4.0
# A queue no report has spoken of for this long (s) is no longer taken.
_QUEUE_FRESH_S = 3.0
# Sender reports remembered per receiver (a few seconds of three senders').
_REPORTS_KEPT = 32
# How a quiet receiver's budget grows per report round, and how far.
_BOOST_STEP = 1.25
_BOOST_MAX = 16.0


# The private transport's header: two zero bytes (where RTP and RTCP carry
# version 2), a sequence number, a flag byte whose two high bits are zero
# and a send time.
_PRIVATE_HEADER = 8


# The channels whose private datagrams carry media packets with an SSRC.
_PRIVATE_MEDIA_KINDS = ("audio", "video", "content_audio", "content_video")
# The streams whose uplink loss the relay reports to their sender (the
# receivers' blocks about audio come back to it, see
# _FORWARDED_REPORT_KINDS). A client numbers the datagrams of each of its
# transport sockets in one sequence: audio and content audio leave on one,
# everything else on the other, so loss is counted per socket, not per
# channel.
_UPLINK_REPORTED_KINDS = ("video", "content_video")
_AUDIO_SOCKET_KINDS = ("audio", "content_audio")
# Streams named in one uplink report at most (a report's block count).
_UPLINK_REPORT_STREAMS = 31
# A sequence number this far from the highest seen is no late or lost
# datagram but a restarted numbering (a client's transport made anew).
_UPLINK_SEQ_JUMP = 3000


class UplinkCount:
    """Loss of one client socket's datagrams on the way to the relay, from
    their 16-bit transport sequence numbers (every datagram but transport
    messages takes the next one; a resent copy takes a new one): the
    highest number seen, extended past the wrap, and how many came, as a
    receiver report reckons them. Late (reordered) datagrams count as
    received and duplicates are not told apart."""

    __slots__ = ("base", "highest", "received", "reported_expected",
                 "reported_received", "jitter", "last")

    def __init__(self):
        self.base = None  # extended number of the first datagram
        self.highest = 0  # extended highest number
        self.received = 0
        self.reported_expected = 0
        self.reported_received = 0
        # Interarrival jitter in ms (J += (|D| - J) / 16), D between
        # datagrams numbered one after the other, from their 24-bit send
        # times (ms) and arrival times; the last one's (seq, send, arrival).
        self.jitter = 0.0
        self.last = None

    def add(self, seq: int, sent_ms: int = None, arrived_ms: float = None) -> None:
        if sent_ms is not None and arrived_ms is not None:
            last = self.last
            if last is not None and seq == (last[0] + 1) & 0xFFFF:
                sent = (sent_ms - last[1]) & 0xFFFFFF
                if sent >= 0x800000:
                    sent -= 0x1000000
                d = (arrived_ms - last[2]) - sent
                self.jitter += (abs(d) - self.jitter) / 16.0
            self.last = (seq, sent_ms, arrived_ms)
        if self.base is None:
            self._restart(seq)
            return
        ahead = (seq - self.highest) & 0xFFFF
        if ahead < 0x8000:
            if ahead > _UPLINK_SEQ_JUMP:
                self._restart(seq)
                return
            self.highest += ahead
        elif 0x10000 - ahead > _UPLINK_SEQ_JUMP:
            self._restart(seq)
            return
        self.received += 1

    def _restart(self, seq: int) -> None:
        self.base = self.highest = seq
        self.received = 1
        self.reported_expected = 0
        self.reported_received = 0

    def expected(self) -> int:
        return 0 if self.base is None else self.highest - self.base + 1

    def report(self):
        """(fraction lost since the last report in 1/256, cumulative lost,
        extended highest number, jitter in ms), or None when nothing came
        since."""
        expected = self.expected()
        interval_expected = expected - self.reported_expected
        interval_received = self.received - self.reported_received
        if self.base is None or interval_received <= 0:
            return None
        self.reported_expected = expected
        self.reported_received = self.received
        interval_lost = interval_expected - interval_received
        fraction = 0
        if interval_lost > 0 and interval_expected > 0:
            fraction = min(255, (interval_lost << 8) // interval_expected)
        # Duplicates can outnumber the lost; no client reads a negative count.
        lost = max(0, min(0x7FFFFF, expected - self.received))
        return fraction, lost, self.highest & 0xFFFFFFFF, int(self.jitter)


def pick_video_senders(budget: int, candidates, going, picked_at, now: float) -> set:
    """The senders whose video goes to a receiver whose ``budget`` (bit/s
    for video) is short of its senders' least video together.
    ``candidates``: (pid, least video in bit/s, what the layout asks of it
    in bit/s, slot); ``going``: the pids whose video goes now;
    ``picked_at``: pid -> when its video last came back. Senders picked
    within _KEEP_PICKED_S keep their place first, then the most asked
    (the lower slot between equals); each goes when its least video fits
    what is left. When none fits, the first still goes, unless the video
    was held altogether and the budget has not reached the resume."""
    if sum(c[1] for c in candidates) <= budget:
        return {c[0] for c in candidates}

    def kept(pid):
        at = picked_at.get(pid)
        return pid in going and at is not None and now - at < _KEEP_PICKED_S

    order = sorted(candidates, key=lambda c: (not kept(c[0]), -c[2], c[3], c[0]))
    picked, left = set(), budget
    for pid, least, _, _ in order:
        if least <= left:
            picked.add(pid)
            left -= least
    if not picked and order and (going or budget >= _RESUME_VIDEO_FROM):
        picked.add(order[0][0])
    return picked


def _is_private_transport(body) -> bool:
    """On a media (not RTCP) channel: RTP has version 2 in its first byte."""
    return len(body) >= 2 and body[0] == 0 and body[1] == 0


def _private_ssrc_offset(body) -> int:
    """Where the SSRC of the media packet a private-transport datagram
    carries lies, or -1: the transport's messages and FEC slices hold no
    whole media packet, and a keepalive (a media header alone) names no
    stream. The media packet (behind the transport's 8-byte header, or
    9 + L with an extension) has its SSRC at 8 and, when its first byte's
    top bit says so, the sender's id at 12."""
    flags = body[4]
    if flags & 0x12:
        return -1
    header = 8
    if flags & 0x20:
        header = 9 + body[8] if len(body) > 8 else len(body)
    if header >= len(body):
        return -1
    fixed = 16 if body[header] & 0x80 else 12
    return header + 8 if header + fixed < len(body) else -1


# The private transport's FEC (a grouped erasure code over GF(2^8) with the
# polynomial 0x11D): redundancy row j holds the sum over source positions i
# of x_i^j times unit i, x_i a fixed evaluation point per position.
_FEC_POINTS = (2, 4, 6, 9, 13, 14, 16, 18, 19, 20, 22, 24, 25, 27, 29, 30)
_GF_EXP = [0] * 512
_GF_LOG = [0] * 256


def _gf_tables() -> None:
    x = 1
    for i in range(255):
        _GF_EXP[i] = _GF_EXP[i + 255] = x
        _GF_LOG[x] = i
        x <<= 1
        if x & 0x100:
            x ^= 0x11D


_gf_tables()


def _gf_mul(a: int, b: int) -> int:
    if a == 0 or b == 0:
        return 0
    return _GF_EXP[_GF_LOG[a] + _GF_LOG[b]]


def _fec_coefficient(position: int, row: int) -> int:
    """The coefficient of source ``position`` in redundancy row ``row``."""
    return _GF_EXP[(row * _GF_LOG[_FEC_POINTS[position]]) % 255] if row else 1


# FEC groups a receiver's patches are kept for, per sender and socket, and
# for how long.
_FEC_PATCHED_GROUPS = 16
_FEC_PATCH_LIFETIME_S = 1.0


def _private_fec_slice(body):
    """An FEC datagram of the private transport: (offset of its FEC header,
    group, position, k, redundancy?, offset of the SSRC of the media packet
    a first source slice begins with, or -1), or None when it is none."""
    flags = body[4]
    if not flags & 0x02 or flags & 0x10:
        return None
    at = 8
    if flags & 0x20:
        at = 9 + body[8] if len(body) > 8 else len(body)
    if at + 5 > len(body):
        return None
    group, octet, k = body[at], body[at + 1], body[at + 2]
    position = octet >> 1
    if k < 1 or k > len(_FEC_POINTS):
        return None
    if octet & 1:
        return at, group, position, k, True, -1
    if position >= k:
        return None
    unit = at + 4
    ssrc_at = -1
    # A first slice (descriptor bit 0 clear) starts with the media header.
    if not body[unit] & 0x01 and unit + 1 < len(body):
        media = unit + 1
        fixed = 16 if body[media] & 0x80 else 12
        if media + fixed < len(body):
            ssrc_at = media + 8
    return at, group, position, k, False, ssrc_at


def multiplex_check_tag(word: int, channel: int) -> int:
    """16-bit ones' complement sum of the complements of ``word`` (bytes 2
    and 3 of the datagram) and ``channel``."""
    x = ((~word) & 0xFFFF) + ((~channel) & 0xFFFF)
    return ((x & 0xFFFF) + (x >> 16)) & 0xFFFF


def _digest_factory(name: str):
    if name == "sha1":
        return hashlib.sha1
    if name == "sm3":
        hashlib.new("sm3")  # fails here, not on the first packet
        return lambda data=b"": hashlib.new("sm3", data)
    raise ValueError("unknown tag digest %r" % (name,))


class _Participant:
    __slots__ = ("conf_id", "pid", "call_id", "digest", "sock", "port",
                 "routes", "cids", "addr_by_cid", "last_addr", "audio_ssrcs",
                 "video_ssrc", "audio_slots", "video_from", "video_slots",
                 "out_map", "reverse", "sent_video_ssrc", "fir_seq",
                 "fir_last", "ctrl_seq", "impair", "stats", "closed",
                 "relay_ssrc", "key_frame_wanted", "content_from",
                 "content_ssrc", "budget", "budget_at", "lossy_at", "boost", "tmmbr",
                 "bw", "announced", "unannounced", "asked_video", "held",
                 "unforwarded_video", "video_at", "video_held",
                 "video_frame_ended", "video_bytes", "video_bytes_at",
                 "video_rate", "layer_bytes", "layer_rates", "layer_frames", "base_fps",
                 "thinners", "thin_policy", "fec_patches", "video_picked_at", "video_asks",
                 "least_video", "video_short", "narrow_at", "budget_peak", "uplink",
                 "uplink_ssrcs", "last_sr", "speech", "speaker")

    def __init__(self, conf_id, pid, call_id, digest, sock):
        self.conf_id = conf_id
        self.pid = pid
        self.call_id = call_id
        self.digest = digest
        self.sock = sock
        self.port = sock.getsockname()[1]
        self.cids = {route: (pid + off) & 0xFFFF
                     for route, off in _CHANNEL_OFFSETS.items()}
        self.routes = {cid: route for route, cid in self.cids.items()}
        self.addr_by_cid = {}
        self.last_addr = None
        self.audio_ssrcs = []
        self.video_ssrc = None
        self.audio_slots = {}  # sender pid -> index into audio_ssrcs
        self.video_from = {}   # sender pid -> (receiver ssrc, sender ssrc)
        self.video_slots = {}  # sender pid -> slot above video_ssrc
        self.out_map = {}      # (kind, sender pid) -> (out ssrc, in ssrc)
        self.reverse = {}      # out ssrc -> (kind, sender pid, in ssrc)
        # The video stream it sends now: the first seen, then what its
        # stream assignments announce (it changes stream when its rate
        # calls for another resolution).
        self.sent_video_ssrc = None
        # The newest video stream of its that reached no receiver (not yet
        # announced, or not the one it sends now), None before any.
        self.unforwarded_video = None
        # When a packet of the video stream it sends now last came (None:
        # none yet).
        self.video_at = None
        # As a receiver: sender pid -> where that sender's video toward it
        # stands while its share is short (_HOLDING, _HELD or _RESUMING; absent: forwarded).
        self.video_held = {}
        # As a receiver: sender pid -> when its video last came back after
        # a hold, and what its layout asks of that sender (bit/s, from its
        # stream request; absent: not said).
        self.video_picked_at = {}
        self.video_asks = {}
        # As a receiver: whether its video budget, shown narrow by its
        # link, is short of its senders' least video (see _KEEP_PICKED_S).
        self.video_short = False
        # As a receiver: when its link last showed itself narrow (see
        # MediaRelay.video_limit; None: never), and the highest video
        # budget it has had (None: none yet).
        self.narrow_at = None
        self.budget_peak = None
        # As a sender: the lowest rate its video came to in the report
        # rounds it was held at its least video (see bandwidth.AgingFloor),
        # what its smallest stream takes on a downlink.
        self.least_video = bandwidth.AgingFloor(bandwidth.FLOOR_WINDOW_S)
        # As a sender: whether the last packet of its video stream ended a
        # picture (the next one starts one), and the rate of its video on
        # its uplink (bit/s, measured every report round; None before).
        self.video_frame_ended = True
        self.video_bytes = 0
        self.video_bytes_at = None
        self.video_rate = None
        # As a sender: the bytes of its video stream's first sending (not
        # resent) so far, [whole, base layer], and their rates over the last
        # report round (bit/s; None before); likewise its pictures, and the
        # base layer's picture rate over the last round (frames/s).
        self.layer_bytes = [0, 0]
        self.layer_rates = None
        self.layer_frames = [0, 0]
        self.base_fps = None
        # As a receiver: sender pid -> its stream's thinning toward it (once
        # thinned), and which of its streams are to be thinned.
        self.thinners = {}
        self.thin_policy = ThinPolicy()
        self.fir_seq = {}
        self.fir_last = {}
        self.key_frame_wanted = False
        self.content_from = {}  # sender pid -> content video SSRC asked for
        self.content_ssrc = None  # its latest content video SSRC
        # As a receiver: the changes made to the source slices of the
        # private transport's FEC groups sent to it, which their redundancy
        # packets take in as well: (sender pid, audio?) -> {group: (time,
        # [(position, offset in the unit, xor bytes)])}, the newest only.
        self.fec_patches = {}
        # As a sender over the private transport: its uplink's loss per
        # transport socket ("audio" or "video", see _AUDIO_SOCKET_KINDS),
        # the streams of each reported kind seen since its last uplink
        # report (kind -> {ssrc: None}, in arrival order), and its last
        # sender report per kind (middle 32 bits of its NTP time, loop
        # time it came), which the report's blocks answer for its round
        # trip.
        self.uplink = {}
        self.uplink_ssrcs = {}
        self.last_sr = {}
        # Its own speech, and which sender it would be told is speaking
        # while it is the conference's speaker (see speaker.py).
        self.speech = SpeechLevel()
        self.speaker = SpeakerChoice()
        # Downlink figures the client reported (conf param type -> bit/s),
        # when they last changed, and when its reports last showed loss.
        self.budget = {}
        self.budget_at = 0.0
        self.lossy_at = 0.0
        self.boost = 1.0  # the relay's own probing past the budget
        # The rate limit last sent to it as a sender: [video bit/s or None
        # for a release, loop time sent, release repeats left].
        self.tmmbr = None
        # The video rate the conference asks of it as a sender (bit/s), None
        # while nobody has said.
        self.asked_video = None
        self.bw = bandwidth.ProbeState()
        self.ctrl_seq = [0, 0]  # per control session
        self.impair = {"up": None, "down": None}
        # Deliveries each direction's impairment still holds, in the order
        # they were scheduled: loop timer handle -> (callback, args).
        self.held = {"up": {}, "down": {}}
        self.closed = False
        self.relay_ssrc = (RELAY_SSRC_BASE + pid) & 0xFFFFFFFF
        # The SSRCs its media may use (what the answer gives, what it
        # announces), and when each stream on another was first seen (None
        # once reported as a fault).
        answered = self.relay_ssrc & 0x7FFFFFFF
        self.announced = {"audio": {answered}, "video": {(answered + 1) & 0x7FFFFFFF},
                          "content_audio": set(), "content_video": set()}
        self.unannounced = {}
        self.stats = {"in": {}, "out": {}, "streams_in": {},
                      "streams_out": {}, "drops": {}, "feedback": {}}


def _feedback_name(ptype: int, fmt: int, packet) -> Optional[str]:
    """What a client's RTCP feedback packet asks for, for the counters
    (None: not feedback)."""
    if ptype == 205:
        return {1: "nack", 3: "tmmbr", 4: "tmmbn"}.get(fmt, "rtpfb")
    if ptype != 206:
        return None
    if fmt == 15 and len(packet) >= 13:
        return {0: "arr", 1: "arr_answer", 2: "dbr", 4: "retrans"}.get(packet[12], "app")
    return {1: "pli", 4: "fir"}.get(fmt, "psfb")


def _bump(table: dict, key, size: int) -> None:
    entry = table.get(key)
    if entry is None:
        table[key] = [1, size]
    else:
        entry[0] += 1
        entry[1] += size


class _Pcap:
    """Raw-IP capture of relayed datagrams (what went in and what went
    out), with synthetic IPv4/IPv6 and UDP headers."""

    def __init__(self, path: str):
        self._file = open(path, "wb")
        # magic, version 2.4, zone 0, accuracy 0, snap length, raw IP.
        self._file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0,
                                     65535, 101))
        self.path = path

    def write(self, src, dst, data) -> None:
        length = len(data)
        udp = struct.pack("!HHHH", src[1], dst[1], 8 + length, 0)
        if ":" in src[0] or ":" in dst[0]:
            ip = struct.pack("!IHBB16s16s", 6 << 28, 8 + length, 17, 64,
                             socket.inet_pton(socket.AF_INET6, src[0]),
                             socket.inet_pton(socket.AF_INET6, dst[0]))
        else:
            head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + length, 0, 0,
                               64, 17, 0, socket.inet_aton(src[0]),
                               socket.inet_aton(dst[0]))
            total = sum(struct.unpack("!10H", head))
            total = (total & 0xFFFF) + (total >> 16)
            total = (total & 0xFFFF) + (total >> 16)
            ip = head[:10] + struct.pack("!H", ~total & 0xFFFF) + head[12:]
        now = time.time()
        captured = len(ip) + 8 + length
        self._file.write(struct.pack("<IIII", int(now),
                                     int((now % 1) * 1e6), captured, captured))
        self._file.write(ip)
        self._file.write(udp)
        self._file.write(data)

    def close(self) -> None:
        self._file.close()


class MediaRelay:
    """UDP media relay for all conferences of the service.

    ``config`` (all keys optional)::

        {"address": "127.0.0.1",          # media address in every answer
         "port_range": [0, 0],            # [first, last]; 0 = any free port
         "rtcp_interval": 2.0,            # seconds between our RTCP (<= 5)
         "key_frame_interval": 0.2,       # requests for one stream closer
                                          # than this are merged
         "digest": "sha1",                # tag digest: "sha1" or "sm3"
         "seed": 1,                       # impairment random seed
         "impairment": [ {"conference": c, "participant": pid,
                          "direction": "up"|"down"|"both", ...params} ],
         "rate_policy": false,            # true: receivers' conference
                                          # parameters limit the senders
         "announced_ssrcs": false,        # true: people and content audio
                                          # and video only on the SSRCs
                                          # answered or announced (the
                                          # service's own setting)
         "max_video_kbps": 800,           # a sender's video maximum: no
                                          # receiver limit at or above it
         "tmmbr_interval": 1.5,           # seconds between repeats of a
                                          # limit in force
         "tmmbr_raise_spacing": 1.0,      # seconds a rise or release waits
                                          # after the last TMMBR (a fall
                                          # goes at once): a backlog of
                                          # reports arriving together would
                                          # swing a sender up and down
         "budget_trust": null,            # seconds without loss or a new
                                          # budget before the relay lets a
                                          # receiver's budget grow (null:
                                          # never; the clients probe)
         "loss_budget_hold": 8.0,         # seconds a receiver's loss
                                          # reports bound its downlink to
                                          # what reached it
         "pcap_dir": null,                # folder: one pcap per conference
         "control_socket": null}          # unix socket path for run-time
                                          # impairment/counters/key frames

    The control socket takes one JSON object per line and answers each with
    one line: ``{"op": "set_impairment", "conference", "participant",
    "direction", "params"}``, ``{"op": "counters"}``, ``{"op": "key_frame",
    "conference", "participant"[, "ssrc"]}``; answers carry ``"ok"`` and,
    on failure, ``"error"``.
    """

    def __init__(self, timeline, config: dict):
        """Keeps the configuration; opens nothing until ``start``."""
        config = dict(config or {})
        self._timeline = timeline
        self._address = config.get("address", "127.0.0.1")
        port_range = config.get("port_range") or [0, 0]
        self._port_first, self._port_last = int(port_range[0]), int(port_range[1])
        self._rtcp_interval = float(config.get("rtcp_interval", 2.0))
        if not 0 < self._rtcp_interval <= 5.0:
            raise ValueError("rtcp_interval must be in (0, 5] seconds")
        self._key_frame_interval = float(config.get("key_frame_interval",
                                                    _KEY_FRAME_MIN_INTERVAL))
        self._digest_name = config.get("digest", "sha1")
        _digest_factory(self._digest_name)
        self._seed = config.get("seed", 1)
        self._initial_impairment = []
        for entry in config.get("impairment") or []:
            entry = dict(entry)
            conf = entry.pop("conference")
            pid = int(entry.pop("participant"))
            direction = entry.pop("direction", "both")
            validate_impairment(entry)
            self._initial_impairment.append((conf, pid, direction, entry))
        self._rate_policy = bool(config.get("rate_policy", False))
        self._thin_layers = self._rate_policy and bool(config.get("thin_layers", True))
        self._layer = Layer()
        self._announced_only = bool(config.get("announced_ssrcs", False))
        self._max_video_bps = int(float(config.get("max_video_kbps", 800)) * 1000)
        self._tmmbr_interval = float(config.get("tmmbr_interval", 1.5))
        self._raise_spacing = float(config.get("tmmbr_raise_spacing", 1.0))
        trust = config.get("budget_trust")
        self._budget_trust = None if trust is None else float(trust)
        self._loss_hold = float(config.get("loss_budget_hold", 8.0))
        self._pcap_dir = config.get("pcap_dir")
        self._control_path = config.get("control_socket")
        self._conferences = {}  # conf id -> {pid: _Participant} (join order)
        # conf id -> the conference's speaker (see speaker.py)
        self._speakers = {}
        self._pcaps = {}
        self._control_handlers = {}
        self._loop = None
        self._rtcp_task = None
        self._control_server = None
        self._scheduled = set()
        self._buf = bytearray(_MAX_DATAGRAM)
        self._out = bytearray(_MAX_DATAGRAM + 64)
        self._drop_lines = {}
        self._started = False
        self._stopped = False

    # ----------------------------------------------------------- lifecycle

    async def start(self) -> None:
        """Starts the RTCP keepalive timer and the control socket."""
        self._loop = asyncio.get_running_loop()
        self._started = True
        self._rtcp_task = self._loop.create_task(self._rtcp_loop())
        if self._control_path:
            try:
                # A socket left by an earlier run; any other file stays and
                # makes the bind fail.
                if stat.S_ISSOCK(os.stat(self._control_path).st_mode):
                    os.unlink(self._control_path)
            except FileNotFoundError:
                pass
            self._control_server = await asyncio.start_unix_server(
                self._serve_control, path=self._control_path,
                limit=_MAX_REQUEST_LINE)
        self._timeline.emit("relay.started", address=self._address,
                            control_socket=self._control_path,
                            rtcp_interval=self._rtcp_interval)

    async def stop(self) -> None:
        """Closes every port, timer, delayed send, pcap and the control
        socket. Safe to call twice."""
        if self._stopped:
            return
        self._stopped = True
        if self._rtcp_task is not None:
            self._rtcp_task.cancel()
            try:
                await self._rtcp_task
            except asyncio.CancelledError:
                pass
            self._rtcp_task = None
        if self._control_server is not None:
            self._control_server.close()
            await self._control_server.wait_closed()
            self._control_server = None
            try:
                os.unlink(self._control_path)
            except OSError:
                pass
        for handle in list(self._scheduled):
            handle.cancel()
        self._scheduled.clear()
        for conf_id in list(self._conferences):
            for pid in list(self._conferences.get(conf_id, {})):
                self._close_participant(self._conferences[conf_id][pid])
        totals = self.counters()
        self._conferences.clear()
        for pcap in self._pcaps.values():
            pcap.close()
        self._pcaps.clear()
        self._timeline.emit("relay.stopped", counters=totals)

    # -------------------------------------------------------- participants

    def add_participant(self, conf_id, pid: int, call_id: str, *,
                        audio_ssrcs=None, video_ssrc=None,
                        digest: Optional[str] = None) -> dict:
        """Binds the participant's port and returns what the SDP answer
        carries for it::

            {"address": str, "port": int,
             "channels": {"audio": (rtp, rtcp), "video": (rtp, rtcp),
                          "fecc": (rtp, rtcp), "content_audio": ...,
                          "content_video": ..., "content_fecc": ...},
             "relay_ssrc": int}

        ``audio_ssrcs`` (the block of SSRCs the client announced to receive
        audio on) and ``video_ssrc`` (its announced video receive SSRC) let
        the relay put forwarded streams on the SSRCs the client expects;
        without them the sender's SSRC is kept. For a participant already
        there (a re-invite) the port, channels and routes stay; the call id,
        digest and the SSRCs given are taken over and the same answer comes
        back. Raises OSError when no port can be bound, ValueError for a
        participant id that is not a positive multiple of 64."""
        if self._loop is None:
            self._loop = asyncio.get_running_loop()
        if pid <= 0 or pid % 64:
            raise ValueError("participant id %r is not a positive multiple "
                             "of 64" % (pid,))
        if self._stopped:
            raise RuntimeError("relay stopped")
        key = call_id.encode("utf-8") if isinstance(call_id, str) else bytes(call_id)
        digest_fn = _digest_factory(digest or self._digest_name)
        part = self._conferences.get(conf_id, {}).get(pid)
        if part is None:
            part = _Participant(conf_id, pid, key, digest_fn, self._bind())
            self._conferences.setdefault(conf_id, {})[pid] = part
            for c, p, direction, params in self._initial_impairment:
                if p == pid and (c == conf_id or str(c) == str(conf_id)):
                    self._apply_impairment(part, direction, params)
            self._loop.add_reader(part.sock.fileno(), self._on_readable, part)
        else:
            part.call_id = key
            part.digest = digest_fn
        if audio_ssrcs is not None:
            part.audio_ssrcs = [int(s) & 0xFFFFFFFF for s in audio_ssrcs]
            # Senders beyond a shorter block, or placed while there was no
            # block, are placed again.
            for sender, slot in list(part.audio_slots.items()):
                if not 0 <= slot < len(part.audio_ssrcs):
                    del part.audio_slots[sender]
        if video_ssrc is not None:
            part.video_ssrc = int(video_ssrc) & 0xFFFFFFFF
        if self._pcap_dir and conf_id not in self._pcaps:
            path = os.path.join(self._pcap_dir, "relay-%s.pcap" % (conf_id,))
            self._pcaps[conf_id] = _Pcap(path)
            self._timeline.emit("relay.pcap", conference=conf_id, path=path)
        channels = {kind: (part.cids[(kind, False)], part.cids[(kind, True)])
                    for kind in CHANNEL_KINDS}
        self._timeline.emit("relay.participant", conference=conf_id, pid=pid,
                            address=self._address, port=part.port,
                            channels=channels, audio_ssrcs=part.audio_ssrcs,
                            video_ssrc=part.video_ssrc)
        return {"address": self._address, "port": part.port,
                "channels": channels, "relay_ssrc": part.relay_ssrc}

    def remove_participant(self, conf_id, pid: int) -> None:
        """Closes the participant's port; its streams stop everywhere."""
        conf = self._conferences.get(conf_id)
        part = conf.get(pid) if conf else None
        if part is None:
            return
        self._close_participant(part)
        del conf[pid]
        for other in conf.values():
            other.audio_slots.pop(pid, None)
            other.video_from.pop(pid, None)
            other.video_slots.pop(pid, None)
            other.video_held.pop(pid, None)
            for kind in ("audio", "video"):
                mapped = other.out_map.pop((kind, pid), None)
                if mapped is not None:
                    other.reverse.pop(mapped[0], None)
        self._timeline.emit("relay.participant_removed", conference=conf_id,
                            pid=pid, counters=self._participant_counters(part))
        self._update_rates(conf_id)
        if not conf:
            del self._conferences[conf_id]
            self._speakers.pop(conf_id, None)
            pcap = self._pcaps.pop(conf_id, None)
            if pcap is not None:
                pcap.close()

    def _bind(self) -> socket.socket:
        family = socket.AF_INET6 if ":" in self._address else socket.AF_INET
        ports = [0] if self._port_first == 0 else range(self._port_first,
                                                         self._port_last + 1)
        error = None
        for port in ports:
            sock = socket.socket(family, socket.SOCK_DGRAM)
            try:
                sock.bind((self._address, port))
            except OSError as exc:
                sock.close()
                error = exc
                continue
            sock.setblocking(False)
            # A conference server reads on a machine of its own; this one
            # shares the call's, and while the loop waits for a processor
            # the datagrams of a many-party call must wait in the socket,
            # not vanish before any of the relay's counts sees them.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _RECEIVE_BUFFER_BYTES)
            return sock
        raise error or OSError("no free media port")

    def _close_participant(self, part: _Participant) -> None:
        if part.closed:
            return
        part.closed = True
        part.bw.cancel()
        if self._loop is not None:
            self._loop.remove_reader(part.sock.fileno())
        part.sock.close()

    def _find(self, conf_id, pid) -> Optional[_Participant]:
        conf = self._conferences.get(conf_id)
        if conf is None:
            for key, value in self._conferences.items():
                if str(key) == str(conf_id):
                    conf = value
                    break
        return conf.get(pid) if conf else None

    # ------------------------------------------------------ control road

    def set_video_request(self, conf_id, receiver_pid: int, sender_pid: int,
                          enabled: bool, *, receiver_ssrc=None,
                          sender_ssrc=None) -> None:
        """Starts or stops forwarding ``sender_pid``'s video to
        ``receiver_pid``. ``receiver_ssrc`` is the SSRC the receiver asked
        that video on; ``sender_ssrc`` picks one of the sender's streams
        (default: the video stream it sends now). Starting asks the
        sender for a key frame."""
        receiver = self._find(conf_id, receiver_pid)
        sender = self._find(conf_id, sender_pid)
        if receiver is None or sender is None or receiver is sender:
            self._timeline.emit("relay.video_request_ignored",
                                conference=conf_id, receiver=receiver_pid,
                                sender=sender_pid, enabled=enabled)
            return
        mapped = receiver.out_map.pop(("video", sender_pid), None)
        if mapped is not None:
            receiver.reverse.pop(mapped[0], None)
        if enabled:
            if receiver_ssrc is None and sender_pid not in receiver.video_slots:
                used = set(receiver.video_slots.values())
                slot = 0
                while slot in used:
                    slot += 1
                receiver.video_slots[sender_pid] = slot
            receiver.video_from[sender_pid] = (
                None if receiver_ssrc is None else int(receiver_ssrc) & 0xFFFFFFFF,
                None if sender_ssrc is None else int(sender_ssrc) & 0xFFFFFFFF)
        else:
            receiver.video_from.pop(sender_pid, None)
            receiver.video_slots.pop(sender_pid, None)
            receiver.video_asks.pop(sender_pid, None)
        receiver.video_held.pop(sender_pid, None)
        receiver.video_picked_at.pop(sender_pid, None)
        self._timeline.emit("relay.video_request", conference=conf_id,
                            receiver=receiver_pid, sender=sender_pid,
                            enabled=bool(enabled), receiver_ssrc=receiver_ssrc,
                            sender_ssrc=sender_ssrc)
        self._update_rates(receiver.conf_id)
        if enabled:
            self.request_key_frame(conf_id, sender_pid, sender_ssrc)

    def set_video_asks(self, conf_id, receiver_pid: int, asks) -> None:
        """What ``receiver_pid``'s layout asks of each sender's video
        (sender pid -> kbit/s, from its stream request; the active
        speaker's large picture asks the most), which ranks the senders a
        budget short of their least video takes. A sender it does not name
        ranks by what the conference asks of it."""
        receiver = self._find(conf_id, receiver_pid)
        if receiver is None or receiver.closed:
            return
        asks = {int(pid): int(kbps) * 1000 for pid, kbps in (asks or {}).items() if kbps}
        if asks != receiver.video_asks:
            receiver.video_asks = asks
            self._update_rates(receiver.conf_id)

    def set_content_request(self, conf_id, receiver_pid: int, sender_pid: int,
                            enabled: bool, receiver_ssrc: Optional[int] = None) -> None:
        """The SSRC on which ``receiver_pid`` wants ``sender_pid``'s content
        video (content goes to everyone; this only names the SSRC)."""
        receiver = self._find(conf_id, receiver_pid)
        if receiver is None:
            return
        if enabled and receiver_ssrc:
            receiver.content_from[sender_pid] = int(receiver_ssrc) & 0xFFFFFFFF
        else:
            receiver.content_from.pop(sender_pid, None)
        self._timeline.emit("relay.content_request", conference=conf_id, receiver=receiver_pid,
                            sender=sender_pid, enabled=enabled, receiver_ssrc=receiver_ssrc)
        sender = self._find(conf_id, sender_pid)
        if enabled and sender is not None and sender.content_ssrc is not None:
            # What went out before went on an SSRC the receiver ignores.
            self.request_key_frame(conf_id, sender_pid, sender.content_ssrc, kind="content_video")

    def set_control_handler(self, handler: Callable[[object, int, bytes],
                                                    None],
                            session: int = 0) -> None:
        """``handler(conf_id, pid, payload)`` receives the payload of every
        datagram of a participant's camera-control channel of ``session``
        (0 people, 1 content: the clients run one control session per
        media session)."""
        self._control_handlers[session] = handler

    def send_control(self, conf_id, pid: int, payload: bytes,
                     session: int = 0) -> bool:
        """Sends one control payload to the participant on the
        camera-control channel of ``session`` (0 people, 1 content). False
        when the participant is unknown or its channel address is not
        learned yet (nothing is sent)."""
        part = self._find(conf_id, pid)
        if part is None or part.closed or session not in _CONTROL_KINDS:
            return False
        cid = part.cids[(_CONTROL_KINDS[session], False)]
        if self._address_of(part, cid) is None:
            self._drop(part, "control_no_address")
            return False
        size = len(payload)
        if size > _MAX_DATAGRAM - 64:
            self._drop(part, "control_too_long")
            return False
        seq = part.ctrl_seq[session] = (part.ctrl_seq[session] + 1) & 0xFFFF
        stamp = int(self._loop.time() * 1000) & 0xFFFFFFFF
        out = self._out
        struct.pack_into("!BBHII", out, 0, 0x80, FECC_PAYLOAD_TYPE,
                         seq, stamp, part.relay_ssrc)
        out[12:12 + size] = payload
        self._finish_and_send(part, cid, 12 + size, "control", None)
        return True

    def request_key_frame(self, conf_id, sender_pid: int,
                          ssrc: Optional[int] = None,
                          kind: str = "video") -> bool:
        """Sends a full-intra request to the sender for ``ssrc`` (default:
        the video stream it sends now) on the RTCP channel of ``kind`` (``video`` or
        ``content_video``). Requests for one stream closer than the
        key-frame interval to the last are merged into it. False when nothing could be sent."""
        part = self._find(conf_id, sender_pid)
        if part is None or part.closed:
            return False
        if ssrc is None:
            ssrc = part.sent_video_ssrc
        if ssrc is None:
            # Asked again when its first video arrives.
            part.key_frame_wanted = True
            self._timeline.emit("relay.key_frame_deferred", conference=conf_id,
                                pid=sender_pid, reason="no video seen")
            return False
        if (kind == "video" and ssrc == part.sent_video_ssrc and part.video_at is not None
                and self._now() - part.video_at >= _SILENT_STREAM):
            # The sender has no such stream now ("invalid req IDR" in its
            # log, the request dropped): asked again when the stream comes
            # back; a new stream begins with a key frame of its own.
            part.key_frame_wanted = True
            self._timeline.emit("relay.key_frame_deferred", conference=conf_id,
                                pid=sender_pid, reason="stream silent")
            return False
        now = self._loop.time()
        last = part.fir_last.get(ssrc)
        if last is not None and now - last < self._key_frame_interval:
            return True
        cid = part.cids[(kind, True)]
        if self._address_of(part, cid) is None:
            self._drop(part, "rtcp_no_address")
            return False
        part.fir_last[ssrc] = now
        seq = part.fir_seq.get(ssrc, 0)
        part.fir_seq[ssrc] = (seq + 1) & 0xFF
        struct.pack_into("!BBHIIIB3x", self._out, 0, 0x84, 206, 4,
                         part.relay_ssrc, 0, ssrc, seq)
        self._finish_and_send(part, cid, 20, "rtcp", None)
        self._timeline.emit("relay.key_frame", conference=conf_id,
                            pid=sender_pid, ssrc=ssrc, seq=seq)
        return True

    # -------------------------------------------------------- rate policy

    def set_video_assignment(self, conf_id, pid: int, ssrcs) -> None:
        """Participant ``pid`` announces the video streams it sends: the
        first becomes the stream forwarded, asked for key frames and bounded
        by TMMBR in place of the one it replaces (a sender moving to another
        resolution under a narrow link starts a new stream, and requests
        about the old one go nowhere)."""
        part = self._find(conf_id, pid)
        if part is None or part.closed or not ssrcs:
            return
        self.announce_ssrcs(conf_id, pid, "video", ssrcs)
        ssrc = int(ssrcs[0])
        if ssrc == part.sent_video_ssrc:
            return
        part.sent_video_ssrc = ssrc
        part.video_at = None
        part.key_frame_wanted = False
        # The limit last sent stays: a client takes a TMMBR for its whole
        # uplink, whichever stream it names, and keeps it until a release
        # comes. Forgotten here, a limit lifted just before the move (a
        # rise waits out the spacing) was never released, and the sender
        # stayed at it for the rest of the call. The next repeat names the
        # new stream.
        self._timeline.emit("relay.stream", conference=part.conf_id,
                            pid=part.pid, media="video", ssrc=ssrc)
        self._update_rates(part.conf_id)
        early, part.unforwarded_video = part.unforwarded_video, None
        if ssrc == early and any(
                pid in other.video_from
                for other in self._conferences.get(part.conf_id, {}).values()):
            # The new stream's first pictures, its key frame among them,
            # came ahead of the announcement and reached nobody: the
            # receivers would wait for their own requests, half a second
            # and more.
            self.request_key_frame(part.conf_id, pid, ssrc)

    def announce_ssrcs(self, conf_id, pid: int, kind: str, ssrcs) -> None:
        """Participant ``pid`` announces that it sends ``kind`` (one of
        the announced kinds) on ``ssrcs``: its media there is taken."""
        part = self._find(conf_id, pid)
        if part is None or part.closed or kind not in part.announced:
            return
        part.announced[kind].update(int(s) & 0xFFFFFFFF for s in ssrcs)

    def set_content_assignment(self, conf_id, pid: int, ssrcs) -> None:
        """Participant ``pid`` announces the content video streams it sends
        (the content session's stream assignments)."""
        self.announce_ssrcs(conf_id, pid, "content_video", ssrcs)

    def set_conf_param(self, conf_id, pid: int, ptype: int, value1: int,
                       value2: int = 0) -> None:
        """A conference parameter from participant ``pid``: the downlink
        figures among them (types 2 and 3; ``value1`` in 1024 bit/s) become
        its receive budget, and every sender's rate limit is reckoned
        again. Other types are ignored."""
        part = self._find(conf_id, pid)
        if part is None or part.closed or not self._rate_policy:
            return
        if ptype not in _WHOLE_DOWNLINK_PARAMS and ptype != _VIDEO_DOWNLINK_PARAM:
            return
        value = int(value1) * 1024
        if part.budget.get(ptype) != value:
            part.budget[ptype] = value
            part.budget_at = self._now()
            part.boost = 1.0
        self._update_rates(part.conf_id)

    def set_video_ask(self, conf_id, pid: int, kbps) -> None:
        """The video rate the conference asks participant ``pid`` to send
        at (kbit/s; None: none asked). A receiver whose budget is short of
        it limits the sender, as one short of ``max_video_kbps`` does while
        nothing is asked."""
        part = self._find(conf_id, pid)
        if part is None or part.closed:
            return
        part.asked_video = None if kbps is None else int(kbps) * 1000
        self._update_rates(part.conf_id)

    def _now(self) -> float:
        return self._loop.time() if self._loop is not None else 0.0

    def _video_budget(self, receiver, audio_streams):
        """Bit/s the receiver's downlink has for video (its budget times the
        relay's boost), None when it has reported nothing."""
        budget = receiver.budget
        # The audio the relay sent it over the last report round, where that
        # was more than the allowance: under loss the senders add the
        # redundancy its reports ask for (three streams came to 220 kbit/s
        # on a 500 kbit/s link, not 150), and a video budget that left it out
        # kept the link full, its second of queue standing for 6 s after the
        # senders' fall.
        allowance = _AUDIO_ALLOWANCE * audio_streams
        audio = max(allowance, receiver.bw.audio_out_rate)
        candidates = [budget[t] - audio for t in _WHOLE_DOWNLINK_PARAMS if t in budget]
        if _VIDEO_DOWNLINK_PARAM in budget:
            # The client takes its own allowance off this share.
            candidates.append(budget[_VIDEO_DOWNLINK_PARAM] - (audio - allowance))
        loss_budget = receiver.bw.loss_budget
        if loss_budget is not None:
            candidates.append(loss_budget - audio)
        return int(min(candidates) * receiver.boost) if candidates else None

    def video_limit(self, conf_id, sender_pid: int):
        """Bit/s ``sender_pid``'s video may use so that every receiver of
        it can take all the video it gets; None when no receiver limits it
        below the sender's maximum."""
        conf = self._conferences.get(conf_id)
        if conf is None:
            part = self._find(conf_id, sender_pid)
            conf = self._conferences.get(part.conf_id) if part else None
        if not conf:
            return None
        live = [p for p in conf.values() if not p.closed]
        limit = None
        held_from = False
        now = self._now()
        in_spell = False
        for receiver in live:
            if receiver.pid == sender_pid or sender_pid not in receiver.video_from:
                continue
            if receiver.video_held.get(sender_pid) in (_HOLDING, _HELD):
                held_from = True
                continue
            if receiver.bw.loss_budget is not None or self._queue_stands(receiver, now):
                receiver.narrow_at = now
            if receiver.narrow_at is not None and now - receiver.narrow_at < self._loss_hold:
                in_spell = True
            budget = self._video_budget(receiver, len(live) - 1)
            if budget is None:
                continue
            # The senders held from it take none of it.
            streams = sum(1 for p in live if p.pid in receiver.video_from
                          and receiver.video_held.get(p.pid) not in (_HOLDING, _HELD))
            share = budget // max(streams, 1)
            limit = share if limit is None else min(limit, share)
        if limit is None and held_from:
            # Held from every receiver: what it sends goes nowhere, and on
            # a narrow uplink would queue its own audio.
            limit = 0
        if limit is None:
            return None
        sender = conf.get(sender_pid)
        # The floor leaves the sender its least video beside the audio it
        # sends: under loss its audio carries the redundancy its receivers
        # ask for (two redundant frames come to about 83 kbit/s against the
        # 70.4 kept for it), and a limit that left less than its smallest
        # picture beside that stopped its video altogether.
        limit = max(limit, self._least_limit(sender)) if sender is not None else max(limit, _MIN_VIDEO)
        # Asked more than the configured maximum (a large picture), a sender
        # held to the maximum's worth of room would still send what it was
        # asked, on its own estimate, past what the receiver takes.
        ceiling = self._max_video_bps
        if sender is not None and sender.asked_video is not None:
            ceiling = sender.asked_video
        if limit >= ceiling:
            # A receiver whose link showed itself narrow (a loss bound or a
            # standing queue) within the loss bound's hold is still in its
            # narrow spell: its client's estimate wanders about its share
            # through it. The clients take a release as their uplink's
            # maximum; six parties on 500 kbit/s had every sender released
            # and floored in turn each report round. Within the spell the
            # sender is limited to what it is asked instead.
            return ceiling if in_spell else None
        return limit

    def _limit_terms(self, conf_id, sender_pid):
        """(receiver pid, video budget, streams it gets, held) for each
        receiver of ``sender_pid``'s video: what its limit was reckoned
        from, for the timeline."""
        conf = self._conferences.get(conf_id) or {}
        live = [p for p in conf.values() if not p.closed]
        terms = []
        for receiver in live:
            if receiver.pid == sender_pid or sender_pid not in receiver.video_from:
                continue
            streams = sum(1 for p in live if p.pid in receiver.video_from
                          and receiver.video_held.get(p.pid) not in (_HOLDING, _HELD))
            terms.append((receiver.pid, self._video_budget(receiver, len(live) - 1), streams,
                          receiver.video_held.get(sender_pid)))
        return terms

    def _queue_stands(self, receiver, now) -> bool:
        """Whether the last round trips through ``receiver``'s downlink
        showed a standing queue, and recently."""
        bw = receiver.bw
        return bw.queue > 0.0 and now - bw.queue_at < _QUEUE_FRESH_S

    def _note_round_trip(self, receiver, out_ssrc, lsr, dlsr) -> None:
        """A report block of ``receiver`` answers a sender report the relay
        forwarded to it (``lsr``, ``dlsr`` as the block gives them): the
        round trip through its downlink, and the standing queue on it."""
        bw = receiver.bw
        sent = bw.reports_sent.get((out_ssrc, lsr)) if lsr else None
        if sent is None or not self._rate_policy:
            return
        now = self._now()
        rtt = now - sent - dlsr / 65536.0
        if rtt < 0.0:
            return
        # The block came back through the receiver's uplink: what a queue
        # there added (its own sender report shows it) is no queue on the
        # downlink. Left in, a receiver with a narrow uplink had its streams
        # thinned on a downlink that carried them.
        uplink = bw.uplink_queue if bw.uplink_at is not None and now - bw.uplink_at < _QUEUE_FRESH_S else 0.0
        excess = max(0.0, rtt - bw.rtt_floor.add(now, rtt) - uplink)
        queue = min(excess, bw.excess_last)
        bw.excess_last = excess
        if queue < _STANDING_QUEUE_S or self._link_out(receiver, now):
            # An outage's reports come late, not behind a queue.
            queue = 0.0
        was = bw.queue
        bw.queue, bw.queue_at = queue, now
        if (queue > 0.0) != (was > 0.0):
            self._timeline.emit("relay.queue", conference=receiver.conf_id,
                                pid=receiver.pid, queue_ms=int(queue * 1000))
            self._update_thinning(receiver.conf_id, now)

    def _note_uplink(self, part, packet) -> None:
        """A sender report of ``part``: the delay its uplink added to it
        above the lowest seen (its NTP time against its arrival; the clocks'
        offset cancels), which its report blocks carry as well."""
        if not self._rate_policy:
            return
        seconds, fraction = struct.unpack_from("!II", packet, 8)
        now = self._now()
        delay = now - (seconds + fraction / 4294967296.0)
        bw = part.bw
        bw.uplink_queue = delay - bw.uplink_floor.add(now, delay)
        bw.uplink_at = now

    def _update_rates(self, conf_id, refresh=False) -> None:
        """Sends each sender of the conference its new limit when it moved
        by more than a tenth (a rise not within a second of the last), the
        release when it ended, and (``refresh``) repeats limits in force and
        releases not yet repeated enough."""
        if self._loop is None or not self._rate_policy:
            return
        now = self._now()
        if refresh:
            for part in self._conferences.get(conf_id, {}).values():
                self._measure_toward(part, now)
                self._measure_audio_from(part, now)
                self._measure_video_from(part, now)
                tmmbr = part.tmmbr
                if (tmmbr is not None and tmmbr[0] is not None and part.video_rate
                        and tmmbr[0] <= self._least_limit(part) * (1 + _TMMBR_CHANGE)):
                    part.least_video.add(now, part.video_rate)
        if refresh and self._budget_trust is not None:
            # A client's estimate rises only after a probe it asks for (and
            # this relay answers): where the configuration asks for it, a
            # receiver quiet for long enough gets a growing budget before
            # that; loss ends it.
            for receiver in self._conferences.get(conf_id, {}).values():
                if now - max(receiver.budget_at, receiver.lossy_at) >= self._budget_trust:
                    receiver.boost = min(receiver.boost * _BOOST_STEP, _BOOST_MAX)
        for sender in list(self._conferences.get(conf_id, {}).values()):
            if sender.closed or sender.sent_video_ssrc is None:
                continue
            limit = self.video_limit(sender.conf_id, sender.pid)
            last = sender.tmmbr
            if last is None:
                if limit is not None:
                    self._send_tmmbr(sender, limit, now, 0)
                continue
            age = now - last[1]
            due = refresh and age >= self._tmmbr_interval
            may_rise = age >= self._raise_spacing or due
            if limit is None:
                if last[0] is not None and may_rise:
                    self._timeline.emit("relay.limit_free", conference=conf_id, pid=sender.pid,
                                        asked=sender.asked_video,
                                        receivers=self._limit_terms(conf_id, sender.pid))
                    self._send_tmmbr(sender, None, now, _RELEASE_REPEATS)
                elif last[0] is None and due and last[2] > 0:
                    self._send_tmmbr(sender, None, now, last[2] - 1)
            elif last[0] is None or limit < last[0] * (1 - _TMMBR_CHANGE) or due:
                self._send_tmmbr(sender, limit, now, 0)
            elif limit > last[0] * (1 + _TMMBR_CHANGE) and may_rise:
                self._send_tmmbr(sender, limit, now, 0)
        self._hold_short_video(conf_id, now)
        self._update_thinning(conf_id, now)
        if refresh:
            # Each report round, what every receiver's video rests on: the
            # figures a call's analysis reads its states from.
            live = [p for p in self._conferences.get(conf_id, {}).values() if not p.closed]
            self._timeline.emit("relay.round", conference=conf_id, receivers=[
                {"pid": r.pid, "budget": self._video_budget(r, len(live) - 1),
                 "whole": {str(t): v for t, v in r.budget.items()},
                 "loss_budget": r.bw.loss_budget, "queue_ms": int(r.bw.queue * 1000),
                 "out": r.bw.out_rate, "audio_out": r.bw.audio_out_rate,
                 "from": sorted(r.video_from), "held": {str(k): v for k, v in r.video_held.items()},
                 "thinned": sorted(r.thin_policy.thinned) if self._thin_layers else []}
                for r in live], senders=[
                {"pid": p.pid, "video": p.video_rate, "layers": p.layer_rates, "base_fps": p.base_fps,
                 "least": self._least_video(p), "asked": p.asked_video,
                 "limit": p.tmmbr[0] if p.tmmbr else None} for p in live])

    def _update_thinning(self, conf_id, now) -> None:
        """Decides for each receiver which of the layered streams it gets go
        without their upper layers (see thinning.ThinPolicy): all while its
        downlink shows a standing queue or heavy loss, else as many as its
        video budget needs."""
        if not self._thin_layers or self._loop is None:
            return
        live = [p for p in self._conferences.get(conf_id, {}).values() if not p.closed]
        for receiver in live:
            # The video held from it takes none of its budget.
            senders = [p for p in live if p is not receiver and p.pid in receiver.video_from
                       and p.layer_rates is not None
                       and receiver.video_held.get(p.pid) not in (_HOLDING, _HELD)]
            if not senders:
                continue
            bw = receiver.bw
            # A probe toward it fills its link up to the asked rate whatever
            # the media: its queue is the probe's, and thinning would only
            # make room for more probe traffic.
            probed = bw.until > 0.0 and now < bw.until + _PROBE_QUEUE_S
            queued = (self._queue_stands(receiver, now) and not probed
                      and not self._link_out(receiver, now))
            # Heavy loss brings a budget of what reached the receiver (see
            # _note_loss), which thins what it cannot carry; loss alone does
            # not: a burst of random loss on a wide link is no reason.
            budget = self._video_budget(receiver, len(live) - 1)
            streams = [(p.pid,) + p.layer_rates + (p.base_fps,) for p in senders]
            wanted = receiver.thin_policy.decide(now, queued, budget, streams)
            for sender in senders:
                want = sender.pid in wanted
                thinner = receiver.thinners.get(sender.pid)
                if thinner is None:
                    if not want:
                        continue
                    thinner = receiver.thinners[sender.pid] = StreamThinner(
                        self._video_forwarded(receiver, sender))
                if thinner.want == want:
                    continue
                thinner.want = want
                self._timeline.emit("relay.thin", conference=conf_id, receiver=receiver.pid,
                                    sender=sender.pid, thin=want, queued=queued,
                                    budget=budget, rates=list(sender.layer_rates),
                                    queue_ms=int(bw.queue * 1000))

    def _hold_short_video(self, conf_id, now) -> None:
        """Holds back senders' video from each receiver whose video budget
        cannot carry it: all of it below _HOLD_VIDEO_BELOW (the floor of
        a TMMBR cannot bring a sender down to the budget) from each sender
        that sends more than its share, and, from a budget that takes some
        senders' least video but not all, the video of the senders that do
        not fit (see pick_video_senders). Video held goes again once the
        budget fits it, the sender asked for a key frame. Nothing is held
        from a receiver whose link is out or just back: an outage's figures
        say nothing of its width."""
        live = [p for p in self._conferences.get(conf_id, {}).values() if not p.closed]
        for receiver in live:
            senders = [p for p in live if p.pid in receiver.video_from and p is not receiver]
            budget = self._video_budget(receiver, len(live) - 1) if senders else None
            share = None if budget is None else budget // len(senders)
            held = receiver.video_held
            going = {p.pid for p in senders if held.get(p.pid) in (None, _RESUMING)}
            if budget is None:
                goes = {p.pid for p in senders}
            elif budget < _HOLD_VIDEO_BELOW:
                goes = {p.pid for p in senders if p.pid in going
                        and p.video_rate is not None and p.video_rate <= share}
            else:
                slots = receiver.video_slots
                candidates = [(p.pid, self._least_video(p),
                               receiver.video_asks.get(p.pid, p.asked_video or 0),
                               slots.get(p.pid, len(slots))) for p in senders]
                need = sum(c[1] for c in candidates)
                # A budget that once took every sender's least video and
                # now does not has fallen with its link: it is no estimate
                # still climbing. Its streams are thinned only down to a
                # watchable rate (thinning.WATCHABLE_FPS), so without this
                # the link stayed overrun until a standing queue showed.
                fell = receiver.budget_peak is not None and receiver.budget_peak >= need > budget
                receiver.budget_peak = max(budget, receiver.budget_peak or 0)
                if need <= budget:
                    receiver.video_short = False
                elif fell or receiver.bw.loss_budget is not None or self._queue_stands(receiver, now):
                    receiver.video_short = True
                if receiver.video_short or len(going) < len(senders):
                    goes = pick_video_senders(budget, candidates, going, receiver.video_picked_at, now)
                else:
                    goes = {p.pid for p in senders}
            link_out = self._link_out(receiver, now)
            for sender in senders:
                state = held.get(sender.pid)
                if sender.pid in going:
                    if sender.pid in goes or link_out:
                        continue
                    # Still resuming, nothing went since the hold.
                    held[sender.pid] = _HOLDING if state is None else _HELD
                elif sender.pid in goes:
                    if state == _HOLDING:
                        del held[sender.pid]
                    else:
                        held[sender.pid] = _RESUMING
                        self.request_key_frame(conf_id, sender.pid)
                    receiver.video_picked_at[sender.pid] = now
                else:
                    continue
                self._timeline.emit("relay.video_held", conference=receiver.conf_id,
                                    receiver=receiver.pid, sender=sender.pid,
                                    held=sender.pid in held and held[sender.pid] != _RESUMING,
                                    share=share, budget=budget, sent=sender.video_rate)

    def _least_video(self, sender) -> int:
        """What ``sender``'s smallest stream takes on a downlink (bit/s):
        as measured while it was held at its least video, at least
        _MIN_VIDEO."""
        least = sender.least_video.floor
        return _MIN_VIDEO if least is None else max(_MIN_VIDEO, int(least))

    @staticmethod
    def _least_limit(sender) -> int:
        """The lowest limit a sender is given: its least video beside the
        audio it sends."""
        return _MIN_VIDEO + max(0, sender.bw.audio_rate - _OWN_AUDIO)

    def _video_goes(self, receiver, sender_pid, picture_start) -> bool:
        """Whether a packet of ``sender_pid``'s video goes to ``receiver``
        (``picture_start``: the packet begins a picture), moving a hold on
        at a picture's start."""
        state = receiver.video_held.get(sender_pid)
        if state is None:
            return True
        if picture_start:
            if state == _RESUMING:
                del receiver.video_held[sender_pid]
                return True
            state = receiver.video_held[sender_pid] = _HELD
        if state == _HOLDING:
            return True
        drops = receiver.stats["drops"]
        drops["video_held"] = drops.get("video_held", 0) + 1
        return False

    def _link_out(self, receiver, now) -> bool:
        """Whether nothing reaches ``receiver`` now (see _OUTAGE_GAP), or
        its link came back within the last report rounds."""
        bw = receiver.bw
        return ((bw.last_out_at is not None and now - bw.last_out_at >= _OUTAGE_GAP)
                or (bw.gap_at is not None and now - bw.gap_at < _GAP_TAIL_ROUNDS * self._rtcp_interval))

    def _measure_toward(self, receiver, now) -> None:
        """The rate the relay sent toward ``receiver`` since the last report
        round; a loss budget lapses after a quiet spell, or once the
        client's own figures are lower."""
        bw = receiver.bw
        out = receiver.stats["out"]
        sent = sum(entry[1] for entry in out.values())
        audio = out["audio"][1] if "audio" in out else 0
        if bw.sent_at is not None and now > bw.sent_at:
            bw.out_last, bw.out_rate = bw.out_rate, int(8 * (sent - bw.sent_bytes) / (now - bw.sent_at))
            bw.audio_out_rate = int(8 * (audio - bw.audio_out_bytes) / (now - bw.sent_at))
        bw.sent_bytes, bw.audio_out_bytes, bw.sent_at = sent, audio, now
        if bw.loss_budget is not None:
            reported = [v for t, v in receiver.budget.items()
                        if t in _WHOLE_DOWNLINK_PARAMS]
            if now - bw.loss_at >= self._loss_hold or (reported and min(reported) <= bw.loss_budget):
                bw.loss_budget = None

    @staticmethod
    def _measure_audio_from(sender, now) -> None:
        """The rate of ``sender``'s own audio on its uplink, headers and
        all, as the client reckons its share: the higher of the last two
        report rounds (a round the loop was starved in reads low)."""
        bw = sender.bw
        packets = size = 0
        for kind in ("audio", "private_audio"):
            entry = sender.stats["in"].get(kind)
            if entry is not None:
                packets += entry[0]
                size += entry[1]
        total = size + _IP_UDP_HEADERS * packets
        if bw.audio_at is not None and now > bw.audio_at:
            rate = int(8 * (total - bw.audio_bytes) / (now - bw.audio_at))
            bw.audio_rate, bw.audio_last = max(rate, bw.audio_last), rate
        bw.audio_bytes, bw.audio_at = total, now

    @staticmethod
    def _measure_video_from(sender, now) -> None:
        """The rate of ``sender``'s video on its uplink since the last
        report round."""
        entry = sender.stats["in"].get("video")
        total = entry[1] if entry is not None else 0
        if sender.video_bytes_at is not None and now > sender.video_bytes_at:
            span = now - sender.video_bytes_at
            sender.video_rate = int(8 * (total - sender.video_bytes) / span)
            whole, base = sender.layer_bytes
            sender.layer_rates = (int(8 * whole / span), int(8 * base / span))
            sender.base_fps = sender.layer_frames[1] / span if sender.layer_frames[0] else None
        sender.layer_bytes[0] = sender.layer_bytes[1] = 0
        sender.layer_frames[0] = sender.layer_frames[1] = 0
        sender.video_bytes, sender.video_bytes_at = total, now

    def _note_loss(self, receiver, fraction) -> None:
        """A receiver's report shows heavy loss: once that is more than
        chance (see _HEAVY_WINDOW), what it got (what the relay sent it less
        the loss) bounds its downlink, well before its own estimate falls
        that far. Lowered at most once a second."""
        if not self._rate_policy:
            return
        bw = receiver.bw
        now = self._now()
        # The report's loss fell on packets sent through the link's queue
        # (up to a second of it) and back up the client's own full uplink:
        # on a link that just narrowed, packets the relay sent before the
        # senders came down. Paired with the round after their fall (about
        # the link's rate already), the overflow's loss took the link for a
        # half of what it carries, and the budget left the senders' video
        # under its least toward every receiver for about 6 s.
        sent = max(bw.out_rate, bw.out_last)
        if sent < 2 * _MIN_VIDEO:
            return
        if self._link_out(receiver, now):
            # An outage's loss: a bound from it would hold the senders low,
            # and move them to smaller streams, for seconds after the link
            # is back.
            return
        budget = int(sent * (1 - fraction / 256.0) * _LOSS_MARGIN)
        if budget < 2 * _MIN_VIDEO:
            # Next to nothing reached it: an outage, not a narrow link (a
            # bound from it would hold the senders at their floor for long
            # after the link is back).
            return
        last_heavy, bw.heavy_at = bw.heavy_at, now
        if fraction < _SEVERE_FRACTION and (last_heavy is None
                                            or now - last_heavy > _HEAVY_WINDOW):
            return
        if bw.loss_budget is not None and now - bw.loss_at < 1.0:
            return
        if bw.loss_budget is not None:
            budget = min(budget, bw.loss_budget)
        bw.loss_budget, bw.loss_at = budget, now
        self._timeline.emit("relay.loss_budget", conference=receiver.conf_id,
                            pid=receiver.pid, budget=budget, sent=sent,
                            fraction=fraction)
        self._update_rates(receiver.conf_id)

    def _note_delivery(self, receiver) -> None:
        """A datagram went toward ``receiver``: after an outage (see
        _OUTAGE_GAP) a loss bound taken as it began is dropped."""
        bw = receiver.bw
        now = self._now()
        last, bw.last_out_at = bw.last_out_at, now
        if last is None or now - last < _OUTAGE_GAP:
            return
        bw.gap_at = now
        if bw.loss_budget is not None and bw.loss_at >= last - _OUTAGE_GAP:
            bw.loss_budget = None
            self._update_rates(receiver.conf_id)

    def _send_tmmbr(self, sender, limit, now, repeats) -> None:
        """One TMMBR to ``sender`` about its video SSRC: ``limit`` for its
        video plus what it keeps for audio, or the release (``limit``
        None)."""
        ssrc = sender.sent_video_ssrc
        cid = sender.cids[("video", True)]
        if self._address_of(sender, cid) is None:
            self._drop(sender, "rtcp_no_address")
            return
        bitrate = _TMMBR_RELEASE if limit is None else limit + _OWN_AUDIO
        exponent, mantissa = 0, bitrate
        while mantissa > 0x1FFFF:
            mantissa >>= 1
            exponent += 1
        # Overhead 0: the clients read that field as a loss percentage.
        struct.pack_into("!BBHIIII", self._out, 0, 0x83, 205, 4,
                         sender.relay_ssrc, 0, ssrc,
                         (exponent << 26) | (mantissa << 9))
        sender.tmmbr = [limit, now, repeats]
        feedback = sender.stats["feedback"]
        feedback["tmmbr_sent"] = feedback.get("tmmbr_sent", 0) + 1
        self._finish_and_send(sender, cid, 20, "rtcp", None)
        self._timeline.emit("relay.tmmbr", conference=sender.conf_id,
                            pid=sender.pid, ssrc=ssrc,
                            bitrate=mantissa << exponent, video_limit=limit,
                            release=limit is None)

    # ------------------------------------------- bandwidth messages (DBR)

    def _on_dbr(self, part, kind, packet) -> None:
        """A client's bandwidth message: a probe request starts probe
        traffic toward it, a stop ends it, indications are kept; each is
        acknowledged on the RTCP channel it came on (copies of one already
        acted on too: the client repeats until it hears from us)."""
        try:
            message = bandwidth.decode(packet)
        except ValueError:
            self._drop(part, "malformed_dbr")
            return
        answer = bandwidth.ANSWERS.get(message.subtype)
        if answer is None:
            return  # an acknowledgement: the relay originates nothing to acknowledge
        bw = part.bw
        bitrate = message.bitrate * 1024
        if message.subtype == bandwidth.PROBE:
            if bandwidth.is_newer(message.seq, bw.last_seq):
                bw.last_seq = message.seq
                self._start_probe(part, bitrate, message.duration, message.seq)
        elif message.subtype == bandwidth.PROBE_STOP:
            # A client may stop a probe under the sequence of its request:
            # only an older sequence is stale.
            if message.seq == bw.last_seq or bandwidth.is_newer(message.seq, bw.last_seq):
                bw.last_seq = message.seq
                self._end_probe(part, "stop")
        elif message.subtype == bandwidth.MAX_UPLINK:
            if bw.max_uplink != bitrate:
                bw.max_uplink = bitrate
                self._timeline.emit("relay.dbr_max_uplink", conference=part.conf_id,
                                    pid=part.pid, bitrate=bitrate, dbr_seq=message.seq)
        elif bw.uplink_start != bitrate:
            bw.uplink_start = bitrate
            self._timeline.emit("relay.dbr_uplink_start", conference=part.conf_id,
                                pid=part.pid, bitrate=bitrate, dbr_seq=message.seq)
        length = bandwidth.encode_into(self._out, part.relay_ssrc,
                                       message._replace(subtype=answer))
        self._finish_and_send(part, part.cids[(kind, True)], length, "rtcp", None)

    def _start_probe(self, part, bitrate, duration_ms, seq) -> None:
        bw = part.bw
        bw.cancel()
        bitrate = min(bitrate, bandwidth.MAX_PROBE_BPS)
        duration_ms = min(duration_ms, bandwidth.MAX_PROBE_MS)
        self._timeline.emit("relay.probe", conference=part.conf_id, pid=part.pid,
                            bitrate=bitrate, duration_ms=duration_ms, dbr_seq=seq)
        if bitrate <= 0 or duration_ms <= 0 or self._loop is None:
            return
        now = self._loop.time()
        bw.rate = bitrate
        bw.started_at = now
        bw.until = now + duration_ms / 1000.0
        bw.tick_at = now
        bw.counted = self._media_bytes_toward(part)
        bw.timer = self._loop.call_later(_PROBE_TICK, self._probe_tick, part)

    def _end_probe(self, part, reason) -> None:
        if part.bw.probing:
            self._timeline.emit("relay.probe_end", conference=part.conf_id,
                                pid=part.pid, reason=reason)
        part.bw.cancel()

    @staticmethod
    def _media_bytes_toward(part) -> int:
        return part.bw.offered

    def _probe_tick(self, part) -> None:
        """Tops what goes toward the client up to the probe's bitrate with
        marked copies of the newest media it got; what the media alone
        already sent counts against it. The asked rate is what the client
        measures: every datagram with its IP and UDP headers, counted as it
        enters the downlink (counted as it left a narrow link's queue, the
        copies made up for media still queued, and the probe ran ever
        further over its rate as its own copies filled that queue). The
        owed bits are held to a tenth of a second's worth, so a lull never
        turns into a burst."""
        bw = part.bw
        if part.closed:
            return
        now = self._loop.time()
        if now >= bw.until:
            self._end_probe(part, "expired")
            return
        bw.timer = None
        media = self._media_bytes_toward(part)
        window = bw.rate * 0.1
        owed = bw.credit + bw.rate * (now - bw.tick_at) - 8 * (media - bw.counted)
        owed = max(-window, min(owed, window))
        while owed > 0:
            size = self._send_probe_copy(part)
            if size == 0:
                owed = 0.0
                break
            owed -= 8 * (size + _IP_UDP_HEADERS)
        bw.credit = owed
        bw.tick_at = now
        bw.counted = media
        bw.timer = self._loop.call_later(_PROBE_TICK, self._probe_tick, part)

    def _probe_source(self, receiver, kind, sender_pid, out_ssrc, body, out_seq) -> None:
        """Keeps the newest forwarded video (audio while no video comes) as
        what a probe toward ``receiver`` copies."""
        if kind == "video" or (kind == "audio" and (receiver.bw.source is None
                                                    or receiver.bw.source[0] == "audio")):
            receiver.bw.source = (kind, sender_pid, out_ssrc, body, out_seq)

    def _send_probe_copy(self, part) -> int:
        """One probe copy toward ``part``: the source packet as it was
        forwarded, with the probe flag of the clients' header extension
        set. Returns its size, 0 when there is nothing to copy."""
        source = part.bw.source
        if source is None:
            return 0
        kind, sender_pid, out_ssrc, body, out_seq = source
        if not body[0] & 0x10 or self._find(part.conf_id, sender_pid) is None:
            return 0
        rest = body[12 + 4 * (body[0] & 0x0F):]
        length = 16 + len(rest)
        out = self._out
        out[0] = (body[0] & 0xF0) | 1
        out[1:8] = body[1:8]
        # The number the receiver knew the packet by (a thinned stream's).
        struct.pack_into("!H", out, 2, out_seq)
        struct.pack_into("!II", out, 8, out_ssrc, sender_pid)
        out[16:length] = rest
        out[16] |= _PROBE_FLAG
        if part.bw.in_train(self._loop.time()):
            out[16] |= bandwidth.PROBING_MARK
        self._finish_and_send(part, part.cids[(kind, False)], length, "probe", None)
        return length + 8

    # --------------------------------------------------------- impairment

    def set_impairment(self, conf_id, pid: int, direction: str,
                       params: Optional[dict]) -> None:
        """Sets ("up": client to relay, "down": relay to client, "both") or
        clears (``params`` None or empty) the impairment of one participant.
        Raises ValueError on bad parameters or an unknown participant."""
        part = self._find(conf_id, pid)
        if part is None:
            raise ValueError("no participant %r in conference %r" % (pid, conf_id))
        self._apply_impairment(part, direction, params)

    def _apply_impairment(self, part, direction, params) -> None:
        if direction not in ("up", "down", "both"):
            raise ValueError("direction must be up, down or both")
        directions = ("up", "down") if direction == "both" else (direction,)
        validate_impairment(params)
        for d in directions:
            # What the old impairment still holds leaves now, in order and
            # ahead of anything the new one takes: a link whose cap is
            # lifted empties its queue at once. Left to their old times,
            # datagrams a 50 kbit/s queue held for up to 10 s came long
            # after newer ones, and the old sender reports among them read
            # as round trips of 5-10 s.
            self._release_held(part, d)
            if params:
                seed = "%s:%s:%s:%s" % (self._seed, part.conf_id, part.pid, d)
                part.impair[d] = Impairment(params, seed)
            else:
                part.impair[d] = None
        self._timeline.emit("relay.impairment", conference=part.conf_id,
                            pid=part.pid, direction=direction,
                            params=params or {})

    # ----------------------------------------------------------- counters

    def counters(self) -> dict:
        """Packets and bytes per conference, participant, direction, kind
        and stream, plus drops by reason and impairment decisions::

            {conf: {pid: {"in": {kind: [packets, bytes]}, "out": {...},
                          "streams_in": {ssrc: [p, b]},
                          "streams_out": {ssrc: [p, b]},
                          "drops": {reason: n},
                          "feedback": {what: n},
                          "impairment": {"up": stats|None, "down": ...}}}}
        """
        result = {}
        for conf_id, conf in list(self._conferences.items()):
            result[conf_id] = {pid: self._participant_counters(part)
                               for pid, part in list(conf.items())}
        return result

    @staticmethod
    def _participant_counters(part) -> dict:
        stats = part.stats
        return {"in": {k: list(v) for k, v in stats["in"].items()},
                "out": {k: list(v) for k, v in stats["out"].items()},
                "streams_in": {k: list(v) for k, v in stats["streams_in"].items()},
                "streams_out": {k: list(v) for k, v in stats["streams_out"].items()},
                "drops": dict(stats["drops"]),
                "feedback": dict(stats["feedback"]),
                "impairment": {d: (None if imp is None else dict(imp.stats))
                               for d, imp in part.impair.items()}}

    def _drop(self, part, reason: str) -> None:
        drops = part.stats["drops"]
        count = drops.get(reason, 0) + 1
        drops[reason] = count
        # The first few of each kind, then every 100th: a misbehaving client
        # must not flood the timeline.
        if count <= 5 or count % 100 == 0:
            self._timeline.emit("relay.drop", conference=part.conf_id,
                                pid=part.pid, reason=reason, count=count)

    # ------------------------------------------------------------ receive

    def _on_readable(self, part: _Participant) -> None:
        buf = self._buf
        for _ in range(_READS_PER_WAKEUP):
            if part.closed:
                return
            try:
                size, addr = part.sock.recvfrom_into(buf)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                # An ICMP error of an earlier send shows up here; the socket
                # stays usable.
                continue
            data = bytes(buf[:size])
            imp = part.impair["up"]
            if imp is None:
                self._process_in(part, data, addr)
                continue
            now = self._loop.time()
            for when in imp.process(now, size):
                self._schedule(part.held["up"], when, self._process_in, part, data, addr)

    def _schedule(self, held, when, callback, *args) -> None:
        # Always through the loop's timers, which run in the order of their
        # times, even when this one is due: run at once it would overtake an
        # earlier delivery still waiting behind a busy loop.
        handle = None

        def run():
            self._scheduled.discard(handle)
            held.pop(handle, None)
            callback(*args)
        handle = self._loop.call_at(when, run)
        self._scheduled.add(handle)
        held[handle] = (callback, args)

    def _release_held(self, part, direction) -> None:
        held = part.held[direction]
        for handle, (callback, args) in sorted(held.items(), key=lambda item: item[0].when()):
            handle.cancel()
            self._scheduled.discard(handle)
            callback(*args)
        held.clear()

    def _process_in(self, part: _Participant, data: bytes, addr) -> None:
        if part.closed:
            return
        size = len(data)
        if size <= 6:
            self._drop(part, "short")
            return
        word = (data[2] << 8) | data[3]
        check, cid = struct.unpack_from("!HH", data, size - 4)
        if check != multiplex_check_tag(word, cid):
            if size == 12 and (data[0] >> 6 == 2 or not any(data)):
                self._bare_keepalive(part, addr)
            else:
                self._drop(part, "no_channel")
            return
        route = part.routes.get(cid)
        if route is None:
            self._drop(part, "unknown_channel")
            return
        body = memoryview(data)[:size - 4]
        if part.call_id:
            if len(body) < 4:
                self._drop(part, "short")
                return
            digest = part.digest(body[:-4])
            digest.update(part.call_id)
            if digest.digest()[:4] != body[-4:]:
                self._drop(part, "tag")
                return
            body = body[:-4]
        if part.addr_by_cid.get(cid) != addr:
            part.addr_by_cid[cid] = addr
            self._timeline.emit("relay.learned", conference=part.conf_id,
                                pid=part.pid, media=route[0], rtcp=route[1],
                                channel=cid, address=list(addr[:2]))
        part.last_addr = addr
        pcap = self._pcaps.get(part.conf_id)
        if pcap is not None:
            pcap.write(addr, (self._address, part.port), data)
        kind, is_rtcp = route
        if not is_rtcp and _is_private_transport(body) and not self._is_zero_keepalive(body):
            self._forward_private(part, kind, body)
            return
        if is_rtcp:
            _bump(part.stats["in"], kind + "_rtcp", size)
            self._on_rtcp(part, kind, body)
        elif kind == "fecc":
            _bump(part.stats["in"], "control", size)
            self._on_control(part, body, 0)
        elif kind == "content_fecc":
            _bump(part.stats["in"], "content_control", size)
            self._on_control(part, body, 1)
        else:
            _bump(part.stats["in"], kind, size)
            self._forward(part, kind, body)

    def _forward_private(self, sender: _Participant, kind: str, body) -> None:
        """A datagram of the private transport (its header and payload, the
        authentication trailer checked and removed) goes unchanged to every
        other participant on its channel of the same kind, tagged with the
        receiver's key and trailed with its channel id. Media, its FEC and
        resent copies and the transport's own messages (retransmission
        requests, acknowledgements, bandwidth messages) all cross this way,
        so the two ends of a two-party call repair and adapt end to end."""
        size = len(body)
        if size < _PRIVATE_HEADER or body[4] & 0xC0:
            self._drop(sender, "malformed_private")
            return
        stat = "private_" + kind
        _bump(sender.stats["in"], stat, size)
        if not body[4] & 0x10:
            socket = "audio" if kind in _AUDIO_SOCKET_KINDS else "video"
            count = sender.uplink.get(socket)
            if count is None:
                count = sender.uplink[socket] = UplinkCount()
            count.add((body[2] << 8) | body[3], (body[5] << 16) | (body[6] << 8) | body[7],
                      self._now() * 1000.0)
        # A receiver takes media under the SSRC it asked for, as over RTP
        # (which also routes its feedback about the stream, redundancy
        # requests and report blocks, back to the sender); the rest of the
        # datagram stays as the sender made it.
        at = _private_ssrc_offset(body) if kind in _PRIVATE_MEDIA_KINDS else -1
        # Media packets inside FEC slices take the receiver's SSRC as well
        # (receivers drop other SSRCs), and the group's redundancy packets
        # take in the change so that what they rebuild carries it too.
        fec = _private_fec_slice(body) if kind in _PRIVATE_MEDIA_KINDS else None
        if fec is not None and fec[5] >= 0:
            at = fec[5]
        ssrc = struct.unpack_from("!I", body, at)[0] if at >= 0 else None
        if ssrc is not None:
            self._note_stream(sender, kind, ssrc)
            if kind in _UPLINK_REPORTED_KINDS:
                seen = sender.uplink_ssrcs.setdefault(kind, {})
                if ssrc in seen or len(seen) < _UPLINK_REPORT_STREAMS:
                    seen[ssrc] = None
        out = self._out
        conf = self._conferences.get(sender.conf_id, {})
        for receiver in list(conf.values()):
            if receiver is sender or receiver.closed:
                continue
            out[:size] = body
            length = size
            # A stream the receiver did not ask for still crosses unchanged
            # (it drops it): the transport's sequence is end to end.
            out_ssrc = self._out_ssrc(receiver, sender, kind, ssrc) if ssrc is not None else None
            if fec is not None:
                self._patch_fec(receiver, sender, kind, body, fec, out_ssrc)
            elif out_ssrc is not None:
                struct.pack_into("!I", out, at, out_ssrc)
                # The sender's id names the stream's participant, as the
                # CSRC does over RTP; a packet without one gets one.
                if not body[at - 8] & 0x80:
                    out[at - 8] |= 0x80
                    out[at + 8:size + 4] = body[at + 4:size]
                    length = size + 4
                struct.pack_into("!I", out, at + 4, sender.pid)
            self._finish_and_send(receiver, receiver.cids[(kind, False)], length, stat, None)

    def _patch_fec(self, receiver, sender, kind, body, fec, out_ssrc) -> None:
        """An FEC datagram in ``self._out`` toward ``receiver``: a first
        source slice takes the receiver's SSRC (and the sender's id where
        the packet carries one), and a redundancy packet the same changes
        to the source slices of its group, weighted by its row. A resent
        slice is patched alone: its group's redundancy went long ago."""
        at, group, position, k, redundant, ssrc_at = fec
        out = self._out
        patches = receiver.fec_patches.setdefault((sender.pid, "audio" in kind), {})
        now = time.monotonic()
        if redundant:
            changes = patches.get(group)
            # A group's datagrams leave within a moment; an entry older than
            # that is of the group that had this number 256 groups ago.
            if not changes or now - changes[0] > _FEC_PATCH_LIFETIME_S:
                return
            row = position - k
            if row < 0:
                return
            unit = at + 4
            for source, offset, delta in changes[1]:
                weight = _fec_coefficient(source, row)
                for i, d in enumerate(delta):
                    if unit + offset + i < len(body):
                        out[unit + offset + i] ^= _gf_mul(weight, d)
            return
        if out_ssrc is None or ssrc_at < 0:
            return
        new = struct.pack("!I", out_ssrc)
        if body[ssrc_at - 8] & 0x80:
            new += struct.pack("!I", sender.pid)
        old = bytes(body[ssrc_at:ssrc_at + len(new)])
        out[ssrc_at:ssrc_at + len(new)] = new
        delta = bytes(a ^ b for a, b in zip(old, new))
        if body[4] & 0x01 or not any(delta):
            return
        changes = patches.get(group)
        if changes is None or now - changes[0] > _FEC_PATCH_LIFETIME_S:
            patches.pop(group, None)
            changes = patches[group] = (now, [])
            while len(patches) > _FEC_PATCHED_GROUPS:
                del patches[next(iter(patches))]
        changes[1].append((position, ssrc_at - (at + 4), delta))

    def _bare_keepalive(self, part, addr) -> None:
        """The clients' receive side sends 12-byte keepalives without tag or
        channel trailer. Being unauthenticated, one only teaches an address
        while the participant has none."""
        _bump(part.stats["in"], "keepalive_bare", 12)
        if part.last_addr is None:
            part.last_addr = addr
            self._timeline.emit("relay.learned", conference=part.conf_id,
                                pid=part.pid, media=None, rtcp=None,
                                channel=None, address=list(addr[:2]))

    @staticmethod
    def _rtp_header_length(body) -> int:
        """Header length of an RTP packet, or -1 when it is malformed or
        carries more than one CSRC."""
        size = len(body)
        if size < 12 or body[0] >> 6 != 2:
            return -1
        count = body[0] & 0x0F
        if count > 1:
            return -1
        length = 12 + 4 * count
        if body[0] & 0x10:
            if length + 4 > size:
                return -1
            length += 4 + 4 * ((body[length + 2] << 8) | body[length + 3])
            if length > size:
                return -1
        return length

    @staticmethod
    def _is_zero_keepalive(body) -> bool:
        """The send and receive stages' keepalive in place of an RTP header:
        twelve zero bytes, tagged and trailed like the channel's media."""
        return len(body) == 12 and not any(body)

    def _on_control(self, part: _Participant, body, session: int) -> None:
        if self._is_zero_keepalive(body):
            _bump(part.stats["in"], "keepalive", len(body))
            return
        header = self._rtp_header_length(body)
        if header < 0:
            self._drop(part, "malformed_control")
            return
        payload = body[header:]
        if body[0] & 0x20 and len(payload):
            pad = payload[-1]
            payload = payload[:-pad] if 0 < pad <= len(payload) else payload
        if len(payload) == 0:
            _bump(part.stats["in"], "keepalive", len(body))
            return
        if bytes(payload[:12]) == _CAMERA_HEADER:
            self._drop(part, "camera_control")
            return
        handler = self._control_handlers.get(session)
        if handler is None:
            self._drop(part, "no_control_handler")
            return
        try:
            handler(part.conf_id, part.pid, bytes(payload))
        except Exception as exc:  # the relay must survive a control fault
            self._timeline.emit("relay.control_handler_error",
                                conference=part.conf_id, pid=part.pid,
                                error=repr(exc))

    def _forward(self, sender: _Participant, kind: str, body) -> None:
        if self._is_zero_keepalive(body):
            _bump(sender.stats["in"], "keepalive", len(body))
            return
        header = self._rtp_header_length(body)
        if header < 0:
            self._drop(sender, "malformed_rtp")
            return
        if header == len(body):
            _bump(sender.stats["in"], "keepalive", len(body))
            return
        ssrc = struct.unpack_from("!I", body, 8)[0]
        if self._announced_only and kind in _ANNOUNCED_KINDS and ssrc not in sender.announced[kind]:
            self._refuse_unannounced(sender, kind, ssrc)
            return
        _bump(sender.stats["streams_in"], ssrc, len(body))
        self._note_stream(sender, kind, ssrc)
        picture_start = True
        layer = None
        if kind == "video" and self._thin_layers and read_layer(body, self._layer):
            layer = self._layer
        if kind == "video" and ssrc == sender.sent_video_ssrc:
            picture_start = sender.video_frame_ended
            sender.video_frame_ended = bool(body[1] & 0x80)
            if (layer is not None and not layer.retransmitted
                    and not body[12 + 4 * (body[0] & 0x0F)] & _PROBE_FLAG):
                counted = sender.layer_bytes
                counted[0] += len(body)
                if not layer.upper:
                    counted[1] += len(body)
                if layer.first:
                    frames = sender.layer_frames
                    frames[0] += 1
                    if not layer.upper:
                        frames[1] += 1
        seq = (body[2] << 8) | body[3]
        # The fixed header minus the SSRC, our SSRC and CSRC, then all that
        # followed the sender's CSRC list.
        rest = body[12 + 4 * (body[0] & 0x0F):]
        rest_len = len(rest)
        out = self._out
        conf = self._conferences.get(sender.conf_id, {})
        # Audio with its extension: the speech mark each receiver is sent
        # names the speaker it is shown, not every sender that marks itself.
        speech = kind == "audio" and body[0] & 0x10 and rest_len >= 4
        if speech:
            now = self._now()
            sender.speech.add(bool(rest[0] & SPEECH_MARK), rest[1] & ENERGY_MASK, now)
            room = self._speakers.get(sender.conf_id)
            if room is None:
                room = self._speakers[sender.conf_id] = SpeakerChoice()
            speaker = self._choose(room, conf, None, sender, now)
        for receiver in list(conf.values()):
            if receiver is sender or receiver.closed:
                continue
            out_ssrc = self._out_ssrc(receiver, sender, kind, ssrc)
            if out_ssrc is None:
                continue
            if kind == "video" and receiver.video_held and not self._video_goes(
                    receiver, sender.pid, picture_start):
                continue
            out_seq = seq
            if kind == "video" and receiver.thinners:
                thinner = receiver.thinners.get(sender.pid)
                if thinner is not None:
                    out_seq = self._thin(receiver, thinner, ssrc, layer, seq)
                    if out_seq is None:
                        continue
            out[0] = (body[0] & 0xF0) | 1
            out[1:8] = body[1:8]
            if out_seq != seq:
                struct.pack_into("!H", out, 2, out_seq)
            struct.pack_into("!II", out, 8, out_ssrc, sender.pid)
            out[16:16 + rest_len] = rest
            if speech:
                # Everyone is shown the conference's speaker but the
                # speaker, who is shown its own pick of the others.
                own = self._choose(receiver.speaker, conf, receiver, sender, now)
                if (speaker if speaker not in (None, receiver.pid) else own) == sender.pid:
                    out[16] |= SPEECH_MARK
                else:
                    out[16] &= ~SPEECH_MARK & 0xFF
            if receiver.bw.rate and out[0] & 0x10 and receiver.bw.in_train(self._loop.time()):
                out[16] |= bandwidth.PROBING_MARK
            cid = receiver.cids[(kind, False)]
            self._finish_and_send(receiver, cid, 16 + rest_len, kind, out_ssrc)
            self._probe_source(receiver, kind, sender.pid, out_ssrc, body, out_seq)

    @staticmethod
    def _choose(choice, conf, receiver, sender, now):
        """``choice`` (the conference's, or ``receiver``'s own among the
        senders it hears) once ``sender``'s audio came: the speaker it
        names (see speaker.py)."""
        current = conf.get(choice.pid) if choice.pid is not None else None
        if current is not None and (current.closed or current is receiver):
            current = None
        return choice.note(sender.pid, sender.speech, None if current is None else current.speech, now)

    def _thin(self, receiver, thinner, ssrc, layer, seq):
        """The number a packet of a thinned stream carries toward
        ``receiver``, None when it is left out."""
        if thinner.ssrc != ssrc:
            # The sender started a new stream (another picture size): it
            # begins with a key frame and its own numbers.
            thinner.ssrc = ssrc
            thinner.seqs = type(thinner.seqs)()
            thinner.active = False
        out_seq = thinner.admit(layer, seq)
        if out_seq is None:
            drops = receiver.stats["drops"]
            drops["video_thinned"] = drops.get("video_thinned", 0) + 1
        return out_seq

    def _refuse_unannounced(self, sender, kind, ssrc) -> None:
        """Drops media on an SSRC ``sender`` did not announce; the first
        packet of it past the grace reports the client's fault."""
        self._drop(sender, "unannounced_ssrc")
        if kind == "video":
            sender.unforwarded_video = ssrc
        now = self._now()
        key = (kind, ssrc)
        if key not in sender.unannounced:
            if len(sender.unannounced) >= _UNANNOUNCED_KEPT:
                del sender.unannounced[next(iter(sender.unannounced))]
            sender.unannounced[key] = now
        first = sender.unannounced[key]
        if first is not None and now - first >= _UNANNOUNCED_GRACE:
            sender.unannounced[key] = None
            self._timeline.emit("relay.unannounced_ssrc", conference=sender.conf_id,
                                pid=sender.pid, media=kind, ssrc=ssrc)

    def _note_stream(self, sender, kind, ssrc) -> None:
        """Learns the sender's content stream and its first video stream,
        and when its video stream last sent; a key-frame request that
        waited for the stream goes out."""
        if kind == "content_video":
            sender.content_ssrc = ssrc
        elif kind == "video":
            first = sender.sent_video_ssrc is None
            if first:
                sender.sent_video_ssrc = ssrc
                self._timeline.emit("relay.stream", conference=sender.conf_id,
                                    pid=sender.pid, media=kind, ssrc=ssrc)
            if ssrc == sender.sent_video_ssrc:
                sender.video_at = self._now()
                if sender.key_frame_wanted:
                    sender.key_frame_wanted = False
                    self.request_key_frame(sender.conf_id, sender.pid, ssrc)
            if first:
                self._update_rates(sender.conf_id)

    def _out_ssrc(self, receiver, sender, kind, ssrc):
        """The SSRC ``sender``'s stream ``ssrc`` carries toward
        ``receiver``, or None when it is not forwarded there."""
        if kind == "content_video":
            out_ssrc = receiver.content_from.get(sender.pid) or ssrc
        elif kind == "content_audio":
            out_ssrc = ssrc
        elif kind == "audio":
            slot = receiver.audio_slots.get(sender.pid)
            if slot is None:
                if receiver.audio_ssrcs:
                    used = set(receiver.audio_slots.values())
                    free = [i for i in range(len(receiver.audio_ssrcs))
                            if i not in used]
                    if not free:
                        self._drop(receiver, "no_audio_slot")
                        return None
                    slot = free[0]
                else:
                    slot = -1
                receiver.audio_slots[sender.pid] = slot
            out_ssrc = receiver.audio_ssrcs[slot] if slot >= 0 else ssrc
        else:
            request = receiver.video_from.get(sender.pid)
            if request is None:
                return None
            if ssrc != self._video_forwarded(receiver, sender):
                sender.unforwarded_video = ssrc
                return None
            if request[0] is not None:
                out_ssrc = request[0]
            elif receiver.video_ssrc is not None:
                out_ssrc = (receiver.video_ssrc
                            + receiver.video_slots.get(sender.pid, 0)) & 0xFFFFFFFF
            else:
                out_ssrc = ssrc
        key = (kind, sender.pid)
        mapped = receiver.out_map.get(key)
        if mapped is None or mapped[0] != out_ssrc or mapped[1] != ssrc:
            if mapped is not None:
                receiver.reverse.pop(mapped[0], None)
            receiver.out_map[key] = (out_ssrc, ssrc)
            receiver.reverse[out_ssrc] = (kind, sender.pid, ssrc)
            self._timeline.emit("relay.route", conference=sender.conf_id,
                                sender=sender.pid, receiver=receiver.pid,
                                media=kind, ssrc=ssrc, out_ssrc=out_ssrc)
        return out_ssrc

    @staticmethod
    def _video_forwarded(receiver, sender):
        """The SSRC of ``sender``'s video stream that goes to ``receiver``
        (the one it asked for, else the one the sender sends now), None when
        none does."""
        request = receiver.video_from.get(sender.pid)
        if request is None:
            return None
        return request[1] if request[1] is not None else sender.sent_video_ssrc

    def _address_of(self, part, cid):
        addr = part.addr_by_cid.get(cid)
        return addr if addr is not None else part.last_addr

    def _finish_and_send(self, receiver, cid, length, kind, stream) -> None:
        """Tags the packet in the scratch buffer with the receiver's call
        id, appends the receiver's channel trailer and sends it."""
        out = self._out
        view = memoryview(out)
        if receiver.call_id:
            digest = receiver.digest(view[:length])
            digest.update(receiver.call_id)
            tag = digest.digest()[:4]
            if tag == b"\0\0\0\0":
                # The clients refuse to produce a zero tag; do not send one.
                self._drop(receiver, "zero_tag")
                return
            out[length:length + 4] = tag
            length += 4
        word = (out[2] << 8) | out[3]
        struct.pack_into("!HH", out, length, multiplex_check_tag(word, cid), cid)
        length += 4
        addr = self._address_of(receiver, cid)
        if addr is None:
            self._drop(receiver, "no_address")
            return
        if kind != "probe":
            receiver.bw.offered += length + _IP_UDP_HEADERS
        imp = receiver.impair["down"]
        if imp is None:
            self._send(receiver, view[:length], addr, kind, stream)
            return
        data = bytes(view[:length])
        for when in imp.process(self._loop.time(), length):
            self._schedule(receiver.held["down"], when, self._send, receiver, data, addr, kind, stream)

    def _send(self, receiver, data, addr, kind, stream) -> None:
        if receiver.closed:
            return
        try:
            receiver.sock.sendto(data, addr)
        except (BlockingIOError, InterruptedError):
            self._drop(receiver, "send_busy")
            return
        except OSError:
            self._drop(receiver, "send_error")
            return
        self._note_delivery(receiver)
        size = len(data)
        _bump(receiver.stats["out"], kind, size)
        if stream is not None:
            _bump(receiver.stats["streams_out"], stream, size)
        pcap = self._pcaps.get(receiver.conf_id)
        if pcap is not None:
            pcap.write((self._address, receiver.port), addr, data)

    # --------------------------------------------------------------- RTCP

    def _on_rtcp(self, part: _Participant, kind: str, body) -> None:
        size = len(body)
        if size == 16 and not any(body):
            _bump(part.stats["in"], "rtcp_keepalive", size)
            return
        offset = 0
        while offset + 4 <= size:
            first = body[offset]
            if first >> 6 != 2:
                self._drop(part, "malformed_rtcp")
                return
            fmt = first & 0x1F
            ptype = body[offset + 1]
            length = (((body[offset + 2] << 8) | body[offset + 3]) + 1) * 4
            if offset + length > size:
                self._drop(part, "malformed_rtcp")
                return
            packet = body[offset:offset + length]
            offset += length
            what = _feedback_name(ptype, fmt, packet)
            if what is not None:
                feedback = part.stats["feedback"]
                feedback[what] = feedback.get(what, 0) + 1
            if ptype == 200 and length >= 28:
                self._note_uplink(part, packet)
                part.last_sr[kind] = (struct.unpack_from("!I", packet, 10)[0], self._now())
                if kind in _FORWARDED_SENDER_INFO_KINDS:
                    self._forward_sender_report(part, kind, packet)
                self._return_report_blocks(part, packet, 28, fmt)
            elif ptype == 201:
                self._return_report_blocks(part, packet, 8, fmt)
            elif ptype == 205 and fmt == 1 and length >= 12:
                self._relay_feedback(part, packet, "nack")
            elif ptype == 206 and fmt == 15 and length >= 13 and packet[12] == 4:
                self._relay_feedback(part, packet, "retrans")
            elif ptype == 206 and fmt == 15 and length >= 16 and packet[12] == 0:
                # A receiver asks the sender for audio redundancy.
                self._relay_feedback(part, packet, "arr")
            elif ptype == 206 and fmt == 15 and length >= 16 and packet[12] == 1:
                self._forward_to_receivers(part, kind, packet)
            elif ptype == 206 and fmt == 15 and length >= 13 and packet[12] == 2:
                self._on_dbr(part, kind, packet)
            elif ptype == 206 and fmt == 4:
                for at in range(12, length - 7, 8):
                    self._key_frame_for(part, struct.unpack_from("!I", packet, at)[0])
            elif ptype == 206 and fmt == 1 and length >= 12:
                self._key_frame_for(part, struct.unpack_from("!I", packet, 8)[0])

    def _receivers_of(self, sender, kind, ssrc):
        """(receiver, the SSRC it knows the stream by) for every receiver
        that gets ``sender``'s stream ``ssrc`` of ``kind``."""
        conf = self._conferences.get(sender.conf_id, {})
        for receiver in list(conf.values()):
            if receiver is sender or receiver.closed:
                continue
            mapped = receiver.out_map.get((kind, sender.pid))
            if mapped is not None and mapped[1] == ssrc:
                yield receiver, mapped[0]

    def _forward_sender_report(self, sender, kind, packet) -> None:
        """The sender information of a sender report goes on to every
        receiver of that stream, under the SSRC the receiver knows it by:
        the receivers' reports then carry the timing from which the sender
        reckons its round trip."""
        ssrc = struct.unpack_from("!I", packet, 4)[0]
        # The middle 32 bits of its NTP time, which report blocks answer.
        ntp_middle = struct.unpack_from("!I", packet, 10)[0]
        now = self._now()
        for receiver, out_ssrc in self._receivers_of(sender, kind, ssrc):
            sent = receiver.bw.reports_sent
            sent[(out_ssrc, ntp_middle)] = now
            if len(sent) > _REPORTS_KEPT:
                del sent[next(iter(sent))]
            out = self._out
            struct.pack_into("!BBHI", out, 0, 0x80, 200, 6, out_ssrc)
            out[8:28] = packet[8:28]
            self._finish_and_send(receiver, receiver.cids[(kind, True)], 28,
                                  "rtcp", None)

    def _forward_to_receivers(self, sender, kind, packet) -> None:
        """Feedback a sender gives about its own stream (the answer to a
        redundancy request) goes to every receiver of that stream, about
        the SSRC the receiver knows it by."""
        ssrc = struct.unpack_from("!I", packet, 8)[0]
        length = len(packet)
        for receiver, out_ssrc in self._receivers_of(sender, kind, ssrc):
            out = self._out
            out[0:length] = packet
            struct.pack_into("!II", out, 4, receiver.relay_ssrc, out_ssrc)
            self._finish_and_send(receiver, receiver.cids[(kind, True)], length,
                                  "rtcp", None)

    def _return_report_blocks(self, receiver, packet, offset, count) -> None:
        """Each report block a receiver gives about a forwarded stream goes
        back to that stream's sender about its own SSRC (sequence numbers
        are forwarded untouched, so the block's figures hold for the
        sender): the sender sees the loss and jitter of the whole road."""
        for i in range(count):
            at = offset + 24 * i
            if at + 24 > len(packet):
                self._drop(receiver, "malformed_rtcp")
                return
            out_ssrc = struct.unpack_from("!I", packet, at)[0]
            mapped = receiver.reverse.get(out_ssrc)
            if mapped is None:
                continue
            self._note_round_trip(receiver, out_ssrc, *struct.unpack_from("!II", packet, at + 16))
            if packet[at + 4] > _LOSSY_FRACTION:
                receiver.lossy_at = self._now()
            if packet[at + 4] >= _CONGESTED_FRACTION:
                self._note_loss(receiver, packet[at + 4])
                if receiver.boost != 1.0:
                    receiver.boost = 1.0
                    self._update_rates(receiver.conf_id)
            kind, sender_pid, sender_ssrc = mapped
            if kind not in _FORWARDED_REPORT_KINDS:
                continue
            sender = self._find(receiver.conf_id, sender_pid)
            if sender is None or sender.closed:
                continue
            out = self._out
            struct.pack_into("!BBHII", out, 0, 0x81, 201, 7, sender.relay_ssrc,
                             sender_ssrc)
            out[12:32] = packet[at + 4:at + 24]
            self._finish_and_send(sender, sender.cids[(kind, True)], 32,
                                  "rtcp", None)

    def _key_frame_for(self, receiver, out_ssrc) -> None:
        mapped = receiver.reverse.get(out_ssrc)
        if mapped is None or mapped[0] not in ("video", "content_video"):
            self._drop(receiver, "feedback_unmapped")
            return
        kind, sender_pid, ssrc = mapped
        if kind == "video" and receiver.video_held.get(sender_pid) == _HELD:
            # It gets no picture now; the sender is asked for a key frame
            # when its video goes to it again.
            return
        if kind == "video":
            # The stream last forwarded may have been replaced since (a
            # sender moving to another picture size starts a new one) while
            # nothing of the new one has reached this receiver yet: the
            # request is for the picture it gets now.
            sender = self._find(receiver.conf_id, sender_pid)
            current = None if sender is None else self._video_forwarded(receiver, sender)
            if current is not None:
                ssrc = current
        self.request_key_frame(receiver.conf_id, sender_pid, ssrc, kind=kind)

    def _relay_feedback(self, receiver, packet, what) -> None:
        out_ssrc = struct.unpack_from("!I", packet, 8)[0]
        mapped = receiver.reverse.get(out_ssrc)
        sender = None if mapped is None else self._find(receiver.conf_id, mapped[1])
        if sender is None:
            self._drop(receiver, "feedback_unmapped")
            return
        length = len(packet)
        out = self._out
        out[0:length] = packet
        thinner = receiver.thinners.get(mapped[1]) if mapped[0] == "video" else None
        if thinner is not None and thinner.ssrc == mapped[2] and what in ("nack", "retrans"):
            # The receiver asks by the numbers of a thinned stream.
            at = 12 if what == "nack" else 16
            length = map_feedback_pairs(packet, at, thinner.seqs.sender_seq, out)
            if length == at:
                self._drop(receiver, "feedback_unmapped")
                return
            struct.pack_into("!H", out, 2, length // 4 - 1)
            out[0] &= 0xDF  # no padding left
        struct.pack_into("!II", out, 4, sender.relay_ssrc, mapped[2])
        self._finish_and_send(sender, sender.cids[(mapped[0], True)], length,
                              "rtcp", None)

    def _report(self, part: _Participant, kind: str) -> None:
        """Receiver report (no blocks) and our CNAME: enough for the
        client to see its peer alive."""
        cname_len = len(CNAME)
        # SSRC, CNAME item, end item, padded to a word.
        chunk = 4 + 2 + cname_len + 1
        chunk += (-chunk) % 4
        out = self._out
        struct.pack_into("!BBHI", out, 0, 0x80, 201, 1, part.relay_ssrc)
        struct.pack_into("!BBHIBB", out, 8, 0x81, 202, chunk // 4,
                         part.relay_ssrc, 1, cname_len)
        out[18:18 + cname_len] = CNAME
        end = 8 + 4 + chunk
        out[18 + cname_len:end] = bytes(end - 18 - cname_len)
        self._finish_and_send(part, part.cids[(kind, True)], end, "rtcp", None)

    def _uplink_report(self, sender) -> None:
        """The relay's receiver report to a private-transport sender about
        the video streams it sent since the last one: the loss of its
        uplink's video socket over that time, its jitter (ms, as the
        clients' own reports about private streams give it), and the
        answer to its last sender report on the channel, from which it
        reckons the round trip to the relay. One block per stream, all with
        the socket's figures (the streams share its numbering)."""
        count = sender.uplink.get("video")
        figures = None if count is None else count.report()
        for kind in _UPLINK_REPORTED_KINDS:
            ssrcs = sender.uplink_ssrcs.pop(kind, None)
            if not ssrcs or figures is None:
                continue
            fraction, lost, highest, jitter = figures
            last_sr, delay = 0, 0
            sr = sender.last_sr.get(kind)
            if sr is not None:
                last_sr = sr[0]
                # In whole ms and 1 ms short: the clients reckon a report's
                # arrival in whole ms, and a hold counted above what their
                # clock shows makes an undelayed round trip come out below
                # 0 (65 535 ms in their 16.16 arithmetic).
                held_ms = max(0, int((self._now() - sr[1]) * 1000.0) - 1)
                delay = min(0xFFFFFFFF, held_ms * 65536 // 1000)
            out = self._out
            struct.pack_into("!BBHI", out, 0, 0x80 | len(ssrcs), 201, 1 + 6 * len(ssrcs),
                             sender.relay_ssrc)
            at = 8
            for ssrc in ssrcs:
                struct.pack_into("!IIIIII", out, at, ssrc, fraction << 24 | (lost & 0xFFFFFF),
                                 highest, jitter, last_sr, delay)
                at += 24
            self._finish_and_send(sender, sender.cids[(kind, True)], at, "rtcp", None)

    async def _rtcp_loop(self) -> None:
        while True:
            await asyncio.sleep(self._rtcp_interval)
            for conf_id, conf in list(self._conferences.items()):
                for part in list(conf.values()):
                    if part.closed or part.last_addr is None:
                        continue
                    for kind in _REPORTED_KINDS:
                        self._report(part, kind)
                    self._uplink_report(part)
                self._update_rates(conf_id, refresh=True)

    # ----------------------------------------------------- control socket

    async def _serve_control(self, reader, writer) -> None:
        try:
            while True:
                try:
                    line = await reader.readline()
                except (asyncio.LimitOverrunError, ValueError):
                    writer.write(b'{"ok":false,"error":"request too long"}\n')
                    break
                if not line:
                    break
                writer.write(json.dumps(self._control_request(line),
                                        default=str).encode() + b"\n")
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    def _control_request(self, line: bytes) -> dict:
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("request is not an object")
            op = request.get("op")
            if op == "set_impairment":
                self.set_impairment(request["conference"],
                                    int(request["participant"]),
                                    request.get("direction", "both"),
                                    request.get("params"))
                return {"ok": True}
            if op == "counters":
                return {"ok": True, "counters": {
                    str(c): {str(p): v for p, v in parts.items()}
                    for c, parts in self.counters().items()}}
            if op == "key_frame":
                sent = self.request_key_frame(request["conference"],
                                              int(request["participant"]),
                                              request.get("ssrc"))
                return {"ok": sent}
            raise ValueError("unknown op %r" % (op,))
        except (ValueError, KeyError, TypeError) as exc:
            self._timeline.emit("relay.control_socket_error", error=str(exc))
            return {"ok": False, "error": str(exc)}
