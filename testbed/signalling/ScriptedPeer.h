#pragma once

// The far side of the signalling channel, scripted by a test: it builds the
// messages a server or a far end would send with our own message builders,
// frames them the way the channel carries them, and takes apart the frames
// the host was handed. Plain functions and values; any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/GanMsg.h"
#include "gandar/source/GanstkCall.h"
#include "gandar/source/Sdp.h"

namespace Gandar {
class GanControlInterface;
}

namespace testbed {

// A media description at `connection` with one audio line (port 5000,
// payload 99).
Gandar::SdpInfo mediaAt(const std::string& connection);

// The media of a conference server's answer, built field by field as the
// server writes it (streams and key included): people audio, video and FECC
// and, with `withContent`, content audio, video and FECC. Media type m
// (0..5) uses RTP port 6000 + 10m, RTCP port 6001 + 10m and RTP channel id
// 20 + m; its RTCP channel id is left 0.
struct ServerMedia {
  std::string connection = "192.0.2.8";
  bool withContent = false;
  int32_t cryptoType = 0;  // Gandar::CryptoAlgType
  std::string cryptoValue;
  // The server's payload key of each codec.
  int32_t audioKey = 99;
  int32_t videoKey = 106;
  int32_t feccKey = 100;
  // Audio streams: payload SSRC of people and content audio.
  int32_t audioSsrc = 7001;
  int32_t contentAudioSsrc = 7101;
  // Video layers {ssrc, width, height}.
  std::vector<Gandar::SsrcEntry> videoLayers = {{8001, 1280, 720}, {8002, 640, 360}};
  std::vector<Gandar::SsrcEntry> contentVideoLayers = {{8101, 1920, 1080}};
  // The codec each audio and video line names (a payload type); a watch
  // server answers with the basic codecs, e.g. PCMU (0) and 109.
  int32_t audioCodec = Gandar::PT_OPUS;
  int32_t videoCodec = Gandar::PT_H264_SVC;
};
Gandar::Sdp serverMedia(const ServerMedia& media);

// The far end of one call: its messages to `other` (this side's uri) on the
// call with id `callId`, from `self`.
class SignalPeer {
 public:
  SignalPeer(const std::string& callId, const std::string& self, const std::string& other);

  Gandar::GanstkCall& call() { return _call; }

  // The trying notification, with the meeting id and a vc text.
  std::unique_ptr<Gandar::GanMsg> trying(const std::string& meetingId, const std::string& vc = "vc-1");
  // The answer to the invitation; a media description at `connection` when
  // it is not empty.
  std::unique_ptr<Gandar::GanMsg> answer(const std::string& status, const std::string& connection);
  std::unique_ptr<Gandar::GanMsg> bye(const std::string& status);
  // The answer to the invitation carrying `sdp`.
  std::unique_ptr<Gandar::GanMsg> answerWith(const std::string& status, const Gandar::Sdp& sdp);
  // Early media: a NOTIFY with the far end's description.
  std::unique_ptr<Gandar::GanMsg> earlyMedia(const Gandar::Sdp& sdp);
  // The answer to a re-invitation, with a description when `sdp` is set.
  std::unique_ptr<Gandar::GanMsg> reinviteAnswer(const std::string& status, const Gandar::Sdp* sdp);
  // The server's own request for a new offer (a renegotiation NOTIFY).
  std::unique_ptr<Gandar::GanMsg> renegotiate();

  // Surveillance (watch) calls. The frames of a watch travel with sigMode 1.

  // The answer to a watch offer (SUB_SUR_INVITE) with the watch's vc
  // number, carrying `sdp` when set.
  std::unique_ptr<Gandar::GanMsg> watchAnswer(const std::string& status, const Gandar::Sdp* sdp,
                                              const std::string& vc = "vc-1");
  // A watched camera left the watch (BYE / SUB_SUR_BYE to `camera`). The
  // answer to a camera's add offer is featureAnswer (SUB_SUR_ADD, camera URI).
  std::unique_ptr<Gandar::GanMsg> cameraLeft(const std::string& camera, const std::string& status);

  // Conference features. `party` is the to-party of the exchange: the
  // recording's URI, an added callee, or this side's uri for requests about
  // the call itself.

  // The answer to one of this side's feature requests (record start, stop,
  // pause or resume, annotation or content-live start, an added callee, a
  // camera added to a watch).
  std::unique_ptr<Gandar::GanMsg> featureAnswer(Gandar::GanSubType subType, const std::string& party,
                                                const std::string& status);
  // A request of the far end (another party starts recording this side:
  // SUB_START_RECORD, with the action "transfer" when `transfer`).
  std::unique_ptr<Gandar::GanMsg> featureOffer(Gandar::GanSubType subType, const std::string& party,
                                               bool transfer = false);
  // A notification about a feature (record, annotation or whiteboard state,
  // a content-live stop), with a common body {key, value} when `key` is set.
  std::unique_ptr<Gandar::GanMsg> featureNotify(Gandar::GanSubType subType, const std::string& party,
                                                const std::string& status, const std::string& key = "",
                                                const std::string& value = "");
  // The far end's own content-live start offer describing its streams.
  std::unique_ptr<Gandar::GanMsg> contentLiveOffer(const std::string& content);
  // Information messages (SUB_INFO): a common body {key, value} in a NOTIFY,
  // or in an OFFER when `asOffer`.
  std::unique_ptr<Gandar::GanMsg> info(const std::string& key, const std::string& value, bool asOffer = false);
  // The media server's new resources: an INFO carrying a description.
  std::unique_ptr<Gandar::GanMsg> infoSdp(const Gandar::Sdp& sdp);
  // Conference management: an INFO whose body's confmgmt text is
  // `operation`, with chairman mode and chairman uri.
  std::unique_ptr<Gandar::GanMsg> infoConfMgmt(const std::string& operation, bool chairmanMode = false,
                                               const std::string& chairmanUri = "");
  // A record status INFO to `party`.
  std::unique_ptr<Gandar::GanMsg> infoRecord(const std::string& party, bool start, const std::string& recName,
                                             const std::string& liveName, const std::string& uri,
                                             const std::string& status);

 private:
  std::string _other;
  Gandar::GanstkCall _call;
};

// A server's notification of a new call (SUB_NEWCALL) or of a party being
// added (SUB_ADD). This side is the from-party, the caller the to-party.
struct NewCallNotice {
  std::string callId;
  std::string self;    // this side's uri
  std::string caller;  // the calling party's uri
  std::string callerNumber;
  std::string callerName;
  std::string callerDeviceType;
  std::string meetingId;
  std::string vc;
  std::string role;
  std::string append;
  std::string gvc;
  std::string confAuxProperties;
  Gandar::GanSubType subType = Gandar::SUB_NEWCALL;
  bool autoAnswer = false;
};
std::unique_ptr<Gandar::GanMsg> newCallNotify(const NewCallNotice& notice);

// The channel frame of a message (protoFlag 1) for a conference (sigMode 0)
// or surveillance (1) call.
std::vector<uint8_t> frameOf(const Gandar::GanMsg& msg, int32_t sigMode = 0);
// Hands the message's frame to the controller as the host does: in a fresh
// array that the controller takes over.
void deliver(Gandar::GanControlInterface& controller, const Gandar::GanMsg& msg, int32_t sigMode = 0);
// The call message inside a frame the host was handed; null for a frame
// that is refused or holds a control message.
std::unique_ptr<Gandar::GanMsg> messageOf(const std::vector<uint8_t>& frame);

}  // namespace testbed
