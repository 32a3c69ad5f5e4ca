/*
 * Builds the signalling messages that the far side of a call would send, and turns them into
 * binary frames and back. A SignalPeer keeps one call object whose call id, local URI, meeting id
 * and vc carry over from one message to the next, while newCallNotify uses a temporary call of its
 * own. Media descriptions come either from mediaAt, as a small SdpInfo, or from serverMedia, as a
 * full Sdp that is attached once the message exists. Finished messages go through frameOf and
 * deliver into a controller, and messageOf does the reverse for a captured frame.
 */
#include "testbed/signalling/ScriptedPeer.h"

#include <cstring>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/GanControlInterface.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/Sdp.h"
#include "gandar/source/Transformer.h"

namespace testbed {

// Gives the smallest description used here: one audio media at the given connection, with a single
// payload whose map key and payloadType are both 99 and so agree.
Gandar::SdpInfo mediaAt(const std::string& connection) {
  Gandar::SdpInfo info;
  info.connection = connection;
  Gandar::MediaProfile audio(0);
  audio.rtpPort = 5000;
  audio.payloads[99].payloadType = 99;
  info.medias = {audio};
  return info;
}

namespace {

// The codec of each media line: the media's audio or video codec, or FECC.
int32_t serverMediaCodec(const ServerMedia& media, int32_t mediaType) {
  switch (mediaType) {
    case Gandar::PeopleAudio:
    case Gandar::ContentAudio:
      return media.audioCodec;
    case Gandar::PeopleFecc:
    case Gandar::ContentFecc:
      return Gandar::PT_FECC;
    // Both video types land here, and so would any type not named above.
    default:
      return media.videoCodec;
  }
}

// Appends one media line to body, which owns it. The key selects the entry in the line's own
// payload map, and each stream becomes one SSRC under that payload; an empty list leaves the
// payload without SSRCs.
void addServerMediaLine(GanProto::GanBody_SdpBody& body, const ServerMedia& server, int32_t mediaType, int32_t key,
                        const std::vector<Gandar::SsrcEntry>& streams) {
  GanProto::GanBody_SdpMedia* media = body.add_medias();
  media->set_mediatype(static_cast<GanProto::MediaType>(mediaType));
  media->set_mediaattr(GanProto::SendRecv);
  // Ports and channel are derived from the media type so that lines of different types do not
  // collide: type 2 would get RTP port 6020, RTCP port 6021 and channel 22.
  media->set_rtpport(6000 + 10 * mediaType);
  media->set_rtcpport(6001 + 10 * mediaType);
  media->set_rtpchannelid(20 + mediaType);
  GanProto::GanBody_PTInfo& payload = (*media->mutable_ptmaps())[key];
  payload.set_codecname(Gandar::Transformer::CodecNameFromPayloadType(serverMediaCodec(server, mediaType)));
  for (const Gandar::SsrcEntry& stream : streams) {
    GanProto::GanBody_Ssrc* ssrc = payload.add_ssrclist();
    ssrc->set_ssrc(stream.ssrc);
    ssrc->set_width(stream.width);
    ssrc->set_height(stream.height);
  }
}

}  // namespace

// Fills a protobuf body, packs it into an Any and lets Sdp parse that, so the result is produced
// by Sdp's own parsing rather than by setting its fields here. It has three media lines, or six
// with content.
Gandar::Sdp serverMedia(const ServerMedia& media) {
  GanProto::GanBody_SdpBody body;
  body.set_v("2");
  body.set_c(media.connection);
  body.set_cryptokey(static_cast<GanProto::CryptoType>(media.cryptoType));
  body.set_cryptovalue(media.cryptoValue);
  // Audio has one stream and no picture, hence the zero width and height.
  addServerMediaLine(body, media, Gandar::PeopleAudio, media.audioKey, {{media.audioSsrc, 0, 0}});
  addServerMediaLine(body, media, Gandar::PeopleVideo, media.videoKey, media.videoLayers);
  addServerMediaLine(body, media, Gandar::PeopleFecc, media.feccKey, {});
  // Content lines reuse the audio, video and FECC keys of the people lines. This causes no clash
  // because each media line has its own payload map; only the SSRCs differ.
  if (media.withContent) {
    addServerMediaLine(body, media, Gandar::ContentAudio, media.audioKey, {{media.contentAudioSsrc, 0, 0}});
    addServerMediaLine(body, media, Gandar::ContentVideo, media.videoKey, media.contentVideoLayers);
    addServerMediaLine(body, media, Gandar::ContentFecc, media.feccKey, {});
  }
  google::protobuf::Any any;
  any.PackFrom(body);
  Gandar::Sdp sdp;
  sdp.sdpParseSdpBody(any);
  return sdp;
}

SignalPeer::SignalPeer(const std::string& callId, const std::string& self, const std::string& other)
    : _other(other), _call(0, nullptr) {
  _call.setCallId(callId);
  _call.setLocalUri(Gandar::GanUriHeader(self));
}

// Meeting id and vc are stored in the call before the notify is built, and they stay there for
// later messages from this peer.
std::unique_ptr<Gandar::GanMsg> SignalPeer::trying(const std::string& meetingId, const std::string& vc) {
  _call.setMeetingId(meetingId);
  _call.setVc(vc);
  return _call.makeNotify(Gandar::SUB_TRYING, _other, "STATE:200", nullptr);
}

// An empty connection means an answer without media; otherwise the answer carries the audio-only
// description from mediaAt.
std::unique_ptr<Gandar::GanMsg> SignalPeer::answer(const std::string& status, const std::string& connection) {
  Gandar::SdpInfo sdp = mediaAt(connection);
  return _call.makeAnswer(Gandar::SUB_INVITE, Gandar::GanUriHeader(_other), status,
                          connection.empty() ? nullptr : &sdp);
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::bye(const std::string& status) { return _call.makeBye(_other, status); }

// Takes a complete Sdp, such as one from serverMedia, so the answer is first built without media
// and the Sdp is set on it afterwards.
std::unique_ptr<Gandar::GanMsg> SignalPeer::answerWith(const std::string& status, const Gandar::Sdp& sdp) {
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeAnswer(Gandar::SUB_INVITE, Gandar::GanUriHeader(_other), status,
                                                         nullptr);
  msg->setSdp(sdp);
  return msg;
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::earlyMedia(const Gandar::Sdp& sdp) {
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeNotify(Gandar::SUB_EARLY_MEDIA, _other, "STATE:200", nullptr);
  msg->setSdp(sdp);
  return msg;
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::reinviteAnswer(const std::string& status, const Gandar::Sdp* sdp) {
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeAnswer(Gandar::SUB_REINVITE, Gandar::GanUriHeader(_other), status,
                                                         nullptr);
  // A null sdp leaves the answer without a media description, for example when the status is a
  // refusal.
  if (sdp != nullptr) msg->setSdp(*sdp);
  return msg;
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::renegotiate() {
  return _call.makeNotify(Gandar::SUB_RENEGOTIATE, _other, "STATE:200", nullptr);
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::watchAnswer(const std::string& status, const Gandar::Sdp* sdp,
                                                     const std::string& vc) {
  // Replaces the vc that trying may have set, and the new value remains for later messages.
  _call.setVc(vc);
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeAnswer(Gandar::SUB_SUR_INVITE, Gandar::GanUriHeader(_other), status,
                                                         nullptr);
  if (sdp != nullptr) msg->setSdp(*sdp);
  return msg;
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::cameraLeft(const std::string& camera, const std::string& status) {
  return _call.callRemove(camera, status);
}

// Addresses the answer to the given party, which may differ from the peer's usual other side.
std::unique_ptr<Gandar::GanMsg> SignalPeer::featureAnswer(Gandar::GanSubType subType, const std::string& party,
                                                       const std::string& status) {
  return _call.makeAnswer(subType, Gandar::GanUriHeader(party), status, nullptr);
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::featureOffer(Gandar::GanSubType subType, const std::string& party,
                                                      bool transfer) {
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeOffer(subType, Gandar::GanUriHeader(party), nullptr, {});
  if (transfer) msg->setAction("transfer");
  return msg;
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::featureNotify(Gandar::GanSubType subType, const std::string& party,
                                                       const std::string& status, const std::string& key,
                                                       const std::string& value) {
  Gandar::CommonInfo body;
  body.key = key;
  body.value = value;
  // The key decides whether there is a body: with an empty key the value is dropped too, even if
  // it is not empty.
  return _call.makeNotify(subType, party, status, key.empty() ? nullptr : &body);
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::contentLiveOffer(const std::string& content) {
  Gandar::ContentliveInfo body;
  body.content = content;
  return _call.makeOfferContentStart(Gandar::SUB_CONTENTLIVE_START, Gandar::GanUriHeader(_other), body);
}

// Sends the same key and value in either of two forms. The notify takes the body while it is being
// built, whereas the offer is built empty and gets it through setCommonInfo.
std::unique_ptr<Gandar::GanMsg> SignalPeer::info(const std::string& key, const std::string& value, bool asOffer) {
  Gandar::CommonInfo body;
  body.key = key;
  body.value = value;
  if (!asOffer) return _call.makeNotify(Gandar::SUB_INFO, _other, "STATE:200", &body);
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeOffer(Gandar::SUB_INFO, Gandar::GanUriHeader(_other), nullptr, {});
  msg->setCommonInfo(body);
  return msg;
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::infoSdp(const Gandar::Sdp& sdp) {
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeNotify(Gandar::SUB_INFO, _other, "STATE:200", nullptr);
  msg->setSdp(sdp);
  return msg;
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::infoConfMgmt(const std::string& operation, bool chairmanMode,
                                                      const std::string& chairmanUri) {
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeNotify(Gandar::SUB_INFO, _other, "STATE:200", nullptr);
  GanProto::GanBody_ConfmgmtBody body;
  body.set_confmgmt(operation);
  body.set_cm(chairmanMode);
  body.set_uri(chairmanUri);
  // The body is written straight into the protobuf message, so the content type has to be set by
  // hand and must match the type packed on the next line.
  msg->getProtoMsg().set_contenttype(GanProto::BodyConfMgmt);
  msg->getProtoMsg().mutable_contentbody()->PackFrom(body);
  return msg;
}

std::unique_ptr<Gandar::GanMsg> SignalPeer::infoRecord(const std::string& party, bool start,
                                                    const std::string& recName, const std::string& liveName,
                                                    const std::string& uri, const std::string& status) {
  // This fixed status belongs to the message itself; the status parameter goes into the record
  // body instead.
  std::unique_ptr<Gandar::GanMsg> msg = _call.makeNotify(Gandar::SUB_INFO, party, "STATE:200", nullptr);
  GanProto::GanBody_RecordBody body;
  body.set_start(start);
  body.set_recname(recName);
  body.set_livename(liveName);
  body.set_uri(uri);
  body.set_status(status);
  msg->getProtoMsg().set_contenttype(GanProto::BodyRecord);
  msg->getProtoMsg().mutable_contentbody()->PackFrom(body);
  return msg;
}

// The call object lives only for this function, while the returned message is owned by the caller.
// Call id, URI, meeting id, vc and the auto-answer event are put on the call before makeNotify;
// the remaining fields are set on the finished message.
std::unique_ptr<Gandar::GanMsg> newCallNotify(const NewCallNotice& notice) {
  Gandar::GanstkCall server(0, nullptr);
  server.setCallId(notice.callId);
  server.setLocalUri(Gandar::GanUriHeader(notice.self));
  server.setMeetingId(notice.meetingId);
  server.setVc(notice.vc);
  if (notice.autoAnswer) server.addEvent(Gandar::AutoAnswer);
  std::unique_ptr<Gandar::GanMsg> msg = server.makeNotify(notice.subType, notice.caller, "STATE:200", nullptr);
  // Edits a local copy of the address made by makeNotify and writes it back, so the parts not
  // changed here are kept.
  Gandar::GanUriHeader to = msg->getTo();
  to.number = notice.callerNumber;
  to.displayname = notice.callerName;
  to.dt = notice.callerDeviceType;
  msg->setTo(to);
  msg->setRole(notice.role);
  msg->setAppend(notice.append);
  msg->setGvc(notice.gvc);
  msg->getProtoMsg().mutable_sigheader()->set_conf_aux_properties(notice.confAuxProperties);
  return msg;
}

std::vector<uint8_t> frameOf(const Gandar::GanMsg& msg, int32_t sigMode) {
  // Held in a named variable so that the bytes stay alive while they are being encoded.
  const Gandar::GanBuffer payload = msg.buildProtoMsg();
  std::vector<uint8_t> frame;
  Gandar::GanController::encodeBinarys(payload.data(), payload.length(), sigMode, 1, frame);
  return frame;
}

void deliver(Gandar::GanControlInterface& controller, const Gandar::GanMsg& msg, int32_t sigMode) {
  const std::vector<uint8_t> frame = frameOf(msg, sigMode);
  // The frame vector is destroyed on return, so the controller gets its own heap copy. Nothing
  // here frees that array after the call; the length, by contrast, is a local and its pointer is
  // valid only during msgReceived.
  auto* data = new uint8_t[frame.size()];
  memcpy(data, frame.data(), frame.size());
  int32_t length = static_cast<int32_t>(frame.size());
  controller.msgReceived(data, &length);
}

// Returns null if the frame does not decode, if its flag is not 1, the value frameOf passes when
// encoding, or if the payload does not parse. The flag is tested only after decoding has
// succeeded.
std::unique_ptr<Gandar::GanMsg> messageOf(const std::vector<uint8_t>& frame) {
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  uint8_t protoFlag = 0;
  if (!Gandar::GanController::decodeBinarys(frame.data(), static_cast<int32_t>(frame.size()), payload, payloadLength,
                                            protoFlag) ||
      protoFlag != 1) {
    return nullptr;
  }
  std::unique_ptr<Gandar::GanMsg> msg;
  if (!Gandar::GanMsg::ganMsgParse(Gandar::GanBuffer(payload, payloadLength), msg)) return nullptr;
  return msg;
}

}  // namespace testbed
