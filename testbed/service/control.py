"""Conference control over each participant's people camera-control channel.

The service talks to every client through small control messages (roster,
stream requests, resets of the message sequence) carried as the payload of
the client's camera-control channel. ``ConferenceControl`` keeps, per
participant, one send session and one receive session per message type:
messages are numbered, cut into fragments, sent, resent every 100 ms until
acknowledged (given up after 101 resend passes); received fragments are
acknowledged, reassembled and acted on.

The relay hands received payloads to ``on_datagram`` and sends what this
module produces through the ``send`` callable. Everything runs on the
service's asyncio loop: the entry points must be called on that loop's
thread, and the resend timers are that loop's timers.

What the service does where the client leaves it open:
- Nothing goes to a participant before its control channel is up (the relay
  has heard from it, ``on_channel_up`` or a first datagram). The first
  message is then a reset of the message sequence, and every other message
  waits until that reset is acknowledged (or given up): a client whose
  receive sessions still remember an older run would otherwise acknowledge
  and drop our first roster as stale, and it would never be resent.
- On every join and leave, each participant whose channel is up gets the
  endpoint map (roster) and the full bulk roster, both listing every
  participant of the conference in ascending id, itself included.
- A receiver gets every other participant's video (both channels up) until
  it sends a stream request; from then on exactly the participants listed
  in its latest request, on the SSRCs that request names. A participant
  is asked (stream request to the client) for one stream whose weight is
  its number of receivers; an empty request stops its video when nobody
  receives it.
- The content session (a shared screen) has a control instance of its own
  (``content=True``) on each participant's content control channel: its
  roster lists only the participant sharing (``set_content_sender``),
  marked as content sender, and is empty while nobody shares; only the
  sharer is asked for a stream, and every other participant receives it.
- Display names travel as plain UTF-8 text, cut to the field's 255 bytes on
  a character boundary (the clients encode a name themselves where they
  pass it on: doing it here showed their hosts an encoded name).
"""

from __future__ import annotations

import asyncio
import inspect
from dataclasses import replace
from typing import Callable, Dict, List, Optional

try:
    from . import control_messages as cm
except ImportError:   # run as a script from this folder
    import control_messages as cm


class _SendSession:
    """One message type toward one participant: at most one message in
    flight, resent until all its fragments are acknowledged. A newer message
    of the same type replaces the one in flight (each message states the
    whole current state, so an older one is worth nothing)."""

    def __init__(self, owner: "_Participant", msg_type: int):
        self.owner = owner
        self.msg_type = msg_type
        self.msg_id = 0
        self.pending: List[Optional[bytes]] = []
        self.acked = 0
        self.passes = 0
        self.timer = None

    @property
    def in_flight(self) -> bool:
        return any(f is not None for f in self.pending)

    def reset(self):
        self.pending = []
        self.acked = 0
        self.passes = 0
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def send_now(self, body: bytes, info: dict):
        ctl = self.owner.control
        frags = cm.fragment(self.msg_type, (self.msg_id + 1) & 0xFFFF, body)
        self.reset()
        self.msg_id = (self.msg_id + 1) & 0xFFFF
        self.pending = list(frags)
        ctl._emit("control.send", self.owner, msg_type=self.msg_type,
                  msg_id=self.msg_id, size=len(body), fragments=len(frags),
                  **info)
        for frag in frags:
            ctl._send(self.owner, frag)
        self._arm()

    def _arm(self):
        ctl = self.owner.control
        self.timer = ctl._loop().call_later(ctl.resend_interval, self._tick)

    def _tick(self):
        self.timer = None
        ctl = self.owner.control
        if not self.in_flight or self.owner.closed:
            return
        if self.passes >= ctl.max_resend_passes:
            ctl._emit("control.give_up", self.owner, msg_type=self.msg_type,
                      msg_id=self.msg_id, passes=self.passes)
            self.reset()
            self.owner.on_send_done(self.msg_type, delivered=False)
            return
        self.passes += 1
        left = [f for f in self.pending if f is not None]
        ctl._emit("control.resend", self.owner, msg_type=self.msg_type,
                  msg_id=self.msg_id, passes=self.passes, fragments=len(left))
        for frag in left:
            ctl._send(self.owner, frag)
        self._arm()

    def on_ack(self, header: cm.Header):
        ctl = self.owner.control
        diff = cm.id_diff(header.msg_id, self.msg_id)
        if diff < 0 or (diff == 0 and not self.pending):
            return   # a late acknowledgement of a message already settled
        if header.msg_id != self.msg_id or \
                header.frag_index >= len(self.pending):
            ctl._emit("control.bad_ack", self.owner, msg_type=self.msg_type,
                      msg_id=header.msg_id, frag=header.frag_index,
                      current=self.msg_id, fragments=len(self.pending))
            return
        if self.pending[header.frag_index] is not None:
            self.pending[header.frag_index] = None
            self.acked += 1
        if self.acked == len(self.pending):
            ctl._emit("control.delivered", self.owner,
                      msg_type=self.msg_type, msg_id=self.msg_id,
                      passes=self.passes)
            self.reset()
            self.owner.on_send_done(self.msg_type, delivered=True)


class _RecvSession:
    """Reassembly of one message type from one participant."""

    def __init__(self):
        self.fresh = True
        self.msg_id = 0
        self.frags: Dict[int, bytes] = {}
        self.expected: Optional[int] = None

    def reset(self):
        self.frags = {}
        self.expected = None
        if not self.fresh:
            # A late copy of the message just finished now counts as old.
            self.msg_id = (self.msg_id + 1) & 0xFFFF

    def on_fragment(self, header: cm.Header, part: bytes):
        """Returns the body when this fragment completes a message, else
        None; raises nothing. The second value says why it was dropped."""
        if self.fresh:
            self.reset()
            self.fresh = False
            self.msg_id = header.msg_id
        else:
            diff = cm.id_diff(header.msg_id, self.msg_id)
            if diff < 0:
                return None, "old"
            if diff > 0:
                self.reset()   # abandons a partly received message
                self.msg_id = header.msg_id
        if header.frag_index in self.frags:
            return None, "duplicate"
        self.frags[header.frag_index] = part
        if header.last:
            self.expected = header.frag_index + 1
        if self.expected is None or \
                any(i not in self.frags for i in range(self.expected)):
            return None, None
        body = b"".join(self.frags[i] for i in range(self.expected))
        self.reset()
        return body, None


class _Participant:
    def __init__(self, control: "ConferenceControl", conf_id, pid: int,
                 entry: cm.RosterEntry):
        self.control = control
        self.conf_id = conf_id
        self.pid = pid
        self.entry = entry
        self.channel_up = False
        self.closed = False
        self.reset_done = False
        self.send_sessions = [_SendSession(self, t)
                              for t in range(cm.TYPE_COUNT)]
        self.recv_sessions = [_RecvSession() for _ in range(cm.TYPE_COUNT)]
        # Latest body of each type waiting for the reset to be settled.
        self.held: Dict[int, tuple] = {}
        # Sender pid -> SSRC the receiver asked that video on (None: any);
        # None until the participant's first stream request.
        self.requested: Optional[Dict[int, Optional[int]]] = None
        # Sender pid -> the entry of the latest stream request naming it.
        self.asked: Dict[int, cm.StreamRequestEntry] = {}
        self.forwarding: Dict[int, Optional[int]] = {}
        self.last_mcu_request: Optional[bytes] = None
        # The video rate last reported through ``on_video_ask`` (kbps).
        self.last_video_ask: Optional[int] = None
        # As a receiver: what it last asked of each sender (kbps), as
        # reported through ``on_receiver_asks``.
        self.last_asks: Dict[int, int] = {}
        self.assignments: list = []

    def submit(self, msg_type: int, body: bytes, info: dict):
        if self.closed:
            return
        if not self.channel_up or (not self.reset_done
                                   and msg_type != cm.RESET_MSG_SEQ):
            self.held[msg_type] = (body, info)
            return
        self.send_sessions[msg_type].send_now(body, info)

    def on_send_done(self, msg_type: int, delivered: bool):
        if msg_type == cm.RESET_MSG_SEQ and not self.reset_done:
            self.reset_done = True
            held, self.held = self.held, {}
            for held_type, (body, info) in sorted(held.items()):
                self.submit(held_type, body, info)

    def close(self):
        self.closed = True
        self.held = {}
        for session in self.send_sessions:
            session.reset()


def roster_entry_from(pid: int, entry: dict) -> cm.RosterEntry:
    """Builds the wire record of a participant from the service's dict."""
    name = entry.get("display_name", "")
    encoded = name.encode("utf-8")[:255].decode("utf-8", "ignore")
    flags = [0] * 10
    flags[4] = 1 if entry.get("audio_muted") else 0
    flags[5] = 1 if entry.get("video_muted") else 0
    alias = entry.get("alias", "")
    return cm.RosterEntry(
        pid, device_type=entry.get("device_type", "soft"),
        epid=entry.get("uri", ""), dis_name=encoded,
        # The client shows the associated id as the participant's alias.
        asso_id=entry.get("asso_id", alias), alias=alias,
        flags=tuple(flags))


# What a sender is asked for by default: 640x360 (resolution level 2) at 30
# frames per second (frame-rate level 5) and 800 kbps.
STREAM_FORMAT = (2, 5, 800)


class ConferenceControl:
    """Roster and stream-request control of all conferences.

    ``send(conf_id, pid, payload)`` puts one control datagram on the wire
    toward a participant (the relay's ``send_control``); it must not block.
    ``on_video_request(conf_id, receiver_pid, sender_pid, enabled)`` tells
    the relay whether ``sender_pid``'s video is to be forwarded to
    ``receiver_pid``; when it takes a ``receiver_ssrc`` keyword (as the
    relay's ``set_video_request`` does) it also gets the SSRC the receiver's
    stream request named for that video. ``on_conf_param(conf_id, pid,
    type, value1, value2)`` gets every conference parameter a participant
    sends (its downlink figures among them). ``on_assignment(conf_id, pid,
    ssrcs)`` gets the SSRCs of the video streams a participant announces it
    sends. ``on_video_ask(conf_id, pid, kbps)`` gets the video rate
    a sender is asked for whenever it changes (None once nobody receives
    it). ``on_receiver_asks(conf_id, receiver_pid, {sender_pid: kbps})``
    gets what a receiver's stream request asks of each sender whenever it
    changes (its layout's large picture asks the most). ``stream_format``
    is what a
    sender is asked for while none of its receivers has asked for a size
    and rate, and the frame-rate level it is always asked at: (resolution
    level, frame-rate level, kbps), by default 640x360 at 30 frames per
    second and 800 kbps, H.264.
    """

    H264_PT = 106

    def __init__(self, timeline, send: Callable[[object, int, bytes], None],
                 on_video_request: Optional[Callable] = None, *,
                 resend_interval: float = 0.1, max_resend_passes: int = 101,
                 stream_format=STREAM_FORMAT, loop=None, content=False,
                 content_format=(4, 4, 1000), on_conf_param=None,
                 on_assignment=None, on_video_ask=None, on_receiver_asks=None):
        """Keeps the collaborators; no timer runs until a message is sent.
        ``content`` makes this the control of the content session, whose
        sharer is asked for ``content_format`` (by default 1080p at the
        frame-rate level the clients ask content in, 1 Mbps): the clients'
        content send side has no lower resolution level."""
        self.timeline = timeline
        self.send = send
        self.on_video_request = on_video_request
        self.on_conf_param = on_conf_param
        self.on_assignment = on_assignment
        self.on_video_ask = on_video_ask
        self.on_receiver_asks = on_receiver_asks
        self.resend_interval = resend_interval
        self.max_resend_passes = max_resend_passes
        self.stream_format = content_format if content else stream_format
        self._event_loop = loop
        self._callback_takes_ssrc = _accepts_keyword(on_video_request,
                                                     "receiver_ssrc")
        self._confs: Dict[object, Dict[int, _Participant]] = {}
        self._closed = False
        self.content = content
        self._sharers: Dict[object, int] = {}

    # --- entry points -------------------------------------------------------

    def on_join(self, conf_id, pid: int, roster_entry: dict) -> None:
        """A participant joined ``conf_id``. ``roster_entry`` holds its
        ``uri``, ``display_name`` (plain text, as on the wire),
        ``alias``, ``device_type`` (default "soft") and the optional
        ``audio_muted`` / ``video_muted``. Every participant whose control
        channel is up gets the new roster; the newcomer gets it once its own
        channel is up. A second join of the same id replaces its entry."""
        if self._closed:
            return
        conf = self._confs.setdefault(conf_id, {})
        entry = roster_entry_from(pid, roster_entry)
        old = conf.get(pid)
        if old is not None:
            old.entry = entry
        else:
            conf[pid] = _Participant(self, conf_id, pid, entry)
        self._emit("control.join", conf[pid], uri=entry.epid)
        self._send_rosters(conf_id)
        self._update_video(conf_id)

    def set_content_sender(self, conf_id, pid: Optional[int]) -> None:
        """``pid`` shares content in ``conf_id`` from now on (None: nobody
        does). Everyone gets the roster that says so, and the sharer is
        asked for its stream (or told to stop)."""
        if self._closed:
            return
        if pid is None:
            if self._sharers.pop(conf_id, None) is None:
                return
        elif self._sharers.get(conf_id) == pid:
            return
        else:
            self._sharers[conf_id] = pid
        self._emit("control.content_sender", None, conf_id=conf_id, sender=pid)
        self._send_rosters(conf_id)
        self._update_video(conf_id)

    def on_leave(self, conf_id, pid: int) -> None:
        """A participant left: its sessions and timers go, everyone else
        gets the new roster, and video to and from it is switched off."""
        conf = self._confs.get(conf_id, {})
        part = conf.pop(pid, None)
        if part is None:
            return
        self._emit("control.leave", part)
        part.close()
        if self._sharers.get(conf_id) == pid:
            del self._sharers[conf_id]
        for sender in sorted(part.forwarding):
            self._video(conf_id, pid, sender, False)
        for other in conf.values():
            if pid in other.forwarding:
                del other.forwarding[pid]
                self._video(conf_id, other.pid, pid, False)
        if not conf:
            self._confs.pop(conf_id, None)
            return
        self._send_rosters(conf_id)
        self._update_video(conf_id)

    def on_channel_up(self, conf_id, pid: int) -> None:
        """The relay knows where the participant's control channel is (its
        first datagram arrived). Sends the reset of message sequence, then
        the roster and the stream requests that start video. Idempotent."""
        part = self._confs.get(conf_id, {}).get(pid)
        if part is None or part.channel_up or part.closed:
            return
        part.channel_up = True
        self._emit("control.channel_up", part)
        part.send_sessions[cm.RESET_MSG_SEQ].send_now(
            cm.encode_reset_msg_seq(0), {"name": "reset_msg_seq"})
        self._send_rosters(conf_id, only=part)
        self._update_video(conf_id)

    def on_datagram(self, conf_id, pid: int, payload: bytes) -> None:
        """One control datagram from a client: acknowledgements settle our
        sends; fragments are acknowledged, reassembled, decoded and acted on
        (stream assignments, stream requests, resets); a type without a
        message is acknowledged and reported as the client's fault, and so
        is a message that does not decode. Marks the channel up."""
        part = self._confs.get(conf_id, {}).get(pid)
        if part is None or part.closed:
            self._emit("control.stray", None, conf_id=conf_id, pid=pid,
                       size=len(payload))
            return
        payload = bytes(payload)
        if not part.channel_up:
            self.on_channel_up(conf_id, pid)
        if payload[:12] in (cm.FECC_HEADER, cm.FECC_DISCARD):
            # Camera control shares the channel; the service moves no camera.
            self._emit("control.fecc", part, size=len(payload))
            return
        try:
            header = cm.decode_header(payload)
        except cm.MessageError as err:
            self._emit("control.bad_datagram", part, size=len(payload),
                       error=str(err))
            return
        if header.msg_type >= cm.TYPE_COUNT or header.msg_type in cm.NO_MESSAGE_TYPES:
            self._emit("control.unknown_type", part, msg_type=header.msg_type,
                       msg_id=header.msg_id, frag=header.frag_index,
                       size=len(payload))
            self._ack(part, header)
            return
        if header.ack:
            self._emit("control.ack_in", part, msg_type=header.msg_type,
                       msg_id=header.msg_id, frag=header.frag_index)
            part.send_sessions[header.msg_type].on_ack(header)
            return
        self._on_fragment(part, header, payload[header.length:])

    def close(self) -> None:
        """Cancels every resend timer; nothing is sent afterwards."""
        self._closed = True
        for conf in self._confs.values():
            for part in conf.values():
                part.close()
        self._confs = {}

    # --- queries for the service and its tests ------------------------------

    def participants(self, conf_id) -> List[int]:
        return sorted(self._confs.get(conf_id, {}))

    def assignments(self, conf_id, pid: int) -> list:
        """The stream assignments the participant last announced."""
        part = self._confs.get(conf_id, {}).get(pid)
        return list(part.assignments) if part else []

    # --- receiving ------------------------------------------------------------

    def _on_fragment(self, part: _Participant, header: cm.Header,
                     data: bytes):
        self._emit("control.recv", part, msg_type=header.msg_type,
                   msg_id=header.msg_id, frag=header.frag_index,
                   last=header.last, size=len(data))
        if len(data) > cm.FRAGMENT_BODY:
            # A client never sends more; keeping it would let a peer make us
            # hold 256 datagrams of any size per type.
            self._emit("control.drop", part, msg_type=header.msg_type,
                       msg_id=header.msg_id, frag=header.frag_index,
                       reason="oversized")
            self._ack(part, header)
            return
        session = part.recv_sessions[header.msg_type]
        body, why = session.on_fragment(header, data)
        # Acknowledged also when dropped as old or duplicate: the sender is
        # resending because our earlier acknowledgement was lost.
        self._ack(part, header)
        if why is not None:
            self._emit("control.drop", part, msg_type=header.msg_type,
                       msg_id=header.msg_id, frag=header.frag_index,
                       reason=why, current=session.msg_id)
        if body is not None:
            self._on_message(part, header.msg_type, header.msg_id, body)

    def _ack(self, part: _Participant, header: cm.Header):
        self._send(part, cm.encode_header(header.msg_type, header.msg_id,
                                          header.frag_index, ack=True,
                                          last=header.last))

    _DECODERS = {
        cm.RESET_MSG_SEQ: cm.decode_reset_msg_seq,
        cm.VIDEO_ASSIGNMENT: cm.decode_video_assignment,
        cm.VIDEO_REQUEST: cm.decode_video_request,
        cm.MCU_VIDEO_REQUEST: cm.decode_mcu_video_request,
        cm.CONF_PARAM: cm.decode_conf_param,
        cm.AUDIO_REQUEST: cm.decode_audio_request,
        cm.START_MEDIA_SESSION: cm.decode_media_session,
        cm.UPDATE_MEDIA_SESSION: cm.decode_media_session,
        cm.STOP_MEDIA_SESSION: cm.decode_stop_media_session,
        cm.ROSTER: cm.decode_roster,
        cm.BULK_ROSTER: cm.decode_bulk_roster,
        cm.STATISTICS_START: cm.decode_statistics_start,
        cm.EVENT_REPORT: cm.decode_event_report,
        cm.STATISTICS: cm.decode_statistics,
        cm.FORCE_LAYOUT: cm.decode_force_layout,
        cm.LAYOUT_POLLING: cm.decode_layout_polling,
        cm.FEC_REQ: cm.decode_fec_req,
        cm.FORCED_ROSTER: cm.decode_forced_roster,
        cm.BROADCAST: cm.decode_broadcast,
        cm.UNICAST: cm.decode_unicast,
        cm.SET_SESSION_RESOURCE: cm.decode_session_resource,
    }

    def _on_message(self, part: _Participant, msg_type: int, msg_id: int,
                    body: bytes):
        # Every type that has a message has its decoder (on_datagram turned
        # the others away).
        decoder = self._DECODERS[msg_type]
        try:
            value = decoder(body)
        except cm.MessageError as err:
            self._emit("control.bad_message", part, msg_type=msg_type,
                       name=cm.type_name(msg_type), msg_id=msg_id,
                       size=len(body), error=str(err))
            return
        self._emit("control.message", part, msg_type=msg_type,
                   name=cm.type_name(msg_type), msg_id=msg_id,
                   size=len(body), handled=True, value=_plain(value))
        if msg_type == cm.RESET_MSG_SEQ:
            for session in part.recv_sessions:
                session.fresh = True
        elif msg_type == cm.VIDEO_ASSIGNMENT:
            part.assignments = value
            if self.on_assignment is not None and value:
                try:
                    self.on_assignment(part.conf_id, part.pid, [e.ssrc for e in value])
                except Exception as err:   # the relay's fault must not stop us
                    self._emit("control.callback_error", part, error=repr(err))
        elif msg_type == cm.VIDEO_REQUEST:
            part.requested = {e.pid: e.ssrc or None for e in value.entries}
            part.asked = {e.pid: e for e in value.entries}
            self._update_video(part.conf_id)
        elif msg_type == cm.CONF_PARAM and self.on_conf_param is not None:
            try:
                self.on_conf_param(part.conf_id, part.pid, *value["values"])
            except Exception as err:   # the relay's fault must not stop us
                self._emit("control.callback_error", part, error=repr(err))

    # --- sending ------------------------------------------------------------

    def _send_rosters(self, conf_id, only: Optional[_Participant] = None):
        conf = self._confs.get(conf_id, {})
        entries = [conf[pid].entry for pid in sorted(conf)]
        if self.content:
            # A participant in the content roster is a content stream to the
            # others: only the sharer is listed, marked as sending.
            sharer = self._sharers.get(conf_id)
            entries = [replace(e, flags=e.flags[:2] + (1,) + e.flags[3:])
                       for e in entries if e.pid == sharer]
        total = len(entries)
        roster = cm.encode_roster(entries[:255], total)
        bulk = cm.encode_bulk_roster(total, entries)
        pids = [p.pid for p in entries]
        for part in ([only] if only else conf.values()):
            part.submit(cm.ROSTER, roster, {"name": "roster", "pids": pids})
            part.submit(cm.BULK_ROSTER, bulk,
                        {"name": "bulk_roster", "pids": pids})

    def _update_video(self, conf_id):
        conf = self._confs.get(conf_id, {})
        up = [p for p in conf.values() if p.channel_up]
        receivers: Dict[int, int] = {p.pid: 0 for p in up}
        asks: Dict[int, list] = {p.pid: [] for p in up}
        for receiver in up:
            want = {}
            for sender in up:
                if sender is receiver:
                    continue
                if self.content and sender.pid != self._sharers.get(conf_id):
                    continue
                if receiver.requested is None:
                    want[sender.pid] = None
                elif sender.pid in receiver.requested:
                    want[sender.pid] = receiver.requested[sender.pid]
                else:
                    continue
                receivers[sender.pid] += 1
                asks[sender.pid].append(receiver.asked.get(sender.pid))
            for spid in sorted(want):
                if spid not in receiver.forwarding or \
                        receiver.forwarding[spid] != want[spid]:
                    self._video(conf_id, receiver.pid, spid, True, want[spid])
            for spid in sorted(set(receiver.forwarding) - set(want)):
                self._video(conf_id, receiver.pid, spid, False)
            receiver.forwarding = want
            own = {spid: receiver.asked[spid].bw for spid in want
                   if spid in receiver.asked and receiver.asked[spid].bw}
            if own != receiver.last_asks and self.on_receiver_asks is not None:
                receiver.last_asks = own
                try:
                    self.on_receiver_asks(conf_id, receiver.pid, dict(own))
                except Exception as err:   # the relay's fault must not stop us
                    self._emit("control.callback_error", receiver, error=repr(err))
        for sender in up:
            viewers = receivers[sender.pid]
            res, fr, kbps = self._format_for(asks[sender.pid])
            requests = []
            if viewers:
                requests.append(cm.McuStreamRequest(
                    0, 0, [cm.VideoFormat(res, fr, self.H264_PT)],
                    [(kbps, viewers)]))
            body = cm.encode_mcu_video_request(requests)
            if body != sender.last_mcu_request:
                sender.last_mcu_request = body
                sender.submit(cm.MCU_VIDEO_REQUEST, body,
                              {"name": "mcu_stream_request",
                               "receivers": viewers})
            ask = kbps if viewers else None
            if ask != sender.last_video_ask and self.on_video_ask is not None:
                sender.last_video_ask = ask
                try:
                    self.on_video_ask(conf_id, sender.pid, ask)
                except Exception as err:   # the relay's fault must not stop us
                    self._emit("control.callback_error", sender, error=repr(err))

    def _format_for(self, asks: list) -> tuple:
        """What a sender is asked for: the largest picture and the highest
        rate any of its receivers asked it for, so that the receiver of the
        large picture gets it; the service's own format while no receiver
        has said (or for the content sharer, whose send side has one
        format). The frame-rate level stays the service's: a receiver's
        lower one would slow the stream for every other receiver of it."""
        res, fr, kbps = self.stream_format
        sized = [a for a in asks if a is not None and a.formats and a.bw]
        if self.content or not sized:
            return res, fr, kbps
        return (max(f.res for a in sized for f in a.formats), fr,
                max(a.bw for a in sized))

    def _video(self, conf_id, receiver: int, sender: int, enabled: bool,
               ssrc: Optional[int] = None):
        self._emit("control.video", None, conf_id=conf_id, receiver=receiver,
                   sender=sender, enabled=enabled, receiver_ssrc=ssrc)
        if self.on_video_request is not None:
            extra = {}
            if ssrc is not None and self._callback_takes_ssrc:
                extra["receiver_ssrc"] = ssrc
            try:
                self.on_video_request(conf_id, receiver, sender, enabled,
                                      **extra)
            except Exception as err:   # the relay's fault must not stop us
                self._emit("control.callback_error", None, conf_id=conf_id,
                           error=repr(err))

    def _send(self, part: _Participant, datagram: bytes):
        if part.closed:
            return
        try:
            self.send(part.conf_id, part.pid, datagram)
        except Exception as err:
            self._emit("control.send_error", part, error=repr(err))

    def _loop(self):
        if self._event_loop is None:
            self._event_loop = asyncio.get_running_loop()
        return self._event_loop

    def _emit(self, kind: str, part: Optional[_Participant], **fields):
        if part is not None:
            fields.setdefault("conf_id", part.conf_id)
            fields.setdefault("pid", part.pid)
        if self.content:
            fields["session"] = 1
        if "msg_type" in fields and "name" not in fields:
            fields["name"] = cm.type_name(fields["msg_type"])
        self.timeline.emit(kind, **fields)


def _accepts_keyword(func, name: str) -> bool:
    try:
        params = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        return False
    return any(p.name == name or p.kind is p.VAR_KEYWORD for p in params)


def _plain(value):
    """Decoded messages as JSON-friendly values for the timeline."""
    if hasattr(value, "__dataclass_fields__"):
        return {k: _plain(getattr(value, k)) for k in value.__dataclass_fields__}
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value
