"""Wire format of the control messages exchanged with a client.

Every control datagram begins with a fragment header (message id, fragment
index, type, acknowledgement and last-fragment bits, optional extension);
a message body is cut into fragments of at most ``FRAGMENT_BODY`` bytes. The
bodies begin with a one- or two-byte prefix. All integers are big-endian.

Readers never look past the bytes they are given: every ``decode_*`` raises
``MessageError`` on a short or inconsistent body, and on bytes a writer
would not have put there (past the body's fields and its extension, or a
field group's presence bitmap of another length than its fields give).
Writers refuse what the wire cannot express (more entries than a count
field holds) and shorten texts to what their length field allows.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

FRAGMENT_BODY = 1200
MAX_FRAGMENTS = 256           # the fragment index is 8 bits on the wire
MAX_MESSAGE = MAX_FRAGMENTS * FRAGMENT_BODY - 1
TYPE_COUNT = 26               # per-type state exists for types 0..25

ROSTER = 0
FORCE_LAYOUT = 1
LAYOUT_POLLING = 2
RESET_MSG_SEQ = 3
FEC_REQ = 4
STATISTICS_START = 5
VIDEO_ASSIGNMENT = 7
VIDEO_REQUEST = 8
MCU_VIDEO_REQUEST = 9
CONF_PARAM = 10
FORCED_ROSTER = 11
EVENT_REPORT = 12
STATISTICS = 13
BROADCAST = 14
UNICAST = 17
AUDIO_REQUEST = 18
START_MEDIA_SESSION = 19
UPDATE_MEDIA_SESSION = 20
STOP_MEDIA_SESSION = 21
SET_SESSION_RESOURCE = 22
BULK_ROSTER = 25

# Types 6, 15, 16, 23 and 24 have no message: a client that sends one is
# faulty.
NO_MESSAGE_TYPES = frozenset((6, 15, 16, 23, 24))

TYPE_NAMES = {
    ROSTER: "roster", FORCE_LAYOUT: "force_layout",
    LAYOUT_POLLING: "layout_polling", RESET_MSG_SEQ: "reset_msg_seq",
    FEC_REQ: "fec_req", STATISTICS_START: "statistics_start",
    VIDEO_ASSIGNMENT: "stream_assignment", VIDEO_REQUEST: "stream_request",
    MCU_VIDEO_REQUEST: "mcu_stream_request", CONF_PARAM: "conf_param",
    FORCED_ROSTER: "forced_roster", EVENT_REPORT: "event_report",
    STATISTICS: "statistics", BROADCAST: "broadcast", UNICAST: "unicast",
    AUDIO_REQUEST: "audio_request",
    START_MEDIA_SESSION: "start_media_session",
    UPDATE_MEDIA_SESSION: "update_media_session",
    STOP_MEDIA_SESSION: "stop_media_session",
    SET_SESSION_RESOURCE: "set_session_resource", BULK_ROSTER: "bulk_roster",
}

# Payloads on the same channel that are camera control, not control messages.
FECC_HEADER = bytes.fromhex("006103000000" "0001CB000001")
FECC_DISCARD = bytes.fromhex("006103000000" "007FCB000001")

PROTOCOL_VERSION = 6


class MessageError(ValueError):
    """A body or header that does not parse, or a message that cannot be
    written."""


def type_name(msg_type: int) -> str:
    return TYPE_NAMES.get(msg_type, "type_%d" % msg_type)


def id_diff(a: int, b: int) -> int:
    """Signed 16-bit distance from message id ``b`` to ``a``."""
    return ((a - b + 0x8000) & 0xFFFF) - 0x8000


# --- fragment header -------------------------------------------------------

@dataclass
class Header:
    msg_type: int
    msg_id: int
    frag_index: int
    ack: bool = False
    last: bool = False
    length: int = 4   # header bytes in the datagram, extension included


def encode_header(msg_type: int, msg_id: int, frag_index: int, *,
                  ack: bool = False, last: bool = False) -> bytes:
    if not 0 <= msg_type < 32 or not 0 <= frag_index < MAX_FRAGMENTS:
        raise MessageError("header field out of range")
    flags = (msg_type << 3) | (0x04 if ack else 0) | (0x02 if last else 0)
    return struct.pack(">HBB", msg_id & 0xFFFF, frag_index, flags)


def decode_header(data: bytes) -> Header:
    if len(data) < 4:
        raise MessageError("short header")
    msg_id, frag_index, flags = struct.unpack_from(">HBB", data)
    length = 4
    if flags & 0x01:
        # The extension length counts its own byte; its content is opaque.
        if len(data) < 5:
            raise MessageError("short header extension")
        length = 4 + data[4]
        if len(data) < length:
            raise MessageError("header extension past the datagram")
    return Header(flags >> 3, msg_id, frag_index, bool(flags & 0x04),
                  bool(flags & 0x02), length)


def fragment(msg_type: int, msg_id: int, body: bytes) -> List[bytes]:
    """Cuts a message body into datagrams. A body of an exact multiple of
    the fragment size ends with an empty fragment, so the receiver always
    sees a last-fragment bit."""
    if len(body) > MAX_MESSAGE:
        raise MessageError("message of %d bytes does not fit 256 fragments"
                           % len(body))
    count = len(body) // FRAGMENT_BODY + 1
    out = []
    for i in range(count):
        part = body[i * FRAGMENT_BODY:(i + 1) * FRAGMENT_BODY]
        out.append(encode_header(msg_type, msg_id, i, last=(i == count - 1))
                   + part)
    return out


# --- body cursor -----------------------------------------------------------

class Reader:
    """Bounded cursor over a received body."""

    def __init__(self, data: bytes, pos: int = 0):
        self.data = bytes(data)
        self.pos = pos

    def need(self, n: int, what: str):
        if n < 0 or len(self.data) - self.pos < n:
            raise MessageError(what)

    def u8(self, what="u8") -> int:
        self.need(1, what)
        self.pos += 1
        return self.data[self.pos - 1]

    def u16(self, what="u16") -> int:
        self.need(2, what)
        self.pos += 2
        return struct.unpack_from(">H", self.data, self.pos - 2)[0]

    def u32(self, what="u32") -> int:
        self.need(4, what)
        self.pos += 4
        return struct.unpack_from(">I", self.data, self.pos - 4)[0]

    def raw(self, n: int, what="bytes") -> bytes:
        self.need(n, what)
        self.pos += n
        return self.data[self.pos - n:self.pos]

    def skip(self, n: int, what="extension"):
        self.raw(n, what)

    def short_string(self, what="text") -> str:
        return self._text(self.u8(what), what)

    def long_string(self, what="text") -> str:
        return self._text(self.u16(what), what)

    def _text(self, n: int, what: str) -> str:
        return self.raw(n, what).decode("utf-8", "replace")

    def prefix(self) -> int:
        """Reads the body prefix; returns the body extension length."""
        first = self.u8("empty body")
        return self.u8("prefix extension length") if first & 0x01 else 0

    def end(self, what: str, trailing_extension: int = 0):
        """The body ends here, after the extension of a reader that leaves it
        trailing: a writer puts nothing more."""
        self.skip(trailing_extension, what + " extension")
        if self.pos != len(self.data):
            raise MessageError("%s: %d bytes after the body" % (what, len(self.data) - self.pos))


def _short(text: str) -> bytes:
    data = text.encode("utf-8")[:255]
    return bytes([len(data)]) + data


def _count8(items, what: str) -> int:
    if len(items) > 255:
        raise MessageError("%s: %d entries do not fit an 8-bit count"
                           % (what, len(items)))
    return len(items)


PREFIX = b"\x00"   # this side never writes a body extension


# --- roster entries (types 0 and 25) ----------------------------------------

# The ten flags in wire order: byte 7 bits 4..7, then byte 8 bits 0..5.
_FLAGS_BYTE7 = (0, 1, 4, 5)
_FLAGS_BYTE8 = (6, 7, 9, 8, 2, 3)
_TEXTS = ("device_type", "epid", "dis_name", "asso_id", "hid_rea", "alias",
          "multi_group_info")


@dataclass
class RosterEntry:
    pid: int
    device_type: str = ""
    epid: str = ""
    dis_name: str = ""
    asso_id: str = ""
    hid_rea: str = ""
    alias: str = ""
    multi_group_info: str = ""
    flags: Tuple[int, ...] = (0,) * 10
    level4: int = 0
    code: int = 0

    def encode(self) -> bytes:
        texts = b"".join(_short(getattr(self, name)) for name in _TEXTS)
        size = 9 + len(texts)
        if size > 0xFFFF:
            raise MessageError("roster entry too large")
        b7 = self.level4 & 0x0F
        for bit, flag in enumerate(_FLAGS_BYTE7):
            b7 |= (1 if self.flags[flag] else 0) << (4 + bit)
        b8 = 0
        for bit, flag in enumerate(_FLAGS_BYTE8):
            b8 |= (1 if self.flags[flag] else 0) << bit
        return struct.pack(">IHBBB", self.pid, size, self.code & 0xFF, b7,
                           b8) + texts

    @classmethod
    def decode(cls, r: Reader) -> "RosterEntry":
        start = r.pos
        r.need(9, "roster entry header")
        pid, size, code, b7, b8 = struct.unpack_from(">IHBBB", r.data, r.pos)
        r.pos += 9
        if size < 9 or len(r.data) - start < size:
            raise MessageError("roster entry size %d does not fit" % size)
        flags = [0] * 10
        for bit, flag in enumerate(_FLAGS_BYTE7):
            flags[flag] = (b7 >> (4 + bit)) & 1
        for bit, flag in enumerate(_FLAGS_BYTE8):
            flags[flag] = (b8 >> bit) & 1
        entry = cls(pid, flags=tuple(flags), level4=b7 & 0x0F, code=code)
        for name in _TEXTS[:-1]:
            setattr(entry, name, r.short_string("roster " + name))
        # Newer senders may append fields: the last text is optional and
        # whatever follows it inside the entry is skipped.
        if r.pos - start < size:
            entry.multi_group_info = r.short_string("roster multiGroupInfo")
        if r.pos - start > size:
            raise MessageError("roster texts run past the entry size")
        r.pos = start + size
        return entry


def encode_roster(entries: List[RosterEntry], total: int) -> bytes:
    body = PREFIX + struct.pack(">BI", _count8(entries, "roster"), total)
    return body + b"".join(e.encode() for e in entries)


def decode_roster(body: bytes) -> Tuple[List[RosterEntry], int]:
    r = Reader(body)
    ext = r.prefix()
    r.need(5, "roster fixed part")
    count, total = r.u8(), r.u32()
    r.skip(ext)
    entries = [RosterEntry.decode(r) for _ in range(count)]
    r.end("roster")
    return entries, total


BULK_FIXED = 10


def encode_bulk_roster(total: int, added: List[RosterEntry],
                       changed: Optional[List[RosterEntry]] = None,
                       removed: Optional[List[int]] = None,
                       full: bool = True, value16: int = 0) -> bytes:
    changed = changed or []
    removed = removed or []
    if full:
        if changed or removed:
            raise MessageError("a full roster lists additions only")
        items = b"".join(e.encode() for e in added)
        count = len(added)
    else:
        items = (b"".join(b"\x01" + e.encode() for e in added)
                 + b"".join(b"\x03" + e.encode() for e in changed)
                 + b"".join(struct.pack(">BI", 2, pid) for pid in removed))
        count = len(added) + len(changed) + len(removed)
    if count > 0xFFFF:
        raise MessageError("bulk roster: too many items")
    return (PREFIX + struct.pack(">BHIHB", BULK_FIXED, value16, total, count,
                                 0 if full else 1) + items)


@dataclass
class BulkRoster:
    full: bool
    total: int
    added: List[RosterEntry] = field(default_factory=list)
    changed: List[RosterEntry] = field(default_factory=list)
    removed: List[int] = field(default_factory=list)
    value16: int = 0


def decode_bulk_roster(body: bytes) -> BulkRoster:
    r = Reader(body)
    ext = r.prefix()
    start = r.pos
    r.need(BULK_FIXED, "bulk roster fixed part")
    fixed, value16, total, count, mode = struct.unpack_from(">BHIHB", r.data,
                                                            r.pos)
    r.pos = start + fixed
    r.skip(ext)
    out = BulkRoster(mode != 1, total, value16=value16)
    for _ in range(count):
        command = r.u8("bulk roster command") if mode == 1 else 1
        if command == 2:
            out.removed.append(r.u32("bulk roster removal"))
        elif command == 1:
            out.added.append(RosterEntry.decode(r))
        else:
            out.changed.append(RosterEntry.decode(r))
    r.end("bulk roster")
    return out


# --- reset of message sequence (type 3) -------------------------------------

def encode_reset_msg_seq(retransmission: int = 0) -> bytes:
    return PREFIX + struct.pack(">BBI", PROTOCOL_VERSION, 0, retransmission)


def decode_reset_msg_seq(body: bytes) -> dict:
    """A short body is a failed read (the client's reader discards it)."""
    r = Reader(body)
    ext = r.prefix()
    r.need(6, "reset of the message sequence")
    version = r.u8()
    r.u8()
    value = r.u32()
    r.end("reset of the message sequence", ext)
    return {"version": version, "value": value}


# --- stream messages ----------------------------------------------------------

@dataclass
class VideoFormat:
    res: int     # resolution level 0..5
    fr: int      # frame-rate level 1..6
    pt: int      # RTP payload type

    def encode(self) -> bytes:
        return bytes([(self.res & 0x0F) | ((self.fr & 0x0F) << 4),
                      self.pt & 0xFF])

    @classmethod
    def decode(cls, r: Reader) -> "VideoFormat":
        b = r.raw(2, "video format")
        return cls(b[0] & 0x0F, b[0] >> 4, b[1])


@dataclass
class McuStreamRequest:
    """One stream the service asks a client to send: formats it may use and
    (kbps, weight) pairs, the weight being the number of receivers."""
    ssrc: int = 0
    mask: int = 0
    formats: List[VideoFormat] = field(default_factory=list)
    pairs: List[Tuple[int, int]] = field(default_factory=list)


def encode_mcu_video_request(requests: List[McuStreamRequest],
                             value16: int = 0) -> bytes:
    out = bytearray(PREFIX)
    out += struct.pack(">BBH", _count8(requests, "stream requests"), 1,
                       value16)
    for req in requests:
        if len(req.formats) > 7 or len(req.pairs) > 31:
            raise MessageError("stream request lists too long")
        out += struct.pack(">IBB", req.ssrc, req.mask,
                           len(req.formats) | (len(req.pairs) << 3))
        for fmt in req.formats:
            out += fmt.encode()
        for bw, wt in req.pairs:
            out += struct.pack(">HH", bw, wt)
    return bytes(out)


def decode_mcu_video_request(body: bytes) -> List[McuStreamRequest]:
    r = Reader(body)
    ext = r.prefix()
    r.need(4, "mcu stream request fixed part")
    count = r.u8()
    r.u8()
    r.u16()
    r.skip(ext)
    out = []
    for _ in range(count):
        req = McuStreamRequest(r.u32("entry"), r.u8("entry"))
        counts = r.u8("entry")
        req.formats = [VideoFormat.decode(r) for _ in range(counts & 0x07)]
        req.pairs = [(r.u16("pair"), r.u16("pair"))
                     for _ in range(counts >> 3)]
        out.append(req)
    r.end("mcu stream request")
    return out


@dataclass
class StreamRequestEntry:
    """A stream a client wants to receive: participant ``pid``'s video."""
    ssrc: int
    pid: int
    bw: int
    flag1: bool = False
    flag2: bool = False
    formats: List[VideoFormat] = field(default_factory=list)


@dataclass
class StreamRequest:
    entries: List[StreamRequestEntry]
    kind: int = 1
    value16: int = 0
    layout: Optional[dict] = None


def encode_video_request(req: StreamRequest) -> bytes:
    """The client's side, for tests that play the client."""
    kind = 2 if req.layout is not None else 1
    out = bytearray(PREFIX)
    out += struct.pack(">BBH", _count8(req.entries, "stream request"), kind,
                       req.value16)
    for e in req.entries:
        out += struct.pack(">IIHBB", e.ssrc, e.pid, e.bw,
                           (1 if e.flag1 else 0) | (2 if e.flag2 else 0),
                           len(e.formats))
        for fmt in e.formats:
            out += fmt.encode()
    if req.layout is not None:
        mixers = req.layout.get("mixers", [])
        out += struct.pack(">BBIBB", req.layout.get("v1", 0),
                           req.layout.get("v2", 0), req.layout.get("v32", 0),
                           len(mixers), len(mixers))
        for m in mixers:
            out += struct.pack(">IHHHH", *m)
    return bytes(out)


def decode_video_request(body: bytes) -> StreamRequest:
    r = Reader(body)
    ext = r.prefix()
    r.need(4, "stream request fixed part")
    count, kind, value16 = r.u8(), r.u8(), r.u16()
    r.skip(ext)
    entries = []
    for _ in range(count):
        r.need(12, "stream request entry")
        ssrc, pid, bw, flags, nfmt = struct.unpack_from(">IIHBB", r.data,
                                                        r.pos)
        r.pos += 12
        entries.append(StreamRequestEntry(
            ssrc, pid, bw, bool(flags & 1), bool(flags & 2),
            [VideoFormat.decode(r) for _ in range(nfmt & 0x07)]))
    layout = None
    if kind == 2:
        r.need(8, "layout block")
        v1, v2, v32, mixers = r.u8(), r.u8(), r.u32(), r.u8()
        r.u8()
        r.skip(ext)
        layout = {"v1": v1, "v2": v2, "v32": v32, "mixers": []}
        for _ in range(mixers):
            r.need(12, "mixer entry")
            layout["mixers"].append(struct.unpack_from(">IHHHH", r.data,
                                                       r.pos))
            r.pos += 12
            r.skip(ext)
    r.end("stream request")
    return StreamRequest(entries, kind, value16, layout)


@dataclass
class StreamAssignmentEntry:
    ssrc: int
    kbps: Tuple[int, int, int]
    res: int
    fr: int
    pt: int


def encode_video_assignment(entries: List[StreamAssignmentEntry]) -> bytes:
    """The client's side, for tests that play the client."""
    out = bytearray(PREFIX)
    out += struct.pack(">BBHI", _count8(entries, "assignments"), 1, 0, 0)
    for e in entries:
        out += struct.pack(">IHHHBBB", e.ssrc, *e.kbps,
                           (e.res & 0x0F) | ((e.fr & 0x0F) << 4), e.pt, 0)
    return bytes(out)


def decode_video_assignment(body: bytes) -> List[StreamAssignmentEntry]:
    r = Reader(body)
    ext = r.prefix()
    r.need(8, "stream assignment fixed part")
    count = r.u8()
    r.skip(7)
    r.skip(ext)
    r.need(13 * count, "stream assignment entries")
    out = []
    for _ in range(count):
        ssrc, b0, b1, b2, rf, pt, _reserved = struct.unpack_from(
            ">IHHHBBB", r.data, r.pos)
        r.pos += 13
        out.append(StreamAssignmentEntry(ssrc, (b0, b1, b2), rf & 0x0F,
                                         rf >> 4, pt))
    r.end("stream assignment")
    return out


def decode_audio_request(body: bytes) -> dict:
    r = Reader(body)
    ext = r.prefix()
    r.need(6, "audio request fixed part")
    count = r.u8()
    r.u8()
    r.u16()
    value8, flag = r.u8(), r.u8() & 1
    r.skip(ext)
    items = []
    for _ in range(count):
        items.append({"pid": r.u32("audio request item"),
                      "solo": bool(r.u8("audio request item") & 1)})
    r.end("audio request")
    return {"value8": value8, "flag": bool(flag), "items": items}


def decode_media_session(body: bytes) -> dict:
    r = Reader(body)
    ext = r.prefix()
    names = ("session_id", "atx_mute", "arx_mute", "vtx_mute", "vrx_mute")
    out = {name: r.u8("media session") for name in names}
    r.end("media session", ext)
    return out


def decode_stop_media_session(body: bytes) -> dict:
    r = Reader(body)
    ext = r.prefix()
    out = {"session_id": r.u8("stop media session")}
    r.end("stop media session", ext)
    return out


def decode_conf_param(body: bytes) -> dict:
    r = Reader(body)
    ext = r.prefix()
    out = {"values": [r.u16("conf param") for _ in range(3)]}
    r.end("conf param", ext)
    return out


# --- layout, FEC, forced roster, texts and session resources ----------------

def decode_force_layout(body: bytes) -> dict:
    """Type 1: the participants to be shown."""
    r = Reader(body)
    ext = r.prefix()
    count = r.u8("force layout count")
    r.skip(ext)
    out = {"pids": [r.u32("force layout id") for _ in range(count)]}
    r.end("force layout")
    return out


def decode_layout_polling(body: bytes) -> dict:
    """Type 2: how many layouts are asked for, from which index."""
    r = Reader(body)
    ext = r.prefix()
    out = {"number": r.u8("layout polling number"),
           "start_idx": r.u16("layout polling start index")}
    r.end("layout polling", ext)
    return out


def decode_fec_req(body: bytes) -> dict:
    """Type 4: FEC on retransmissions, and the FEC number asked for."""
    r = Reader(body)
    ext = r.prefix()
    flags = r.u8("fec request flag")
    out = {"fec_on_retrans": bool(flags & 0x01), "fec_num": r.u8("fec request number")}
    r.end("fec request", ext)
    return out


def decode_forced_roster(body: bytes) -> dict:
    """Type 11: a list of endpoint ids."""
    r = Reader(body)
    ext = r.prefix()
    count = r.u8("forced roster count")
    r.u8("forced roster reserved byte")
    r.skip(ext)
    out = {"epids": [r.short_string("forced roster epid") for _ in range(count)]}
    r.end("forced roster")
    return out


def decode_broadcast(body: bytes) -> dict:
    """Type 14: a text for everyone and an optional 8-bit value (None when
    the body ends after the text)."""
    r = Reader(body)
    _prefix_without_extension(r, "broadcast")
    out = {"text": r.long_string("broadcast text"), "value8": None}
    if r.pos < len(r.data):
        out["value8"] = r.u8()
    r.end("broadcast")
    return out


def decode_unicast(body: bytes) -> dict:
    """Type 17: a text for one participant."""
    r = Reader(body)
    _prefix_without_extension(r, "unicast")
    out = {"addressee": r.u32("unicast addressee"), "first": r.short_string("unicast first text"),
           "second": r.long_string("unicast second text")}
    r.end("unicast")
    return out


def decode_session_resource(body: bytes) -> dict:
    """Type 22: six values as they stand in the sender's memory (little
    endian), the id list and a final value (big endian)."""
    r = Reader(body)
    ext = r.prefix()
    values = list(struct.unpack("<6I", r.raw(24, "session resource values")))
    count = r.u8("session resource id count")
    r.skip(ext)
    ids = [r.u32("session resource id") for _ in range(count)]
    out = {"values": values, "ids": ids, "final": r.u32("session resource final value")}
    r.end("session resource")
    return out


# ---- what the client reports: statistics start (5), events (12), statistics (13)

def _prefix_without_extension(r: Reader, what: str):
    if r.u8("empty body") & 0x01:
        raise MessageError("%s: a body extension is not supported" % what)


def _whole(r: Reader, what: str):
    if r.pos != len(r.data):
        raise MessageError("%s: %d bytes after the body" % (what, len(r.data) - r.pos))


def decode_statistics_start(body: bytes) -> dict:
    r = Reader(body)
    _prefix_without_extension(r, "statistics start")
    r.need(4, "statistics start values")
    out = {"values": [r.u8() for _ in range(4)]}
    for name in ("device_id", "sw_version", "os_version", "device_paring_id", "machine_type"):
        out[name] = r.short_string("statistics start " + name)
    _whole(r, "statistics start")
    return out


def decode_event_report(body: bytes) -> dict:
    r = Reader(body)
    _prefix_without_extension(r, "event report")
    r.need(2, "event report fixed part")
    count = r.u8()
    value8 = r.u8()
    events = []
    for _ in range(count):
        r.need(5, "event")
        first, second, value = r.u16(), r.u16(), r.u8()
        events.append({"first": first, "second": second, "value": value,
                       "text": r.short_string("event text")})
    _whole(r, "event report")
    return {"value8": value8, "events": events}


class _Bits:
    """A bit-field reader over a body; byte-aligned reads need bit 0."""

    def __init__(self, data: bytes):
        self.data = bytes(data)
        self.byte = 0
        self.bit = 0

    def bits(self, n: int, what: str) -> int:
        if self.bit + n > 8:
            raise MessageError("%s crosses a byte boundary" % what)
        if self.byte >= len(self.data):
            raise MessageError("%s: body too short" % what)
        value = (self.data[self.byte] >> (8 - self.bit - n)) & ((1 << n) - 1)
        self.bit += n
        if self.bit == 8:
            self.byte, self.bit = self.byte + 1, 0
        return value

    def raw(self, n: int, what: str) -> bytes:
        if self.bit:
            raise MessageError("%s does not start on a byte boundary" % what)
        if len(self.data) - self.byte < n:
            raise MessageError("%s: body too short" % what)
        self.byte += n
        return self.data[self.byte - n:self.byte]

    def integer(self, n: int, what: str) -> int:
        return int.from_bytes(self.raw(n, what), "big")

    def group(self, fields, what: str) -> dict:
        """A field group: the presence bitmap (a length byte and its bytes),
        then each present field; absent fields read as None. The bitmap of
        n fields is (n + 8) // 8 bytes long: a writer of this group writes
        no other length."""
        length = self.integer(1, what + " bitmap length")
        if length != (len(fields) + 8) // 8:
            raise MessageError("%s: a bitmap of %d bytes for %d fields" % (what, length, len(fields)))
        bitmap = self.raw(length, what + " bitmap")
        out = {}
        for i, (name, kind, arg) in enumerate(fields):
            present = i // 8 < length and bitmap[i // 8] >> (7 - i % 8) & 1
            if not present:
                out[name] = None
            elif kind == "bits":
                out[name] = self.bits(arg, what + " " + name)
            elif kind == "int":
                out[name] = self.integer(arg, what + " " + name)
            elif kind == "text":
                out[name] = self.raw(self.integer(1, name), name).decode("utf-8", "replace")
            else:  # a repeat of a group
                out[name] = [self.group(arg, name) for _ in range(self.integer(1, name + " count"))]
        if self.bit:
            raise MessageError("%s ends off a byte boundary" % what)
        return out


# One received or sent resolution: streams and frame rate, then its size.
_VIDEO_QUALITY = (("zero", "int", 1), ("streams", "int", 1), ("frame_rate", "int", 1),
                  ("width", "int", 2), ("height", "int", 2))
# The statistics report's 27 fields in wire order (delays in units of 10 ms,
# bandwidths in kbit/s, losses and ratios in percent).
STATISTICS_FIELDS = (
    ("flag", "bits", 1), ("reserved", "bits", 7), ("start_flag", "int", 1), ("lip_sync", "int", 1),
    ("capture_energy", "int", 1), ("audio_recv_delay", "int", 1), ("render_energy", "int", 1),
    ("audio_send_delay", "int", 1), ("plc_pct", "int", 1), ("audio_recv_lost", "int", 1),
    ("recv_streams", "repeat", _VIDEO_QUALITY), ("send_streams", "repeat", _VIDEO_QUALITY),
    ("video_send_delay", "int", 1), ("video_recv_delay", "int", 1), ("video_recv_lost", "int", 1),
    ("video_recv_jitter", "int", 1), ("rx_px_ratio", "int", 1),
    ("audio_down_kbps", "int", 2), ("video_down_kbps", "int", 2), ("up_total_kbps", "int", 2),
    ("down_total_kbps", "int", 2), ("down_min_expected_kbps", "int", 2), ("down_max_expected_kbps", "int", 2),
    ("up_expected_kbps", "int", 2), ("max_layout_freeze", "int", 2), ("max_other_freeze", "int", 2),
    ("text", "text", None))


def decode_statistics(body: bytes) -> dict:
    """The statistics report: a field group with no body prefix."""
    reader = _Bits(body)
    out = reader.group(STATISTICS_FIELDS, "statistics")
    if reader.byte != len(reader.data):
        raise MessageError("statistics: %d bytes after the body" % (len(reader.data) - reader.byte))
    return out
