"""The service's signalling peer: call messages, calls and conferences.

Messages are the protocol-buffer messages of the client's ``.proto`` files,
compiled with ``protoc --python_out`` when the service starts (nothing of
the client's own message code is used). Each travels in a five-byte frame:
0xE1, 2, 1, the signalling kind (1 conference, 4 surveillance) and the
payload kind (1 call message, 2 control message), then the payload.

How the service behaves where the client leaves it open:

- A call offer to ``N@CONFNO`` (or with ``to.number`` N) joins conference N:
  the service sends a trying notification and then the answer, whose media
  description carries the service's media address, the participant's relay
  port (one port for every medium, the channel trailer tells them apart),
  the channel ids, and the conference key. A wrong conference password is
  answered "SIG:403"; an unknown callee "SIG:404".
- An offer to a user's uri (``1001@DESK``) makes a two-party conference:
  the caller joins it and the callee is rung.
- Ringing sends a new-call notification with its own meeting id; the
  client's trying notification marks it ringing; its offer with that
  meeting id accepts, its bye rejects; after ``ring_timeout`` seconds the
  service cancels with a bye "SIG:487" for that meeting.
- The service never asks the client for acknowledgements. It acknowledges
  every request that asks for one, answers a repeated request (same
  sequence number) with the acknowledgement alone, and drops older ones.
- A websocket that closes leaves the participant in its conference for
  ``reconnect_grace`` seconds, waiting for the re-offer (re-invite) of the
  call on the new websocket, answered with the same media description;
  after that the participant is removed.
- Offers of other kinds are answered "STATE:200"; notifications are logged.
"""

import asyncio
import base64
import importlib
import itertools
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

FRAME_MARK = 0xE1
FRAME_HEAD = 5
PROTO_CALL = 1
PROTO_CONTROL = 2

OK = "STATE:200"
MAX_TRACKED_CALLS = 4096

_pb = None


def proto_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "gandar", "source", "GanProto"))


def load_messages(out_dir=None):
    """Compiles the message schema with protoc (once per process) and returns
    a namespace with ``Gandar_pb2``, ``GandarDef_pb2``, ``GandarControl_pb2``."""
    global _pb
    if _pb is not None:
        return _pb
    scratch = out_dir is None
    if scratch:
        out_dir = tempfile.mkdtemp(prefix="vesk-proto-")
    source = proto_dir()
    files = ["Gandar.proto", "GandarDef.proto", "GandarControl.proto"]
    sys.path.insert(0, out_dir)
    try:
        subprocess.run(["protoc", "--proto_path=" + source, "--python_out=" + out_dir] + files,
                       check=True, cwd=source)

        class Messages:
            pass
        pb = Messages()
        pb.Gandar_pb2 = importlib.import_module("Gandar_pb2")
        pb.GandarDef_pb2 = importlib.import_module("GandarDef_pb2")
        pb.GandarControl_pb2 = importlib.import_module("GandarControl_pb2")
        _pb = pb
    finally:
        if scratch:
            # Loaded by now: the folder goes at once, as a service stopped by
            # a signal never runs its exit handlers.
            sys.path.remove(out_dir)
            shutil.rmtree(out_dir, True)
    return _pb


def frame(payload: bytes, proto_flag=PROTO_CALL, sig_mode=0) -> bytes:
    return bytes([FRAME_MARK, 0x02, 0x01, 4 if sig_mode == 1 else 1, proto_flag]) + payload


def unframe(data: bytes):
    """(sigflag, protoflag, payload), or None for a frame that is refused."""
    if len(data) < FRAME_HEAD or data[0] != FRAME_MARK or data[4] not in (PROTO_CALL, PROTO_CONTROL):
        return None
    return data[3], data[4], data[FRAME_HEAD:]


def status_number(text):
    """The numeric status older peers read: the digits after the colon."""
    digits = text.rpartition(":")[2]
    return int(digits) if digits.isdigit() and len(digits) < 9 else 0


def enum_name(enum, value):
    try:
        return enum.Name(value)
    except ValueError:
        return str(value)



# URIs and call messages name a device type in capitals ("1001@DESK"); the
# conference roster carries the roster's own lower-case names, which is all
# the clients' roster reader knows.
_ROSTER_DEVICE_TYPES = {
    "SOFT": "soft", "HARD": "hard", "BROWSER": "browser", "TEL": "tel",
    "RECORD": "record", "DESK": "desk", "H323": "h323", "TORVE": "torve",
    "TVBOX": "tvbox", "CONFNO": "confno", "QRLN": "qrln", "WECHAT": "wechat",
    "PSTNGW": "pstngw", "TRANSEP": "transEp", "WEBRTC": "webrtc"}


def plain_display_name(text):
    """A caller's display name as plain text: the clients send theirs
    base64-encoded without padding (the roster encodes it once more on its
    own). A text that is not such an encoding is kept as it is."""
    if not text:
        return ""
    try:
        return base64.b64decode(text + "=" * (-len(text) % 4), validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return text


def roster_device_type(name):
    """The roster name of a device type given as in a URI ("DESK" -> "desk");
    a name the table lacks is kept, an empty one counts as "desk"."""
    if not name:
        return "desk"
    return _ROSTER_DEVICE_TYPES.get(name.upper(), name)

class Message:
    """Builders and a readable summary of call messages."""

    def __init__(self):
        self.pb = load_messages()
        self.g = self.pb.Gandar_pb2
        self.d = self.pb.GandarDef_pb2

    def build(self, method, sub_type, call_id, sequence, from_uri, to_uri, status="",
              meeting_id="", vc="", body=None, body_type=None, **headers):
        msg = self.g.GanMsg()
        h = msg.sigHeader
        h.methodType = method
        h.subType = sub_type
        h.callid = call_id
        h.sequence = sequence
        if isinstance(from_uri, dict):
            _fill_uri(getattr(h, "from"), from_uri)
        else:
            getattr(h, "from").uri = from_uri
        if isinstance(to_uri, dict):
            _fill_uri(h.to, to_uri)
        else:
            h.to.uri = to_uri
        if status:
            h.statusStr = status
            h.status = status_number(status)
        if meeting_id:
            h.meetingid = meeting_id
        if vc:
            h.vc = vc
        for key, value in headers.items():
            if key == "event":
                h.event.extend(value)
            else:
                setattr(h, key, value)
        if body is not None:
            msg.contentType = body_type
            msg.contentBody.Pack(body)
        return msg

    def parse(self, payload: bytes):
        msg = self.g.GanMsg()
        msg.ParseFromString(payload)
        return msg

    def summary(self, msg):
        h = msg.sigHeader
        out = {"method": enum_name(self.d.Method, h.methodType),
               "sub_type": enum_name(self.d.SubType, h.subType),
               "call_id": h.callid, "sequence": h.sequence,
               "from": getattr(h, "from").uri, "to": h.to.uri}
        for name in ("statusStr", "meetingid", "vc", "role", "action", "append"):
            value = getattr(h, name)
            if value:
                out[name] = value
        if h.needAck:
            out["needAck"] = True
        if h.event:
            out["events"] = [enum_name(self.d.EventType, e) for e in h.event]
        if msg.HasField("contentBody"):
            out["body"] = enum_name(self.d.BodyType, msg.contentType)
            if msg.contentType == self.d.BodyCommon:
                common = self.g.GanBody.CommonBody()
                if msg.contentBody.Unpack(common):
                    out["common"] = {"key": common.key, "value": common.value}
            elif msg.contentType == self.d.BodyConfMgmt:
                mgmt = self.g.GanBody.ConfmgmtBody()
                if msg.contentBody.Unpack(mgmt):
                    out["confmgmt"] = mgmt.confmgmt
        return out

    def sdp_of(self, msg):
        """The SdpBody of a message, or None."""
        if not msg.HasField("contentBody") or msg.contentType != self.d.BodySdp:
            return None
        body = self.g.GanBody.SdpBody()
        return body if msg.contentBody.Unpack(body) else None


def _fill_uri(header, fields):
    for key, value in fields.items():
        if key == "alias":
            header.alias.extend(value)
        elif value not in (None, ""):
            setattr(header, key, value)


class Participant:
    def __init__(self, conference, pid, session, uri, call_id, meeting_id):
        self.conference = conference
        self.pid = pid
        self.session = session
        self.uri = uri
        self.call_id = call_id
        self.meeting_id = meeting_id
        self.seq = itertools.count(1)
        self.media = None
        self.answer_sdp = None
        self.grace = None           # timer while the websocket is gone
        self.display_name = ""
        self.device_type = "DESK"
        self.number = ""


class Ring:
    def __init__(self, conference, callee_uri, caller, ring_id, meeting_id):
        self.conference = conference
        self.callee_uri = callee_uri
        self.caller = caller          # dict uri/number/displayname/dt
        self.ring_id = ring_id
        self.meeting_id = meeting_id
        self.state = "notified"
        self.timer = None
        self.client_call_id = ""


class Conference:
    def __init__(self, number, entry=None, ad_hoc=False):
        entry = entry or {}
        self.number = str(number)
        self.uri = entry.get("uri", "%s@CONFNO" % self.number)
        self.display_name = entry.get("display_name", "Conference %s" % self.number)
        self.password = str(entry.get("password", ""))
        self.meeting_id = entry.get("meeting_id", "m-%s" % self.number)
        self.vc = entry.get("vc", self.number)
        self.key = entry.get("key") or secrets.token_hex(16)
        self.crypto = entry.get("crypto")      # None: the client's choice
        self.ad_hoc = ad_hoc
        self.ending = False
        self.participants = {}
        self.content_sender = None       # pid of the participant sharing content
        self._next_pid = itertools.count(64, 64)

    def new_pid(self):
        return next(self._next_pid)

    def by_call_id(self, call_id):
        for p in self.participants.values():
            if p.call_id == call_id:
                return p
        return None


# Which relay channel a media line travels on (people, then content).
_MEDIA_CHANNEL = {0: "audio", 1: "video", 2: "fecc",
                  3: "content_audio", 4: "content_video", 5: "content_fecc"}
# The codec a media line is answered with when the offer lists several.
_PREFERRED = {0: ["OPUS", "PCMA", "PCMU"], 1: ["H264SVC", "H264High", "H264Base"], 2: ["FECC"],
              3: ["OPUS"], 4: ["H264SVC"], 5: ["FECC"]}


class SignallingPeer:
    """Answers the clients' call messages and runs the conferences.

    ``access`` sends frames (``send(session, bytes)``); ``relay`` and
    ``control`` are the media relay and conference control, and
    ``content_control`` (optional) the control of the content session;
    ``directory`` finds sessions by uri for ringing."""

    def __init__(self, timeline, directory, access, relay, control, conferences=(),
                 ring_timeout=30.0, reconnect_grace=60.0, content_control=None):
        self._timeline = timeline
        self._directory = directory
        self.access = access
        self._relay = relay
        self._control = control
        self._content_control = content_control
        self._m = Message()
        self._ring_timeout = float(ring_timeout)
        self._reconnect_grace = float(reconnect_grace)
        self.conferences = {}
        for entry in conferences:
            conf = Conference(entry["number"], entry)
            self.conferences[conf.number] = conf
        self._rings = {}                 # meeting id -> Ring
        self._received_seq = {}          # call id -> last processed request sequence
        self._ad_hoc = itertools.count(1)

    # ---- lookups ----

    def callee_by_number(self, number):
        conf = self.conferences.get(number)
        if conf is not None:
            return {"uri": conf.uri, "password": conf.password, "display_name": conf.display_name}
        for suffix in ("DESK", "SOFT", "HARD"):
            account = self._directory.account_by_uri("%s@%s" % (number, suffix))
            if account is not None:
                return {"uri": account.uri, "password": "", "display_name": account.display_name}
        return None

    def _conference_of_uri(self, uri, number=""):
        for conf in self.conferences.values():
            if uri == conf.uri or (number and number == conf.number) or uri == conf.number:
                return conf
        return None

    def _participant_by_call(self, call_id):
        for conf in self.conferences.values():
            p = conf.by_call_id(call_id)
            if p is not None:
                return p
        return None

    # ---- access channel events ----

    def on_open(self, session):
        for conf in self.conferences.values():
            for p in conf.participants.values():
                if p.uri == session.uri:
                    p.session = session

    def on_close(self, session, code):
        for conf in list(self.conferences.values()):
            for p in list(conf.participants.values()):
                if p.session is session and p.grace is None:
                    self._timeline.emit("conf.participant_away", conference=conf.number, pid=p.pid,
                                        grace=self._reconnect_grace)
                    p.grace = asyncio.get_running_loop().call_later(
                        self._reconnect_grace, self._grace_over, p)

    def _grace_over(self, p):
        p.grace = None
        if p.session.ws is None and p.conference.participants.get(p.pid) is p:
            self._timeline.emit("conf.participant_lost", conference=p.conference.number, pid=p.pid)
            self._leave(p, "lost")

    def on_logout(self, session):
        for conf in list(self.conferences.values()):
            for p in list(conf.participants.values()):
                if p.session is session:
                    self._leave(p, "logout")

    def on_frame(self, session, data):
        parts = unframe(data)
        if parts is None:
            self._timeline.emit("sig.bad_frame", uri=session.uri, head=data[:FRAME_HEAD].hex(),
                                length=len(data))
            return
        sigflag, proto_flag, payload = parts
        if proto_flag == PROTO_CONTROL:
            self._control_message(session, payload)
            return
        try:
            msg = self._m.parse(payload)
        except Exception as error:
            self._timeline.emit("sig.parse_error", uri=session.uri, error=str(error), length=len(payload))
            return
        summary = self._m.summary(msg)
        self._timeline.emit("sig.recv", uri=session.uri, sigflag=sigflag, **summary)
        h = msg.sigHeader
        d = self._m.d
        if h.methodType == d.ACK:
            return       # the service asks for none; logged above
        if h.needAck and h.methodType != d.BYE:
            last = self._received_seq.get(h.callid, 0)
            if h.sequence < last:
                self._timeline.emit("sig.discarded", call_id=h.callid, sequence=h.sequence, last=last)
                return
            self._ack(session, msg)
            if h.sequence == last:
                return
            self._received_seq.pop(h.callid, None)
            self._received_seq[h.callid] = h.sequence
            if len(self._received_seq) > MAX_TRACKED_CALLS:
                # A peer inventing call ids must not grow this without end:
                # the call heard from longest ago is forgotten.
                del self._received_seq[next(iter(self._received_seq))]
        self._dispatch(session, msg)

    def _control_message(self, session, payload):
        c = self.pb_control()
        msg = c.GanControlMsg()
        try:
            msg.ParseFromString(payload)
        except Exception as error:
            self._timeline.emit("sig.parse_error", uri=session.uri, error=str(error), control=True)
            return
        fields = {"control_type": msg.controlType}
        info = c.GanControlBody.MeetingInfo()
        if msg.HasField("controlBody") and msg.controlBody.Unpack(info):
            fields.update(meeting_id=info.meetingId, vc=info.vc, call_id=info.callId,
                          in_same_meeting=info.inSameMeeting)
        self._timeline.emit("sig.control_recv", uri=session.uri, **fields)

    def pb_control(self):
        return self._m.pb.GandarControl_pb2

    # ---- sending ----

    def _send(self, session, msg):
        self._timeline.emit("sig.send", uri=session.uri, **self._m.summary(msg))
        self.access.send(session, frame(msg.SerializeToString()))

    def _ack(self, session, request):
        h = request.sigHeader
        ack = self._m.build(self._m.d.ACK, h.subType, h.callid, h.sequence,
                            getattr(h, "from").uri, h.to.uri)
        self._send(session, ack)

    def _to_participant(self, p, method, sub_type, status="", body=None, body_type=None, **headers):
        conf = p.conference
        msg = self._m.build(method, sub_type, p.call_id, next(p.seq), conf.uri, p.uri, status,
                            meeting_id=p.meeting_id, vc=conf.vc, body=body, body_type=body_type,
                            **headers)
        self._send(p.session, msg)

    # ---- dispatch ----

    def _dispatch(self, session, msg):
        d = self._m.d
        h = msg.sigHeader
        method, sub = h.methodType, h.subType
        if method == d.OFFER and sub == d.SUB_INVITE:
            self._offer(session, msg)
        elif method == d.OFFER and sub == d.SUB_REINVITE:
            self._reinvite(session, msg)
        elif method == d.BYE:
            self._bye(session, msg)
        elif method == d.NOTIFY and sub == d.SUB_TRYING:
            ring = self._rings.get(h.meetingid)
            if ring is not None and ring.state == "notified":
                ring.state = "ringing"
                ring.client_call_id = h.callid
                self._timeline.emit("ring.ringing", conference=ring.conference.number,
                                    uri=ring.callee_uri, meeting_id=ring.meeting_id)
        elif method == d.OFFER:
            # Feature requests (recording, content, adding a callee...) are
            # granted; of them only content sharing is acted on: the latest
            # to ask shares.
            reply = self._m.build(d.ANSWER, sub, h.callid, h.sequence, h.to.uri,
                                  getattr(h, "from").uri, OK, meeting_id=h.meetingid, vc=h.vc)
            self._send(session, reply)
            if sub == d.SUB_CONTENTLIVE_START:
                self._content_sharing(h.callid, True)
        elif method == d.NOTIFY and sub == d.SUB_CONTENTLIVE_STOP:
            self._content_sharing(h.callid, False)
        elif method == d.ANSWER:
            pass
        else:
            self._timeline.emit("sig.notify_taken", uri=session.uri,
                                sub_type=enum_name(d.SubType, sub), call_id=h.callid)

    def _content_sharing(self, call_id, sharing):
        p = self._participant_by_call(call_id)
        if p is None or self._content_control is None:
            return
        conf = p.conference
        if sharing:
            conf.content_sender = p.pid
        elif conf.content_sender == p.pid:
            conf.content_sender = None
        else:
            return
        self._timeline.emit("conf.content", conference=conf.number, pid=p.pid, sharing=sharing)
        self._content_control.set_content_sender(conf.number, conf.content_sender)

    def _offer(self, session, msg):
        h = msg.sigHeader
        caller = getattr(h, "from")
        # What a real service refuses: a caller speaking for another account,
        # and a call with no media described.
        if session.uri and caller.uri != session.uri:
            self._timeline.emit("sig.offer_refused", uri=session.uri, sender=caller.uri,
                                reason="the sender is not the session's account")
            self._refuse(session, msg, "SIG:403")
            return
        offered = self._m.sdp_of(msg)
        if offered is None or not offered.medias:
            self._timeline.emit("sig.offer_refused", uri=session.uri, reason="no media description")
            self._refuse(session, msg, "SIG:400")
            return
        existing = self._participant_by_call(h.callid)
        if existing is not None:
            # The same offer again (no acknowledgement was asked): answer it
            # again with what the participant already has.
            self._answer(existing, msg)
            return
        ring = self._rings.get(h.meetingid) if h.meetingid else None
        if ring is not None and ring.callee_uri == caller.uri:
            self._end_ring(ring, "accepted")
            self._join(session, msg, ring.conference, h.meetingid)
            return
        conf = self._conference_of_uri(h.to.uri, h.to.number)
        if conf is None:
            callee = self._directory.account_by_uri(h.to.uri)
            if callee is None:
                self._refuse(session, msg, "SIG:404")
                return
            conf = self._ad_hoc_conference(caller, callee)
            p = self._join(session, msg, conf, conf.meeting_id)
            if p is not None:
                self.ring(conf, callee.uri, caller={"uri": caller.uri, "number": caller.number,
                                                    "displayname": caller.displayname,
                                                    "dt": caller.dt})
            return
        if conf.password and h.to.pwd != conf.password:
            self._timeline.emit("conf.password_refused", conference=conf.number, uri=caller.uri)
            self._refuse(session, msg, "SIG:403")
            return
        self._join(session, msg, conf, conf.meeting_id)

    def _ad_hoc_conference(self, caller, callee):
        number = "p2p-%d" % next(self._ad_hoc)
        conf = Conference(number, {"display_name": callee.display_name}, ad_hoc=True)
        self.conferences[number] = conf
        self._timeline.emit("conf.created", conference=number, caller=caller.uri, callee=callee.uri)
        return conf

    def _refuse(self, session, msg, status):
        h = msg.sigHeader
        reply = self._m.build(self._m.d.ANSWER, h.subType, h.callid, 1, h.to.uri,
                              getattr(h, "from").uri, status, meeting_id=h.meetingid)
        self._timeline.emit("conf.refused", uri=getattr(h, "from").uri, to=h.to.uri, status=status)
        self._send(session, reply)

    def _join(self, session, msg, conf, meeting_id):
        h = msg.sigHeader
        caller = getattr(h, "from")
        for other in list(conf.participants.values()):
            if other.uri == caller.uri:
                # The same user dialling in again replaces its old call.
                self._leave(other, "replaced")
        pid = conf.new_pid()
        p = Participant(conf, pid, session, caller.uri, h.callid, meeting_id)
        account = self._directory.account_by_uri(caller.uri)
        p.display_name = plain_display_name(caller.displayname) or (account.display_name if account else caller.uri)
        p.device_type = roster_device_type(caller.dt or caller.uri.rpartition("@")[2])
        p.number = caller.number
        try:
            p.media = self._relay.add_participant(conf.number, pid, h.callid)
        except OSError as error:
            self._timeline.emit("conf.no_port", conference=conf.number, error=str(error))
            self._refuse(session, msg, "SIG:503")
            return None
        conf.participants[pid] = p
        self._timeline.emit("conf.join", conference=conf.number, pid=pid, uri=p.uri,
                            call_id=p.call_id, port=p.media.get("port"))
        self._to_participant(p, self._m.d.NOTIFY, self._m.d.SUB_TRYING, OK)
        self._answer(p, msg)
        entry = {"uri": p.uri, "display_name": p.display_name, "alias": p.number,
                 "device_type": p.device_type, "audio_muted": False, "video_muted": False}
        self._control.on_join(conf.number, pid, entry)
        if self._content_control is not None:
            self._content_control.on_join(conf.number, pid, entry)
        return p

    def _answer(self, p, offer, sub_type=None):
        d = self._m.d
        offered = self._m.sdp_of(offer)
        # The answer names no SSRC for content: the client sends it on the
        # ones its offer lists.
        for line in offered.medias if offered is not None else []:
            kind = _MEDIA_CHANNEL.get(line.mediaType)
            if kind in ("content_audio", "content_video"):
                ssrcs = [s.ssrc for info in line.ptMaps.values() for s in info.ssrcList]
                self._relay.announce_ssrcs(p.conference.number, p.pid, kind, ssrcs)
        sdp = self.answer_sdp(p, offered)
        p.answer_sdp = sdp
        self._to_participant(p, d.ANSWER, d.SUB_INVITE if sub_type is None else sub_type, OK,
                             body=sdp, body_type=d.BodySdp)

    def answer_sdp(self, p, offered):
        """The media description answering ``offered`` (an SdpBody or None)
        for participant ``p``."""
        g, d = self._m.g, self._m.d
        media = p.media or {}
        port = int(media.get("port", 0))
        channels = media.get("channels", {})
        relay_ssrc = int(media.get("relay_ssrc", 0)) & 0x7FFFFFFF
        body = g.GanBody.SdpBody()
        body.v = offered.v if offered is not None and offered.v else "2"
        body.c = str(media.get("address", ""))
        conf = p.conference
        if conf.crypto is not None:
            body.cryptoKey = int(conf.crypto)
        elif offered is not None:
            body.cryptoKey = offered.cryptoKey
        body.cryptoValue = conf.key
        lines = list(offered.medias) if offered is not None else []
        if not lines:
            # No description offered: answer with the people media.
            for kind, key, codec in ((0, 99, "OPUS"), (1, 106, "H264SVC"), (2, 100, "FECC")):
                line = g.GanBody.SdpMedia(mediaType=kind)
                line.ptMaps[key].codecName = d.CodecName.Value(codec)
                lines.append(line)
        for offered_line in lines:
            line = body.medias.add()
            line.mediaType = offered_line.mediaType
            line.rtpPort = port
            line.rtcpPort = port
            line.orientation = offered_line.orientation
            kind = _MEDIA_CHANNEL.get(offered_line.mediaType)
            if kind is None or offered_line.mediaAttr == d.Inactive:
                line.mediaAttr = d.Inactive
            else:
                line.mediaAttr = d.SendRecv
                rtp_id, rtcp_id = channels.get(kind, (0, 0))
                line.rtpchannelId = int(rtp_id)
                line.rtcpChannelId = int(rtcp_id)
            key = self._pick_payload(offered_line)
            if key is None:
                continue
            info = line.ptMaps[key]
            info.codecName = offered_line.ptMaps[key].codecName
            if kind == "audio" and relay_ssrc:
                info.ssrcList.add(ssrc=relay_ssrc)
            elif kind == "video" and relay_ssrc:
                info.ssrcList.add(ssrc=(relay_ssrc + 1) & 0x7FFFFFFF, width=1280, height=720)
        return body

    def _pick_payload(self, line):
        if not line.ptMaps:
            return None
        names = {key: enum_name(self._m.d.CodecName, info.codecName) for key, info in line.ptMaps.items()}
        for wanted in _PREFERRED.get(line.mediaType, []):
            for key in sorted(names):
                if names[key] == wanted:
                    return key
        return sorted(names)[0]

    def _reinvite(self, session, msg):
        d = self._m.d
        h = msg.sigHeader
        p = self._participant_by_call(h.callid)
        if p is None:
            self._timeline.emit("conf.reinvite_unknown", uri=getattr(h, "from").uri, call_id=h.callid)
            reply = self._m.build(d.ANSWER, d.SUB_REINVITE, h.callid, 1, h.to.uri,
                                  getattr(h, "from").uri, "SIG:481", meeting_id=h.meetingid)
            self._send(session, reply)
            return
        if p.grace is not None:
            p.grace.cancel()
            p.grace = None
        p.session = session
        self._timeline.emit("conf.reinvite", conference=p.conference.number, pid=p.pid)
        self._answer(p, msg, d.SUB_REINVITE)

    def _bye(self, session, msg):
        h = msg.sigHeader
        ring = self._rings.get(h.meetingid) if h.meetingid else None
        if ring is not None and ring.callee_uri == getattr(h, "from").uri \
                and self._participant_by_call(h.callid) is None:
            self._end_ring(ring, "rejected", h.statusStr)
            return
        p = self._participant_by_call(h.callid)
        if p is None:
            self._timeline.emit("sig.bye_unknown", uri=session.uri, call_id=h.callid)
            return
        self._leave(p, "bye", h.statusStr, notify=False)

    # ---- conference operations (also used by the admin interface) ----

    def _leave(self, p, why, status="", notify=True):
        conf = p.conference
        if conf.participants.get(p.pid) is not p:
            return
        del conf.participants[p.pid]
        if p.grace is not None:
            p.grace.cancel()
            p.grace = None
        if notify and p.session.ws is not None:
            self._to_participant(p, self._m.d.BYE, self._m.d.SUB_BYE, OK)
        self._relay.remove_participant(conf.number, p.pid)
        self._control.on_leave(conf.number, p.pid)
        if self._content_control is not None:
            self._content_control.on_leave(conf.number, p.pid)
        if conf.content_sender == p.pid:
            conf.content_sender = None
        self._timeline.emit("conf.leave", conference=conf.number, pid=p.pid, uri=p.uri, why=why,
                            status=status)
        if conf.ad_hoc and len(conf.participants) <= 1 and not conf.ending:
            self.end_conference(conf.number, "alone")

    def hang_up(self, number, pid=None, uri=None):
        conf = self.conferences.get(str(number))
        if conf is None:
            return False
        for p in list(conf.participants.values()):
            if p.pid == pid or (uri is not None and p.uri == uri):
                self._leave(p, "hung_up")
                return True
        return False

    def end_conference(self, number, why="ended"):
        conf = self.conferences.get(str(number))
        if conf is None or conf.ending:
            return False
        conf.ending = True
        for ring in [r for r in self._rings.values() if r.conference is conf]:
            self._end_ring(ring, "cancelled")
        for p in list(conf.participants.values()):
            self._leave(p, why)
        self._timeline.emit("conf.ended", conference=conf.number, why=why)
        if conf.ad_hoc:
            self.conferences.pop(conf.number, None)
        else:
            conf.ending = False
        return True

    def ring(self, conf, callee_uri, caller=None):
        """Sends the new-call notification to ``callee_uri``; False when the
        callee has no connected session."""
        if isinstance(conf, str):
            conf = self.conferences.get(conf)
            if conf is None:
                return False
        session = self._directory.session_of_uri(callee_uri)
        if session is None or session.ws is None:
            self._timeline.emit("ring.unreachable", conference=conf.number, uri=callee_uri)
            return False
        caller = caller or {"uri": conf.uri, "number": conf.number, "displayname": conf.display_name,
                            "dt": "CONFNO"}
        ring = Ring(conf, callee_uri, caller, "r-" + secrets.token_hex(8),
                    "%s-%s" % (conf.meeting_id, secrets.token_hex(4)))
        self._rings[ring.meeting_id] = ring
        d = self._m.d
        msg = self._m.build(d.NOTIFY, d.SUB_NEWCALL, ring.ring_id, 1, callee_uri, dict(caller), OK,
                            meeting_id=ring.meeting_id, vc=conf.vc)
        self._timeline.emit("ring.start", conference=conf.number, uri=callee_uri,
                            meeting_id=ring.meeting_id, timeout=self._ring_timeout)
        self._send(session, msg)
        ring.timer = asyncio.get_running_loop().call_later(self._ring_timeout, self._ring_timed_out, ring)
        return True

    def _ring_timed_out(self, ring):
        ring.timer = None
        if self._rings.get(ring.meeting_id) is not ring:
            return
        self._end_ring(ring, "timeout")

    def _end_ring(self, ring, outcome, status=""):
        if self._rings.pop(ring.meeting_id, None) is None:
            return
        if ring.timer is not None:
            ring.timer.cancel()
            ring.timer = None
        if outcome in ("timeout", "cancelled"):
            session = self._directory.session_of_uri(ring.callee_uri)
            if session is not None:
                d = self._m.d
                bye = self._m.build(d.BYE, d.SUB_BYE, ring.client_call_id or ring.ring_id, 2,
                                    ring.caller["uri"], ring.callee_uri, "SIG:487",
                                    meeting_id=ring.meeting_id)
                self._send(session, bye)
        self._timeline.emit("ring." + outcome, conference=ring.conference.number,
                            uri=ring.callee_uri, meeting_id=ring.meeting_id, status=status)
        conf = ring.conference
        if outcome != "accepted" and conf.ad_hoc:
            self.end_conference(conf.number, "callee_" + outcome)

    def state(self):
        return {number: {"ad_hoc": conf.ad_hoc, "meeting_id": conf.meeting_id,
                         "participants": [{"pid": p.pid, "uri": p.uri, "call_id": p.call_id,
                                           "connected": p.session.ws is not None,
                                           "port": (p.media or {}).get("port")}
                                          for p in conf.participants.values()],
                         "rings": [r.callee_uri for r in self._rings.values() if r.conference is conf]}
                for number, conf in self.conferences.items()}

    def close(self):
        for ring in list(self._rings.values()):
            if ring.timer is not None:
                ring.timer.cancel()
        self._rings.clear()
        for conf in self.conferences.values():
            for p in conf.participants.values():
                if p.grace is not None:
                    p.grace.cancel()
                    p.grace = None
